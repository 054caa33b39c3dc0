/*
 * Keeps one error number per thread, maps errno values onto the enum's numbers, and maps those
 * numbers onto message texts. The platform helpers call SetLastErrorFromErrno right after a failed
 * system call, while errno still holds its cause. Callers later read GetLastError and may turn the
 * number into text with FormatErrorMessage, or with the shortened ErrorText. Because the storage
 * is thread_local, an error set on one thread is never seen by another.
 */
#include "common/platform/LastError.h"

#include "common/platform/EventLog.h"

#include <cerrno>

namespace kestrin {

namespace {
// Each thread starts at 0, so GetLastError before any failure on that thread returns
// ERROR_SUCCESS.
thread_local uint32_t t_lastError = 0;
}

uint32_t GetLastError() { return t_lastError; }
void SetLastError(uint32_t err) { t_lastError = err; }

uint32_t WinErrorFromErrno(int err)
{
    // Several errno values can share one number, such as EACCES and EPERM both giving
    // ERROR_ACCESS_DENIED. Connection and blocking causes map to the WSA numbers, so a failed
    // socket call reads like its socket counterpart.
    switch (err) {
    // Only errno 0 maps to 0; every other value, listed or not, gives a nonzero number.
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
    case ENOSPC: return ERROR_DISK_FULL;
    // An errno value with no case lands here; EIO, for instance, gives 1, whose text is "Incorrect
    // function.".
    default: return ERROR_INVALID_FUNCTION;
    }
}

std::string FormatErrorMessage(uint32_t err)
{
    // The texts come from a fixed table, and a number without a case falls to the default.
    // ERROR_NOT_SUPPORTED (50) has an enum value but no case here, so it gives "Unknown error
    // 50.".
    switch (err) {
    case ERROR_SUCCESS: return "The operation completed successfully.";
    case ERROR_INVALID_FUNCTION: return "Incorrect function.";
    case ERROR_FILE_NOT_FOUND: return "The system cannot find the file specified.";
    case ERROR_PATH_NOT_FOUND: return "The system cannot find the path specified.";
    case ERROR_ACCESS_DENIED: return "Access is denied.";
    case ERROR_INVALID_HANDLE: return "The handle is invalid.";
    // These two numbers share one text.
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
        return "Not enough memory resources are available to process this command.";
    case ERROR_INVALID_DATA: return "The data is invalid.";
    case ERROR_INVALID_PARAMETER: return "The parameter is incorrect.";
    case ERROR_DISK_FULL: return "There is not enough space on the disk.";
    case ERROR_BROKEN_PIPE: return "The pipe has been ended.";
    case ERROR_INVALID_NAME: return "The filename, directory name, or volume label syntax is incorrect.";
    case ERROR_PIPE_BUSY: return "All pipe instances are busy.";
    case ERROR_PIPE_NOT_CONNECTED: return "No process is on the other end of the pipe.";
    case ERROR_ALREADY_EXISTS: return "Cannot create a file when that file already exists.";
    case ERROR_MORE_DATA: return "More data is available.";
    case WAIT_TIMEOUT_ERROR: return "The wait operation timed out.";
    case ERROR_PIPE_CONNECTED: return "There is a process on other end of the pipe.";
    case ERROR_OPERATION_ABORTED: return "The I/O operation has been aborted because of either a thread exit or an application request.";
    case ERROR_IO_PENDING: return "Overlapped I/O operation is in progress.";
    case ERROR_TIMEOUT: return "This operation returned because the timeout period expired.";
    case ERROR_HANDLE_EOF: return "Reached the end of the file.";
    case ERROR_INSUFFICIENT_BUFFER: return "The data area passed to a system call is too small.";
    case ERROR_NO_MORE_ITEMS: return "No more data is available.";
    case ERROR_NOT_FOUND: return "Element not found.";
    // The event log's (the domain controllers' Security logs).
    case ERROR_REM_NOT_LIST: return "Windows cannot find the network path.";
    case RPC_S_SERVER_UNAVAILABLE: return "The RPC server is unavailable.";
    case ERROR_EVENTLOG_FILE_CHANGED: return "The event log file has changed between read operations.";
    case ERROR_EVT_INVALID_QUERY: return "The specified query is invalid.";
    case ERROR_EVT_CHANNEL_NOT_FOUND: return "The specified channel could not be found.";
    // The service manager's (every number its backends set has a text, ServiceManagerErrors).
    case 1053: return "The service did not respond to the start or control request in a timely fashion.";
    case ERROR_SERVICE_ALREADY_RUNNING: return "An instance of the service is already running.";
    case 1058: return "The service cannot be started because it is disabled.";
    case ERROR_SERVICE_DOES_NOT_EXIST: return "The specified service does not exist as an installed service.";
    case ERROR_SERVICE_CANNOT_ACCEPT_CTRL: return "The service cannot accept control messages at this time.";
    case ERROR_SERVICE_NOT_ACTIVE: return "The service has not been started.";
    case 1063: return "The service process could not connect to the service controller.";
    case 1066: return "The service has returned a service-specific error code.";
    case 1067: return "The process terminated unexpectedly.";
    case 1069: return "The service did not start because its logon account cannot be used.";
    case ERROR_SERVICE_MARKED_FOR_DELETE: return "The specified service has been marked for deletion.";
    case ERROR_SERVICE_EXISTS: return "The specified service already exists.";
    // The sockets' (WinErrorFromErrno gives them for a failed system call).
    case WSAEINTR: return "A blocking operation was interrupted by a call to WSACancelBlockingCall.";
    case WSAEWOULDBLOCK: return "A non-blocking socket operation could not be completed immediately.";
    case WSAEADDRINUSE:
        return "Only one usage of each socket address (protocol/network address/port) is normally permitted.";
    case WSAECONNRESET: return "An existing connection was forcibly closed by the remote host.";
    case WSAETIMEDOUT:
        return "A connection attempt failed because the connected party did not properly respond after a "
               "period of time, or established connection failed because connected host has failed to respond.";
    case WSAECONNREFUSED: return "No connection could be made because the target machine actively refused it.";
    // std::to_string prints the number in decimal, as it was passed.
    default: return "Unknown error " + std::to_string(err) + ".";
    }
}

uint32_t SetLastErrorFromErrno()
{
    // errno is read first, before any other call can overwrite it.
    uint32_t e = WinErrorFromErrno(errno);
    t_lastError = e;
    // Returning the stored number lets a caller log it without reading the last error again.
    return e;
}

std::string ErrorText(uint32_t err)
{
    // The cut counts bytes, which equals characters for these ASCII texts. A longer text, such as
    // WSAETIMEDOUT's, is cut to its first 99 and ends mid-sentence.
    constexpr size_t kMax = 99;
    std::string text = FormatErrorMessage(err);
    if (text.size() > kMax)
        text.resize(kMax);
    return text;
}

}  // namespace kestrin
