// libFuzzer target: the bytes a client sends the agent, read as request frames the way a
// connection reads them. The first input byte chooses how the rest is cut into reads.
// A request is only ever a whole frame of length 1 to 256 naming an exported selector; nothing
// is consumed beyond what was received; and however the bytes are cut, the same requests come
// out, ending the same way.
#include "agent/helper_service.h"
#include "fuzz/invariants.h"
#include "platform/xpc_wire.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace {

using namespace halvorine;
using xpc_wire::FrameKind;
using xpc_wire::RequestFrame;

const std::vector<std::string>& exported() { return halvorineHelperXPC().selectors; }

bool isExported(std::string_view selector) {
    return std::find(exported().begin(), exported().end(), selector) != exported().end();
}

const char* kindName(FrameKind kind) {
    switch (kind) {
    case FrameKind::incomplete: return "incomplete";
    case FrameKind::request: return "request";
    case FrameKind::broken: return "broken";
    }
    return "?";
}

// One answer, checked against the frame rules for the bytes it was given.
RequestFrame readChecked(std::string_view received) {
    RequestFrame frame = xpc_wire::readRequestFrame(received, exported());
    FUZZ_CHECK(frame.consumed <= received.size(), "consumed " + std::to_string(frame.consumed) + " of " +
                                                      std::to_string(received.size()));
    if (received.size() < xpc_wire::headerBytes) {
        FUZZ_CHECK(frame.kind == FrameKind::incomplete, std::string("no whole header, yet ") + kindName(frame.kind));
        return frame;
    }
    uint32_t length = xpc_wire::decodeLength(reinterpret_cast<const unsigned char*>(received.data()));
    bool lengthUsable = length >= 1 && length <= xpc_wire::maxSelectorBytes;
    bool whole = received.size() - xpc_wire::headerBytes >= length;
    switch (frame.kind) {
    case FrameKind::request:
        FUZZ_CHECK(lengthUsable && whole, "request with length " + std::to_string(length) + " in " +
                                               std::to_string(received.size()) + " bytes");
        FUZZ_CHECK(frame.consumed == xpc_wire::headerBytes + length, "request consumed " + std::to_string(frame.consumed));
        FUZZ_CHECK(frame.selector == received.substr(xpc_wire::headerBytes, length),
                   "request selector " + fuzz::shown(frame.selector) + " is not the frame's");
        FUZZ_CHECK(isExported(frame.selector), "selector not exported: " + fuzz::shown(frame.selector));
        break;
    case FrameKind::incomplete:
        FUZZ_CHECK(lengthUsable && !whole, "incomplete with length " + std::to_string(length) + " in " +
                                                std::to_string(received.size()) + " bytes");
        break;
    case FrameKind::broken:
        FUZZ_CHECK(!lengthUsable || (whole && !isExported(received.substr(xpc_wire::headerBytes, length))),
                   "broken, yet length " + std::to_string(length) + " and selector " +
                       fuzz::shown(received.substr(xpc_wire::headerBytes, length)));
        break;
    }
    return frame;
}

// What a peer's bytes come to: the requests in order, then how reading stopped.
struct Outcome {
    std::vector<std::string> requests;
    FrameKind end = FrameKind::incomplete;

    bool operator==(const Outcome&) const = default;
};

std::string describe(const Outcome& outcome) {
    std::string text;
    for (const std::string& selector : outcome.requests) text += selector + " ";
    return text + "then " + kindName(outcome.end);
}

// Reads the whole stream where it lies, so that a read past its end is caught.
Outcome atOnce(std::string_view stream) {
    Outcome outcome;
    for (;;) {
        RequestFrame frame = readChecked(stream);
        if (frame.kind != FrameKind::request) {
            outcome.end = frame.kind;
            return outcome;
        }
        outcome.requests.emplace_back(frame.selector);
        stream.remove_prefix(frame.consumed);
    }
}

// Delivers `stream` in reads that end at `cuts` (ascending), keeping a buffer the way a
// connection does: whole frames are taken off its front after each read.
Outcome deliver(std::string_view stream, const std::vector<size_t>& cuts) {
    Outcome outcome;
    std::string buffer;
    size_t delivered = 0;
    auto readUpTo = [&](size_t end) {
        buffer.append(stream.substr(delivered, end - delivered));
        delivered = end;
        for (;;) {
            RequestFrame frame = readChecked(buffer);
            if (frame.kind != FrameKind::request) {
                outcome.end = frame.kind;
                return frame.kind != FrameKind::broken;
            }
            outcome.requests.emplace_back(frame.selector);
            buffer.erase(0, frame.consumed);
        }
    };
    for (size_t cut : cuts) {
        if (!readUpTo(cut)) return outcome;
    }
    readUpTo(stream.size());
    return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    uint8_t seed = data[0];
    std::string_view stream = fuzz::asText(data + 1, size - 1);

    Outcome whole = atOnce(stream);
    FUZZ_CHECK(deliver(stream, {}) == whole, std::string("one read into a buffer differs from reading in place"));

    std::vector<size_t> bytewise;
    for (size_t i = 1; i < stream.size(); ++i) bytewise.push_back(i);
    Outcome byByte = deliver(stream, bytewise);
    FUZZ_CHECK(byByte == whole, "at once: " + describe(whole) + "\n*** byte by byte: " + describe(byByte));

    // Reads of 1 to 16 bytes, their sizes drawn from the seed.
    std::vector<size_t> uneven;
    uint32_t state = seed * 2654435761u + 1;
    for (size_t at = 0;;) {
        state = state * 1103515245u + 12345u;
        at += 1 + (state >> 16) % 16;
        if (at >= stream.size()) break;
        uneven.push_back(at);
    }
    Outcome inPieces = deliver(stream, uneven);
    FUZZ_CHECK(inPieces == whole, "at once: " + describe(whole) + "\n*** in pieces: " + describe(inPieces));

    // Every way of cutting in two, while that stays cheap.
    if (stream.size() <= 256) {
        for (size_t cut = 1; cut < stream.size(); ++cut) {
            Outcome two = deliver(stream, {cut});
            FUZZ_CHECK(two == whole, "at once: " + describe(whole) + "\n*** cut at " + std::to_string(cut) + ": " +
                                         describe(two));
        }
    }

    // The stream taken as one selector: our own frame of it is a request exactly when the
    // selector is exported.
    if (!stream.empty() && stream.size() <= xpc_wire::maxSelectorBytes) {
        std::string frame = xpc_wire::encodeRequest(stream);
        RequestFrame read = readChecked(frame);
        FUZZ_CHECK((read.kind == FrameKind::request) == isExported(stream), "own frame of " + fuzz::shown(stream) +
                                                                                " read as " + kindName(read.kind));
        FUZZ_CHECK(read.kind != FrameKind::request || read.consumed == frame.size(), "own frame partly consumed");
    }
    return 0;
}
