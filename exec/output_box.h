#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace halvorine {

// Keeps the first `limit` bytes of a tool's output; whatever comes later is dropped.
class OutputBox {
public:
    explicit OutputBox(int64_t limit) : limit_(limit) {}

    void append(const char* data, size_t size) {
        size_t room = stored_.size() >= static_cast<size_t>(limit_) ? 0 : static_cast<size_t>(limit_) - stored_.size();
        stored_.append(data, size < room ? size : room);
    }

    const std::string& stored() const { return stored_; }
    std::string take() { return std::move(stored_); }

private:
    const int64_t limit_;
    std::string stored_;
};

}  // namespace halvorine
