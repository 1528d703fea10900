/*
 * Turns a reply record into JSON text. encodeReply first builds the whole document in memory
 * through the toJson overloads, which descend from the reply into its nested records, and then
 * serializes it in one step. A value that was not reported leaves no key behind instead of a null,
 * so a reader can tell it from false or from an empty list.
 */
#include "model/reply_writer.h"

#include <nlohmann/json.hpp>

namespace halvorine {

namespace {

using Json = nlohmann::json;  // its objects keep their keys sorted

template <typename T>
void putIfPresent(Json& object, const char* key, const std::optional<T>& value) {
    // Tests for presence, not truth: an optional holding false or 0 still writes its key.
    if (value) object[key] = *value;
}

Json toJson(const Firewall& firewall) {
    // An explicit object makes a record without any values come out as {}; a default-constructed
    // Json would be null.
    Json object = Json::object();
    putIfPresent(object, "enabled", firewall.enabled);
    putIfPresent(object, "stealth", firewall.stealth);
    putIfPresent(object, "blockAll", firewall.blockAll);
    return object;
}

Json toJson(const Updates& updates) {
    Json object = Json::object();
    putIfPresent(object, "automaticCheck", updates.automaticCheck);
    putIfPresent(object, "automaticDownload", updates.automaticDownload);
    putIfPresent(object, "securityResponses", updates.securityResponses);
    putIfPresent(object, "macOSAutoInstall", updates.macOSAutoInstall);
    if (updates.pending) object["pending"] = Json(*updates.pending);
    return object;
}

Json toJson(const HelperListener& listener) {
    Json object = Json::object();
    object["port"] = listener.port;
    object["address"] = listener.address;
    putIfPresent(object, "process", listener.process);
    putIfPresent(object, "pid", listener.pid);
    return object;
}

Json toJson(const HelperNeighbor& neighbor) {
    // The library takes a list of two-element lists that each begin with a string for an object,
    // so this gives three keys and not an array of arrays.
    return Json{{"ip", neighbor.ip}, {"mac", neighbor.mac}, {"interface", neighbor.interface}};
}

template <typename T>
Json toJsonArray(const std::vector<T>& items) {
    // As with the objects, an empty vector must give [] and not null.
    Json array = Json::array();
    for (const T& item : items) array.push_back(toJson(item));
    return array;
}

Json toJson(const HelperMacState& state) {
    Json object = Json::object();
    if (state.firewall) object["firewall"] = toJson(*state.firewall);
    putIfPresent(object, "fileVault", state.fileVault);
    putIfPresent(object, "systemIntegrityProtection", state.systemIntegrityProtection);
    putIfPresent(object, "gatekeeper", state.gatekeeper);
    if (state.updates) object["updates"] = toJson(*state.updates);
    if (state.listeners) object["listeners"] = toJsonArray(*state.listeners);
    putIfPresent(object, "osVersion", state.osVersion);
    return object;
}

Json toJson(const HelperReply& reply) {
    Json object = Json::object();
    object["protocolVersion"] = reply.protocolVersion;
    putIfPresent(object, "helperVersion", reply.helperVersion);
    if (reply.neighbors) object["neighbors"] = toJsonArray(*reply.neighbors);
    if (reply.macState) object["macState"] = toJson(*reply.macState);
    return object;
}

}  // namespace

std::optional<std::string> encodeReply(const HelperReply& reply, WriterSetting setting) {
    try {
        Json document = toJson(reply);
        // Text is checked for valid UTF-8 during serialization, so bad bytes pass through toJson
        // unnoticed and throw here.
        return setting == WriterSetting::dump ? document.dump(2) : document.dump();
    } catch (...) {
        // Invalid UTF-8 in a text field, or memory exhaustion: the caller decides what a
        // missing document means.
        return std::nullopt;
    }
}

}  // namespace halvorine
