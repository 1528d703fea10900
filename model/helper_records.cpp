#include "model/helper_records.h"

namespace {

size_t combine(size_t seed, size_t value) { return seed ^ (value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2)); }

}  // namespace

size_t std::hash<halvorine::HelperListener>::operator()(const halvorine::HelperListener& listener) const noexcept {
    // Absent and present-but-empty must hash apart often enough; the presence flag is mixed in.
    size_t seed = std::hash<uint16_t>{}(listener.port);
    seed = combine(seed, std::hash<std::string>{}(listener.address));
    seed = combine(seed, listener.process ? std::hash<std::string>{}(*listener.process) + 1 : 0);
    seed = combine(seed, listener.pid ? std::hash<int64_t>{}(*listener.pid) + 1 : 0);
    return seed;
}
