#include "platform/property_list.h"

#include "platform/file_reading.h"
#include "platform/unique_fd.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <random>

namespace halvorine {

namespace {

// Far above any real preferences or bundle file; keeps a hostile file from exhausting memory.
constexpr size_t maximumFileSize = 64 * 1024 * 1024;

}  // namespace

PropertyList parsePropertyList(std::string_view bytes) {
    if (bytes.empty() || bytes.size() > std::numeric_limits<uint32_t>::max()) return nullptr;
    plist_t root = nullptr;
    if (plist_is_binary(bytes.data(), static_cast<uint32_t>(bytes.size()))) {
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
    char* value = nullptr;
    plist_get_string_val(node, &value);
    if (value == nullptr) return std::nullopt;
    std::string text(value);
    std::free(value);
    return text;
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

std::optional<std::string> readPropertyListStringValue(const std::filesystem::path& path, const char* key) {
    PropertyList root = readPropertyListFile(path);
    return plistString(plistDictValue(root.get(), key));
}

}  // namespace halvorine
