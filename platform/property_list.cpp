#include "platform/property_list.h"

#include "platform/file_reading.h"
#include "platform/unique_fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <optional>
#include <random>
#include <utility>
#include <vector>

namespace halvorine {

namespace {

uint64_t readBigEndian(std::string_view bytes, size_t offset, size_t width) {
    uint64_t value = 0;
    for (size_t i = 0; i < width; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[offset + i]);
    return value;
}

// The object graph of a binary property list, with every offset, length and reference checked
// against the bytes before it is used.
class BinaryObjects {
public:
    explicit BinaryObjects(std::string_view bytes) : bytes_(bytes) {}

    // Reads the trailer; false when it is malformed.
    bool open() {
        if (bytes_.size() < 8 + 32) return false;
        size_t trailer = bytes_.size() - 32;
        offsetSize_ = static_cast<unsigned char>(bytes_[trailer + 6]);
        referenceSize_ = static_cast<unsigned char>(bytes_[trailer + 7]);
        count_ = readBigEndian(bytes_, trailer + 8, 8);
        top_ = readBigEndian(bytes_, trailer + 16, 8);
        table_ = readBigEndian(bytes_, trailer + 24, 8);
        return offsetSize_ != 0 && offsetSize_ <= 8 && referenceSize_ != 0 && referenceSize_ <= 8 && top_ < count_ &&
               table_ >= 8 && table_ <= trailer && count_ <= (trailer - table_) / offsetSize_;
    }

    uint64_t count() const { return count_; }
    uint64_t top() const { return top_; }

    // One object: the objects it refers to (when it is a container) and the bytes of text or
    // data it carries. False when it is malformed.
    bool read(uint64_t index, std::vector<uint64_t>& children, uint64_t& payload) const {
        children.clear();
        payload = 0;
        uint64_t offset = readBigEndian(bytes_, table_ + index * offsetSize_, offsetSize_);
        if (offset < 8 || offset >= table_) return false;
        unsigned char marker = static_cast<unsigned char>(bytes_[offset]);
        unsigned kind = marker >> 4;
        bool container = kind == 0xA || kind == 0xC || kind == 0xD;
        bool carrier = kind == 0x4 || kind == 0x5 || kind == 0x6;
        if (!container && !carrier) return true;
        uint64_t length = marker & 0x0F;
        uint64_t position = offset + 1;
        if (length == 0x0F) {
            if (position >= table_) return false;
            unsigned char lengthMarker = static_cast<unsigned char>(bytes_[position]);
            uint64_t width = uint64_t{1} << (lengthMarker & 0x0F);
            if ((lengthMarker >> 4) != 0x1 || width > 8 || width >= table_ - position) return false;
            length = readBigEndian(bytes_, position + 1, width);
            position += 1 + width;
        }
        uint64_t room = table_ - position;
        if (carrier) {
            // UTF-16 text takes two bytes a unit here and up to three once turned into UTF-8.
            if (length > (kind == 0x6 ? room / 2 : room)) return false;
            payload = kind == 0x6 ? length * 3 : length;
            return true;
        }
        uint64_t references = kind == 0xD ? length * 2 : length;
        if (length > room || references > room / referenceSize_) return false;
        children.reserve(references);
        for (uint64_t i = 0; i < references; ++i) {
            uint64_t child = readBigEndian(bytes_, position + i * referenceSize_, referenceSize_);
            if (child >= count_) return false;
            children.push_back(child);
        }
        return true;
    }

private:
    std::string_view bytes_;
    uint64_t offsetSize_ = 0;
    uint64_t referenceSize_ = 0;
    uint64_t count_ = 0;
    uint64_t top_ = 0;
    uint64_t table_ = 0;
};

// Whether the tree a binary property list expands to stays within the limits; malformed bytes
// do not. Each object is read once, depth first with an explicit stack, and the size of its
// expansion is kept, so an object referred to a million times costs a million additions, not a
// million copies. A container that holds itself is refused.
bool binaryTreeWithin(std::string_view bytes, const PropertyListLimits& limits) {
    BinaryObjects objects(bytes);
    if (!objects.open()) return false;
    // Every object adds a node once reached; a list with more objects than nodes allowed is
    // refused before anything is kept per object.
    if (objects.count() > limits.maximumNodes) return false;

    // The tree an object expands to, rooted at it. Each is part of the whole tree, so each
    // must keep the limits on its own.
    struct Expansion {
        uint64_t nodes = 0;
        uint64_t payload = 0;
        uint64_t height = 0;
    };
    enum : uint8_t { unseen, open, done };
    std::vector<uint8_t> state(objects.count(), unseen);
    std::vector<Expansion> expansion(objects.count());
    // Adds a finished child to its parent; both were within the limits, so nothing overflows.
    auto include = [&](uint64_t parent, uint64_t child) {
        Expansion& into = expansion[parent];
        const Expansion& from = expansion[child];
        into.nodes += from.nodes;
        into.payload += from.payload;
        into.height = std::max(into.height, from.height + 1);
        return into.nodes <= limits.maximumNodes && into.payload <= limits.maximumPayloadBytes &&
               into.height <= limits.maximumDepth;
    };

    struct Frame {
        uint64_t object;
        std::vector<uint64_t> children;
        size_t next = 0;
    };
    std::vector<Frame> stack;
    // The stack is a path from the root, so it is never deeper than the tree may be.
    auto enter = [&](uint64_t object) {
        if (stack.size() >= limits.maximumDepth) return false;
        Frame frame{object, {}, 0};
        uint64_t payload = 0;
        if (!objects.read(object, frame.children, payload) || payload > limits.maximumPayloadBytes) return false;
        expansion[object] = {1, payload, 1};
        state[object] = open;
        stack.push_back(std::move(frame));
        return true;
    };
    if (!enter(objects.top())) return false;
    while (!stack.empty()) {
        Frame& frame = stack.back();
        if (frame.next < frame.children.size()) {
            uint64_t child = frame.children[frame.next++];
            if (state[child] == open) return false;
            if (state[child] == unseen) {
                if (!enter(child)) return false;
            } else if (!include(frame.object, child)) {
                return false;
            }
            continue;
        }
        uint64_t finished = frame.object;
        state[finished] = done;
        stack.pop_back();
        if (!stack.empty() && !include(stack.back().object, finished)) return false;
    }
    return true;
}

// The name of the element whose tag starts at `text` (after "<" or "</").
std::string_view elementName(std::string_view text) { return text.substr(0, text.find_first_of(" \t\r\n/")); }

// The end of the markup that starts at `from` with '<': the first '>'. Nothing when a parser
// that honours quotes could end it elsewhere or see other markup inside it: a '<' or a single
// quote before that '>', or an odd number of double quotes.
std::optional<size_t> markupEnd(std::string_view text, size_t from) {
    size_t end = text.find('>', from + 1);
    if (end == std::string_view::npos) return std::nullopt;
    std::string_view inside = text.substr(from + 1, end - from - 1);
    if (inside.find_first_of("<'") != std::string_view::npos || std::ranges::count(inside, '"') % 2 != 0) {
        return std::nullopt;
    }
    return end;
}

// Whether the tree an XML property list builds stays within the limits: each element but the
// outer <plist> gives at most one node, and the tree nests no deeper than the elements. A
// linear scan of the markup, not a parser: it refuses what it is unsure of (anything unclosed,
// a closing tag that does not match, a second root, a document type with declarations of its
// own, quotes that could hide markup), and text adds neither nodes nor depth. Text and data
// are bounded by the length of the bytes.
bool xmlTreeWithin(std::string_view text, const PropertyListLimits& limits) {
    constexpr auto none = std::string_view::npos;
    std::vector<std::string_view> open;
    bool wrapped = false;
    bool rootSeen = false;
    size_t nodes = 0;
    for (size_t position = text.find('<'); position != none; position = text.find('<', position)) {
        std::string_view rest = text.substr(position);
        if (rest.starts_with("<!--") || rest.starts_with("<![CDATA[")) {
            std::string_view terminator = rest[2] == '-' ? "-->" : "]]>";
            size_t end = text.find(terminator, position + 4);
            if (end == none) return false;
            position = end + terminator.size();
            continue;
        }
        std::optional<size_t> end = markupEnd(text, position);
        if (!end) return false;
        std::string_view inside = text.substr(position + 1, *end - position - 1);
        position = *end + 1;
        if (inside.starts_with('?')) {
            if (inside.size() < 2 || !inside.ends_with('?')) return false;
            continue;
        }
        if (inside.starts_with('!')) {
            if (inside.find('[') != none) return false;
            continue;
        }
        if (inside.starts_with('/')) {
            if (open.empty() || elementName(inside.substr(1)) != open.back()) return false;
            open.pop_back();
            if (open.empty()) wrapped = false;
            continue;
        }
        std::string_view name = elementName(inside);
        // A parser that honours quotes only after the name would read on past this '>'.
        if (name.empty() || name.find('"') != std::string_view::npos) return false;
        bool wrapper = open.empty() && name == "plist";
        if (!wrapper) {
            size_t depth = open.size() + 1 - (wrapped ? 1 : 0);
            if (++nodes > limits.maximumNodes || depth > limits.maximumDepth) return false;
            // The library makes an empty root container the parent of whatever follows it.
            if (depth == 1 && std::exchange(rootSeen, true)) return false;
        }
        if (inside.ends_with('/')) continue;
        if (wrapper) wrapped = true;
        open.push_back(name);
    }
    return true;
}

}  // namespace

PropertyList parsePropertyList(std::string_view bytes, const PropertyListLimits& limits) {
    if (bytes.empty() || bytes.size() > limits.maximumBytes || bytes.size() > std::numeric_limits<uint32_t>::max()) {
        return nullptr;
    }
    plist_t root = nullptr;
    if (plist_is_binary(bytes.data(), static_cast<uint32_t>(bytes.size()))) {
        if (!binaryTreeWithin(bytes, limits)) return nullptr;
        plist_from_bin(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
    } else {
        if (!xmlTreeWithin(bytes, limits)) return nullptr;
        plist_from_xml(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
    }
    return PropertyList(root);
}

PropertyList readPropertyListFile(const std::filesystem::path& path, const PropertyListLimits& limits) {
    std::optional<std::string> bytes = readFileBytes(path, limits.maximumBytes);
    return bytes ? parsePropertyList(*bytes, limits) : nullptr;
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
