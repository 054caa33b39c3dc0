// A minimal firewall link, in place until the full link exists: it opens the configured
// listening port on the loopback address when started (so a port that cannot be had fails the
// start, as the full link's would), serves nothing on it, and takes the log's batches and
// drops them.
#include "KaService/DevLink/DevLinkIf.h"

#include "KaService/KaConfig.h"
#include "KaService/ListenSocket.h"
#include "common/runtime/KaLog.h"
#include "common/runtime/MsgLogs.h"

#include <new>
#include <sys/socket.h>
#include <unistd.h>

namespace {

class CStandInLink final : public CDevLinkIf {
public:
    CStandInLink() { g_pLogLink.store(this); }
    ~CStandInLink() override
    {
        CKaLogLink* self = this;
        g_pLogLink.compare_exchange_strong(self, nullptr);
        Cleanup();
    }

    int Init() override { return 0; }

    int Start() override
    {
        const char* port = g_pCfg ? g_pCfg->m_general.m_strListeningPort.c_str() : "5007";
        int event = -1;
        if (CreateListenSocket(AF_INET, port, &m_sock, &event, KA_SOCKET_TCP, 0) != 0) {
            m_sock = -1;
            return -1;
        }
        return 0;
    }

    int Stop() override
    {
        Cleanup();
        return 0;
    }

    void Cleanup() override
    {
        if (m_sock >= 0)
            close(m_sock);
        m_sock = -1;
    }

    // The batch is taken (result 0, so the log starts a new one) and, with no connection to
    // queue it for, released at once.
    int SendLogs(CMsgLogs* pLogs) override
    {
        if (pLogs)
            pLogs->Destroy();
        return 0;
    }

private:
    int m_sock = -1;
};

}  // namespace

CDevLinkIf* CreateDevLink() { return new (std::nothrow) CStandInLink(); }
