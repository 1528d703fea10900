#include "model/reply_reader.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <string>

namespace halvorine {

namespace {

using Json = nlohmann::json;

// A member by exact key; null counts as missing.
const Json* member(const Json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return nullptr;
    return &*it;
}

// JSON gives 1.0 and 1 the same value, and so does the schema: a number with a zero fraction
// is that integer. Out of range, a fraction, or no number at all: nothing.
std::optional<int64_t> asInt64(const Json& value) {
    if (value.is_number_unsigned()) {
        uint64_t number = value.get<uint64_t>();
        if (number > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
        return static_cast<int64_t>(number);
    }
    if (value.is_number_integer()) return value.get<int64_t>();
    if (value.is_number_float()) {
        double number = value.get<double>();
        // -2^63 and 2^63 are exact doubles; the comparisons fail for NaN as well.
        constexpr double lowest = -9223372036854775808.0;
        if (!(number >= lowest && number < -lowest) || std::trunc(number) != number) return std::nullopt;
        return static_cast<int64_t>(number);
    }
    return std::nullopt;
}

// The library's own document builder, except for an integer literal too large for 64 bits,
// which the library hands over rounded to a double: -9223372036854775809 would then be taken
// for -2^63. Such a literal is no integer we can carry, so it is kept as NaN, which no integer
// member accepts and which every other member refuses as a number anyway.
class DocumentBuilder : public nlohmann::detail::json_sax_dom_parser<Json> {
public:
    using json_sax_dom_parser::json_sax_dom_parser;

    bool number_float(double value, const std::string& literal) {
        if (literal.find_first_of(".eE") == std::string::npos) value = std::numeric_limits<double>::quiet_NaN();
        return json_sax_dom_parser::number_float(value, literal);
    }
};

std::optional<Json> parseDocument(std::string_view bytes) {
    Json document;
    DocumentBuilder builder(document, /*allow_exceptions=*/false);
    if (!Json::sax_parse(bytes.begin(), bytes.end(), &builder) || builder.is_errored()) return std::nullopt;
    // Moved, never copied: copying a deeply nested document recurses once per level.
    return std::optional<Json>(std::move(document));
}

// Strict readers: any violation fails the whole record. `ok` is cleared on failure.
template <typename T>
void readOptional(const Json& object, const char* key, std::optional<T>& field, bool& ok);

template <>
void readOptional<bool>(const Json& object, const char* key, std::optional<bool>& field, bool& ok) {
    const Json* value = member(object, key);
    if (value == nullptr) return;
    if (!value->is_boolean()) {
        ok = false;
        return;
    }
    field = value->get<bool>();
}

template <>
void readOptional<std::string>(const Json& object, const char* key, std::optional<std::string>& field, bool& ok) {
    const Json* value = member(object, key);
    if (value == nullptr) return;
    if (!value->is_string()) {
        ok = false;
        return;
    }
    field = value->get<std::string>();
}

std::optional<Firewall> readFirewall(const Json& value) {
    if (!value.is_object()) return std::nullopt;
    Firewall firewall;
    bool ok = true;
    readOptional(value, "enabled", firewall.enabled, ok);
    readOptional(value, "stealth", firewall.stealth, ok);
    readOptional(value, "blockAll", firewall.blockAll, ok);
    return ok ? std::optional(firewall) : std::nullopt;
}

std::optional<Updates> readUpdates(const Json& value) {
    if (!value.is_object()) return std::nullopt;
    Updates updates;
    bool ok = true;
    readOptional(value, "automaticCheck", updates.automaticCheck, ok);
    readOptional(value, "automaticDownload", updates.automaticDownload, ok);
    readOptional(value, "securityResponses", updates.securityResponses, ok);
    readOptional(value, "macOSAutoInstall", updates.macOSAutoInstall, ok);
    if (const Json* pending = member(value, "pending")) {
        if (!pending->is_array()) return std::nullopt;
        std::vector<std::string> titles;
        for (const Json& title : *pending) {
            if (!title.is_string()) return std::nullopt;
            titles.push_back(title.get<std::string>());
        }
        updates.pending = std::move(titles);
    }
    return ok ? std::optional(updates) : std::nullopt;
}

std::optional<HelperListener> readListener(const Json& value) {
    if (!value.is_object()) return std::nullopt;
    const Json* port = member(value, "port");
    const Json* address = member(value, "address");
    if (port == nullptr || address == nullptr || !address->is_string()) return std::nullopt;
    std::optional<int64_t> portNumber = asInt64(*port);
    if (!portNumber || *portNumber < 0 || *portNumber > 65535) return std::nullopt;
    HelperListener listener;
    listener.port = static_cast<uint16_t>(*portNumber);
    listener.address = address->get<std::string>();
    bool ok = true;
    readOptional(value, "process", listener.process, ok);
    if (const Json* pid = member(value, "pid")) {
        listener.pid = asInt64(*pid);
        if (!listener.pid) return std::nullopt;
    }
    return ok ? std::optional(listener) : std::nullopt;
}

std::optional<HelperNeighbor> readNeighbor(const Json& value) {
    if (!value.is_object()) return std::nullopt;
    const Json* ip = member(value, "ip");
    const Json* mac = member(value, "mac");
    const Json* interface = member(value, "interface");
    if (ip == nullptr || mac == nullptr || interface == nullptr || !ip->is_string() || !mac->is_string() ||
        !interface->is_string()) {
        return std::nullopt;
    }
    return HelperNeighbor{ip->get<std::string>(), mac->get<std::string>(), interface->get<std::string>()};
}

// A lossy list: unreadable entries are dropped; absent unless the member is an array.
template <typename T>
std::optional<std::vector<T>> readLossyList(const Json* value, std::optional<T> (*readEntry)(const Json&)) {
    if (value == nullptr || !value->is_array()) return std::nullopt;
    std::vector<T> entries;
    for (const Json& entry : *value) {
        if (std::optional<T> read = readEntry(entry)) entries.push_back(std::move(*read));
    }
    return entries;
}

std::optional<bool> tolerantBool(const Json& object, const char* key) {
    const Json* value = member(object, key);
    if (value == nullptr || !value->is_boolean()) return std::nullopt;
    return value->get<bool>();
}

std::optional<std::string> tolerantString(const Json& object, const char* key) {
    const Json* value = member(object, key);
    if (value == nullptr || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

std::optional<HelperMacState> readMacState(const Json& value) {
    if (!value.is_object()) return std::nullopt;
    HelperMacState state;
    if (const Json* firewall = member(value, "firewall")) state.firewall = readFirewall(*firewall);
    state.fileVault = tolerantBool(value, "fileVault");
    state.systemIntegrityProtection = tolerantBool(value, "systemIntegrityProtection");
    state.gatekeeper = tolerantBool(value, "gatekeeper");
    if (const Json* updates = member(value, "updates")) state.updates = readUpdates(*updates);
    state.listeners = readLossyList(member(value, "listeners"), readListener);
    state.osVersion = tolerantString(value, "osVersion");
    return state;
}

}  // namespace

ReplyReadResult readHelperReply(std::string_view bytes) {
    // A raw NUL is never valid JSON, but the parser would take it for the end of the input.
    if (bytes.find('\0') != std::string_view::npos) return {std::nullopt, ReplyReadError::notJson};
    try {
        std::optional<Json> parsed = parseDocument(bytes);
        if (!parsed) return {std::nullopt, ReplyReadError::notJson};
        const Json& document = *parsed;
        if (!document.is_object()) return {std::nullopt, ReplyReadError::notAnObject};
        const Json* version = member(document, "protocolVersion");
        std::optional<int64_t> protocolVersion = version ? asInt64(*version) : std::nullopt;
        if (!protocolVersion) return {std::nullopt, ReplyReadError::noUsableProtocolVersion};

        HelperReply reply;
        reply.protocolVersion = *protocolVersion;
        reply.helperVersion = tolerantString(document, "helperVersion");
        reply.neighbors = readLossyList(member(document, "neighbors"), readNeighbor);
        if (const Json* state = member(document, "macState")) reply.macState = readMacState(*state);
        return {std::move(reply), std::nullopt};
    } catch (...) {
        // Only memory exhaustion can get here; the document is then unreadable.
        return {std::nullopt, ReplyReadError::notJson};
    }
}

}  // namespace halvorine
