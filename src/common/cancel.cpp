#include "common/cancel.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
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
long bounded_guards = 0;
long whole_guards = 0;

// The first ending signal and who sent it. The handler that takes the first
// one writes the sender, then the signal (release); others read the signal
// first (acquire).
std::atomic<bool> signal_taken{false};
std::atomic<int> first_signal{0};
// The first ending signal that the process sent itself.
std::atomic<int> own_signal{0};
pid_t first_pid = 0;
uid_t first_uid = 0;
int first_code = 0;
timespec first_time{};

constexpr int kEndingSignals[] = {SIGTERM, SIGINT, SIGHUP};
// How long after the first signal a repeat from the same sender still counts as the same request.
constexpr long kSameRequestNanoseconds = 1'000'000'000;

// A signal sent by a process (kill, sigqueue, tgkill), not by the kernel.
bool sent_by_a_process(const siginfo_t* info) { return info != nullptr && info->si_code <= 0 && info->si_pid > 0; }

long nanoseconds_between(const timespec& earlier, const timespec& later) {
    return (later.tv_sec - earlier.tv_sec) * 1'000'000'000L + (later.tv_nsec - earlier.tv_nsec);
}

extern "C" void on_ending_signal(int signo, siginfo_t* info, void*) {
    const int saved_errno = errno;
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    // One that the process sends itself asks it to end, and is never a second
    // request: GIO raises SIGTERM when the session bus goes away, as at the end
    // of a session that also signals the process.
    if (sent_by_a_process(info) && info->si_pid == ::getpid()) {
        int none = 0;
        own_signal.compare_exchange_strong(none, signo);
        request();
        errno = saved_errno;
        return;
    }
    if (!signal_taken.exchange(true)) {
        first_pid = sent_by_a_process(info) ? info->si_pid : 0;
        first_uid = info != nullptr ? info->si_uid : 0;
        first_code = info != nullptr ? info->si_code : 0;
        first_time = now;
        first_signal.store(signo, std::memory_order_release);
        request();
        errno = saved_errno;
        return;
    }
    const int first = first_signal.load(std::memory_order_acquire);
    // Taken on another thread at this very moment: the same request.
    const bool same = first == 0 || (first_pid != 0 && sent_by_a_process(info) && info->si_pid == first_pid &&
                                     info->si_uid == first_uid && info->si_code == first_code &&
                                     nanoseconds_between(first_time, now) < kSameRequestNanoseconds);
    if (same) {
        errno = saved_errno;
        return;
    }
    // Asked again: at once, by its default action once this handler returns.
    ::signal(signo, SIG_DFL);
    ::raise(signo);
    errno = saved_errno;
}

}  // namespace

void request() noexcept {
    if (stopping.exchange(true)) return;
    // One byte, never read: the pipe stays readable for every later poll.
    const char byte = 1;
    if (pipe_fds.write >= 0) (void)!::write(pipe_fds.write, &byte, 1);
}

bool requested() noexcept { return stopping.load(); }

int fd() noexcept { return pipe_fds.read; }

Guard::Guard(Wait wait) : wait_(wait) {
    std::lock_guard lock(guards_mutex);
    // Under the lock: an ending program that found no guard never meets one
    // taken after it looked.
    if (stopping.load()) return;
    held_ = true;
    ++(wait_ == Wait::whole ? whole_guards : bounded_guards);
}

Guard::~Guard() { release(); }

void Guard::release() {
    if (!held_) return;
    held_ = false;
    std::lock_guard lock(guards_mutex);
    --(wait_ == Wait::whole ? whole_guards : bounded_guards);
    if (whole_guards == 0 || bounded_guards == 0) guards_released.notify_all();
}

void wait_for_guards() {
    std::unique_lock lock(guards_mutex);
    guards_released.wait(lock, [] { return bounded_guards == 0 && whole_guards == 0; });
}

bool wait_for_guards(std::chrono::milliseconds limit) {
    std::unique_lock lock(guards_mutex);
    const bool none = guards_released.wait_for(lock, limit, [] { return bounded_guards == 0 && whole_guards == 0; });
    if (none) return true;
    guards_released.wait(lock, [] { return whole_guards == 0; });
    return bounded_guards == 0;
}

void catch_ending_signals() {
    for (const int signo : kEndingSignals) {
        struct sigaction current {};
        if (::sigaction(signo, nullptr, &current) != 0 || current.sa_handler == SIG_IGN) continue;
        struct sigaction caught {};
        caught.sa_sigaction = on_ending_signal;
        sigemptyset(&caught.sa_mask);
        for (const int other : kEndingSignals) sigaddset(&caught.sa_mask, other);
        caught.sa_flags = SA_SIGINFO | SA_RESTART;
        ::sigaction(signo, &caught, nullptr);
    }
}

int ending_signal() noexcept {
    const int first = first_signal.load(std::memory_order_acquire);
    return first != 0 ? first : own_signal.load();
}

void end_by_signal(int signo) noexcept {
    ::signal(signo, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signo);
    ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(signo);
    std::_Exit(128 + signo);  // not reached for a signal whose default action ends the process
}

}  // namespace ambrel::cancel
