/*
 * Turns a text listing of TCP sockets into listener records, then improves their process names
 * from executable paths. parseListeners takes each listening line through splitLocalAddress and
 * findProcessColumn and hands the result to a ListenerCollection, which drops repeats and sorts.
 * resolveProcessNames is a separate, later pass: it needs the pids found in parsing and changes
 * nothing but the process name.
 */
#include "readers/listeners.h"

#include "platform/system_info.h"
#include "text/text.h"

#include <algorithm>

namespace halvorine {

namespace {

constexpr size_t processNameCharacters = 48;
constexpr size_t processScanWindow = 9;
constexpr size_t processColumnOffset = 5;
constexpr size_t minimumListenIndex = 5;
constexpr size_t pathBufferSize = 4096;

}  // namespace

std::optional<std::pair<std::string, uint16_t>> splitLocalAddress(std::string_view column) {
    size_t dot = column.rfind('.');
    if (dot == std::string_view::npos) return std::nullopt;
    std::string_view portText = column.substr(dot + 1);
    if (!portText.empty() && portText.front() == '-') return std::nullopt;
    std::optional<uint16_t> port = parseDecimal<uint16_t>(portText);
    if (!port || *port == 0) return std::nullopt;
    std::string_view address = column.substr(0, dot);
    if (address.empty()) return std::nullopt;
    return std::pair(std::string(address), *port);
}

// A process name may hold blanks and so span several fields. They are gathered until one ends in a
// colon and a number: "Web", "Helper:412" gives "Web Helper" and 412. With LISTEN at index 5 the
// scan covers fields 10 to 18 at most.
ProcessColumn findProcessColumn(const std::vector<std::string_view>& fields, size_t listenIndex) {
    std::vector<std::string_view> collected;
    for (size_t position = listenIndex + processColumnOffset; position < fields.size(); ++position) {
        std::string_view field = fields[position];
        collected.push_back(field);
        size_t colon = field.rfind(':');
        if (colon != std::string_view::npos) {
            std::optional<int64_t> pid = parseDecimal<int64_t>(field.substr(colon + 1));
            if (pid) {
                std::string joined;
                for (std::string_view piece : collected) {
                    if (!joined.empty()) joined += ' ';
                    joined += piece;
                }
                std::string_view name(joined);
                // Cuts at the last colon, the one before the pid, so "a:b:12" keeps "a:b" as its
                // name.
                name = name.substr(0, name.rfind(':'));
                size_t first = name.find_first_not_of(" \t");
                ProcessColumn column{std::nullopt, pid};
                if (first != std::string_view::npos) {
                    name = name.substr(first, name.find_last_not_of(" \t") - first + 1);
                    column.name = firstCharacters(name, processNameCharacters);
                }
                return column;
            }
        }
        if (collected.size() == processScanWindow) break;
    }
    return {};
}

void ListenerCollection::add(HelperListener listener) {
    // The set takes its copy first; moving the listener before that would store an emptied record.
    if (accepted_.insert(listener).second) listeners_.push_back(std::move(listener));
}

// Moves the list out, so the collection must not be used afterwards. Equal port and address keep
// their order of arrival.
std::vector<HelperListener> ListenerCollection::sorted() && {
    std::stable_sort(listeners_.begin(), listeners_.end(), [](const HelperListener& a, const HelperListener& b) {
        if (a.port != b.port) return a.port < b.port;
        return a.address < b.address;
    });
    return std::move(listeners_);
}

std::vector<HelperListener> parseListeners(std::string_view text) {
    ListenerCollection listeners;
    std::vector<std::string_view> fields;
    forEachLine(text, [&](std::string_view line) {
        if (!line.starts_with("tcp") || line.find("LISTEN") == std::string_view::npos) return;
        fields = splitAt(line, ' ', EmptyPieces::drop);
        if (fields.size() < 6) return;
        // The substring test above also matches a process name containing LISTEN; here it must be
        // a whole field.
        auto listen = std::find(fields.begin(), fields.end(), std::string_view("LISTEN"));
        if (listen == fields.end()) return;
        size_t listenIndex = static_cast<size_t>(listen - fields.begin());
        if (listenIndex < minimumListenIndex) return;
        std::optional<std::pair<std::string, uint16_t>> local = splitLocalAddress(fields[3]);
        if (!local) return;
        ProcessColumn process = findProcessColumn(fields, listenIndex);
        listeners.add(HelperListener{local->second, std::move(local->first), std::move(process.name), process.pid});
    });
    return std::move(listeners).sorted();
}

// Trailing slashes are ignored: "/opt/tool/" gives "tool", and "//" gives "/".
std::string lastPathComponent(std::string_view path) {
    size_t end = path.find_last_not_of('/');
    if (end == std::string_view::npos) return path.empty() ? "" : "/";
    std::string_view trimmed = path.substr(0, end + 1);
    size_t slash = trimmed.rfind('/');
    return std::string(slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1));
}

std::optional<std::string> preferredProcessName(const std::optional<std::string>& toolName,
                                                const std::optional<std::string>& executablePath) {
    if (!executablePath || executablePath->empty()) return toolName;
    std::string fileName = lastPathComponent(*executablePath);
    if (fileName.empty()) return toolName;
    if (!toolName || toolName->empty()) return fileName;
    // The listed name may be cut short, so the file name replaces it only when it continues it:
    // "Web Help" becomes "Web Helper".
    if (fileName.starts_with(*toolName)) return firstCharacters(fileName, processNameCharacters);
    return toolName;
}

std::vector<HelperListener> resolveProcessNames(std::vector<HelperListener> listeners) {
    return resolveProcessNames(std::move(listeners), procPidPath);
}

std::vector<HelperListener> resolveProcessNames(std::vector<HelperListener> listeners, ProcessPathLookup lookup) {
    for (HelperListener& listener : listeners) {
        // Pids outside the positive 32-bit range are not looked up, and the listener keeps its
        // listed name.
        if (!listener.pid || *listener.pid < 1 || *listener.pid > 2147483647) continue;
        std::vector<char> buffer(pathBufferSize, '\0');
        std::optional<std::string> path;
        if (lookup(*listener.pid, buffer.data(), buffer.size()) > 0) {
            std::string_view bytes(buffer.data(), buffer.size());
            // The path ends at the first zero byte; the lookup's result serves only as a sign of
            // success.
            path = utf8Repaired(bytes.substr(0, bytes.find('\0')));
        }
        listener.process = preferredProcessName(listener.process, path);
    }
    return listeners;
}

}  // namespace halvorine
