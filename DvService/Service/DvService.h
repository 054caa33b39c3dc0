#pragma once
// The device-management service's central object: its worker pool, install folder, registry
// Log key with its change notification, allocation statistics and DvServiceThread; Start runs
// the start of the service's components in order and then the main loop until the stop event.
#include "DvService/DeviceMap/DevicesMap.h"
#include "common/platform/Registry.h"
#include "common/platform/Sync.h"
#include "common/runtime/KaBase.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

struct qrv_alloc_stats;
struct qrv_thread_pool;

class CDvService : public CKaBase {
public:
    enum State : uint32_t { STATE_NEW = 0, STATE_STARTING = 1, STATE_RUNNING = 2, STATE_STOPPING = 4 };

    // A new object in state 0, or null when allocation fails.
    static CDvService* CreateInstance();
    ~CDvService() override;
    CDvService(const CDvService&) = delete;
    CDvService& operator=(const CDvService&) = delete;

    // Lock, statistics, the registry event, the install folder and "mdm pool". 0 or -1.
    int Init() override;
    // Opens the Log key and reads the debug level, loads the configuration, starts the
    // components, arms the registry watch and (with an MDM server address) DvServiceThread,
    // then runs the main loop until g_evStop. 0 after the loop; -1 when the start failed
    // (nothing is left running that Start began, but the components, which the caller stops).
    int Start() override;
    // Ends DvServiceThread (it is joined even when it outlasts 3000 ms). 0.
    int Stop() override;
    // Releases what Init made; nothing in state 0.
    void Cleanup() override;

    kestrin::CriticalSection m_cs;
    qrv_thread_pool* m_pMdmPool = nullptr;   // "mdm pool": the gateway link's device-list jobs
    CDevicesMap m_devicesMap;                // the known devices, "DevicesMap.txt"
    std::atomic<bool> m_mapInitialised{false};
    std::atomic<uint32_t> m_bStop{0};        // set once by the main loop; polled by DvServiceThread
    std::string m_installDir;                // ends with "/"
    std::atomic<uint32_t> m_state{STATE_NEW};
    std::unique_ptr<kestrin::Event> m_evRegLog;   // auto reset: the Log key changed
    std::unique_ptr<kestrin::RegKey> m_hLogKey;
    qrv_alloc_stats* m_allocStats = nullptr;       // owned
    std::unique_ptr<kestrin::Thread> m_hServiceThread;  // null when not started

private:
    CDvService() = default;
    // Reads "DebugLevel" into g_debugLevel (a value above 5 counts as 5); false when it could not
    // be read (the level is then 4).
    bool ReadDebugLevel(bool atStart);
    void OnRegistryChange();
    int MainLoop();
};

// DvServiceThread's body: logs its start (also to the event log), waits until the stop flag is
// set, logs its end.
void DvServiceThread(CDvService* service);
