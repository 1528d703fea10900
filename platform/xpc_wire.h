#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvorine::xpc_wire {

// A request frame is a 4-byte big-endian length and the selector text; a reply frame is a
// 4-byte big-endian length and the JSON document, or the length 0xFFFFFFFF alone for nil.
inline constexpr size_t headerBytes = 4;
inline constexpr size_t maxSelectorBytes = 256;
inline constexpr uint32_t nilReplyLength = 0xFFFFFFFF;
// Sent alone, in place of any reply and before any request is read, to a peer for which the
// agent has no free place, just before it closes the connection. No document comes near this
// length, so a client that does not know the marker still fails rather than misreads.
inline constexpr uint32_t busyLength = 0xFFFFFFFE;

std::string encodeRequest(std::string_view selector);
std::string encodeReply(const std::optional<std::string>& document);
std::string encodeBusy();

// The length a frame header announces.
uint32_t decodeLength(const unsigned char header[headerBytes]);

enum class FrameKind {
    incomplete,  // more bytes are needed before anything can be said
    request,     // a whole request for one of the exported selectors
    broken,      // a length of 0 or over maxSelectorBytes, or a selector not exported
};

struct RequestFrame {
    FrameKind kind = FrameKind::incomplete;
    std::string_view selector;  // request only: points into the bytes given
    size_t consumed = 0;        // request only: the header and the selector
};

// The first request frame of the bytes received so far. A bad length is broken as soon as its
// header is in, before the selector arrives, so a peer cannot make us wait for 4 GiB.
RequestFrame readRequestFrame(std::string_view received, const std::vector<std::string>& selectors);

// Where the stream socket of a mach service name lives: the user's private runtime directory
// and the name. Nothing when there is no private directory or the name cannot be a file name.
std::optional<std::filesystem::path> serviceSocketPath(std::string_view machServiceName);

// Names are file names in the runtime directory: letters, digits, ".", "-" and "_", not
// starting with a dot, at most 100 bytes (a socket path is short).
bool isUsableServiceName(std::string_view machServiceName);

}  // namespace halvorine::xpc_wire
