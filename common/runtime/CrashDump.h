#pragma once
// Crash dump set-up: on a fatal signal the program writes "<program name>.dmp" (so
// "KaService.dmp" for the agent) in its install folder as a text report and then dies with a
// core dump.
//
// CrashDumpInit runs during static initialisation whenever this file's object is linked in;
// programs call it again first thing in main, which also pulls it in and picks up an install
// folder set through the environment. Each call recomputes the path.

// 0, or -1 when the install folder cannot be had or the handlers cannot be installed.
int CrashDumpInit();
