#pragma once

#include <QObject>

#include <functional>
#include <memory>
#include <mutex>

namespace halvorine {

// Hands work from any thread to the main thread's event loop. Once closed (the application is
// ending), work handed in is dropped instead of reaching an object that is gone.
class MainThreadQueue {
public:
    explicit MainThreadQueue(QObject* mainThreadObject) : target_(mainThreadObject) {}

    void post(std::function<void()> task) {
        std::lock_guard lock(mutex_);
        if (!target_) return;
        QMetaObject::invokeMethod(target_, std::move(task), Qt::QueuedConnection);
    }

    void close() {
        std::lock_guard lock(mutex_);
        target_ = nullptr;
    }

    // A poster that keeps the queue alive for as long as any copy of it exists.
    static std::function<void(std::function<void()>)> poster(const std::shared_ptr<MainThreadQueue>& queue) {
        return [queue](std::function<void()> task) { queue->post(std::move(task)); };
    }

private:
    std::mutex mutex_;
    QObject* target_;
};

}  // namespace halvorine
