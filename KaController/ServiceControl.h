#pragma once
// Starting, stopping and reconfiguring the agent and the MDM integration service from the
// console. The operations themselves are members of CKaControllerDlg (ServiceControl.cpp); they
// reach the service manager through IServiceControl, so a test can stand in for it (and for
// the clock of the stop wait).
#include "common/platform/ServiceManager.h"

#include <cstdint>
#include <string>

// "stopped", "start pending", ... for a service state code; "unknown state" for any other.
const char* ServiceStateName(uint32_t state);

class IServiceControl {
public:
    virtual ~IServiceControl() = default;
    // Each call gives 0, or -1 with the last error set to a Windows error number.
    virtual int OpenService(const std::string& name) = 0;
    virtual int QueryServiceStatus(const std::string& name, kestrin::SERVICE_STATUS& status) = 0;
    virtual int QueryServiceConfig(const std::string& name, kestrin::ServiceConfig& config) = 0;
    virtual int ChangeServiceConfig(const std::string& name,
                                    const kestrin::ServiceConfig& config) = 0;
    virtual int StartService(const std::string& name) = 0;
    virtual int ControlService(const std::string& name, uint32_t control,
                               kestrin::SERVICE_STATUS& status) = 0;
    // The stop wait's pause and clock.
    virtual void Sleep(uint32_t ms) = 0;
    virtual uint64_t NowSeconds() = 0;
};

// The machine's service manager.
IServiceControl& PlatformServiceControl();

// How long the stop wait pauses for a service's wait hint: the hint, but at least 250 ms (a
// hint of 0 must not make the wait spin) and at most 5 s (so the 30-second limit is kept).
uint32_t StopWaitSlice(uint32_t waitHintMs);
