// libFuzzer target: bytes as a bundle's identity record (Info.plist or signing record), XML or
// binary, parsed with the record limits and with tiny limits chosen by the input's length.
// Whatever is accepted is a tree no deeper and no larger than the limits, with no more text and
// data than they allow (or than the bytes held, for XML); the same bytes past the size cap are
// refused; and each parse returns well within the time a peer check may take.
#include "fuzz/invariants.h"
#include "platform/code_identity.h"
#include "platform/property_list.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace halvorine;

struct TreeSize {
    uint64_t depth = 0;
    uint64_t nodes = 0;
    uint64_t payload = 0;
};

// Measured with an explicit stack, so that a tree the limits failed to stop cannot overflow
// the stack here first. Dictionary keys count as nodes one level below their dictionary; the
// text of keys is left out (this libplist aborts when copying a key that holds a NUL).
TreeSize measure(plist_t root) {
    TreeSize size;
    std::vector<std::pair<plist_t, uint64_t>> pending{{root, 1}};
    while (!pending.empty()) {
        auto [node, depth] = pending.back();
        pending.pop_back();
        ++size.nodes;
        size.depth = std::max(size.depth, depth);
        uint64_t length = 0;
        switch (plist_get_node_type(node)) {
        case PLIST_STRING: plist_get_string_ptr(node, &length); break;
        case PLIST_DATA: plist_get_data_ptr(node, &length); break;
        case PLIST_ARRAY:
            for (uint32_t i = 0; i < plist_array_get_size(node); ++i) pending.emplace_back(plist_array_get_item(node, i), depth + 1);
            break;
        case PLIST_DICT: {
            plist_dict_iter iterator = nullptr;
            plist_dict_new_iter(node, &iterator);
            for (;;) {
                plist_t value = nullptr;
                plist_dict_next_item(node, iterator, nullptr, &value);
                if (value == nullptr) break;
                ++size.nodes;  // its key
                size.depth = std::max(size.depth, depth + 1);
                pending.emplace_back(value, depth + 1);
            }
            std::free(iterator);
            break;
        }
        default: break;
        }
        size.payload += length;
    }
    return size;
}

std::string describe(const TreeSize& size, const PropertyListLimits& limits) {
    return "depth " + std::to_string(size.depth) + "/" + std::to_string(limits.maximumDepth) + ", nodes " +
           std::to_string(size.nodes) + "/" + std::to_string(limits.maximumNodes) + ", payload " +
           std::to_string(size.payload) + "/" + std::to_string(limits.maximumPayloadBytes);
}

// A peer check reads two records; each parse of at most the cap stays far inside the time a
// waiting client notices, even under the sanitizer.
constexpr auto parseBudget = std::chrono::milliseconds(500);

PropertyList parseTimed(std::string_view bytes, const PropertyListLimits& limits) {
    auto started = std::chrono::steady_clock::now();
    PropertyList list = parsePropertyList(bytes, limits);
    auto took = std::chrono::steady_clock::now() - started;
    FUZZ_CHECK(took < parseBudget, "a parse of " + std::to_string(bytes.size()) + " bytes took " +
                                       std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()) +
                                       " ms");
    return list;
}

void checkWithin(std::string_view bytes, const PropertyListLimits& limits) {
    PropertyList list = parseTimed(bytes, limits);
    if (bytes.size() > limits.maximumBytes) FUZZ_CHECK(list == nullptr, "bytes past the cap were parsed");
    if (list == nullptr) return;
    TreeSize size = measure(list.get());
    FUZZ_CHECK(size.depth <= limits.maximumDepth && size.nodes <= limits.maximumNodes &&
                   size.payload <= std::max<uint64_t>(limits.maximumPayloadBytes, bytes.size()),
               describe(size, limits) + " for " + fuzz::shown(bytes.substr(0, 512)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view bytes = fuzz::asText(data, size);
    checkWithin(bytes, identityRecordLimits);

    // Limits small enough for short inputs to reach every edge.
    PropertyListLimits tiny{.maximumBytes = identityRecordLimits.maximumBytes,
                            .maximumDepth = 1 + size % 5,
                            .maximumNodes = 1 + size % 13,
                            .maximumPayloadBytes = size % 17};
    checkWithin(bytes, tiny);

    // What is accepted within the cap is refused once it grows past it, even when the growth
    // is only trailing white space the parser would skip.
    if (size > 0 && parsePropertyList(bytes, identityRecordLimits) != nullptr) {
        std::string grown(bytes);
        grown.resize(identityRecordLimits.maximumBytes + 1, ' ');
        FUZZ_CHECK(parseTimed(grown, identityRecordLimits) == nullptr, std::string("a record past the cap was parsed"));
    }
    return 0;
}
