// The tqrstatus program: start-up, its option pass, the machine query and
// the listings.
#pragma once

class CmdQuerySource;

int tqrstatus_main(int argc, char** argv, CmdQuerySource& src);
