#pragma once
// The device-management service's program entry and service shell: the command line, the
// dispatcher's main function, the start-up and shut-down of the global objects in a fixed
// order, and the stop request.
#include <cstdint>

// The program's entry: the first argument picks the mode ("-d"/"/debug" console, "-i" install,
// "-u" uninstall, none: the service dispatcher). The process exit code: 0, or non-zero when a
// console run could not start or an installation failed.
int DvMain(int argc, char** argv);

// The dispatcher's main function of "MdmIntegrationService".
void DvServiceMain(uint32_t argc, char** argv);

// Creates the globals, starts the service and blocks until it has stopped; stops what it
// started (the event listener, the AirWatch client, the gateway link, the service object, the
// log last, each ended before what it uses goes). 0 after an orderly stop, else the failed
// start's result (never 0).
int DvServiceStartup();

// Asks the service to stop; any thread, any time.
void DvServiceShutdown();

// Deletes every global object that exists.
void DvServiceDeleteGlobals();

// Reports a state to the service manager (nothing in console mode). Nonzero on success.
int DvReportServiceStatus(uint32_t state, uint32_t exitCode, uint32_t waitHint);
