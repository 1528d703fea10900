// libFuzzer target: reply documents as they arrive from the agent.
// Every text read is well-formed UTF-8, and a reply read back from either of our encodings is
// the reply that was encoded.
#include "fuzz/invariants.h"
#include "model/reply_reader.h"
#include "model/reply_writer.h"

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
    return 0;
}
