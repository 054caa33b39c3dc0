#pragma once
// The MDM setup editor's "Test Connection": one authenticated GET of the AirWatch REST
// interface with the settings typed into the editor. The server's certificate is checked before
// any credential leaves: it must chain to a CA of the system's CA bundle or of the trust folder
// and name the server, or, for a self-signed server, have the pinned SHA-256 fingerprint (which
// then decides alone).
#include <string>

struct MdmConnectionRequest {
    std::string host;           // server name or address, optionally ":port"
    std::string path;           // "/API/v1/mdm"
    bool https = true;          // port 443 (else 80) unless the host names one
    std::string user;
    std::string password;
    std::string certFingerprint;  // SHA-256 of the server's certificate, hex; empty: none
    long timeoutMs = 30000;       // the whole exchange
};

// The object path the editor tests.
inline constexpr char kMdmApiTestPath[] = "/API/v1/mdm";

// 0 when the server answered 200, else -1 (refused certificate, no answer within the time, a
// second 401 or any other status). Blocks the calling thread for the exchange.
int TestMdmConnection(const std::string& tenantCode, const MdmConnectionRequest& request);
