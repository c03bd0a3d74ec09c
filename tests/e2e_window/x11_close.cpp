// x11-close-window [--wait-only] TITLE
// Waits (at most 60 s) for a mapped top-level window whose _NET_WM_NAME is
// TITLE, then asks it to close the way a window manager does: a
// WM_DELETE_WINDOW client message. Prints the window id. With --wait-only it
// prints the CLOCK_MONOTONIC time (seconds) at which the window was seen and
// leaves it open. Exit 1 when no such window appears.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <unistd.h>

#include <ctime>
#include <cstdio>
#include <cstring>
#include <string>

#include "x11_windows.hpp"

int main(int argc, char** argv) {
    const bool wait_only = argc == 3 && std::strcmp(argv[1], "--wait-only") == 0;
    if (argc != 2 && !wait_only) {
        std::fprintf(stderr, "usage: x11-close-window [--wait-only] TITLE\n");
        return 2;
    }
    const char* title = argv[argc - 1];
    Display* d = XOpenDisplay(nullptr);
    if (d == nullptr) {
        std::fprintf(stderr, "x11-close-window: cannot open the display\n");
        return 2;
    }
    XSetErrorHandler(&ambrel::x11::ignore_x_errors);
    Window w = 0;
    for (int i = 0; i < 30000 && w == 0; ++i) {
        w = ambrel::x11::find_window(d, DefaultRootWindow(d), title);
        if (w == 0) usleep(2000);
    }
    if (w == 0) {
        std::fprintf(stderr, "x11-close-window: no window titled %s\n", title);
        return 1;
    }
    if (wait_only) {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        std::printf("%ld.%09ld\n", static_cast<long>(now.tv_sec), now.tv_nsec);
        XCloseDisplay(d);
        return 0;
    }
    XEvent ev;
    std::memset(&ev, 0, sizeof ev);
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, w, False, NoEventMask, &ev);
    XFlush(d);
    std::printf("0x%lx\n", w);
    XCloseDisplay(d);
    return 0;
}
