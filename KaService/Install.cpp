// Installation is not part of this build yet: the switches report failure rather than
// pretending to have installed or removed anything.
#include "KaService/Install.h"

int InstallService() { return -1; }
int UninstallService() { return -1; }
int RemoveAgentFiles() { return -1; }
