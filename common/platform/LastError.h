#pragma once
// Thread-local "last error" carrying the Windows error numbers that the agent's log lines and
// branches quote. Every platform call that fails sets it; callers read it with GetLastError().
#include <cstdint>
#include <string>

namespace kestrin {

enum WinError : uint32_t {
    ERROR_SUCCESS = 0,
    ERROR_INVALID_FUNCTION = 1,
    ERROR_FILE_NOT_FOUND = 2,
    ERROR_PATH_NOT_FOUND = 3,
    ERROR_ACCESS_DENIED = 5,
    ERROR_INVALID_HANDLE = 6,
    ERROR_NOT_ENOUGH_MEMORY = 8,
    ERROR_INVALID_DATA = 13,
    ERROR_OUTOFMEMORY = 14,
    ERROR_HANDLE_EOF = 38,
    ERROR_NOT_SUPPORTED = 50,
    ERROR_FILE_EXISTS = 80,
    ERROR_INVALID_PARAMETER = 87,
    ERROR_BROKEN_PIPE = 109,
    ERROR_INVALID_NAME = 123,
    ERROR_PIPE_BUSY = 231,
    ERROR_PIPE_NOT_CONNECTED = 233,
    ERROR_INSUFFICIENT_BUFFER = 122,
    ERROR_DISK_FULL = 112,
    ERROR_ALREADY_EXISTS = 183,
    ERROR_MORE_DATA = 234,
    WAIT_TIMEOUT_ERROR = 258,
    ERROR_NO_MORE_ITEMS = 259,
    ERROR_TOO_MANY_POSTS = 298,
    ERROR_PIPE_CONNECTED = 535,
    ERROR_OPERATION_ABORTED = 995,
    ERROR_IO_PENDING = 997,
    ERROR_SERVICE_DOES_NOT_EXIST = 1060,
    ERROR_SERVICE_CANNOT_ACCEPT_CTRL = 1061,
    ERROR_SERVICE_NOT_ACTIVE = 1062,
    ERROR_SERVICE_ALREADY_RUNNING = 1056,
    ERROR_SERVICE_MARKED_FOR_DELETE = 1072,
    ERROR_SERVICE_EXISTS = 1073,
    ERROR_NOT_FOUND = 1168,
    ERROR_TIMEOUT = 1460,
    WSAEINTR = 10004,
    WSAEWOULDBLOCK = 10035,
    WSAEADDRINUSE = 10048,
    WSAECONNRESET = 10054,
    WSAETIMEDOUT = 10060,
    WSAECONNREFUSED = 10061,
};

// The calling thread's last error (0 when none was set).
uint32_t GetLastError();
void SetLastError(uint32_t err);

// Maps an errno value to the nearest Windows error number (unknown values map to
// ERROR_INVALID_FUNCTION, 1, so that a failure is never reported as 0). Every number it gives
// has a text in FormatErrorMessage.
uint32_t WinErrorFromErrno(int err);

// The system's message text of an error number, without a line end ("The system cannot find
// the file specified." for 2); "Unknown error <n>." for a number without a text.
std::string FormatErrorMessage(uint32_t err);
// The same, cut to at most 99 characters, as the services' log lines quote it.
std::string ErrorText(uint32_t err);

// Sets the last error from errno and returns it.
uint32_t SetLastErrorFromErrno();

}  // namespace kestrin
