#include "platform/serial_queue.h"

#include <pthread.h>

namespace halvorine {

SerialQueue::SerialQueue(std::string label)
    : label_(std::move(label)), shared_(std::make_shared<Shared>()), thread_([shared = shared_] { run(shared); }) {
    // The kernel keeps 15 bytes of a thread name; enough to tell the queue in a debugger.
    ::pthread_setname_np(thread_.native_handle(), label_.substr(label_.size() > 15 ? label_.size() - 15 : 0).c_str());
}

SerialQueue::~SerialQueue() {
    {
        std::lock_guard lock(shared_->mutex);
        shared_->stopping = true;
    }
    shared_->wake.notify_one();
    // Let go from one of our own work items: the thread finishes what is left on its own.
    if (isCurrent()) thread_.detach();
    else thread_.join();
}

void SerialQueue::async(std::function<void()> work) {
    // Once the work is queued it may let go of the queue itself before we have woken it.
    std::shared_ptr<Shared> shared = shared_;
    {
        std::lock_guard lock(shared->mutex);
        shared->pending.push_back(std::move(work));
    }
    shared->wake.notify_one();
}

void SerialQueue::sync(const std::function<void()>& work) {
    if (isCurrent()) {
        work();
        return;
    }
    std::mutex doneMutex;
    std::condition_variable doneSignal;
    bool done = false;
    async([&] {
        work();
        std::lock_guard lock(doneMutex);
        done = true;
        doneSignal.notify_one();
    });
    std::unique_lock lock(doneMutex);
    doneSignal.wait(lock, [&] { return done; });
}

void SerialQueue::run(const std::shared_ptr<Shared>& shared) {
    std::unique_lock lock(shared->mutex);
    for (;;) {
        shared->wake.wait(lock, [&] { return shared->stopping || !shared->pending.empty(); });
        if (shared->pending.empty()) return;
        std::function<void()> work = std::move(shared->pending.front());
        shared->pending.pop_front();
        lock.unlock();
        work();
        work = nullptr;
        lock.lock();
    }
}

RepeatingTimer::RepeatingTimer(SerialQueue& queue, std::chrono::steady_clock::duration first,
                               std::chrono::steady_clock::duration interval, std::function<void()> handler)
    : queue_(queue), interval_(interval), handler_(std::move(handler)) {
    auto next = std::chrono::steady_clock::now() + first;
    thread_ = std::thread([this, next] { run(next); });
}

RepeatingTimer::~RepeatingTimer() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
}

void RepeatingTimer::run(std::chrono::steady_clock::time_point next) {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (wake_.wait_until(lock, next, [this] { return stopping_; })) return;
        queue_.async(handler_);
        // Ticks keep their schedule however long a handler waits behind other work.
        next += interval_;
    }
}

}  // namespace halvorine
