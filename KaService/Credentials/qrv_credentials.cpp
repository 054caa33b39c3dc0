/*
 * Parses the credential XML file and adds one key per usable entry to the member Bloom filter
 * pair. Each password becomes a 16-byte hash: MD4 of the text for plaintext, or the decoded hex
 * digits for NTLMv2. BuildCredentialKey combines the hash with the user name into the inserted
 * key.
 */
#include "KaService/Credentials/qrv_credentials.h"

#include "common/config/ConfigFile.h"
#include "common/platform/Markup.h"
#include "common/runtime/KaLog.h"
#include "common/runtime/qrv_md4.h"
#include "common/runtime/qrv_string.h"

using kestrin::CMarkup;

int Cqrv_credentials::ReadFromFile(const std::string& path)
{
    // Log texts KaReadFileText uses for its failure cases; any of those failures makes
    // ReadFromFile return 1.
    static constexpr KaFileReadTexts kCredentialTexts = {
        "Cannot find credential file %s\r\n",
        "Create credential file failed with error %d! file %s\r\n",
        "Read credential file failed with error %d!\r\n",
        "credential file size is 0.\r\n",
    };
    KA_LOG_INFO("Cred ReadFromFile %s\r\n", path.c_str());
    std::string text;
    if (KaReadFileText(path, kCredentialTexts, text) != 0)
        return 1;

    CMarkup xml;
    if (!xml.SetDoc(text)) {
        KA_LOG_ERROR("Set xml data failed!\r\n");
        return 1;
    }
    if (!xml.FindElem("kestrin-agent-credential")) {
        KA_LOG_ERROR("Cannot find xml element kestrin-agent-credential!\r\n");
        return -1;
    }
    if (!xml.FindChildElem("credentials")) {
        KA_LOG_ERROR("Cannot find xml element credentials!\r\n");
        return -1;
    }
    // Entering credentials makes each FindChildElem look for the next entry; OutOfElem after the
    // attributes steps back so the loop continues from there.
    xml.IntoElem();
    while (xml.FindChildElem("entry")) {
        xml.IntoElem();
        const std::string user = xml.GetAttrib("username");
        const std::string password = xml.GetAttrib("password");
        const std::string type = xml.GetAttrib("type");
        xml.OutOfElem();

        uint8_t hash[16];
        if (type == "plaintext") {
            qrv_md4(password.data(), password.size(), hash);
        } else if (type == "NTLMv2") {
            // The text must be exactly 32 characters that qrv_hex_to_bin16 accepts; any other
            // length skips the entry before decoding.
            if (password.size() != 32 || qrv_hex_to_bin16(password.c_str(), hash) != 0) {
                KA_LOG_ERROR("%s credential hash is not 32 hexadecimal digits\r\n", user.c_str());
                continue;
            }
        } else {
            KA_LOG_ERROR("%s credential format not defined\r\n", user.c_str());
            continue;
        }
        uint8_t key[kCredentialKeySize];
        const uint16_t keyLen = BuildCredentialKey(user.c_str(), hash, key);
        if (keyLen == 0) {
            KA_LOG_ERROR("%.70s... credential user name longer than %d bytes, entry skipped\r\n",
                         user.c_str(), static_cast<int>(kMaxCredentialUserName));
            continue;
        }
        // The pair is created on the first usable entry, with the default bit count for both
        // versions; if that fails, this entry is skipped and the next one tries again.
        if (!m_bloom.Array(BloomFilter::kVersion2) &&
            !m_bloom.Reset(BloomFilter::kDefaultBits, BloomFilter::kBoth))
            continue;
        m_bloom.Insert(key, keyLen);
        KA_LOG_INFO("added %.*s\r\n", static_cast<int>(keyLen - 17),
                    reinterpret_cast<const char*>(key));
    }
    xml.OutOfElem();
    return 0;
}
