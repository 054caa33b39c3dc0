#pragma once
// The credential file: a list of user names with passwords (plain text or NT hash) read once
// at start into a Bloom filter pair of credential keys.
//
//   <kestrin-agent-credential><credentials>
//     <entry username="..." password="..." type="plaintext|NTLMv2"/>
//   </credentials></kestrin-agent-credential>
#include "KaService/Credentials/BloomFilter.h"

#include <string>

class Cqrv_credentials {
public:
    Cqrv_credentials() = default;
    virtual ~Cqrv_credentials() = default;
    Cqrv_credentials(const Cqrv_credentials&) = delete;
    Cqrv_credentials& operator=(const Cqrv_credentials&) = delete;

    // Inserts the key of every usable entry. 0 entries read; 1 no usable file; -1 the
    // required elements are missing. Bad entries (unknown type, a hash that is not 32 hex
    // digits, a user name too long for a key) are logged and skipped.
    int ReadFromFile(const std::string& path);

    BloomFilter m_bloom;
};
