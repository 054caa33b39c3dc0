#pragma once
// Crash dump set-up: on a fatal signal the program writes "KaService.dmp" in its install
// folder as a text report (the device-management service writes its dump under the same name
// in its folder) and then dies of the signal with a core dump.
//
// Each program calls CrashDumpInit first thing in main, on its main thread, before it starts
// any other thread; the platform's threads each get their own spare signal stack, so a stack
// overflow on any of them is reported too. A later call recomputes the path.

// 0, or -1 when the install folder cannot be had or the handlers cannot be installed.
int CrashDumpInit();
