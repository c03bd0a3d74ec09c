// Finding a mapped top-level X window by its _NET_WM_NAME, for the small X
// helpers of the window tests and the start-up benchmark.
#pragma once

#include <X11/Xlib.h>

#include <string>

namespace ambrel::x11 {

// Windows come and go while we look (other programs' helper windows): a
// window destroyed between listing and reading it is no failure.
inline int ignore_x_errors(Display*, XErrorEvent*) { return 0; }

inline std::string window_name(Display* d, Window w) {
    Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
    Atom net_name = XInternAtom(d, "_NET_WM_NAME", False);
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    std::string name;
    if (XGetWindowProperty(d, w, net_name, 0, 1024, False, utf8, &type, &format, &count, &after, &data) ==
            Success &&
        data != nullptr) {
        name.assign(reinterpret_cast<char*>(data), count);
        XFree(data);
    }
    return name;
}

// The first viewable child of `root` named `title`, or 0.
inline Window find_window(Display* d, Window root, const std::string& title) {
    Window parent, *children = nullptr;
    Window found = 0, root_ret;
    unsigned count = 0;
    if (!XQueryTree(d, root, &root_ret, &parent, &children, &count)) return 0;
    for (unsigned i = 0; i < count && found == 0; ++i) {
        XWindowAttributes attrs;
        if (XGetWindowAttributes(d, children[i], &attrs) && attrs.map_state == IsViewable &&
            window_name(d, children[i]) == title) {
            found = children[i];
        }
    }
    if (children) XFree(children);
    return found;
}

}  // namespace ambrel::x11
