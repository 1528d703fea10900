/*
 * Builds and parses the length-prefixed frames exchanged over a service's stream socket, and works
 * out where that socket lives. The encoders share one header helper, whose byte order decodeLength
 * reverses. Nothing here keeps state or touches the socket, so the caller gathers the bytes and
 * offers them to readRequestFrame again while it answers incomplete.
 */
#include "platform/xpc_wire.h"

#include "platform/temporary_directory.h"

namespace halvorine::xpc_wire {

namespace {

std::string header(uint32_t length) {
    std::string bytes(headerBytes, '\0');
    // Shifts put the most significant byte first whatever the host's byte order: 258 becomes 00 00
    // 01 02.
    for (size_t i = 0; i < headerBytes; ++i) bytes[i] = static_cast<char>((length >> (8 * (headerBytes - 1 - i))) & 0xFF);
    return bytes;
}

}  // namespace

std::string encodeRequest(std::string_view selector) {
    return header(static_cast<uint32_t>(selector.size())) + std::string(selector);
}

std::string encodeReply(const std::optional<std::string>& document) {
    if (!document) return header(nilReplyLength);
    return header(static_cast<uint32_t>(document->size())) + *document;
}

std::string encodeBusy() { return header(busyLength); }

uint32_t decodeLength(const unsigned char bytes[headerBytes]) {
    uint32_t length = 0;
    // The bytes must be unsigned: a negative char would sign-extend over the bits already shifted
    // in.
    for (size_t i = 0; i < headerBytes; ++i) length = (length << 8) | bytes[i];
    return length;
}

RequestFrame readRequestFrame(std::string_view received, const std::vector<std::string>& selectors) {
    if (received.size() < headerBytes) return {};
    uint32_t length = decodeLength(reinterpret_cast<const unsigned char*>(received.data()));
    if (length == 0 || length > maxSelectorBytes) return {FrameKind::broken, {}, 0};
    // Cannot wrap, as a whole header is known to be present. For length 5, 8 bytes are incomplete
    // and 9 suffice.
    if (received.size() - headerBytes < length) return {};
    std::string_view selector = received.substr(headerBytes, length);
    for (const std::string& exported : selectors) {
        if (exported == selector) return {FrameKind::request, selector, headerBytes + length};
    }
    return {FrameKind::broken, {}, 0};
}

bool isUsableServiceName(std::string_view name) {
    // Refusing a leading dot also rules out "." and "..", and the loop refuses "/", so the name
    // stays one component inside the directory.
    if (name.empty() || name.size() > 100 || name.front() == '.') return false;
    for (char c : name) {
        bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                       c == '-' || c == '_';
        if (!allowed) return false;
    }
    return true;
}

std::optional<std::filesystem::path> serviceSocketPath(std::string_view machServiceName) {
    if (!isUsableServiceName(machServiceName)) return std::nullopt;
    std::optional<std::filesystem::path> runtime = privateTemporaryDirectory();
    if (!runtime) return std::nullopt;
    return *runtime / std::string(machServiceName);
}

}  // namespace halvorine::xpc_wire
