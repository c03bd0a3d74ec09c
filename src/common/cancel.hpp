// The program's work stopped because the program ends: closing the window, or
// SIGTERM or SIGINT to the headless runner, asks every request, download and
// lock wait of the process to stop, so that a download removes its temporary
// file before the process is gone. The request is process-wide and one-way:
// the program ends after it.
//
//   * request() may be called from a signal handler: it sets a flag and makes
//     a pipe readable, nothing more.
//   * The HTTP client looks at the flag before each round of its transfer and
//     waits on the pipe beside its sockets, so a request that waits for a
//     connection, a head or body bytes fails at once with kCancelledText; a
//     download looks at it between reads, lock_within between its tries.
//   * A download holds a Guard from before it makes its temporary file until
//     that file is renamed into place or removed. The ending program waits for
//     the guards (wait_for_guards), then ends.
#pragma once

#include <chrono>

namespace ambrel::cancel {

// What a request or download stopped this way fails with.
inline constexpr const char* kCancelledText = "程序正在退出，请求已取消";

// Asks the process's work to stop. Async-signal-safe; later calls change nothing.
void request() noexcept;
// Whether request() was called.
bool requested() noexcept;
// A descriptor that becomes readable once request() was called (to poll beside others; never read it).
int fd() noexcept;

// Counts one piece of work whose clean-up the ending program waits for.
class Guard {
public:
    Guard();
    ~Guard();
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    // Ends the count early (the work has nothing left to clean up).
    void release();

private:
    bool held_ = true;
};

// Waits until no Guard is held: for as long as that takes, or at most `limit`
// (true when none is held).
void wait_for_guards();
bool wait_for_guards(std::chrono::milliseconds limit);

}  // namespace ambrel::cancel
