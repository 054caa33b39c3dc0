#pragma once
// The link to the credential agent: the thread that serves the agent's configuration pipe and
// writes the agent's configuration and Bloom-filter requests to the credential agent's pipe.
//
// The thread sends the configuration at start, after every debug-level change and when the
// credential agent asks for it; it asks for the Bloom filters every 5 seconds until the first
// push arrives; a push that parses replaces the service's filter pair under its lock. It ends
// when the stop flag is set or the stop event signals, and only then may the objects it uses
// be freed (join it first).
#include <atomic>
#include <cstdint>
#include <string>

class BloomFilter;
struct qrv_alloc_stats;
namespace kestrin {
class CConfigGeneral;
class CriticalSection;
class Event;
class NamedPipeServer;
class Waitable;
}  // namespace kestrin

// What the thread uses of the service object; every pointer but stopEvent must be set.
struct KaCredContext {
    std::atomic<uint32_t>* m_stop = nullptr;       // the service's stop flag
    kestrin::Waitable* m_stopEvent = nullptr;      // the service's stop event (manual reset)
    kestrin::Event* m_evtDbgChg = nullptr;         // auto reset: the debug level changed
    kestrin::Event* m_evtUsrChg = nullptr;         // auto reset: users or groups changed
    qrv_alloc_stats* m_allocStats = nullptr;
    kestrin::CriticalSection* m_bloomLock = nullptr;  // guards *m_bloomFilter
    BloomFilter* m_bloomFilter = nullptr;
    kestrin::CConfigGeneral* m_general = nullptr;  // written here only: the two passwords
};

// The thread's body: 0 after a stop, -1 when the served pipe could not be created.
int KaCredThread(const KaCredContext& ctx);

// Makes the served pipe listen for the next client. 1 when a connection is pending, else 0.
int ConnectConfigPipe(kestrin::NamedPipeServer& pipe);

// The account password in plain text (from the protected form held in the settings, else
// from the credential store), or the empty text.
void GetCredConfigPassword(kestrin::CConfigGeneral& general, std::string& out);
