#pragma once

#include <plist/plist.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace halvorine::testing {

// A property-list tree written out in XML or binary form, for fixtures.
inline std::string xmlOf(plist_t root) {
    char* xml = nullptr;
    uint32_t length = 0;
    plist_to_xml(root, &xml, &length);
    std::string text(xml != nullptr ? xml : "", length);
    plist_to_xml_free(xml);
    return text;
}

inline std::string binaryOf(plist_t root) {
    char* bytes = nullptr;
    uint32_t length = 0;
    plist_to_bin(root, &bytes, &length);
    std::string data(bytes != nullptr ? bytes : "", length);
    plist_to_bin_free(bytes);
    return data;
}

// An XML property list around `body`.
inline std::string xmlPlist(const std::string& body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
           "<plist version=\"1.0\">\n" +
           body + "\n</plist>\n";
}

// `depth` arrays, each holding the next, in XML.
inline std::string nestedXmlArrays(size_t depth) {
    std::string body;
    body.reserve(depth * 15);
    for (size_t i = 0; i < depth; ++i) body += "<array>";
    for (size_t i = 0; i < depth; ++i) body += "</array>";
    return xmlPlist(body);
}

// A flat dictionary in XML of at least `size` bytes, naming a bundle identifier first.
inline std::string flatXmlDictionary(size_t size) {
    std::string body = "<dict><key>CFBundleIdentifier</key><string>lab.orvik.Kestrova</string>";
    for (size_t i = 0; body.size() < size; ++i) {
        body += "<key>Key" + std::to_string(i) + "</key><string>" + std::string(64, 'v') + "</string>";
    }
    return xmlPlist(body + "</dict>");
}

// A binary property list put together object by object, so that objects can be shared and
// nested in ways a writer would not produce. References are two bytes wide.
class BinaryPlistWriter {
public:
    size_t array(const std::vector<size_t>& items) {
        std::string object = marker(0xA, items.size());
        for (size_t item : items) bigEndian(object, item, 2);
        return add(object);
    }
    size_t dictionary(const std::vector<std::pair<size_t, size_t>>& entries) {
        std::string object = marker(0xD, entries.size());
        for (const auto& entry : entries) bigEndian(object, entry.first, 2);
        for (const auto& entry : entries) bigEndian(object, entry.second, 2);
        return add(object);
    }
    size_t string(const std::string& ascii) { return add(marker(0x5, ascii.size()) + ascii); }

    // The whole list with `top` as its root.
    std::string bytes(size_t top) const {
        std::string out = "bplist00";
        std::vector<size_t> offsets;
        for (const std::string& object : objects_) {
            offsets.push_back(out.size());
            out += object;
        }
        size_t table = out.size();
        for (size_t offset : offsets) bigEndian(out, offset, 4);
        out += std::string(6, '\0');
        out += '\4';  // offset size
        out += '\2';  // reference size
        bigEndian(out, objects_.size(), 8);
        bigEndian(out, top, 8);
        bigEndian(out, table, 8);
        return out;
    }

private:
    static void bigEndian(std::string& out, uint64_t value, int width) {
        for (int i = width - 1; i >= 0; --i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
    }
    // A kind and a length, the length after the marker when it does not fit in four bits.
    static std::string marker(unsigned kind, size_t length) {
        std::string out;
        if (length < 15) {
            out += static_cast<char>((kind << 4) | length);
        } else {
            out += static_cast<char>((kind << 4) | 0xF);
            out += static_cast<char>(0x12);
            bigEndian(out, length, 4);
        }
        return out;
    }
    size_t add(std::string object) {
        objects_.push_back(std::move(object));
        return objects_.size() - 1;
    }

    std::vector<std::string> objects_;
};

// `levels` arrays, each referring `fanout` times to the next, the last to `leaf`: a few
// hundred bytes that expand to fanout^levels copies of the leaf.
inline std::string referenceBomb(size_t levels, size_t fanout, const std::string& leaf = "x") {
    BinaryPlistWriter writer;
    // Written leaf first, so that each array refers to one written before it.
    size_t next = writer.string(leaf);
    for (size_t i = 0; i < levels; ++i) next = writer.array(std::vector<size_t>(fanout, next));
    return writer.bytes(next);
}

}  // namespace halvorine::testing
