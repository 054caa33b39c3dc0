#pragma once
// Reading a whole file that a service parses as XML at start (the configuration file, the
// credential file), with the log lines each kind of file gives for its failures, and rewriting
// the configuration file once passwords have been moved out of it. The lines also go to the
// program's event log where it keeps one.
#include <string>

// Results of KaReadFileText.
enum : int {
    KA_FILE_READ_MISSING = -1,  // there is no file
    KA_FILE_READ_OK = 0,
    KA_FILE_READ_NONE = 1,      // the file is empty
    KA_FILE_READ_FAILED = 2,    // the file exists but cannot be read
};

// printf formats of one file kind's log lines.
struct KaFileReadTexts {
    const char* notFound;    // Info, with the path
    const char* openFailed;  // Error, with the error number and the path
    const char* readFailed;  // Error, with the error number (38 when the read came up short)
    const char* empty;       // Info
};

// Reads the file into out, cut at its first NUL as a C string would be; mode (optional)
// receives its permission bits. One of the results above; each failure logs the kind's line
// (or the "buf" check when no buffer could be had).
int KaReadFileText(const std::string& path, const KaFileReadTexts& texts, std::string& out,
                   unsigned* mode = nullptr);

namespace kestrin {

// KaReadFileText with the configuration file's log lines.
int ReadConfigFileText(const std::string& path, std::string& out, unsigned* mode = nullptr);

// Writes the configuration document over the file atomically (a temporary file beside it,
// renamed over it, with the given mode), so the file is never left cut short: a failure is
// logged ("Cannot find config file %s" when its folder is gone, else "Remove password from
// config file failed with error %d! file %s") and leaves the old file. 0 or -1.
int RewriteConfigFile(const std::string& path, const std::string& doc, unsigned mode);

}  // namespace kestrin
