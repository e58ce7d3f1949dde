// Watches the X display for a window with a given title and says when it is
// mapped and when it is drawn: its middle holds at least that many colours
// (an empty page is one or two; text, fields and a logo are hundreds). The
// same watch times the app and the bare WebKitGTK window.
//
//   kiv-bench-window-shown <title> [min colours, 64] [time-out ms, 60000]
//
// Prints "mapped <ns>" and "drawn <ns> <colours>" on standard output, the
// time on CLOCK_MONOTONIC; exit status 1 on a time-out, 2 on bad use.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

namespace {

std::int64_t now_ns() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// A window that reported an error (gone between the query and the read) is skipped.
int ignore_errors(Display*, XErrorEvent*) { return 0; }

std::optional<std::string> title_of(Display* display, Window window) {
    const Atom net_name = XInternAtom(display, "_NET_WM_NAME", False);
    const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
    Atom type = 0;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, window, net_name, 0, 1024, False, utf8, &type, &format, &count, &after, &data) ==
            Success &&
        data != nullptr) {
        std::string name(reinterpret_cast<char*>(data), count);
        XFree(data);
        return name;
    }
    char* plain = nullptr;
    if (XFetchName(display, window, &plain) && plain != nullptr) {
        std::string name(plain);
        XFree(plain);
        return name;
    }
    return std::nullopt;
}

bool viewable(Display* display, Window window) {
    XWindowAttributes a{};
    return XGetWindowAttributes(display, window, &a) && a.map_state == IsViewable;
}

// Depth-first over the tree: without a window manager the app's window is a
// child of the root, under one a grandchild.
Window find(Display* display, Window under, const std::string& title, int depth) {
    Window root_return = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display, under, &root_return, &parent, &children, &count)) return 0;
    Window found = 0;
    for (unsigned int i = 0; i < count && found == 0; ++i) {
        if (title_of(display, children[i]) == title && viewable(display, children[i])) found = children[i];
        else if (depth > 0) found = find(display, children[i], title, depth - 1);
    }
    if (children != nullptr) XFree(children);
    return found;
}

// Distinct colours in the window's middle (where both pages draw their form),
// stopping once `enough` are seen.
std::size_t colours(Display* display, Window window, std::size_t enough) {
    XWindowAttributes a{};
    if (!XGetWindowAttributes(display, window, &a)) return 0;
    const int width = std::min(a.width, 640);
    const int height = std::min(a.height, 640);
    XImage* image = XGetImage(display, window, (a.width - width) / 2, (a.height - height) / 2,
                              static_cast<unsigned>(width), static_cast<unsigned>(height), AllPlanes, ZPixmap);
    if (image == nullptr) return 0;
    std::unordered_set<unsigned long> seen;
    for (int y = 0; y < height && seen.size() < enough; ++y) {
        for (int x = 0; x < width && seen.size() < enough; ++x) seen.insert(XGetPixel(image, x, y));
    }
    XDestroyImage(image);
    return seen.size();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 4) {
        std::fprintf(stderr, "usage: kiv-bench-window-shown <title> [min colours] [time-out ms]\n");
        return 2;
    }
    const std::string title = argv[1];
    const std::size_t enough = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 64;
    const std::int64_t limit_ms = argc > 3 ? std::strtoll(argv[3], nullptr, 10) : 60'000;
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        std::fprintf(stderr, "kiv-bench-window-shown: cannot open the display\n");
        return 2;
    }
    XSetErrorHandler(ignore_errors);
    const std::int64_t deadline = now_ns() + limit_ms * 1'000'000;
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::printf("ready %lld\n", static_cast<long long>(now_ns()));

    Window window = 0;
    while (window == 0) {
        if (now_ns() > deadline) {
            std::fprintf(stderr, "kiv-bench-window-shown: no window \"%s\" within %lld ms\n", title.c_str(),
                         static_cast<long long>(limit_ms));
            return 1;
        }
        window = find(display, DefaultRootWindow(display), title, 2);
        if (window == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::printf("mapped %lld\n", static_cast<long long>(now_ns()));
    for (;;) {
        const std::size_t n = colours(display, window, enough);
        if (n >= enough) {
            std::printf("drawn %lld %zu\n", static_cast<long long>(now_ns()), n);
            break;
        }
        if (now_ns() > deadline) {
            std::fprintf(stderr, "kiv-bench-window-shown: \"%s\" not drawn within %lld ms (%zu colours)\n",
                         title.c_str(), static_cast<long long>(limit_ms), n);
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    XCloseDisplay(display);
    return 0;
}
