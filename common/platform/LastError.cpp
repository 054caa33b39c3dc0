#include "common/platform/LastError.h"

#include <cerrno>

namespace kestrin {

namespace {
thread_local uint32_t t_lastError = 0;
}

uint32_t GetLastError() { return t_lastError; }
void SetLastError(uint32_t err) { t_lastError = err; }

uint32_t WinErrorFromErrno(int err)
{
    switch (err) {
    case 0: return ERROR_SUCCESS;
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM: return ERROR_ACCESS_DENIED;
    case EBADF: return ERROR_INVALID_HANDLE;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case EEXIST: return ERROR_ALREADY_EXISTS;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    case EPIPE: return ERROR_BROKEN_PIPE;
    case ETIMEDOUT: return WSAETIMEDOUT;
    case EINTR: return WSAEINTR;
    case EAGAIN: return WSAEWOULDBLOCK;
    case EADDRINUSE: return WSAEADDRINUSE;
    case ECONNRESET: return WSAECONNRESET;
    case ECONNREFUSED: return WSAECONNREFUSED;
    case ENOSPC: return 112;  // ERROR_DISK_FULL
    default: return 1;        // ERROR_INVALID_FUNCTION
    }
}

uint32_t SetLastErrorFromErrno()
{
    uint32_t e = WinErrorFromErrno(errno);
    t_lastError = e;
    return e;
}

}  // namespace kestrin
