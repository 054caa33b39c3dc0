#pragma once
// Crash dump set-up: on a fatal signal the program writes "KaService.dmp" in its install
// folder as a text report naming the program (the device-management service writes its dump
// under the same name in its folder; the console writes "KaController.dmp", so that it never
// replaces the agent's) and then dies of the signal with a core dump.
//
// Each program calls CrashDumpInit first thing in main, on its main thread, before it starts
// any other thread; the platform's threads each get their own spare signal stack, so a stack
// overflow on any of them is reported too. A later call recomputes the path.

extern const char KA_CRASH_DUMP_FILE[];  // "KaService.dmp"

// programName: recorded in the report ("KaService", "DvService", "KaController"). 0, or -1
// when the install folder cannot be had or the handlers cannot be installed.
int CrashDumpInit(const char* programName = "KaService", const char* dumpFileName = KA_CRASH_DUMP_FILE);
