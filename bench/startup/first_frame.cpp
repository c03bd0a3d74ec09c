// x11-first-frame [--save FILE.ppm] TITLE
// Watches the X display for the first frame of the mapped top-level window
// whose _NET_WM_NAME is TITLE that is not a single colour, capturing the
// window's pixels through MIT-SHM every 10 ms. Prints the CLOCK_MONOTONIC time
// (seconds) of the capture that saw it. Before it starts watching it paints
// the root window black, so the unpainted inside of a freshly mapped window
// (which shows the root's patterned default background) reads as one colour.
// With --save the frame that was seen is written as a binary PPM image.
// Exit 1 when no such frame appears within 60 s, 2 on a usage or display error.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cstdio>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>

#include "x11_windows.hpp"

namespace {

double monotonic_now() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// One shared-memory image of a fixed size, re-made when the window's size changes.
class Capture {
public:
    explicit Capture(Display* d) : d_(d) {}
    ~Capture() { release(); }

    double captured_at = 0;

    // True when the window's current pixels hold more than one colour.
    bool non_uniform(Window w) {
        XWindowAttributes attrs;
        if (!XGetWindowAttributes(d_, w, &attrs) || attrs.map_state != IsViewable) return false;
        if (image_ == nullptr || attrs.width != image_->width || attrs.height != image_->height) {
            release();
            if (!make(attrs)) return false;
        }
        if (!XShmGetImage(d_, w, image_, 0, 0, AllPlanes)) return false;
        captured_at = monotonic_now();
        const std::uint32_t mask = static_cast<std::uint32_t>(image_->red_mask | image_->green_mask |
                                                              image_->blue_mask);
        const std::uint32_t first = static_cast<std::uint32_t>(XGetPixel(image_, 0, 0)) & mask;
        for (int y = 0; y < image_->height; ++y) {
            const auto* row = reinterpret_cast<const std::uint32_t*>(image_->data + y * image_->bytes_per_line);
            for (int x = 0; x < image_->width; ++x) {
                if ((row[x] & mask) != first) return true;
            }
        }
        return false;
    }

    bool save_ppm(const char* path) const {
        if (image_ == nullptr) return false;
        std::FILE* f = std::fopen(path, "wb");
        if (f == nullptr) return false;
        std::fprintf(f, "P6\n%d %d\n255\n", image_->width, image_->height);
        for (int y = 0; y < image_->height; ++y) {
            for (int x = 0; x < image_->width; ++x) {
                const unsigned long p = XGetPixel(image_, x, y);
                const unsigned char rgb[3] = {static_cast<unsigned char>(p >> 16), static_cast<unsigned char>(p >> 8),
                                              static_cast<unsigned char>(p)};
                std::fwrite(rgb, 1, 3, f);
            }
        }
        return std::fclose(f) == 0;
    }

private:
    bool make(const XWindowAttributes& attrs) {
        image_ = XShmCreateImage(d_, attrs.visual, static_cast<unsigned>(attrs.depth), ZPixmap, nullptr, &shm_,
                                 static_cast<unsigned>(attrs.width), static_cast<unsigned>(attrs.height));
        if (image_ == nullptr || image_->bits_per_pixel != 32) {
            release();
            return false;
        }
        shm_.shmid = shmget(IPC_PRIVATE, static_cast<std::size_t>(image_->bytes_per_line) * image_->height,
                            IPC_CREAT | 0600);
        if (shm_.shmid < 0) {
            release();
            return false;
        }
        shm_.shmaddr = image_->data = static_cast<char*>(shmat(shm_.shmid, nullptr, 0));
        shm_.readOnly = False;
        // Marked for removal at once: the segment goes away with the last detach.
        shmctl(shm_.shmid, IPC_RMID, nullptr);
        if (shm_.shmaddr == reinterpret_cast<char*>(-1) || !XShmAttach(d_, &shm_)) {
            shm_.shmaddr = nullptr;
            release();
            return false;
        }
        XSync(d_, False);
        attached_ = true;
        return true;
    }

    void release() {
        if (attached_) {
            XShmDetach(d_, &shm_);
            XSync(d_, False);
            attached_ = false;
        }
        if (shm_.shmaddr != nullptr && shm_.shmaddr != reinterpret_cast<char*>(-1)) shmdt(shm_.shmaddr);
        shm_ = {};
        if (image_ != nullptr) {
            image_->data = nullptr;
            XDestroyImage(image_);
            image_ = nullptr;
        }
    }

    Display* d_;
    XImage* image_ = nullptr;
    XShmSegmentInfo shm_{};
    bool attached_ = false;
};

// The CLOCK_MONOTONIC time of the first capture of the window that is not one
// colour, or -1 after 60 s without one.
double watch(Display* d, Window root, const std::string& title, const char* save) {
    Capture capture(d);
    Window w = 0;
    const double deadline = monotonic_now() + 60.0;
    while (monotonic_now() < deadline) {
        const double tick = monotonic_now();
        if (w == 0) w = ambrel::x11::find_window(d, root, title);
        if (w != 0 && capture.non_uniform(w)) {
            if (save != nullptr && !capture.save_ppm(save)) {
                std::fprintf(stderr, "x11-first-frame: cannot write %s\n", save);
            }
            return capture.captured_at;
        }
        const double spent = monotonic_now() - tick;
        if (spent < 0.010) usleep(static_cast<useconds_t>((0.010 - spent) * 1e6));
    }
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    const bool saving = argc == 4 && std::strcmp(argv[1], "--save") == 0;
    if (argc != 2 && !saving) {
        std::fprintf(stderr, "usage: x11-first-frame [--save FILE.ppm] TITLE\n");
        return 2;
    }
    const std::string title = argv[argc - 1];
    const char* save = saving ? argv[2] : nullptr;
    Display* d = XOpenDisplay(nullptr);
    if (d == nullptr || !XShmQueryExtension(d)) {
        std::fprintf(stderr, "x11-first-frame: cannot open the display or it has no MIT-SHM\n");
        return 2;
    }
    XSetErrorHandler(&ambrel::x11::ignore_x_errors);
    const Window root = DefaultRootWindow(d);
    XSetWindowBackground(d, root, BlackPixel(d, DefaultScreen(d)));
    XClearWindow(d, root);
    XSync(d, False);
    std::printf("ready\n");
    std::fflush(stdout);

    const double painted = watch(d, root, title, save);
    XCloseDisplay(d);
    if (painted < 0) {
        std::fprintf(stderr, "x11-first-frame: no painted window titled %s\n", title.c_str());
        return 1;
    }
    std::printf("%.6f\n", painted);
    return 0;
}
