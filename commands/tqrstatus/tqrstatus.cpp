// tqrstatus: the machine status command.
#include "commands/listing/QueryCall.h"
#include "commands/tqrstatus/TqrstatusCommand.h"

int main(int argc, char** argv) { return tqrstatus_main(argc, argv, cmd_interface_source()); }
