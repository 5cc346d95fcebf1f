// tqrq: the job query command.
#include "commands/listing/QueryCall.h"
#include "commands/tqrq/TqrqCommand.h"

int main(int argc, char** argv) { return tqrq_main(argc, argv, cmd_interface_source()); }
