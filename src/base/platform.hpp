#pragma once
// The few operating-system services the program needs beyond files.

#include <string>

namespace kavrel::platform {

// Whether standard output is a console.
bool StdoutIsTerminal();
// Columns of the console on standard output; 0 when it is not a console.
int ConsoleWidth();
// The number of processors this process may run on (at least 1).
int ProcessorCount();
// Folder separator of the platform ("\\" on Windows, "/" elsewhere).
char Separator();
// The defaults, written with environment references as the user sees them.
std::string DefaultMirrorPath();  // $USERPROFILE/qor_repos
std::string DefaultConfigDir();   // $APPDATA/kavrel
std::string DefaultConfigFile();  // $APPDATA/kavrel/kavrel.yaml
std::string DefaultLogFile();     // $LOCALAPPDATA/kavrel/kavrel.log
std::string DefaultCACert();      // $APPDATA/kavrel/ca.pem
std::string DefaultClientCert();  // $APPDATA/kavrel/cert.pem
// Operating system and processor in the "os/arch" form of the version block.
std::string OSName();
std::string ArchName();
// Keeps the process from being core-dumped or inspected by unprivileged
// debuggers, for as long as it holds a private key. Does nothing where the
// system has no such switch; reports nothing either way.
void ForbidCoreDumps();

}  // namespace kavrel::platform
