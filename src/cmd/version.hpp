#pragma once
// The version block of `kavrel version` and `kavrel --version`.

#include <string>

namespace kavrel::cmd {

// Seven lines: program, version, build date, commit, toolchain version and
// compiler, and the "os/arch" platform, each label padded to one width.
std::string versionBlock();
// Prints the version block on standard output.
void versionInfo();

}  // namespace kavrel::cmd
