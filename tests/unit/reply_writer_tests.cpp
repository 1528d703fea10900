/*
 * Checks the JSON text that encodeReply makes from a HelperReply, in the indented dump setting and
 * in the compact one. A fully filled reply is compared character by character with an expected
 * document, then reused to show that both settings carry equal content. Smaller replies pin what
 * happens to unset members, characters that need escaping, text that is not UTF-8 and integers at
 * the ends of their range. Failure comes back as an empty optional, so it is compared with
 * std::nullopt and not caught.
 */
#include "model/reply_writer.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace halvorine {
namespace {

HelperReply fullReply() {
    HelperReply reply;
    reply.helperVersion = "1.4.0";
    HelperMacState state;
    // The third firewall value is left unset here, as are the last two values of the second
    // listener below; the expected document must have no key for them.
    state.firewall = Firewall{true, false, std::nullopt};
    state.fileVault = true;
    state.systemIntegrityProtection = true;
    state.gatekeeper = false;
    Updates updates;
    updates.automaticCheck = true;
    updates.macOSAutoInstall = false;
    updates.pending = std::vector<std::string>{"macOS Sonoma 14.6.1 14.6.1"};
    state.updates = updates;
    state.listeners = std::vector<HelperListener>{{22, "*", "sshd", 1}, {5000, "::1", std::nullopt, std::nullopt}};
    state.osVersion = "Version 14.6.1 (Build 23G93)";
    reply.macState = state;
    reply.neighbors = std::vector<HelperNeighbor>{{"192.168.1.1", "00:11:22:33:44:55", "en0"}};
    return reply;
}

TEST(ReplyWriter, DumpDocumentIsPrettyAndSortedAtEveryLevel) {
    const char* expected = R"json({
  "helperVersion": "1.4.0",
  "macState": {
    "fileVault": true,
    "firewall": {
      "enabled": true,
      "stealth": false
    },
    "gatekeeper": false,
    "listeners": [
      {
        "address": "*",
        "pid": 1,
        "port": 22,
        "process": "sshd"
      },
      {
        "address": "::1",
        "port": 5000
      }
    ],
    "osVersion": "Version 14.6.1 (Build 23G93)",
    "systemIntegrityProtection": true,
    "updates": {
      "automaticCheck": true,
      "macOSAutoInstall": false,
      "pending": [
        "macOS Sonoma 14.6.1 14.6.1"
      ]
    }
  },
  "neighbors": [
    {
      "interface": "en0",
      "ip": "192.168.1.1",
      "mac": "00:11:22:33:44:55"
    }
  ],
  "protocolVersion": 1
})json";
    // Comparing the whole text fixes key order, the two-space indent and the absence of a newline
    // after the last brace.
    EXPECT_EQ(encodeReply(fullReply(), WriterSetting::dump), expected);
}

TEST(ReplyWriter, CompactHasNoWhitespaceAndSameContent) {
    std::optional<std::string> compact = encodeReply(fullReply(), WriterSetting::compact);
    std::optional<std::string> dump = encodeReply(fullReply(), WriterSetting::dump);
    ASSERT_TRUE(compact && dump);
    EXPECT_EQ(compact->find('\n'), std::string::npos);
    // This search works only while no text in fullReply holds a colon followed by a space; the MAC
    // address and "::1" do not.
    EXPECT_EQ(compact->find(": "), std::string::npos);
    // Parsed values are compared, so layout does not count but a lost or changed member does.
    EXPECT_EQ(nlohmann::json::parse(*compact), nlohmann::json::parse(*dump));
}

TEST(ReplyWriter, AbsentMembersAreOmittedNeverNull) {
    HelperReply neighboursReply;
    // A list that is set but empty is written as [], while the unset macState gets no key.
    neighboursReply.neighbors = std::vector<HelperNeighbor>{};
    EXPECT_EQ(encodeReply(neighboursReply, WriterSetting::compact), R"({"neighbors":[],"protocolVersion":1})");

    HelperReply stateReply;
    stateReply.macState = HelperMacState{};
    stateReply.macState->firewall = Firewall{};
    stateReply.macState->updates = Updates{};
    stateReply.macState->listeners = std::vector<HelperListener>{};
    EXPECT_EQ(encodeReply(stateReply, WriterSetting::compact),
              R"({"macState":{"firewall":{},"listeners":[],"updates":{}},"protocolVersion":1})");

    HelperReply bare;
    EXPECT_EQ(encodeReply(bare, WriterSetting::dump), "{\n  \"protocolVersion\": 1\n}");
}

TEST(ReplyWriter, TextIsEscapedAsJsonAndKeptAsUtf8) {
    HelperReply reply;
    // The nul is added as a string of length one, because a nul inside the literal would end the
    // text there.
    reply.helperVersion = "quote\" backslash\\ tab\t nul" + std::string(1, '\0') + " \xC3\xA9";
    std::optional<std::string> json = encodeReply(reply, WriterSetting::compact);
    ASSERT_TRUE(json);
    EXPECT_EQ(nlohmann::json::parse(*json)["helperVersion"], *reply.helperVersion);
}

TEST(ReplyWriter, InvalidUtf8IsAFailureNotAnException) {
    HelperReply reply;
    reply.macState = HelperMacState{};
    reply.macState->osVersion = "bad \xFF byte";
    EXPECT_EQ(encodeReply(reply, WriterSetting::dump), std::nullopt);
    EXPECT_EQ(encodeReply(reply, WriterSetting::compact), std::nullopt);
}

TEST(ReplyWriter, ExtremeIntegersAreWrittenExactly) {
    HelperReply reply;
    reply.macState = HelperMacState{};
    // Both pid limits need all 64 bits: passed through a double, 9223372036854775807 would become
    // 9223372036854775808.
    reply.macState->listeners =
        std::vector<HelperListener>{{65535, "*", std::nullopt, INT64_MIN}, {0, "*", std::nullopt, INT64_MAX}};
    EXPECT_EQ(encodeReply(reply, WriterSetting::compact),
              R"({"macState":{"listeners":[{"address":"*","pid":-9223372036854775808,"port":65535},)"
              R"({"address":"*","pid":9223372036854775807,"port":0}]},"protocolVersion":1})");
}

}  // namespace
}  // namespace halvorine
