#pragma once
// Console-mode control events and the debugger output.
#include <cstdint>

namespace kestrin {

constexpr uint32_t CTRL_C_EVENT = 0;      // SIGINT
constexpr uint32_t CTRL_BREAK_EVENT = 1;  // SIGTERM
constexpr uint32_t CTRL_CLOSE_EVENT = 2;  // SIGHUP: the terminal went away

// Returns true when it handled the event; false lets the process end the default way.
typedef bool (*PHANDLER_ROUTINE)(uint32_t ctrlType);

// Installs the handler: SIGINT, SIGTERM and SIGHUP are blocked in the process and read by a
// thread of their own, which calls the handler with the event (on that thread). When the
// handler returns false the signal takes its default action and ends the process. Call it
// before any other thread is started, so that every thread keeps the signals blocked.
// True, or false with the last error set.
bool SetConsoleCtrlHandler(PHANDLER_ROUTINE handler);

// Writes a text to the debugger output (standard error here), unchanged.
void OutputDebugString(const char* text);

}  // namespace kestrin
