// The version line of every command, in a file of its own: a program that
// prints nothing else of the frame (tqcheckpriv, run before every step)
// links this and the message printer, not the frame's start-up and what
// that reaches.
#include "commands/frame/CmdFrame.h"

#include "tq_build_info.h"
#include "tqrapi/log/dprintf.h"

void cmd_print_version(const char* name) {
    dprintfx(CMD_MSG, 1, 1, TQ_VERSION_FORMAT, name, TQ_RELEASE, TQ_BUILD_LEVEL, TQ_BUILD_DATE, TQ_BUILD_SYSTEM,
             CMD_PROTOCOL_VERSION);
}
