#pragma once
// The install folder and the system folder, and joining paths.
//
// Install folder: the running program's folder with a trailing "/", or $KESTRIN_INSTALL_DIR
// (given a trailing "/" when it lacks one). Every file the programs keep "beside themselves"
// lives there. System folder: the machine-wide stand-ins (registry, service records,
// credential store, trust store, pipes, event-log exports) under $KESTRIN_SYSTEM_DIR, default
// <install folder>system/.
#include <string>
#include <string_view>

namespace kestrin {

// Out = the install folder ending in "/". 0 on success, -1 when the program's path cannot be
// read, -2 when it holds no "/".
int GetInstallDir(std::string& out);

// The system folder ending in "/" (not created here).
std::string GetSystemDir();

// Joins two path pieces with exactly one "/" between them.
std::string PathJoin(std::string_view dir, std::string_view name);

// Creates a folder and its parents with the given mode; 0 or -1 (last error set).
int MakeDirs(const std::string& path, unsigned mode = 0755);

}  // namespace kestrin
