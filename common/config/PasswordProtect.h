#pragma once
// Protection of the passwords kept in the configuration file and in the credential store.
//
// The protected form of a password is its bytes, a NUL and zero bytes up to the next multiple of
// 16 above the text's length plus one, encrypted with AES-256-CBC (no other padding) and written
// in standard Base64 without line breaks and without trailing "=". The same password always gives
// the same text, and all three programs read each other's texts, so they share one key and IV.
//
// The key and IV are a setting, not part of the programs: the file <system>/keys/password.key
// (0600 in a 0700 folder) holds them as two lines "key=<64 hex digits>" and "iv=<32 hex digits>".
// When the file is missing it is created with the default pair, so texts protected by earlier
// installations still decrypt. The values are never logged.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kestrin {

struct PasswordKey {
    uint8_t key[32];
    uint8_t iv[16];
};

// The key file's path.
std::string PasswordKeyPath();

// Reads the key file, creating it with the default pair when it does not exist. 0, or -1 when
// the file exists but cannot be read or does not hold a key and an IV (logged, without values).
int LoadPasswordKey(PasswordKey& out);

// What keeps a password from being protected. DecryptPassword gives back only a password as it
// can have been typed (well-formed UTF-8 without control characters: C0, DEL, C1), so the
// protected form of any other text would read back as a different password.
enum class PasswordTextFault { None, ControlCharacter, NotUtf8 };

// The first fault of the text, with the offset of its first byte in *at (optional; the text's
// length when there is none).
PasswordTextFault FindPasswordTextFault(std::string_view text, size_t* at = nullptr);
// "a control character" or "not UTF-8", for log lines.
const char* PasswordTextFaultName(PasswordTextFault fault);

// Replaces the text (UTF-8) by its protected form and returns 0; 1, the text unchanged, when it
// cannot be protected (FindPasswordTextFault finds a fault: such a password is kept in the
// clear); -1 with the text emptied when the key cannot be had or the cipher fails.
int EncryptPassword(std::string& text);

// Replaces a protected text by the password it holds (the decrypted bytes up to the NUL).
// The text is read to its first NUL as strict Base64: its alphabet only, "=" only as the
// padding of the last group. A text is a protected form only when it so decodes to whole
// blocks whose decryption is a text (well-formed UTF-8 without control characters), its NUL
// and the zero bytes that EncryptPassword writes for that length. Returns 0 for a protected form;
// 1, the text unchanged, for any other text (it is the password itself, for instance typed in
// the clear into the configuration file); -1 with the text emptied when the key cannot be had
// or the cipher fails (it cannot be told then which of the two the text is).
int DecryptPassword(std::string& text);

}  // namespace kestrin
