#pragma once
// Passwords kept outside the configuration file, in the machine's credential store, under target
// names shared by the three programs: the area's name, then "/" and the item name when there is
// one (a VM source's name). The secrets stored are the protected texts, never plain passwords.
#include <cstddef>
#include <cstdint>
#include <string>

namespace kestrin {

enum CredArea {
    CRED_AREA_DEFAULT = 0,
    CRED_AREA_AUTHENTICATION = 1,
    CRED_AREA_EDIRECTORY = 2,
    CRED_AREA_VMSRC = 3,
    CRED_AREA_SSL = 4,
    CRED_AREA_MDM_API = 5,
    CRED_AREA_MDM_EVT = 6,
};
constexpr int CRED_AREA_COUNT = 7;

// The area names, indexed by CredArea.
extern const char* const CredTargetNames[CRED_AREA_COUNT];

// Builds the target name of an area and item; false for an unknown area.
bool CredTargetName(int area, const std::string& item, std::string& target);

// Stores the secret; its length in bytes when the store accepted it, else 0 (an unknown area, a
// target name or secret over the store's limits, or a failed write).
size_t WriteCredential(int area, const std::string& item, const std::string& secret);

// Empties the output, then fills it from the store; the number of bytes, or 0 when there is no
// credential or it is empty.
size_t ReadCredential(int area, const std::string& item, std::string& secret);

// The pass phrase of the server certificate's key: the secret of area "ssl" with the empty item
// name, decrypted ("Read Password for the private key file from cred store" at Debug); when none
// is stored, `configured`, the pass phrase the configuration was read with (one that cannot be
// protected stays in the file in the clear and never reaches the store). True when one was read
// from the store.
bool ReadServerKeyPassword(std::string& out, const std::string& configured);

// Deletes the credential: 0 when none is left under the target (deleted now, or none was
// there), else the store's error number, and the credential stays as it was.
uint32_t DeleteCredential(int area, const std::string& item);

// Deletes a credential that must not outlive the password it held (one replaced, emptied or
// kept in the file now, or its owner gone). When the store cannot delete it (a store whose file
// system is read-only or full refuses deletes as it refuses writes), an Error names the target,
// never the secret. True when none is left.
bool DeleteStaleCredential(int area, const std::string& item);

}  // namespace kestrin
