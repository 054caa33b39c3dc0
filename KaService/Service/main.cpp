// The agent program KaService.
#include "KaService/Service/ServiceShell.h"

int main(int argc, char** argv) { return KaMain(argc, argv); }
