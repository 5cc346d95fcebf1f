// The idle query through the X server's screen-saver extension.
#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>

#include <cerrno>

#include "programs/kbdd/Kbdd.h"
#include "tqrapi/log/dprintf.h"

namespace {

// A lost connection to the X server: the X library ends the process once
// this returns.
int x_io_error_handler(Display*) {
    dprintfx(D_ALWAYS, "Got X I/O Error, errno = %d, XScreenSaverInfo will exit this process.\n", errno);
    // Flushed here because the process ends after the return and lines still buffered would be
    // lost.
    tq_log_flush();
    return 0;
}

class XssIdleProvider : public IdleProvider {
public:
    ~XssIdleProvider() override {
        if (info_) XFree(info_);
        if (display_) XCloseDisplay(display_);
    }

    // May be called again after a failed set-up or query: an open connection is kept and only the
    // record is allocated anew.
    Open open(const char* name) override {
        XSetIOErrorHandler(x_io_error_handler);
        if (!display_) display_ = XOpenDisplay(name);
        if (!display_) return Open::NO_DISPLAY;
        dprintfx(D_ALWAYS, "Connection completed on '%s'\n", name);
        dprintfx(D_ALWAYS, "Display = %08lx\n", reinterpret_cast<unsigned long>(display_));
        int eventBase = 0, errorBase = 0;
        // A missing extension is only logged and the set-up can still end in READY; the first idle
        // query then fails and sends the caller back to its retries.
        if (XScreenSaverQueryExtension(display_, &eventBase, &errorBase))
            dprintfx(D_DAEMON, "Display supports ScreenSaverExtension\n");
        else
            dprintfx(D_ALWAYS, "Display DOES NOT supports ScreenSaverExtension\n");
        // The old record goes first, so repeated set-ups do not leak; a failed allocation leaves
        // info_ null and the destructor skips it.
        if (info_) XFree(info_);
        info_ = XScreenSaverAllocInfo();
        if (!info_) return Open::NO_RECORD;
        dprintfx(D_ALWAYS, "saver_info = %08lx\n", reinterpret_cast<unsigned long>(info_));
        screen_ = XDefaultScreen(display_);
        root_ = XRootWindow(display_, screen_);
        return Open::READY;
    }

    bool idleMs(long* ms) override {
        // On failure *ms is not written, so the caller must look at the result first.
        if (!display_ || !info_ || !XScreenSaverQueryInfo(display_, root_, info_)) return false;
        *ms = static_cast<long>(info_->idle);
        return true;
    }

private:
    Display* display_ = nullptr;
    int screen_ = 0;
    Window root_ = 0;
    XScreenSaverInfo* info_ = nullptr;
};

} // namespace

std::unique_ptr<IdleProvider> makeXssIdleProvider() { return std::make_unique<XssIdleProvider>(); }
