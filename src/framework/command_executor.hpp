// The serial command executor: one worker thread takes the page's calls in the
// order they arrive and runs each to its end before the next starts. Bodies may
// block for minutes (downloads); the GTK main thread never waits for them.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace ambrel::framework {

class CommandExecutor {
public:
    CommandExecutor();
    // Lets the running job finish, drops the queued ones and joins the worker.
    ~CommandExecutor();
    CommandExecutor(const CommandExecutor&) = delete;
    CommandExecutor& operator=(const CommandExecutor&) = delete;

    void post(std::function<void()> job);

private:
    void work();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> queue_;
    bool stopping_ = false;
    std::thread worker_;
};

}  // namespace ambrel::framework
