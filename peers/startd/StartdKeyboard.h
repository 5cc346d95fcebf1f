// The keyboard daemon's events at the startd stand-in: the Unix datagram
// socket in the COMM directory and the keyboard event (28, empty body),
// whose time is recorded and nothing more.
#pragma once

class CommandTable;
class StartdStandIn;

inline constexpr int kStartdKeyboardEvent = 28;

void registerKeyboardEvents(CommandTable& t);
// Opens COMM/StartdUnixDgramFileName when the stand-in has a COMM
// directory; a socket that cannot be opened is logged and the stand-in
// goes on without it.
void openKeyboardSocket(StartdStandIn& d);
// The time (seconds) of the last keyboard event taken; 0 for none.
long long startdLastKeyboardEvent();
