#pragma once
// The agent program's entry and service shell: the command line, the dispatcher's main
// function and control handler, the status reports, the console-mode control handler, and the
// two routines that bracket the service's life (ServiceRun and DeleteGlobalObjects).
#include "KaService/Service/ServiceGlobals.h"

#include <atomic>
#include <cstdint>

class CDevLink;
class CDevLinkServiceHost;

// The firewall link; null until ServiceRun creates it.
extern CDevLink* g_pDevLink;
// What the firewall link sees of the service object; the service object fills it before it
// starts the link.
extern CDevLinkServiceHost g_devLinkHost;


// The program's entry: the first argument picks the mode. The process exit code.
int KaMain(int argc, char** argv);

// The dispatcher's main function of the service.
void ServiceMain(uint32_t argc, char** argv);
// The service's control handler; always 0.
uint32_t ServiceCtrlHandler(uint32_t control, uint32_t eventType, void* eventData, void* context);
// Reports a state to the service manager (nothing in console mode, then 1). Nonzero on success.
int ReportServiceStatus(uint32_t state, uint32_t exitCode, uint32_t waitHint);
// Ctrl-C and Ctrl-Break stop the service (true); other events are not handled (false).
bool ConsoleCtrlHandler(uint32_t ctrlType);

// Creates the global objects, runs the service until it stops and stops what it started.
// 0 after an orderly stop; nonzero when the start failed (or a global could not be created).
int ServiceRun();
// Asks the service to stop; callable from any thread.
void RequestServiceStop();
// Releases every global object that exists.
void DeleteGlobalObjects();
