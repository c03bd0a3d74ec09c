// The program's work stopped because the program ends: closing the window,
// losing its display, or SIGTERM, SIGINT or SIGHUP to the window or to the
// headless runner, asks every request, download, lock wait and extraction of
// the process to stop, so that what runs ends whole before the process is
// gone. The request is process-wide and one-way: the program ends after it.
//
//   * request() may be called from a signal handler: it sets a flag and makes
//     a pipe readable, nothing more.
//   * The HTTP client looks at the flag before each round of its transfer and
//     waits on the pipe beside its sockets, so a request that waits for a
//     connection, a head or body bytes fails at once with kCancelledText; a
//     download looks at it between reads, lock_within between its tries, the
//     ZIP check and the in-process extractor between entries, and the archive
//     tool is killed.
//   * Work whose clean-up the ending program must wait for holds a Guard: a
//     download from before it makes its temporary file until that file is
//     renamed into place or removed (Wait::bounded: it stops at once), an
//     installation from before it makes its staging folder until that folder
//     is gone, its merge included (Wait::whole: a merge is never left half
//     way). The ending program waits for the guards (wait_for_guards), then
//     ends. A Guard asked for once the program is ending is not held, and its
//     work must not start.
#pragma once

#include <chrono>

namespace ambrel::cancel {

// What a request, download or installation stopped this way fails with.
inline constexpr const char* kCancelledText = "程序正在退出，请求已取消";

// Asks the process's work to stop. Async-signal-safe; later calls change nothing.
void request() noexcept;
// Whether request() was called.
bool requested() noexcept;
// A descriptor that becomes readable once request() was called (to poll beside others; never read it).
int fd() noexcept;

// How long the ending program waits for a Guard's work.
enum class Wait {
    bounded,  // it stops at once when asked; the window waits for it a limited time
    whole,    // it must end whole, however long that takes (a merge, a staging folder's removal)
};

// Counts one piece of work whose clean-up the ending program waits for.
class Guard {
public:
    explicit Guard(Wait wait = Wait::bounded);
    ~Guard();
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    // False when the program was ending already: nothing is counted, and the
    // work must not start.
    bool held() const { return held_; }
    // Ends the count early (the work has nothing left to clean up).
    void release();

private:
    Wait wait_;
    bool held_ = false;
};

// Waits until no Guard is held: for as long as that takes, or (with `limit`)
// at most `limit` for Wait::bounded guards, while Wait::whole ones are waited
// for whatever the limit (true when none is held).
void wait_for_guards();
bool wait_for_guards(std::chrono::milliseconds limit);

// Catches SIGTERM, SIGINT and SIGHUP (each unless it is ignored when this
// runs): the first of them calls request(). The same signals again from the
// same sending process within a second of the first (`timeout`, which signals
// the process and then its group; a `kill` of the process and its group; a
// session's end, which sends SIGTERM and SIGHUP) are the same request and
// change nothing, and so are those that the process sends itself (GIO raises
// SIGTERM once the session bus is gone). Any other, later or sent by the
// kernel (a terminal's second Ctrl-C), ends the process at once by its
// default action.
void catch_ending_signals();
// The first ending signal caught, 0 before one came.
int ending_signal() noexcept;
// Ends the process by `signo` with its default action, as if it had never
// been caught (the exit status tells the signal). Flush output first.
[[noreturn]] void end_by_signal(int signo) noexcept;

}  // namespace ambrel::cancel
