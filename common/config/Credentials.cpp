/*
 * Maps an area number and optional item name to a credential-store target name, then wraps the
 * store's write, read and delete calls around that mapping, so every call fails the same way for
 * an unknown area. Reads leave the output empty on any failure. Deletes count a missing credential
 * as success. DeleteStaleCredential logs an Error naming the target, never the secret, when one
 * cannot be removed. ReadServerKeyPassword reads the ssl area's empty item through this path and
 * decrypts it.
 */
#include "common/config/Credentials.h"

#include "common/config/PasswordProtect.h"
#include "common/platform/CredStore.h"
#include "common/platform/LastError.h"
#include "common/platform/Utf8.h"
#include "common/runtime/KaLog.h"

namespace kestrin {

// The order must match the CredArea values, since the area number indexes this table.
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
    // Example: area 3 with item "esx1" gives "QRVN_KaService/VMSrc/esx1"; an empty item gives the
    // area name alone.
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
        // Cleared again so that a failed read always leaves the output empty.
        secret.clear();
        return 0;
    }
    return secret.size();
}

uint32_t DeleteCredential(int area, const std::string& item)
{
    std::string target;
    if (!CredTargetName(area, item, target))
        return ERROR_INVALID_PARAMETER;
    const uint32_t err = GetCredStore().Delete(target);
    // ERROR_NOT_FOUND counts as success, because then no credential is left under the target.
    return err == ERROR_NOT_FOUND ? 0 : err;
}

bool DeleteStaleCredential(int area, const std::string& item)
{
    const uint32_t err = DeleteCredential(area, item);
    if (err == 0)
        return true;
    std::string target;
    CredTargetName(area, item, target);
    KA_LOG_ERROR("The credential %s stored earlier could not be deleted (error %u)\r\n", LogName(target).c_str(),
                 static_cast<unsigned>(err));
    return false;
}

bool ReadServerKeyPassword(std::string& out, const std::string& configured)
{
    // Falls back to `configured` when nothing is stored, decryption fails (negative result), or
    // the result is empty; a result of 1 keeps the stored text as the pass phrase.
    if (ReadCredential(CRED_AREA_SSL, "", out) > 0 && DecryptPassword(out) >= 0 && !out.empty()) {
        KA_LOG_DEBUG("Read Password for the private key file from cred store\n\r\n");
        return true;
    }
    out = configured;
    return false;
}

}  // namespace kestrin
