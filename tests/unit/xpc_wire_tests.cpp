/*
 * Tests the framing of requests and replies: a four-byte big-endian length followed by that many
 * bytes. One table gives the reader a single buffer and expects a whole request, a wait for more
 * bytes, or a broken stream. A second table runs whole streams through a small receive loop, cut
 * at different places, and expects the same result each time. The last test pins the encoded
 * bytes, including the two markers that carry no payload.
 */
#include "platform/xpc_wire.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace halvorine {
namespace {

using xpc_wire::FrameKind;

// The casts keep the low eight bits of each shifted value, so header(257) is the bytes 00 00 01
// 01. The braces build the string from four characters, which keeps the zero bytes.
std::string header(uint32_t length) {
    return std::string{static_cast<char>(length >> 24), static_cast<char>(length >> 16), static_cast<char>(length >> 8),
                       static_cast<char>(length)};
}

// The exported selectors, with one as long as a selector may be.
const std::string longest(xpc_wire::maxSelectorBytes, 's');
// Includes the longest selector so that a frame of maximum length can be a valid request. It must
// be defined after that string, because namespace-scope objects in one file are initialized in
// order.
const std::vector<std::string> selectors = {"readMacStateWithReply:", "readNeighborsWithReply:", longest};

struct FrameCase {
    const char* name;
    std::string received;
    FrameKind kind;
    std::string selector;  // request only
    size_t consumed;       // request only
};

void PrintTo(const FrameCase& c, std::ostream* os) { *os << c.name; }

class FrameReader : public ::testing::TestWithParam<FrameCase> {};

TEST_P(FrameReader, TellsWholeRequestsFromWhatMustWaitAndWhatIsBroken) {
    const FrameCase& c = GetParam();
    xpc_wire::RequestFrame frame = xpc_wire::readRequestFrame(c.received, selectors);
    EXPECT_EQ(frame.kind, c.kind);
    if (c.kind == FrameKind::request) {
        EXPECT_EQ(frame.selector, c.selector);
        EXPECT_EQ(frame.consumed, c.consumed);
    } else {
        // A frame that is not a request must report nothing consumed, so the bytes of a partial
        // frame stay in the buffer until the rest arrives.
        EXPECT_EQ(frame.consumed, 0u);
    }
}

const std::string macState = "readMacStateWithReply:";

// Consumed counts the header too: 4 + 22 = 26 for the first selector and 4 + 256 = 260 for the
// longest. The NUL row builds its last byte with std::string(1, '\0') because a plain literal
// would stop there, and its length of 23 makes the NUL part of the selector.
INSTANTIATE_TEST_SUITE_P(
    Table, FrameReader,
    ::testing::Values(
        FrameCase{"nothing", "", FrameKind::incomplete, "", 0},
        FrameCase{"partOfAHeader", header(22).substr(0, 3), FrameKind::incomplete, "", 0},
        FrameCase{"headerOnly", header(22), FrameKind::incomplete, "", 0},
        FrameCase{"selectorCutShort", header(22) + macState.substr(0, 21), FrameKind::incomplete, "", 0},
        FrameCase{"wholeRequest", header(22) + macState, FrameKind::request, macState, 26},
        FrameCase{"otherSelector", header(23) + "readNeighborsWithReply:", FrameKind::request, "readNeighborsWithReply:", 27},
        FrameCase{"extraBytesAfterAFrameAreLeft", header(22) + macState + header(22) + "read", FrameKind::request,
                  macState, 26},
        FrameCase{"lengthZero", header(0), FrameKind::broken, "", 0},
        FrameCase{"lengthZeroFollowedByASelector", header(0) + macState, FrameKind::broken, "", 0},
        FrameCase{"length256", header(256) + longest, FrameKind::request, longest, 260},
        FrameCase{"length256StillArriving", header(256) + longest.substr(0, 100), FrameKind::incomplete, "", 0},
        // Broken as soon as the header is in: nobody waits for 257 bytes, nor for 4 GiB.
        FrameCase{"length257HeaderOnly", header(257), FrameKind::broken, "", 0},
        FrameCase{"length257", header(257) + longest + "s", FrameKind::broken, "", 0},
        FrameCase{"hugeLength", header(0xFFFFFFF0), FrameKind::broken, "", 0},
        FrameCase{"unknownSelector", header(7) + "garbage", FrameKind::broken, "", 0},
        FrameCase{"selectorOfAnotherCase", header(22) + "READMACSTATEWITHREPLY:", FrameKind::broken, "", 0},
        FrameCase{"selectorWithATrailingNul", header(23) + macState + std::string(1, '\0'), FrameKind::broken, "", 0},
        FrameCase{"prefixOfASelector", header(12) + "readMacState", FrameKind::broken, "", 0}),
    [](const auto& info) { return info.param.name; });

// What a connection makes of a stream read in two pieces: the requests it takes, in order,
// and whether it ends broken.
struct Outcome {
    std::vector<std::string> requests;
    bool broken = false;
    // Compares the requests in order as well as the flag, which lets EXPECT_EQ check a whole
    // outcome at once.
    bool operator==(const Outcome&) const = default;
};

// Cuts are ascending offsets into the stream, and the stream's end is added as the last one. For a
// 37-byte stream cut at 28, the pieces are bytes 0 to 27 and 28 to 36.
Outcome readInPieces(const std::string& stream, const std::vector<size_t>& cuts) {
    Outcome outcome;
    std::string buffer;
    size_t delivered = 0;
    std::vector<size_t> ends = cuts;
    ends.push_back(stream.size());
    for (size_t end : ends) {
        buffer += stream.substr(delivered, end - delivered);
        delivered = end;
        // One piece may complete several frames, so the buffer is drained until the reader asks
        // for more. Each request consumes at least its header, so the loop always advances.
        for (;;) {
            xpc_wire::RequestFrame frame = xpc_wire::readRequestFrame(buffer, selectors);
            // Nothing after a broken frame is read, but requests taken before it stay in the
            // outcome.
            if (frame.kind == FrameKind::broken) {
                outcome.broken = true;
                return outcome;
            }
            if (frame.kind == FrameKind::incomplete) break;
            // The selector is copied into its own string before the erase shifts the buffer it was
            // read from.
            outcome.requests.emplace_back(frame.selector);
            buffer.erase(0, frame.consumed);
        }
    }
    return outcome;
}

struct StreamCase {
    const char* name;
    std::string stream;
    Outcome whole;
};

void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.name; }

class SplitStream : public ::testing::TestWithParam<StreamCase> {};

TEST_P(SplitStream, GivesTheSameRequestsWhereverItIsCut) {
    const StreamCase& c = GetParam();
    EXPECT_EQ(readInPieces(c.stream, {}), c.whole);
    // Cuts start at 1 because a cut at 0 would only deliver an empty first piece. The one-byte
    // pieces further down also make the reader face every possible partial frame.
    for (size_t cut = 1; cut < c.stream.size(); ++cut) {
        EXPECT_EQ(readInPieces(c.stream, {cut}), c.whole) << "cut at " << cut;
    }
    std::vector<size_t> everyByte;
    for (size_t at = 1; at < c.stream.size(); ++at) everyByte.push_back(at);
    EXPECT_EQ(readInPieces(c.stream, everyByte), c.whole);
}

// The expected outcome is that of the uncut stream. A stream that ends inside a frame is not
// broken: the last row keeps its first request and simply leaves 11 bytes waiting.
INSTANTIATE_TEST_SUITE_P(
    Table, SplitStream,
    ::testing::Values(
        StreamCase{"threeRequests",
                   xpc_wire::encodeRequest(macState) + xpc_wire::encodeRequest("readNeighborsWithReply:") +
                       xpc_wire::encodeRequest(longest),
                   {{macState, "readNeighborsWithReply:", longest}, false}},
        StreamCase{"requestThenUnknownSelector", xpc_wire::encodeRequest(macState) + header(7) + "garbage",
                   {{macState}, true}},
        StreamCase{"requestThenOversizedLength", xpc_wire::encodeRequest(macState) + header(257) + "x",
                   {{macState}, true}},
        StreamCase{"requestThenPartOfAnother", xpc_wire::encodeRequest(macState) + header(22) + "readMac",
                   {{macState}, false}}),
    [](const auto& info) { return info.param.name; });

TEST(FrameEncoding, LengthsAreBigEndianAndTheMarkersStandAlone) {
    EXPECT_EQ(xpc_wire::encodeRequest(macState), header(22) + macState);
    // The explicit lengths, 6 here, are needed because a string built from a literal alone would
    // end at the first zero byte.
    EXPECT_EQ(xpc_wire::encodeReply(std::string("{}")), std::string("\x00\x00\x00\x02{}", 6));
    EXPECT_EQ(xpc_wire::encodeReply(std::nullopt), std::string("\xFF\xFF\xFF\xFF", 4));
    EXPECT_EQ(xpc_wire::encodeBusy(), std::string("\xFF\xFF\xFF\xFE", 4));
    // Four different bytes reveal a wrong order: read as little-endian they would give 0x04030201.
    const unsigned char bytes[] = {0x01, 0x02, 0x03, 0x04};
    EXPECT_EQ(xpc_wire::decodeLength(bytes), 0x01020304u);
}

}  // namespace
}  // namespace halvorine
