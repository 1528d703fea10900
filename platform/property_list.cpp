#include "platform/property_list.h"

#include "platform/file_reading.h"
#include "platform/unique_fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <random>
#include <vector>

namespace halvorine {

namespace {

// Far above any real preferences or bundle file; keeps a hostile file from exhausting memory.
constexpr size_t maximumFileSize = 64 * 1024 * 1024;

// The binary reader recurses once per nesting level, so a deeply nested file would exhaust the
// stack. No real property list nests anywhere near this deep.
constexpr size_t maximumBinaryNesting = 256;

uint64_t readBigEndian(std::string_view bytes, size_t offset, size_t width) {
    uint64_t value = 0;
    for (size_t i = 0; i < width; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[offset + i]);
    return value;
}

// Walks the object graph of a binary property list without recursion and checks that no
// container chain is deeper than `limit` and that no container contains itself. False also
// for a malformed trailer or reference, which the reader would reject anyway.
bool binaryNestingWithin(std::string_view bytes, size_t limit) {
    if (bytes.size() < 8 + 32) return false;
    size_t trailer = bytes.size() - 32;
    size_t offsetSize = static_cast<unsigned char>(bytes[trailer + 6]);
    size_t referenceSize = static_cast<unsigned char>(bytes[trailer + 7]);
    uint64_t objectCount = readBigEndian(bytes, trailer + 8, 8);
    uint64_t top = readBigEndian(bytes, trailer + 16, 8);
    uint64_t table = readBigEndian(bytes, trailer + 24, 8);
    if (offsetSize == 0 || offsetSize > 8 || referenceSize == 0 || referenceSize > 8 || top >= objectCount ||
        table > trailer || objectCount > (trailer - table) / offsetSize) {
        return false;
    }
    auto objectOffset = [&](uint64_t index) { return readBigEndian(bytes, table + index * offsetSize, offsetSize); };

    // Children of a container object, or none; false when the object is malformed.
    auto children = [&](uint64_t index, std::vector<uint64_t>& out) {
        out.clear();
        uint64_t offset = objectOffset(index);
        if (offset >= trailer) return false;
        unsigned char marker = static_cast<unsigned char>(bytes[offset]);
        unsigned kind = marker >> 4;
        if (kind != 0xA && kind != 0xC && kind != 0xD) return true;
        uint64_t count = marker & 0x0F;
        size_t position = offset + 1;
        if (count == 0x0F) {
            if (position >= trailer) return false;
            unsigned char intMarker = static_cast<unsigned char>(bytes[position]);
            size_t width = size_t{1} << (intMarker & 0x0F);
            if ((intMarker >> 4) != 0x1 || width > 8 || position + 1 + width > trailer) return false;
            count = readBigEndian(bytes, position + 1, width);
            position += 1 + width;
        }
        uint64_t references = kind == 0xD ? count * 2 : count;
        if (count > trailer || references > (trailer - position) / referenceSize) return false;
        for (uint64_t i = 0; i < references; ++i) {
            uint64_t child = readBigEndian(bytes, position + i * referenceSize, referenceSize);
            if (child >= objectCount) return false;
            out.push_back(child);
        }
        return true;
    };

    // Depth-first with an explicit stack; each object is expanded once, its height remembered.
    enum : uint8_t { unseen, open, done };
    std::vector<uint8_t> state(objectCount, unseen);
    std::vector<uint32_t> height(objectCount, 0);
    struct Frame {
        uint64_t object;
        std::vector<uint64_t> children;
        size_t next;
    };
    std::vector<Frame> stack;
    std::vector<uint64_t> scratch;
    if (!children(top, scratch)) return false;
    stack.push_back({top, scratch, 0});
    state[top] = open;
    while (!stack.empty()) {
        if (stack.size() > limit) return false;
        Frame& frame = stack.back();
        if (frame.next < frame.children.size()) {
            uint64_t child = frame.children[frame.next++];
            if (state[child] == open) return false;
            if (state[child] == done) {
                height[frame.object] = std::max(height[frame.object], height[child] + 1);
                continue;
            }
            if (!children(child, scratch)) return false;
            state[child] = open;
            stack.push_back({child, scratch, 0});
            continue;
        }
        uint64_t finished = frame.object;
        state[finished] = done;
        stack.pop_back();
        if (height[finished] + 1 > limit) return false;
        if (!stack.empty()) height[stack.back().object] = std::max(height[stack.back().object], height[finished] + 1);
    }
    return true;
}

}  // namespace

PropertyList parsePropertyList(std::string_view bytes) {
    if (bytes.empty() || bytes.size() > std::numeric_limits<uint32_t>::max()) return nullptr;
    plist_t root = nullptr;
    if (plist_is_binary(bytes.data(), static_cast<uint32_t>(bytes.size()))) {
        if (!binaryNestingWithin(bytes, maximumBinaryNesting)) return nullptr;
        plist_from_bin(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
    } else {
        plist_from_xml(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
    }
    return PropertyList(root);
}

PropertyList readPropertyListFile(const std::filesystem::path& path) {
    std::optional<std::string> bytes = readFileBytes(path, maximumFileSize);
    return bytes ? parsePropertyList(*bytes) : nullptr;
}

bool writePropertyListAtomically(plist_t root, const std::filesystem::path& path) {
    char* xml = nullptr;
    uint32_t length = 0;
    plist_to_xml(root, &xml, &length);
    if (xml == nullptr) return false;
    std::unique_ptr<char, void (*)(char*)> owned(xml, plist_to_xml_free);

    std::random_device random;
    std::filesystem::path temporary = path;
    temporary += ".tmp." + std::to_string(random());
    UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return false;
    const char* data = xml;
    size_t remaining = length;
    bool written = true;
    while (remaining > 0) {
        ssize_t n = ::write(fd.get(), data, remaining);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            written = false;
            break;
        }
        data += n;
        remaining -= static_cast<size_t>(n);
    }
    if (written && ::fsync(fd.get()) != 0) written = false;
    fd.reset();
    if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

std::optional<std::string> plistString(plist_t node) {
    if (node == nullptr || plist_get_node_type(node) != PLIST_STRING) return std::nullopt;
    // By pointer and length: the copying accessor aborts on text that holds a NUL character.
    uint64_t length = 0;
    const char* value = plist_get_string_ptr(node, &length);
    if (value == nullptr) return std::nullopt;
    return std::string(value, length);
}

std::optional<bool> plistBool(plist_t node) {
    if (node == nullptr || plist_get_node_type(node) != PLIST_BOOLEAN) return std::nullopt;
    uint8_t value = 0;
    plist_get_bool_val(node, &value);
    return value != 0;
}

bool plistIsDictionary(plist_t node) { return node != nullptr && plist_get_node_type(node) == PLIST_DICT; }

bool plistIsArray(plist_t node) { return node != nullptr && plist_get_node_type(node) == PLIST_ARRAY; }

plist_t plistDictValue(plist_t dictionary, const char* key) {
    if (!plistIsDictionary(dictionary)) return nullptr;
    return plist_dict_get_item(dictionary, key);
}

}  // namespace halvorine
