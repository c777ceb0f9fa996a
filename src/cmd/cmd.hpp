#pragma once
// The program's front end: runs a command line through the command tree.

#include <string>
#include <vector>

namespace kavrel::cmd {

// Runs args (without the program name) and returns the exit status: 0 on
// success, 255 after a failure has been reported ("Error: <message>" and the
// command's usage on standard error, the message on standard output), 1 when
// a run was interrupted.
int Execute(const std::vector<std::string>& args);
int Execute(int argc, char** argv);

}  // namespace kavrel::cmd
