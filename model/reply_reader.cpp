#include "model/reply_reader.h"

#include <nlohmann/json.hpp>

#include <limits>
#include <string>
#include <string_view>

namespace halvorine {

namespace {

using Json = nlohmann::json;

// A member by exact key; null counts as missing.
const Json* member(const Json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return nullptr;
    return &*it;
}

// Every number literal whose exact value is an integer within 64 bits arrives here as an integer
// (see DocumentBuilder); anything else is out of range, a fraction, or no number at all.
std::optional<int64_t> asInt64(const Json& value) {
    if (value.is_number_unsigned()) {
        uint64_t number = value.get<uint64_t>();
        if (number > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
        return static_cast<int64_t>(number);
    }
    if (value.is_number_integer()) return value.get<int64_t>();
    return std::nullopt;
}

// The exact value of a JSON number literal when it is an integer within 64 bits: 1.0, 1e0 and
// 100e-2 are 1, while 1e-400 and 1.0000000000000000001 are no integers although their doubles
// are. Decided from the digits and the exponent alone, in one pass over the literal and without
// allocating, so a long exponent costs no more than its length.
std::optional<int64_t> exactInteger(std::string_view literal) {
    auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
    size_t i = 0;
    bool negative = i < literal.size() && literal[i] == '-';
    if (negative) ++i;
    std::string_view whole = literal.substr(i);
    size_t wholeLength = 0;
    while (wholeLength < whole.size() && isDigit(whole[wholeLength])) ++wholeLength;
    i += wholeLength;
    std::string_view fraction;
    // The library writes the locale's decimal point, whatever it is, into the literal it hands
    // over; after the whole digits only it or an exponent can follow.
    if (i < literal.size() && literal[i] != 'e' && literal[i] != 'E') {
        size_t start = ++i;
        while (i < literal.size() && isDigit(literal[i])) ++i;
        fraction = literal.substr(start, i - start);
    }
    // Saturated far beyond any literal's length, which bounds every other count below.
    constexpr int64_t exponentCeiling = int64_t{1} << 48;
    int64_t exponent = 0;
    if (i < literal.size() && (literal[i] == 'e' || literal[i] == 'E')) {
        ++i;
        bool negativeExponent = i < literal.size() && literal[i] == '-';
        if (i < literal.size() && (literal[i] == '-' || literal[i] == '+')) ++i;
        for (; i < literal.size() && isDigit(literal[i]); ++i) {
            if (exponent < exponentCeiling) exponent = exponent * 10 + (literal[i] - '0');
        }
        if (negativeExponent) exponent = -exponent;
    }
    if (i != literal.size() || wholeLength == 0) return std::nullopt;

    // The value is digits(whole . fraction) x 10^(exponent - fraction length).
    size_t count = wholeLength + fraction.size();
    auto digit = [&](size_t k) { return k < wholeLength ? whole[k] : fraction[k - wholeLength]; };
    size_t first = 0;
    while (first < count && digit(first) == '0') ++first;
    if (first == count) return 0;  // zero, whatever its exponent or sign
    size_t end = count;
    while (digit(end - 1) == '0') --end;
    // Significant digits without trailing zeros: an integer exactly when the scale is not negative.
    int64_t scale = exponent - static_cast<int64_t>(fraction.size()) + static_cast<int64_t>(count - end);
    if (scale < 0) return std::nullopt;
    int64_t significant = static_cast<int64_t>(end - first);
    if (significant + scale > 19) return std::nullopt;  // at least 10^19, beyond 64 bits
    uint64_t magnitude = 0;
    for (size_t k = first; k < end; ++k) magnitude = magnitude * 10 + static_cast<uint64_t>(digit(k) - '0');
    for (int64_t k = 0; k < scale; ++k) magnitude *= 10;  // below 10^19: no overflow
    constexpr uint64_t largest = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    if (magnitude > largest + (negative ? 1 : 0)) return std::nullopt;
    if (negative) return magnitude == largest + 1 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(magnitude);
    return static_cast<int64_t>(magnitude);
}

// The library's own document builder, except for numbers it would hand over as doubles: a
// fraction or exponent literal, or an integer literal too large for 64 bits. Rounded to a double,
// 1e-400 would be taken for 0, 1.0000000000000000001 for 1 and -9223372036854775809 for -2^63.
// Such a literal is kept as the exact integer it names when it names one within 64 bits, and
// otherwise as NaN, which no integer member accepts; no member of the reply is a fraction, and
// every other member refuses a number anyway.
class DocumentBuilder : public nlohmann::detail::json_sax_dom_parser<Json> {
public:
    using json_sax_dom_parser::json_sax_dom_parser;

    bool number_float(double, const std::string& literal) {
        if (std::optional<int64_t> exact = exactInteger(literal)) return json_sax_dom_parser::number_integer(*exact);
        return json_sax_dom_parser::number_float(std::numeric_limits<double>::quiet_NaN(), literal);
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
