#include "common/config/Credentials.h"

#include "common/config/PasswordProtect.h"
#include "common/platform/CredStore.h"
#include "common/runtime/KaLog.h"

namespace kestrin {

const char* const CredTargetNames[CRED_AREA_COUNT] = {
    "QRVN_KaService/default",   "QRVN_KaService/authentication", "QRVN_KaService/eDirectory",
    "QRVN_KaService/VMSrc",     "QRVN_KaService/ssl",            "QRVN_KaService/mdm-api",
    "QRVN_KaService/mdm-evt",
};

bool CredTargetName(int area, const std::string& item, std::string& target)
{
    if (area < 0 || area >= CRED_AREA_COUNT)
        return false;
    target = CredTargetNames[area];
    if (!item.empty()) {
        target.push_back('/');
        target += item;
    }
    return true;
}

size_t WriteCredential(int area, const std::string& item, const std::string& secret)
{
    std::string target;
    if (!CredTargetName(area, item, target) || GetCredStore().Write(target, secret) != 0)
        return 0;
    return secret.size();
}

size_t ReadCredential(int area, const std::string& item, std::string& secret)
{
    secret.clear();
    std::string target;
    if (!CredTargetName(area, item, target) || GetCredStore().Read(target, secret) != 0) {
        secret.clear();
        return 0;
    }
    return secret.size();
}

void DeleteCredential(int area, const std::string& item)
{
    std::string target;
    if (CredTargetName(area, item, target))
        GetCredStore().Delete(target);
}

bool ReadServerKeyPassword(std::string& out, const std::string& configured)
{
    if (ReadCredential(CRED_AREA_SSL, "", out) > 0 && DecryptPassword(out) >= 0 && !out.empty()) {
        KA_LOG_DEBUG("Read Password for the private key file from cred store\n\r\n");
        return true;
    }
    out = configured;
    return false;
}

}  // namespace kestrin
