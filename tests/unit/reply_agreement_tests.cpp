// The schema (docs/reply.schema.json, checked by Debian's jsonschema) and the tolerant reader
// judge the same documents: each has an expected verdict from both, and every document the
// schema accepts must be read with all of its content kept.
#include "model/reply_reader.h"
#include "model/reply_writer.h"
#include "tests/support/run_command.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <sstream>

namespace halvorine {
namespace {

using Json = nlohmann::json;

// A document can fail in two ways, and these stay apart: NaN is not JSON at all, while a
// protocolVersion of 2 parses well and only breaks the schema. A new member needs its own word in
// shown().
enum class Schema { valid, invalid, notJson };

// Gives the exact text that is compared with the validator's answer, so these words must match its
// output letter for letter, the hyphen in "not-json" included.
const char* shown(Schema verdict) {
    switch (verdict) {
        case Schema::valid: return "valid";
        case Schema::invalid: return "invalid";
        case Schema::notJson: return "not-json";
    }
    // Reached only with a value outside the three members. None of the verdict words looks like
    // this, so the comparison would fail visibly.
    return "?";
}

// One document with the answer expected from each judge. Rows are filled by position, and the last
// two members have defaults, so most rows stop after the reader's answer. A new member belongs at
// the end with a default of its own, or the existing rows would shift.
struct AgreementCase {
    // Serves as test name suffix and as key of the verdict map. Two cases with the same name would
    // overwrite each other's verdict, and GoogleTest accepts only letters, digits and underscores
    // here.
    std::string name;
    std::string document;
    // Independent of what the reader does: versionTwo is invalid here, yet the reader reads it.
    Schema schema;
    // Also predicts whether a reply exists, since the test expects one exactly when this is empty.
    std::optional<ReplyReadError> readerError;  // nothing: the reader reads it
    // For a document the schema refuses but the reader reads: the reply as read, written back
    // compactly. A schema-valid document must come back as itself.
    std::optional<std::string> kept = std::nullopt;
    // For documents of our own writer: the record it was written from.
    std::optional<HelperReply> written = std::nullopt;
};

// Prints the short name in place of the members, which would fill the output with whole documents.
void PrintTo(const AgreementCase& c, std::ostream* os) { *os << c.name; }

// Lets a row state the outcome in a word. The type is written out because auto would deduce
// nullopt's own type and not an optional.
constexpr std::optional<ReplyReadError> reads = std::nullopt;
// Turns into a filled optional when placed in a row. Schema has a member of the same name, but its
// enum is scoped, so the two do not clash.
constexpr auto notJson = ReplyReadError::notJson;
constexpr auto notAnObject = ReplyReadError::notAnObject;
constexpr auto noVersion = ReplyReadError::noUsableProtocolVersion;

// Takes the array's elements without the brackets, so several listeners come as one comma-joined
// text. Nothing is checked or escaped, which lets a case put in broken entries: a listener of just
// port 1 becomes the sole element and is then dropped for its lacking address.
std::string withListeners(const std::string& listeners) {
    return R"({"protocolVersion":1,"macState":{"listeners":[)" + listeners + "]}}";
}

// Wraps neighbour entries in the same way but at the top level. There is no macState beside them,
// and the schema accepts that because one of the two members is enough; issueOnlyProtocolVersion
// has neither and is refused.
std::string withNeighbors(const std::string& neighbors) { return R"({"protocolVersion":1,"neighbors":[)" + neighbors + "]}"; }

// Takes the members of macState without their braces, so a case can join a bad member and a good
// one and show that the good one survives.
std::string withMacState(const std::string& members) { return R"({"protocolVersion":1,"macState":{)" + members + "}}"; }

// The text contains a closing parenthesis followed by a quote, in the osVersion value, which would
// end a plain raw string early. The json delimiter prevents that. The listeners cover an entry
// with name and pid, one with neither, and an address with a zone suffix.
const char* fullDump = R"json({
  "helperVersion": "1.4.0",
  "macState": {
    "fileVault": true,
    "firewall": {
      "blockAll": false,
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
        "address": "fe80::aede:48ff:",
        "port": 49154
      },
      {
        "address": "fe80::1%lo0",
        "pid": 412,
        "port": 631,
        "process": "cupsd"
      }
    ],
    "osVersion": "Version 14.6.1 (Build 23G93)",
    "systemIntegrityProtection": true,
    "updates": {
      "automaticCheck": true,
      "automaticDownload": false,
      "macOSAutoInstall": false,
      "pending": [
        "macOS Sonoma 14.6.1 14.6.1"
      ],
      "securityResponses": true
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

// Rows refuse a whole document for three reasons: it is not JSON, its top level is not an object,
// or it has no protocolVersion that is a whole number within signed 64 bits. Other faults cost
// only the part they sit in. With ports 65536 and 80 in one list, the first listener goes and the
// second stays. Null and unknown members are dropped and their record is kept. A wrong type inside
// a firewall, updates, listener or neighbour record removes that record, while macState and the
// top level lose just the one member.
std::vector<AgreementCase> tableCases() {
    // Whole numbers count by value and not by spelling: 1.0, 1e0 and 100e-2 are all version 1, and
    // port 1e2 is port 100, but 80.5 removes its listener. At the upper end 9223372036854775807 is
    // still read, and one more leaves no usable version. The texts to be kept are in the writer's
    // compact form with sorted keys, so neighbors stands before protocolVersion even where the
    // document has them the other way round.
    return {
        // The two documents that once split the schema and the reader.
        {"issueVersionOnePointZero", R"({"protocolVersion":1.0,"neighbors":[]})", Schema::valid, reads},
        {"issueOnlyProtocolVersion", R"({"protocolVersion":1})", Schema::invalid, reads, R"({"protocolVersion":1})"},

        // Each producer's shape.
        {"fullDump", fullDump, Schema::valid, reads},
        {"neighboursReply",
         withNeighbors(R"({"ip":"192.168.1.1","mac":"00:11:22:33:44:55","interface":"en0"},)"
                       R"({"ip":"010.001.000.255","mac":"0A:0B:0C:0D:0E:0F","interface":""})"),
         Schema::valid, reads},
        {"neighboursReplyEmpty", R"({"protocolVersion":1,"helperVersion":"1.0.0","neighbors":[]})", Schema::valid, reads},
        {"machineStateReply",
         R"j({"protocolVersion":1,"helperVersion":"1.0.0","macState":{"firewall":{},"fileVault":false,"listeners":[{"address":"*","port":2024}],"osVersion":"Linux 6.1.0-26-amd64 (Debian GNU/Linux 12 (bookworm))","updates":{"automaticCheck":false,"automaticDownload":false,"macOSAutoInstall":false,"securityResponses":false,"pending":["openssl 3.0.15-1~deb12u1"]}}})j",
         Schema::valid, reads},
        {"machineStateReplyEmptyRecords",
         R"({"protocolVersion":1,"macState":{"firewall":{},"updates":{"pending":[]},"listeners":[]}})", Schema::valid,
         reads},
        {"machineStateReplyEmptyState", R"({"macState":{},"protocolVersion":1})", Schema::valid, reads},
        {"bothInCompactForm", R"({"neighbors":[],"macState":{"gatekeeper":true},"protocolVersion":1})", Schema::valid,
         reads},

        // The whole document.
        {"versionWithExponent", R"({"protocolVersion":1e0,"neighbors":[]})", Schema::valid, reads},
        {"versionOnePointZeroAlone", R"({"protocolVersion":1.0})", Schema::invalid, reads, R"({"protocolVersion":1})"},
        {"versionTwo", R"({"protocolVersion":2,"neighbors":[]})", Schema::invalid, reads,
         R"({"neighbors":[],"protocolVersion":2})"},
        {"versionNegativeZero", R"({"protocolVersion":-0.0,"neighbors":[]})", Schema::invalid, reads,
         R"({"neighbors":[],"protocolVersion":0})"},
        {"versionLargest", R"({"protocolVersion":9223372036854775807,"neighbors":[]})", Schema::invalid, reads,
         R"({"neighbors":[],"protocolVersion":9223372036854775807})"},
        {"versionPastLargest", R"({"protocolVersion":9223372036854775808,"neighbors":[]})", Schema::invalid, noVersion},
        {"versionPastLowest", R"({"protocolVersion":-9223372036854775809,"neighbors":[]})", Schema::invalid, noVersion},
        {"versionWithFraction", R"({"protocolVersion":1.5,"neighbors":[]})", Schema::invalid, noVersion},
        {"versionAsText", R"({"protocolVersion":"1","neighbors":[]})", Schema::invalid, noVersion},
        {"versionAsBoolean", R"({"protocolVersion":true,"neighbors":[]})", Schema::invalid, noVersion},
        {"versionNull", R"({"protocolVersion":null,"neighbors":[]})", Schema::invalid, noVersion},
        {"versionMissing", R"({"neighbors":[]})", Schema::invalid, noVersion},
        {"versionKeyCaseMatters", R"({"ProtocolVersion":1,"neighbors":[]})", Schema::invalid, noVersion},
        {"versionNaN", R"({"protocolVersion":NaN,"neighbors":[]})", Schema::notJson, notJson},
        {"versionBeyondDouble", R"({"protocolVersion":1e400,"neighbors":[]})", Schema::notJson, notJson},
        // The reader decides integers from the literal's exact value; the schema validator sees
        // Python's double, so where rounding makes a non-integer whole the two part.
        {"versionBelowTheSmallestDouble", R"({"protocolVersion":1e-400,"neighbors":[]})", Schema::invalid, noVersion},
        {"versionFractionLostInTheDouble", R"({"protocolVersion":1.0000000000000000001,"neighbors":[]})", Schema::valid,
         noVersion},
        {"versionBeyondTheDoublesGrid", R"({"protocolVersion":9007199254740993.0,"neighbors":[]})", Schema::invalid,
         reads, R"({"neighbors":[],"protocolVersion":9007199254740993})"},
        {"versionCapitalExponent", R"({"protocolVersion":1E2,"neighbors":[]})", Schema::invalid, reads,
         R"({"neighbors":[],"protocolVersion":100})"},
        {"versionNegativeExponentToOne", R"({"protocolVersion":100e-2,"neighbors":[]})", Schema::valid, reads},
        {"versionZeroWithExponent", R"({"protocolVersion":0.0e5,"neighbors":[]})", Schema::invalid, reads,
         R"({"neighbors":[],"protocolVersion":0})"},
        {"emptyObject", "{}", Schema::invalid, noVersion},
        {"array", R"([{"protocolVersion":1,"neighbors":[]}])", Schema::invalid, notAnObject},
        {"text", R"("protocolVersion")", Schema::invalid, notAnObject},
        {"notJsonAtAll", "protocolVersion: 1", Schema::notJson, notJson},
        {"trailingGarbage", R"({"protocolVersion":1,"neighbors":[]} x)", Schema::notJson, notJson},
        {"invalidUtf8", "{\"protocolVersion\":1,\"neighbors\":[],\"helperVersion\":\"\xFF\"}", Schema::notJson, notJson},
        // The byte-order mark is no part of JSON; the reader's library steps over it.
        {"byteOrderMark", "\xEF\xBB\xBF{\"protocolVersion\":1,\"neighbors\":[]}", Schema::notJson, reads,
         R"({"neighbors":[],"protocolVersion":1})"},
        {"loneSurrogate", R"({"protocolVersion":1,"neighbors":[],"helperVersion":"\ud800"})", Schema::notJson, notJson},
        {"escapedText", R"({"protocolVersion":1,"neighbors":[],"helperVersion":"\u00e9 \ud83d\ude00 \" \\ \u0000"})",
         Schema::valid, reads},
        {"duplicateKeyLastWins",
         R"({"protocolVersion":1,"neighbors":[],"neighbors":[{"ip":"::1","mac":"02:00:00:00:00:01","interface":"lo"}]})",
         Schema::valid, reads},
        {"unknownTopLevelMember", R"({"protocolVersion":1,"neighbors":[],"future":{"x":[1]}})", Schema::invalid, reads,
         R"({"neighbors":[],"protocolVersion":1})"},
        {"nullTopLevelMembers", R"({"protocolVersion":1,"helperVersion":null,"neighbors":[],"macState":null})",
         Schema::invalid, reads, R"({"neighbors":[],"protocolVersion":1})"},
        {"helperVersionAsNumber", R"({"protocolVersion":1,"neighbors":[],"helperVersion":1.4})", Schema::invalid, reads,
         R"({"neighbors":[],"protocolVersion":1})"},
        {"macStateAsArray", R"({"protocolVersion":1,"neighbors":[],"macState":[]})", Schema::invalid, reads,
         R"({"neighbors":[],"protocolVersion":1})"},
        {"neighborsAsObject", R"({"protocolVersion":1,"macState":{},"neighbors":{}})", Schema::invalid, reads,
         R"({"macState":{},"protocolVersion":1})"},

        // Neighbours.
        {"neighboursIPv6",
         withNeighbors(R"({"ip":"fe80::1","mac":"02:00:00:00:00:01","interface":"eth0"},)"
                       R"({"ip":"2001:db8::5","mac":"02:00:00:00:00:02","interface":"wlp2s0"},)"
                       R"({"ip":"::ffff:192.0.2.1","mac":"02:00:00:00:00:03","interface":"eth0"},)"
                       R"({"ip":"2001:db8:1:2:3:4:5:6","mac":"02:00:00:00:00:04","interface":"eth0"})"),
         Schema::valid, reads},
        {"neighbourLowerCaseMac", withNeighbors(R"({"ip":"192.0.2.1","mac":"aa:bb:cc:dd:ee:ff","interface":"en0"})"),
         Schema::invalid, reads, R"({"neighbors":[{"interface":"en0","ip":"192.0.2.1","mac":"aa:bb:cc:dd:ee:ff"}],"protocolVersion":1})"},
        {"neighbourBadAddress", withNeighbors(R"({"ip":"256.1.1.1","mac":"02:00:00:00:00:01","interface":"en0"})"),
         Schema::invalid, reads, R"({"neighbors":[{"interface":"en0","ip":"256.1.1.1","mac":"02:00:00:00:00:01"}],"protocolVersion":1})"},
        {"neighbourLacksMac",
         withNeighbors(R"({"ip":"192.0.2.1","mac":"02:00:00:00:00:01","interface":"en0"},{"ip":"192.0.2.2","interface":"en0"})"),
         Schema::invalid, reads, R"({"neighbors":[{"interface":"en0","ip":"192.0.2.1","mac":"02:00:00:00:00:01"}],"protocolVersion":1})"},
        {"neighbourInterfaceAsNumber", withNeighbors(R"({"ip":"192.0.2.1","mac":"02:00:00:00:00:01","interface":0})"),
         Schema::invalid, reads, R"({"neighbors":[],"protocolVersion":1})"},
        {"neighbourNullAndNonObjectEntries", withNeighbors(R"(null,7,"x",[])"), Schema::invalid, reads,
         R"({"neighbors":[],"protocolVersion":1})"},
        {"neighbourUnknownMember",
         withNeighbors(R"({"ip":"192.0.2.1","mac":"02:00:00:00:00:01","interface":"en0","state":"reachable"})"),
         Schema::invalid, reads, R"({"neighbors":[{"interface":"en0","ip":"192.0.2.1","mac":"02:00:00:00:00:01"}],"protocolVersion":1})"},

        // Listeners: the integer edges of port and pid.
        {"portZero", withListeners(R"({"port":0,"address":"*"})"), Schema::valid, reads},
        {"portLargest", withListeners(R"({"port":65535,"address":"*"})"), Schema::valid, reads},
        {"portPastLargest", withListeners(R"({"port":65536,"address":"*"},{"port":80,"address":"*"})"), Schema::invalid,
         reads, R"({"macState":{"listeners":[{"address":"*","port":80}]},"protocolVersion":1})"},
        {"portFarAboveLargest", withListeners(R"({"port":70000,"address":"*"},{"port":22,"address":"*"})"),
         Schema::invalid, reads, R"({"macState":{"listeners":[{"address":"*","port":22}]},"protocolVersion":1})"},
        {"portNegative", withListeners(R"({"port":-1,"address":"*"})"), Schema::invalid, reads,
         R"({"macState":{"listeners":[]},"protocolVersion":1})"},
        {"portOnePointZero", withListeners(R"({"port":80.0,"address":"127.0.0.1"})"), Schema::valid, reads},
        {"portWithFraction", withListeners(R"({"port":80.5,"address":"*"})"), Schema::invalid, reads,
         R"({"macState":{"listeners":[]},"protocolVersion":1})"},
        {"portWithExponent", withListeners(R"({"port":1e2,"address":"::1"})"), Schema::valid, reads},
        {"portAsText", withListeners(R"({"port":"80","address":"*"})"), Schema::invalid, reads,
         R"({"macState":{"listeners":[]},"protocolVersion":1})"},
        {"pidLowest", withListeners(R"({"port":1,"address":"*","pid":-9223372036854775808})"), Schema::valid, reads},
        {"pidLargest", withListeners(R"({"port":1,"address":"*","pid":9223372036854775807})"), Schema::valid, reads},
        {"pidLowestWithFraction", withListeners(R"({"port":1,"address":"*","pid":-9223372036854775808.0})"),
         Schema::valid, reads},
        {"pidPastLowest", withListeners(R"({"port":1,"address":"*","pid":-9223372036854775809})"), Schema::invalid,
         reads, R"({"macState":{"listeners":[]},"protocolVersion":1})"},
        {"pidPastLargest", withListeners(R"({"port":1,"address":"*","pid":9223372036854775808})"), Schema::invalid,
         reads, R"({"macState":{"listeners":[]},"protocolVersion":1})"},
        {"pidWithFraction", withListeners(R"({"port":1,"address":"*","pid":7.5})"), Schema::invalid, reads,
         R"({"macState":{"listeners":[]},"protocolVersion":1})"},
        {"listenerAddressForms",
         withListeners(R"({"port":22,"address":"*","process":"sshd","pid":1},{"port":631,"address":"::1"},)"
                       R"({"port":631,"address":"fe80::1%lo0"},{"port":49154,"address":"fe80::aede:48ff:"},)"
                       R"({"port":8080,"address":"::ffff:127.0.0.1","process":"Google Chrome He","pid":4242})"),
         Schema::valid, reads},
        {"listenerEmptyAddress", withListeners(R"({"port":1,"address":""})"), Schema::invalid, reads,
         R"({"macState":{"listeners":[{"address":"","port":1}]},"protocolVersion":1})"},
        {"listenerLacksAddress", withListeners(R"({"port":1})"), Schema::invalid, reads,
         R"({"macState":{"listeners":[]},"protocolVersion":1})"},
        {"listenerNullProcess", withListeners(R"({"port":1,"address":"*","process":null})"), Schema::invalid, reads,
         R"({"macState":{"listeners":[{"address":"*","port":1}]},"protocolVersion":1})"},
        {"listenerProcessAsNumber", withListeners(R"({"port":1,"address":"*","process":5})"), Schema::invalid, reads,
         R"({"macState":{"listeners":[]},"protocolVersion":1})"},
        {"listenersAsText", withMacState(R"("listeners":"none")"), Schema::invalid, reads,
         R"({"macState":{},"protocolVersion":1})"},

        // The machine state and its inner records.
        {"firewallComplete", withMacState(R"("firewall":{"enabled":true,"stealth":true,"blockAll":false})"), Schema::valid,
         reads},
        {"firewallTextTrue", withMacState(R"("firewall":{"enabled":"true"},"fileVault":true)"), Schema::invalid, reads,
         R"({"macState":{"fileVault":true},"protocolVersion":1})"},
        {"firewallUnknownMember", withMacState(R"("firewall":{"enabled":true,"logging":true})"), Schema::invalid, reads,
         R"({"macState":{"firewall":{"enabled":true}},"protocolVersion":1})"},
        {"firewallNullMember", withMacState(R"("firewall":{"enabled":null,"stealth":false})"), Schema::invalid, reads,
         R"({"macState":{"firewall":{"stealth":false}},"protocolVersion":1})"},
        {"fileVaultAsNumber", withMacState(R"("fileVault":1,"gatekeeper":false)"), Schema::invalid, reads,
         R"({"macState":{"gatekeeper":false},"protocolVersion":1})"},
        {"osVersionAsNumber", withMacState(R"("osVersion":14)"), Schema::invalid, reads,
         R"({"macState":{},"protocolVersion":1})"},
        {"updatesPendingEntryAsNumber", withMacState(R"("updates":{"automaticCheck":true,"pending":["a",2]})"),
         Schema::invalid, reads, R"({"macState":{},"protocolVersion":1})"},
        // The writer never lists more than ten; the reader keeps what it is given.
        {"elevenPendingUpdates",
         withMacState(R"("updates":{"pending":["a","b","c","d","e","f","g","h","i","j","k"]})"), Schema::invalid, reads,
         R"({"macState":{"updates":{"pending":["a","b","c","d","e","f","g","h","i","j","k"]}},"protocolVersion":1})"},
        {"updatesBooleanAsNumber", withMacState(R"("updates":{"securityResponses":0})"), Schema::invalid, reads,
         R"({"macState":{},"protocolVersion":1})"},
        {"updatesAsArray", withMacState(R"("updates":[],"systemIntegrityProtection":true)"), Schema::invalid, reads,
         R"({"macState":{"systemIntegrityProtection":true},"protocolVersion":1})"},
        {"macStateUnknownMember", withMacState(R"("later":{"x":1},"gatekeeper":true)"), Schema::invalid, reads,
         R"({"macState":{"gatekeeper":true},"protocolVersion":1})"},
        {"macStateNullMember", withMacState(R"("osVersion":null,"gatekeeper":true)"), Schema::invalid, reads,
         R"({"macState":{"gatekeeper":true},"protocolVersion":1})"},
    };
}

// Records as the readers fill them, written by our own writer with both settings.
std::vector<std::pair<std::string, HelperReply>> writtenReplies() {
    // None of the replies built here sets protocolVersion. Since their documents must be valid,
    // they also check that the record's default is a version the schema accepts.
    HelperReply macDump;
    macDump.helperVersion = "1.4.0";
    // The second entry holds two edges: an address whose leading zeros must survive as text, and
    // an interface that is empty but present. Leaving the empty interface out of the document
    // would break it, because an entry without one of its texts is not kept.
    macDump.neighbors = std::vector<HelperNeighbor>{{"192.168.1.1", "00:11:22:33:44:55", "en0"},
                                                    {"010.001.000.255", "02:00:00:00:00:01", ""}};
    HelperMacState mac;
    mac.firewall = Firewall{true, false, false};
    mac.fileVault = true;
    mac.systemIntegrityProtection = true;
    mac.gatekeeper = true;
    mac.updates = Updates{true, true, true, false, std::vector<std::string>{"macOS Sonoma 14.6.1 14.6.1", "Safari 18.0"}};
    // The entries differ in what they leave out and in how unusual their values are: no name or
    // pid, an address ending in a colon, a non-ASCII letter in a name, and a pid of -3. The pid is
    // signed, so a negative value has to come back unchanged.
    mac.listeners = std::vector<HelperListener>{{22, "*", "sshd", 1},
                                                {631, "fe80::1%lo0", std::nullopt, std::nullopt},
                                                {49154, "fe80::aede:48ff:", "rapportd", 511},
                                                {5000, "127.0.0.1", "Control Centre \u00e9", -3}};
    mac.osVersion = "Version 14.6.1 (Build 23G93)";
    // Copies the state, so anything set on mac after this line would not reach the reply.
    macDump.macState = mac;

    // Covers address forms that the first reply lacks: IPv6 neighbours, and IPv4 addresses mapped
    // into IPv6 for both a neighbour and a listener.
    HelperReply linuxDump;
    linuxDump.helperVersion = "1.0.0";
    linuxDump.neighbors = std::vector<HelperNeighbor>{{"192.0.2.1", "02:00:00:00:00:01", "eth0"},
                                                      {"fe80::1", "02:00:00:00:00:02", "wlp2s0"},
                                                      {"::ffff:192.0.2.7", "02:00:00:00:00:03", ""}};
    HelperMacState linuxState;
    // A present record with no values. It must come back as present, since the final comparison
    // tells it apart from having no firewall record at all.
    linuxState.firewall = Firewall{};
    linuxState.fileVault = false;
    // The flags are false and the list is empty, yet all are present. A writer that skipped false
    // values or empty lists would fail the comparison with this record.
    linuxState.updates = Updates{false, false, false, false, std::vector<std::string>{}};
    linuxState.listeners = std::vector<HelperListener>{{2024, "*", std::nullopt, std::nullopt},
                                                  {631, "::1", "cupsd", 812},
                                                  {8080, "::ffff:127.0.0.1", "python3", 4242}};
    // Holds nested parentheses and a slash, which have to pass through as ordinary text.
    linuxState.osVersion = "Linux 6.1.0-26-amd64 (Debian GNU/Linux 12 (bookworm))";
    linuxDump.macState = linuxState;

    HelperReply neighboursReply;
    // Needed even though it is empty: without it the document would hold protocolVersion alone,
    // which the schema refuses. It reports that no neighbours were found, not that none were asked
    // for.
    neighboursReply.neighbors = std::vector<HelperNeighbor>{};

    HelperReply machineStateReply;
    // The same for the other member: a macState with nothing inside is enough to make the reply
    // valid.
    machineStateReply.macState = HelperMacState{};

    HelperReply extremes;
    // Has to come before the next line, which reaches through the optional; doing that while it is
    // empty is undefined.
    extremes.macState = HelperMacState{};
    // The ends of both ranges: ports 0 and 65535, with the lowest and highest 64-bit pid. A trip
    // through a double would lose the highest pid, as a double cannot hold 9223372036854775807
    // exactly. The second entry also has an empty process name, which must come back as empty text
    // and not as absent.
    extremes.macState->listeners = std::vector<HelperListener>{{0, "*", std::nullopt, INT64_MIN},
                                                               {65535, "*", "", INT64_MAX}};

    // The names become parts of test names, so they are kept to letters and must differ.
    return {{"MacDump", macDump},
            {"LinuxDump", linuxDump},
            {"EmptyNeighboursReply", neighboursReply},
            {"EmptyMachineStateReply", machineStateReply},
            {"Extremes", extremes}};
}

// Called twice, once when the tests are registered and once in SetUpTestSuite. Both calls must
// give the same names and documents, because the verdict found under a name is applied to the
// document that was registered with it.
std::vector<AgreementCase> allCases() {
    std::vector<AgreementCase> cases = tableCases();
    for (const auto& [name, reply] : writtenReplies()) {
        // Five replies in two layouts make ten cases, so neither indentation nor its absence may
        // change a verdict.
        for (WriterSetting setting : {WriterSetting::dump, WriterSetting::compact}) {
            // Encoding can give nothing. The case is added all the same, so the trouble appears as
            // a failed test with a name and does not stop the registration of the others.
            std::optional<std::string> bytes = encodeReply(reply, setting);
            // Combines prefix, record and layout: MacDump becomes writerMacDumpDump and
            // writerMacDumpCompact. The prefix keeps these names apart from the table's.
            std::string label = std::string("writer") + name + (setting == WriterSetting::dump ? "Dump" : "Compact");
            // An empty document is refused by both, and the case then fails on `written`.
            cases.push_back({label, bytes.value_or(""), Schema::valid, reads, std::nullopt, reply});
        }
    }
    return cases;
}

// Every document is judged by the validator in one run, before the first case.
class ReplyAgreement : public ::testing::TestWithParam<AgreementCase> {
public:
    // Writes each document to a numbered file, passes all paths to a single validator run and
    // stores the answers by case name. The first case becomes 0.json; an output line with that
    // path, a tab and "valid" then stores "valid" under issueVersionOnePointZero. One run for all
    // spares starting a process for each case.
    static void SetUpTestSuite() {
        std::vector<AgreementCase> cases = allCases();
        // Must outlive the runCommand call, since the validator opens the files in it.
        testing::TemporaryDirectory dir;
        std::vector<std::string> arguments{"--verdicts"};
        // The validator answers by path, while the tests ask by case name; this map leads from one
        // to the other. The paths must be passed on exactly as stored, or the lookup below finds
        // nothing.
        std::map<std::string, std::string> nameOfFile;
        for (size_t i = 0; i < cases.size(); ++i) {
            std::string file = (dir / (std::to_string(i) + ".json")).string();
            testing::writeFile(file, cases[i].document);
            arguments.push_back(file);
            nameOfFile[file] = cases[i].name;
        }
        std::string validator = (testing::sourceDirectory() / "tests" / "support" / "validate-reply").string();
        testing::CommandResult result = testing::runCommand(validator, arguments);
        // Stored before the output is taken apart, so that a validator which stopped early or
        // printed something else still leaves its exit status and both streams for the failure
        // message.
        validatorReport() = "exit status " + std::to_string(result.exitStatus) + "\n" + result.out + result.err;
        std::istringstream lines(result.out);
        std::string line;
        while (std::getline(lines, line)) {
            size_t tab = line.find('\t');
            // Lines without a tab or with an unknown path are passed over. A verdict lost this way
            // does not go unnoticed, because its case then fails the lookup and prints the report.
            if (tab == std::string::npos) continue;
            auto named = nameOfFile.find(line.substr(0, tab));
            if (named == nameOfFile.end()) continue;
            // Cuts at the first tab only, so detail behind a second tab is stored too. A path, a
            // tab, "invalid", a tab and a reason leave "invalid", a tab and the reason.
            verdicts()[named->second] = line.substr(tab + 1);
        }
    }

protected:
    // GoogleTest creates a new fixture object for each test, so an ordinary member would be empty
    // by then. The static inside the function is built on first use and shared by the setup and
    // all cases.
    static std::map<std::string, std::string>& verdicts() {
        static std::map<std::string, std::string> instance;
        return instance;
    }
    // Shared in the same way, and read only when a case finds no verdict.
    static std::string& validatorReport() {
        static std::string instance;
        return instance;
    }
};

// Throws on text that is not JSON. Comparing parsed values leaves out spacing and key order, takes
// 1.0 and 1 as equal, and for a repeated key keeps the last value, which is what
// duplicateKeyLastWins relies on.
Json parsed(const std::string& text) { return Json::parse(text); }

// Goes through the stored schema verdict, then the reader's own answer, then what the reader kept,
// written back compactly. For versionOnePointZeroAlone the schema answers invalid, the reader
// still reads it, and the rewritten text must show the version as 1.
TEST_P(ReplyAgreement, SchemaAndReaderGiveTheirVerdictsAndAgree) {
    const AgreementCase& c = GetParam();
    auto verdict = verdicts().find(c.name);
    // Stops here when no verdict is stored, because the next lines dereference the iterator.
    ASSERT_NE(verdict, verdicts().end()) << "no verdict from the validator:\n" << validatorReport();
    // Takes the word before any detail. With no tab, find gives npos and substr returns the whole
    // text.
    std::string schemaVerdict = verdict->second.substr(0, verdict->second.find('\t'));
    EXPECT_EQ(schemaVerdict, shown(c.schema)) << verdict->second;

    ReplyReadResult read = readHelperReply(c.document);
    EXPECT_EQ(read.error, c.readerError);
    // Error and reply exclude each other: a refused document must not carry a reply, and one that
    // was read must.
    ASSERT_EQ(read.reply.has_value(), !c.readerError.has_value());
    // For a refused document nothing is left to write back, and the following lines would
    // dereference an empty optional.
    if (!read.reply) return;
    std::optional<std::string> rewritten = encodeReply(*read.reply, WriterSetting::compact);
    ASSERT_TRUE(rewritten);

    if (c.kept) {
        // Compares text, not parsed values, so it also pins the writer's key order, spacing and
        // number spelling.
        EXPECT_EQ(*rewritten, *c.kept);
    }
    // The agreement: what the schema accepts, the reader keeps whole.
    if (schemaVerdict == "valid") {
        // The branch follows the validator's real answer and not the expected one, so a document
        // accepted against expectation is checked here too. Since 1.0 may come back as 1 and keys
        // may change places, the values are compared and not the texts.
        EXPECT_EQ(parsed(*rewritten), parsed(c.document)) << "read back as " << *rewritten;
    }
    // A field that the writer left out would be absent from both JSON texts and pass the
    // comparison above; only the source record reveals it. The members are compared one by one
    // because HelperReply has no equality operator.
    if (c.written) {
        const HelperReply& reply = *read.reply;
        EXPECT_EQ(reply.protocolVersion, c.written->protocolVersion);
        EXPECT_EQ(reply.helperVersion, c.written->helperVersion);
        EXPECT_EQ(reply.neighbors, c.written->neighbors);
        EXPECT_EQ(reply.macState, c.written->macState);
    }
}

// allCases() runs here during registration, before the validator has been started. The lambda
// replaces GoogleTest's running number with the case name, so that a single document can be chosen
// by name, as in Documents/ReplyAgreement with the suffix fullDump.
INSTANTIATE_TEST_SUITE_P(Documents, ReplyAgreement, ::testing::ValuesIn(allCases()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace halvorine
