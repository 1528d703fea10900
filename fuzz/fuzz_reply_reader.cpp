// libFuzzer target: reply documents as they arrive from the agent.
// Every text read is well-formed UTF-8; a reply read back from either of our encodings is the
// reply that was encoded; and in the document's neighbour and listener lists a readable entry
// added at either end is kept there while an unreadable one costs nothing else.
#include "fuzz/invariants.h"
#include "model/reply_reader.h"
#include "model/reply_writer.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>

namespace {

using namespace halvorine;
using fuzz::shown;
using fuzz::wellFormedUtf8;

void checkTexts(const HelperReply& reply) {
    FUZZ_CHECK(wellFormedUtf8(reply.helperVersion), "helperVersion " + shown(reply.helperVersion));
    if (reply.neighbors) {
        for (const HelperNeighbor& neighbor : *reply.neighbors) {
            FUZZ_CHECK(wellFormedUtf8(neighbor.ip) && wellFormedUtf8(neighbor.mac) && wellFormedUtf8(neighbor.interface),
                       "neighbor " + shown(neighbor.ip) + " " + shown(neighbor.mac) + " " + shown(neighbor.interface));
        }
    }
    if (!reply.macState) return;
    const HelperMacState& state = *reply.macState;
    FUZZ_CHECK(wellFormedUtf8(state.osVersion), "osVersion " + shown(state.osVersion));
    if (state.updates && state.updates->pending) {
        for (const std::string& title : *state.updates->pending) {
            FUZZ_CHECK(wellFormedUtf8(title), "pending title " + shown(title));
        }
    }
    if (state.listeners) {
        for (const HelperListener& listener : *state.listeners) {
            FUZZ_CHECK(wellFormedUtf8(listener.address) && wellFormedUtf8(listener.process),
                       "listener " + shown(listener.address) + " " + shown(listener.process));
        }
    }
}

// HelperReply has no equality of its own; its members do.
void checkSame(const HelperReply& original, const HelperReply& reread, const char* setting) {
    std::string where = std::string(" after the ") + setting + " encoding";
    FUZZ_CHECK(original.protocolVersion == reread.protocolVersion,
               "protocolVersion " + std::to_string(original.protocolVersion) + " became " +
                   std::to_string(reread.protocolVersion) + where);
    FUZZ_CHECK(original.helperVersion == reread.helperVersion,
               "helperVersion " + shown(original.helperVersion) + " became " + shown(reread.helperVersion) + where);
    FUZZ_CHECK(original.neighbors == reread.neighbors, "neighbors differ" + where);
    FUZZ_CHECK(original.macState.has_value() == reread.macState.has_value(), "macState presence differs" + where);
    if (!original.macState) return;
    const HelperMacState& a = *original.macState;
    const HelperMacState& b = *reread.macState;
    FUZZ_CHECK(a.firewall == b.firewall, "firewall differs" + where);
    FUZZ_CHECK(a.fileVault == b.fileVault, "fileVault differs" + where);
    FUZZ_CHECK(a.systemIntegrityProtection == b.systemIntegrityProtection, "systemIntegrityProtection differs" + where);
    FUZZ_CHECK(a.gatekeeper == b.gatekeeper, "gatekeeper differs" + where);
    FUZZ_CHECK(a.updates == b.updates, "updates differ" + where);
    FUZZ_CHECK(a.listeners == b.listeners, "listeners differ" + where);
    FUZZ_CHECK(a.osVersion == b.osVersion, "osVersion " + shown(a.osVersion) + " became " + shown(b.osVersion) + where);
    // Belt and braces: the record types' own equality must agree with the field comparison.
    FUZZ_CHECK(a == b, "HelperMacState equality disagrees with its fields" + where);
}

using Json = nlohmann::json;

const Json unreadableEntries = Json::array({nullptr, 7, "entry", Json::array(), Json::object(),
                                            {{"ip", "192.0.2.9"}, {"mac", "aa:bb:cc:dd:ee:ff"}},
                                            {{"port", 70000}, {"address", "*"}},
                                            {{"port", 22}, {"address", "*"}, {"pid", "1"}}});

template <typename T>
std::vector<T> around(const T& front, std::vector<T> middle, const T& back) {
    middle.insert(middle.begin(), front);
    middle.push_back(back);
    return middle;
}

// The list at `list` inside `document` (an array, or null for a missing one) gets readable
// entries at both ends and unreadable ones between them and the rest; the reader must give
// exactly the readable ones around what it read before. Both documents are written by the JSON
// library, so they differ only in the list (numbers it cannot write back, for example, change
// alike in both).
template <typename T>
void checkListEdits(const Json& document, Json& list, const T& first, const Json& firstJson, const T& last,
                    const Json& lastJson, const std::optional<std::vector<T>>& (*listOf)(const HelperReply&)) {
    if (!list.is_null() && !list.is_array()) return;
    Json before = list.is_null() ? Json::array() : list;
    Json edited = Json::array({firstJson});
    for (const Json& entry : unreadableEntries) edited.push_back(entry);
    for (const Json& entry : before) edited.push_back(entry);
    for (const Json& entry : unreadableEntries) edited.push_back(entry);
    edited.push_back(lastJson);

    list = before;
    std::string plainText = document.dump();
    list = edited;
    std::string editedText = document.dump();
    ReplyReadResult plain = readHelperReply(plainText);
    ReplyReadResult withEdits = readHelperReply(editedText);
    FUZZ_CHECK(plain.reply && withEdits.reply, "a document written by the JSON library was not read: " + shown(plainText));
    const std::optional<std::vector<T>>& had = listOf(*plain.reply);
    const std::optional<std::vector<T>>& got = listOf(*withEdits.reply);
    FUZZ_CHECK(had && got && *got == around(first, *had, last),
               "readable entries not kept, or unreadable ones not dropped: " + shown(editedText));
}

const std::optional<std::vector<HelperNeighbor>>& neighborsOf(const HelperReply& reply) { return reply.neighbors; }

const std::optional<std::vector<HelperListener>>& listenersOf(const HelperReply& reply) {
    return reply.macState->listeners;
}

// Called only for bytes that were read as a reply, so they hold a JSON object.
void checkEntriesKept(std::string_view bytes) {
    const Json original = Json::parse(bytes.begin(), bytes.end(), nullptr, /*allow_exceptions=*/false);

    Json document = original;
    const HelperNeighbor first{"192.0.2.1", "0:1:2:3:4:5", ""};
    const HelperNeighbor last{"fe80::1%en0", "aa:bb:cc:dd:ee:ff", "en0"};
    checkListEdits<HelperNeighbor>(document, document["neighbors"], first,
                                   {{"ip", first.ip}, {"mac", first.mac}, {"interface", first.interface}}, last,
                                   {{"interface", last.interface}, {"mac", last.mac}, {"ip", last.ip}, {"x", 1}},
                                   neighborsOf);

    document = original;
    Json& state = document["macState"];
    if (!state.is_object()) return;
    const HelperListener head{0, " ", std::nullopt, -1};
    const HelperListener tail{65535, "::1", "\u00e9", INT64_MAX};
    checkListEdits<HelperListener>(document, state["listeners"], head,
                                   {{"port", 0}, {"address", " "}, {"process", nullptr}, {"pid", -1}}, tail,
                                   {{"pid", INT64_MAX}, {"process", "\u00e9"}, {"address", "::1"}, {"port", 65535}},
                                   listenersOf);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ReplyReadResult result = readHelperReply(fuzz::asText(data, size));
    FUZZ_CHECK(result.reply.has_value() != result.error.has_value(), std::string("exactly one of reply and error"));
    if (!result.reply) return 0;
    const HelperReply& reply = *result.reply;
    checkTexts(reply);

    for (WriterSetting setting : {WriterSetting::dump, WriterSetting::compact}) {
        const char* name = setting == WriterSetting::dump ? "dump" : "compact";
        std::optional<std::string> encoded;
        try {
            encoded = encodeReply(reply, setting);
        } catch (...) {
            FUZZ_CHECK(false, std::string("encodeReply threw for the ") + name + " setting");
        }
        // Every text is well-formed UTF-8 (checked above), so nothing stands in the writer's way.
        FUZZ_CHECK(encoded.has_value(), std::string("the ") + name + " encoding of a reply read failed");
        ReplyReadResult reread = readHelperReply(*encoded);
        FUZZ_CHECK(reread.reply.has_value(), std::string("our own ") + name + " encoding was not read back: " + shown(*encoded));
        checkSame(reply, *reread.reply, name);
    }
    checkEntriesKept(fuzz::asText(data, size));
    return 0;
}
