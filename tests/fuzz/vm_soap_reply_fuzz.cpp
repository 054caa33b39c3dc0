// Fuzz target for the vSphere session's reply reader: the input is the SOAP envelope a server
// answers WaitForUpdatesEx with (after fixed HTTP headers), read by the generated deserializers
// and copied into the update-set records, as the session does with every reply.
#include "KaService/VMSources/VmwareConn.h"
#include "common/runtime/KaLog.h"

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    g_debugLevel = KA_LOG_LEVEL_NONE;
    std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: text/xml; charset=utf-8\r\nContent-Length: " +
                        std::to_string(size) + "\r\n\r\n";
    reply.append(reinterpret_cast<const char*>(data), size);
    std::unique_ptr<qrv_vm_update_set> set;
    qrv_vmware_read_updates_reply(reply, set);
    return 0;
}
