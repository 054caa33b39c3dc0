#pragma once
// The syslog listener's host in the running service: the service's mapping table, the name
// normalisation it uses and the firewall link's server-status post.
#include "KaService/Monitors/Syslog/SyslogStaging.h"

class CKaSyslogServiceHost final : public CKaSyslogHost {
public:
    int AddEntry(const char* address, const char* name, const std::string& domain,
                 uint32_t timestamp, uint32_t timeout, uint32_t threadId) override;
    int AddDelEntry(const char* address, const char* name) override;
    std::string NormalizeUser(const char* name, const std::string& domain) override;
    int PostServerStatus(const std::string& name, const char* status) override;
};

// The one host object of the process.
CKaSyslogHost* KaSyslogServiceHost();
