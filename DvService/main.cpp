// The device-management service program DvService.
#include "DvService/Service/DvShell.h"

int main(int argc, char** argv) { return DvMain(argc, argv); }
