#pragma once
// Installation and removal of the agent service "KestrinService" from the agent's own command
// line ("-i" / "-u"). They run before any log component exists, so their lines go straight to
// the debug log file at the default level Info.
//
// Results are small integers; 0 is success throughout.
#include "common/config/SharedNames.h"
#include "common/runtime/ServiceControl.h"

#include <cstdint>
#include <string>

enum CreateServiceMode { CREATE_SERVICE_NEW = 0, CREATE_SERVICE_UPDATE = 1 };
// Creates "KestrinService" (logon account from the configuration file of the install folder),
// or updates an existing record's start type and program path. 0 done; 1 the service manager
// cannot be used; 2 create mode and the service exists, or update mode and the update failed;
// 3 create mode and creation failed, or update mode and the service does not exist; -1 the
// install folder cannot be determined.
int CreateAgentService(const std::string& installDir, int mode);

// Asks the service manager to start "KestrinService" and waits (at most 30 s) until it has left
// the start-pending state, so a service that ends at once is reported as a failure. 0 running
// (or still starting when the time ran out); 2 the service cannot be opened; 3 the start request
// failed; 4 the service stopped during its start.
int StartAgentService();

// Stops "KestrinService" and waits up to 30 s for it. 0 stopped; 2 the service cannot be
// opened; 3 the stop control failed; 4 a status query failed while waiting; 5 it did not stop
// in time.
int StopAgentService();

// The install switch: migrates the older agents on a first installation, then creates (or
// updates) and starts the service. 0 success, else the failing step's result.
int InstallService();

// The uninstall switch's first half: stops and deletes the service. 0 success or nothing to
// remove, else the failing step's result.
int UninstallService();

// The uninstall switch's second half: removes the agent's stored credentials, its files in the
// install folder and its registry keys. 0, or -1 when the install folder cannot be determined.
int RemoveAgentFiles();

// The command-line switches: the process's exit code. A failed installation prints
// "Installation finishes with an error; please check the log file." on standard error and
// gives -1.
int KaInstallService();
int KaUninstallService();
