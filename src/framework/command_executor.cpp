/*
 * One mutex guards the queue and the stop flag that post, the destructor and the worker loop
 * share.
 */
#include "framework/command_executor.hpp"

#include <pthread.h>

namespace ambrel::framework {

// worker_ is declared last, so the mutex, queue and flag exist before the thread uses them.
CommandExecutor::CommandExecutor() : worker_([this] { work(); }) {}

CommandExecutor::~CommandExecutor() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        queue_.clear();
    }
    wake_.notify_all();
    worker_.join();
}

void CommandExecutor::post(std::function<void()> job) {
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(job));
    }
    wake_.notify_one();
}

void CommandExecutor::work() {
    pthread_setname_np(pthread_self(), "ambrel-commands");
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            if (stopping_) return;
            job = std::move(queue_.front());
            queue_.pop_front();
        }
        // Runs unlocked, so post never waits for a job's end.
        job();
    }
}

}  // namespace ambrel::framework
