#pragma once
// Installation and removal of "MdmIntegrationService" from the program's command line. They
// run before the service's registry settings are read, so they log at Info.
//
// Results are small integers; 0 is success throughout.
#include <cstdint>
#include <string>

// "<install folder>DvService" in double quotes, the service's program path.
int DvImagePath(std::string& imagePath);

enum DvCreateMode { DV_CREATE_NEW = 0, DV_CREATE_UPDATE = 1 };
// Creates the service record (automatic start, LocalSystem), or in update mode rewrites an
// existing record's start type and program path; registers the event source either way.
// 0 done; 1 the service manager cannot be used; 2 create mode and the service exists, or update
// mode and the update failed; 3 create mode and creation failed, or update mode and the service
// does not exist; -1 the install folder cannot be determined.
int DvCreateService(int update);
// 0, 1 service manager, 2 open, 3 start failed.
int DvStartService();
// 0 stopped, 1 service manager, 2 open, 3 stop control failed, 4 query failed, 5 not stopped in
// time.
int DvStopService();
// 0 with the state, 1 service manager, 2 no such service, 3 query failed.
int DvQueryServiceState(uint32_t& state, const std::string& name);

// Installs and starts the service, or on a repeat run stops, updates and restarts it. 0 success.
int DvInstallService();
// Stops and deletes the service and its event source. 0 also when there was nothing to remove.
int DvUninstallService();
// Removes the service's files from the install folder and its credentials; the shared
// "KestrinAgentConfig.xml" and the "hipreports" folder stay. 0, or -1 without an install folder.
int DvDeleteFiles();
