// The agent program KaService.
#include "KaService/ServiceShell.h"

int main(int argc, char** argv) { return KaMain(argc, argv); }
