#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace halvorine {

// Runs submitted work one item at a time, in submission order, on a thread of its own.
class SerialQueue {
public:
    explicit SerialQueue(std::string label);
    // Runs what was already submitted, then stops the thread.
    ~SerialQueue();
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    const std::string& label() const { return label_; }

    // Submits `work` and returns at once.
    void async(std::function<void()> work);

    // Submits `work` and waits until it has run.
    void sync(const std::function<void()>& work);

    // True on the queue's own thread.
    bool isCurrent() const { return std::this_thread::get_id() == thread_.get_id(); }

private:
    // Owned together with the thread, so that the queue may be let go from its own work.
    struct Shared {
        std::mutex mutex;
        std::condition_variable wake;
        std::deque<std::function<void()>> pending;
        bool stopping = false;
    };
    static void run(const std::shared_ptr<Shared>& shared);

    const std::string label_;
    const std::shared_ptr<Shared> shared_;
    std::thread thread_;
};

// Submits a handler to a queue at a first deadline and then at a fixed interval, on the
// steady clock, until it is destroyed.
class RepeatingTimer {
public:
    RepeatingTimer(SerialQueue& queue, std::chrono::steady_clock::duration first,
                   std::chrono::steady_clock::duration interval, std::function<void()> handler);
    ~RepeatingTimer();
    RepeatingTimer(const RepeatingTimer&) = delete;
    RepeatingTimer& operator=(const RepeatingTimer&) = delete;

private:
    void run(std::chrono::steady_clock::time_point next);

    SerialQueue& queue_;
    const std::chrono::steady_clock::duration interval_;
    const std::function<void()> handler_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace halvorine
