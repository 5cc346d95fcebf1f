// tq_xactivity DISPLAY SECONDS: stands for someone at the console of an X
// server: connects to DISPLAY (trying for up to ten seconds, while the
// server comes up) and resets its screen saver every 100 ms for SECONDS
// seconds, which the server counts as input.  Exit 0 when it was connected
// throughout, 1 when the display could not be opened, 2 for bad arguments.
#include <X11/Xlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s DISPLAY SECONDS\n", argv[0]);
        return 2;
    }
    const double seconds = std::atof(argv[2]);
    Display* d = nullptr;
    for (int i = 0; i < 100 && !(d = XOpenDisplay(argv[1])); ++i) usleep(100 * 1000);
    if (!d) {
        std::fprintf(stderr, "%s: cannot open the display %s\n", argv[0], argv[1]);
        return 1;
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    do {
        XResetScreenSaver(d);
        XSync(d, False);
        usleep(100 * 1000);
    } while (std::chrono::steady_clock::now() < end);
    XCloseDisplay(d);
    return 0;
}
