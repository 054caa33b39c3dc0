#include "common/config/RegistryDefaults.h"

#include "common/platform/LastError.h"
#include "common/platform/Registry.h"

#include <memory>

namespace kestrin {

uint32_t WriteRegistryDefaults(uint32_t readBy, std::string* failed)
{
    uint32_t first = 0;
    auto fail = [&](uint32_t err, const std::string& what) {
        if (first == 0) {
            first = err;
            if (failed)
                *failed = what;
        }
    };
    for (const RegistryDefault& entry : kRegistryDefaults) {
        if ((entry.readBy & readBy) == 0)
            continue;
        const std::string path = std::string(KA_AGENT_KEY_PATH) + "\\" + entry.key;
        std::unique_ptr<RegKey> key;
        if (uint32_t err = RegKey::Create(path, key); err != 0) {
            fail(err, path);
            continue;
        }
        uint32_t type = 0;
        std::string data;
        // Only a missing value is written: one set already (by an administrator or an earlier
        // install), of whatever type, is kept.
        if (key->QueryValue(entry.value, type, data) != ERROR_FILE_NOT_FOUND)
            continue;
        uint32_t err = key->SetDword(entry.value, entry.number);
        if (err != 0)
            fail(err, path + "\\" + entry.value);
    }
    return first;
}

}  // namespace kestrin
