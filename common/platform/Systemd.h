#pragma once
// The systemd backend of the service manager, used where systemd runs the machine.
//
// The service record stays where the stand-in keeps it (its configuration is read back from
// there); systemd gets a unit file "<name>.service" written from that record and runs the
// program: install writes the unit, reloads systemd and enables it, start and stop become
// StartUnit and StopUnit, and a status query reads the unit's ActiveState. The calls go to
// systemd's manager object over D-Bus (sd-bus).
//
// Which backend runs is decided once per process: KESTRIN_SERVICE_MANAGER=systemd or
// =standin chooses; otherwise systemd when the machine was booted with it (/run/systemd/system)
// and its manager answers on the system bus. KESTRIN_SYSTEMD_BUS names another bus address (a
// private bus in tests) and KESTRIN_SYSTEMD_UNIT_DIR another unit folder than
// /etc/systemd/system.
//
// The calls return 0 or a Windows error number: 1060 for a unit systemd does not know, 5 when
// systemd refuses the caller, 1063 when its manager cannot be reached, 1066 for any other
// refusal.
#include "common/platform/ServiceManager.h"

#include <cstdint>
#include <string>

namespace kestrin {

// True when the service manager is systemd for this process.
bool UseSystemd();
// "systemd" or "service-manager stand-in", for log lines.
const char* ServiceManagerName();

// The unit file's path for a service.
std::string SystemdUnitPath(const std::string& name);

// The unit file text for a service record. `user` and `group` name the local account to run
// under, or are empty for the manager's own. False (and `error` set) when a value cannot be
// put in a unit file (a line break, or a name systemd would not take).
bool SystemdUnitText(const std::string& name, const ServiceConfig& config, const std::string& user,
                     const std::string& group, std::string& text, std::string* error = nullptr);

// Writes the unit (a temporary file renamed over the old one), reloads systemd and enables
// the unit when the record starts automatically (disables it otherwise).
uint32_t SystemdInstall(const std::string& name, const std::string& unitText, uint32_t startType);
// Disables the unit, removes its file and reloads systemd. A unit file that is already gone is
// not an error.
uint32_t SystemdRemove(const std::string& name);
uint32_t SystemdStart(const std::string& name);
uint32_t SystemdStop(const std::string& name);
// The unit's state as a service status: active is running, activating start pending,
// deactivating stop pending, inactive stopped, failed stopped with 1067.
uint32_t SystemdStatus(const std::string& name, SERVICE_STATUS& status);

// Tells systemd about a status report of this process (ready, stopping, the state as text).
// Does nothing when systemd did not start the process. True when systemd was told.
bool SystemdNotify(const SERVICE_STATUS& status);

}  // namespace kestrin
