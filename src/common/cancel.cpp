#include "common/cancel.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace ambrel::cancel {
namespace {

// Made before main runs, so that a signal handler never makes it.
struct Pipe {
    int read = -1, write = -1;
    Pipe() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
            read = fds[0];
            write = fds[1];
        }
    }
};
const Pipe pipe_fds;

std::atomic<bool> stopping{false};

std::mutex guards_mutex;
std::condition_variable guards_released;
long guards = 0;

}  // namespace

void request() noexcept {
    if (stopping.exchange(true)) return;
    // One byte, never read: the pipe stays readable for every later poll.
    const char byte = 1;
    if (pipe_fds.write >= 0) (void)!::write(pipe_fds.write, &byte, 1);
}

bool requested() noexcept { return stopping.load(); }

int fd() noexcept { return pipe_fds.read; }

Guard::Guard() {
    std::lock_guard lock(guards_mutex);
    ++guards;
}

Guard::~Guard() { release(); }

void Guard::release() {
    if (!held_) return;
    held_ = false;
    std::lock_guard lock(guards_mutex);
    if (--guards == 0) guards_released.notify_all();
}

void wait_for_guards() {
    std::unique_lock lock(guards_mutex);
    guards_released.wait(lock, [] { return guards == 0; });
}

bool wait_for_guards(std::chrono::milliseconds limit) {
    std::unique_lock lock(guards_mutex);
    return guards_released.wait_for(lock, limit, [] { return guards == 0; });
}

}  // namespace ambrel::cancel
