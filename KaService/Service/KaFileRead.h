#pragma once
// Reading a whole file that the agent parses as XML at start (the configuration file, the
// credential file), with the log lines each kind of file gives for its failures.
#include <string>

// Results of KaReadFileText.
enum : int { KA_FILE_READ_OK = 0, KA_FILE_READ_NONE = 1, KA_FILE_READ_FAILED = 2 };

// printf formats of one file kind's log lines.
struct KaFileReadTexts {
    const char* notFound;    // Info, with the path
    const char* openFailed;  // Error, with the error number and the path
    const char* readFailed;  // Error, with the error number (38 when the read came up short)
    const char* empty;       // Info
};

// Reads the file into out, cut at its first NUL as a C string would be; mode (optional)
// receives its permission bits. 0 read; 1 there is no file or it is empty; 2 the file exists but
// cannot be read. Each failure logs the kind's line (or the "buf" check when no buffer could
// be had).
int KaReadFileText(const std::string& path, const KaFileReadTexts& texts, std::string& out,
                   unsigned* mode = nullptr);
