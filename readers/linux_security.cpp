#include "readers/linux_security.h"

#include "platform/file_reading.h"
#include "text/text.h"

#include <sys/stat.h>

#include <cerrno>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

namespace halvorine {

namespace {

// Real configuration files are a few KiB; sysfs and efivars values a few bytes.
constexpr size_t configLimit = 64 * 1024;
constexpr size_t attributeLimit = 4 * 1024;
constexpr size_t statusLimit = 64 * 1024;
// A machine with thousands of container mounts stays well under this.
constexpr size_t mountInfoLimit = 8 * 1024 * 1024;
constexpr size_t processesScanned = 32768;
constexpr size_t wantsDirectoriesScanned = 512;
// Block-device stacks are a few levels deep (partition, RAID, LUKS, LVM).
constexpr int deviceDepthLimit = 16;
constexpr size_t devicesVisited = 64;
constexpr size_t blockDevicesScanned = 4096;
constexpr size_t zoneNameLimit = 64;

bool isSpaceOrTab(char c) { return c == ' ' || c == '\t'; }

std::string_view trimBlanks(std::string_view text) {
    while (!text.empty() && (isSpaceOrTab(text.front()) || text.front() == '\r')) text.remove_prefix(1);
    while (!text.empty() && (isSpaceOrTab(text.back()) || text.back() == '\r')) text.remove_suffix(1);
    return text;
}

std::string_view withoutTrailingNewline(std::string_view text) {
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    return text;
}

bool startsShellName(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool continuesShellName(char c) { return startsShellName(c) || (c >= '0' && c <= '9'); }

// One shell word from the start of `rest`: quoted and unquoted pieces until an unquoted blank
// or ";". `expands` is set for "$" or "`" outside single quotes. Nothing for an open quote.
std::optional<std::string> shellWord(std::string_view& rest, bool& expands) {
    std::string word;
    size_t i = 0;
    while (i < rest.size() && !isSpaceOrTab(rest[i]) && rest[i] != ';') {
        char c = rest[i];
        if (c == '\'') {
            size_t close = rest.find('\'', i + 1);
            if (close == std::string_view::npos) return std::nullopt;
            word.append(rest.substr(i + 1, close - i - 1));
            i = close + 1;
        } else if (c == '"') {
            ++i;
            for (;;) {
                if (i >= rest.size()) return std::nullopt;
                if (rest[i] == '"') break;
                if (rest[i] == '\\' && i + 1 < rest.size() &&
                    (rest[i + 1] == '"' || rest[i + 1] == '\\' || rest[i + 1] == '$' || rest[i + 1] == '`')) {
                    ++i;
                } else if (rest[i] == '$' || rest[i] == '`') {
                    expands = true;
                }
                word.push_back(rest[i]);
                ++i;
            }
            ++i;
        } else if (c == '\\') {
            if (i + 1 >= rest.size()) return std::nullopt;
            word.push_back(rest[i + 1]);
            i += 2;
        } else {
            if (c == '$' || c == '`') expands = true;
            word.push_back(c);
            ++i;
        }
    }
    rest.remove_prefix(i);
    return word;
}

// A file as far as it matters whether it is there: `missing` only when the path does not
// exist; `text` only when it was read whole within `limit`.
struct FileRead {
    bool missing = false;
    std::optional<std::string> text;
};

bool pathMissing(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0) return false;
    return errno == ENOENT || errno == ENOTDIR;
}

bool pathPresent(const std::filesystem::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

FileRead readFile(const std::filesystem::path& path, size_t limit) {
    FileRead result;
    result.text = readFileBytes(path, limit);
    if (!result.text) result.missing = pathMissing(path);
    return result;
}

// What one firewall source says: whether it is present at all, whether it is active, and
// whether it drops unsolicited incoming traffic silently.
struct FirewallSource {
    bool present = false;
    std::optional<bool> active;
    std::optional<bool> drops;
};

FirewallSource readUfw(const std::filesystem::path& root) {
    FirewallSource source;
    FileRead conf = readFile(root / "etc/ufw/ufw.conf", configLimit);
    if (conf.missing) return source;
    source.present = true;
    if (conf.text) source.active = ufwEnabled(*conf.text);
    if (source.active == false) {
        source.drops = false;
    } else if (std::optional<std::string> defaults = readFileBytes(root / "etc/default/ufw", configLimit)) {
        source.drops = ufwDropsIncoming(*defaults);
    }
    return source;
}

// Whether a process called firewalld runs. Not finding it means something only when other
// users' processes are visible (no hidepid, a /proc at all): PID 1's name stands for that.
std::optional<bool> firewalldRunning(const std::filesystem::path& root) {
    const std::filesystem::path proc = root / "proc";
    if (!readFileBytes(proc / "1" / "comm", attributeLimit)) return std::nullopt;
    std::error_code error;
    std::filesystem::directory_iterator it(proc, error);
    if (error) return std::nullopt;
    size_t seen = 0;
    for (; it != std::filesystem::directory_iterator(); it.increment(error)) {
        if (error) return std::nullopt;
        const std::string name = it->path().filename().string();
        if (!parseDecimal<uint32_t>(name) || name.front() == '+' || name.front() == '-') continue;
        if (++seen > processesScanned) return std::nullopt;
        // A process may end between the listing and the read; it then simply is not firewalld.
        std::optional<std::string> comm = readFileBytes(it->path() / "comm", attributeLimit);
        if (!comm || withoutTrailingNewline(*comm) != "firewalld") continue;
        // Anyone may call a process firewalld, and a container's firewalld shows here too.
        std::optional<std::string> status = readFileBytes(it->path() / "status", statusLimit);
        if (status && isHostRootProcess(*status)) return true;
    }
    if (error) return std::nullopt;
    return false;
}

// DROP as the default zone's target; a zone file in etc/ replaces the shipped one.
std::optional<bool> firewalldDropsIncoming(const std::filesystem::path& root) {
    FileRead conf = readFile(root / "etc/firewalld/firewalld.conf", configLimit);
    std::optional<std::string> zone;
    if (conf.text) {
        zone = firewalldDefaultZone(*conf.text);
    } else if (conf.missing) {
        zone = firewalldDefaultZone("");
    }
    if (!zone) return std::nullopt;
    for (const char* directory : {"etc/firewalld/zones", "usr/lib/firewalld/zones"}) {
        FileRead file = readFile(root / directory / (*zone + ".xml"), configLimit);
        if (file.missing) continue;
        if (!file.text) return std::nullopt;
        std::optional<std::string> target = firewalldZoneTarget(*file.text);
        if (!target) return std::nullopt;
        return *target == "DROP";
    }
    return std::nullopt;
}

FirewallSource readFirewalld(const std::filesystem::path& root) {
    FirewallSource source;
    source.present = pathPresent(root / "etc/firewalld") || pathPresent(root / "usr/lib/firewalld");
    if (!source.present) return source;
    source.active = firewalldRunning(root);
    if (source.active == false) {
        source.drops = false;
    } else {
        source.drops = firewalldDropsIncoming(root);
    }
    return source;
}

// nftables and iptables rule sets take privileges to read, so a service that loads them at
// start makes the firewall's state unknowable; one that is not set to start says nothing.
FirewallSource readNetfilterServices(const std::filesystem::path& root) {
    static constexpr const char* services[] = {"nftables.service", "iptables.service", "ip6tables.service",
                                               "netfilter-persistent.service"};
    FirewallSource source;
    const std::filesystem::path units = root / "etc/systemd/system";
    if (pathMissing(units)) return source;
    // A listing cut short could hide one: then it counts as present and unknown.
    std::error_code error;
    std::filesystem::directory_iterator it(units, error);
    size_t seen = 0;
    for (; !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (!name.ends_with(".wants")) continue;
        if (++seen > wantsDirectoriesScanned) {
            source.present = true;
            return source;
        }
        for (const char* service : services) {
            // The link itself: its target lies outside `root` when that is not "/".
            struct stat info {};
            if (::lstat((it->path() / service).c_str(), &info) == 0) source.present = true;
        }
    }
    if (error) source.present = true;
    return source;
}

// A sysfs block device directory's "dev" attribute.
std::optional<DeviceNumber> deviceNumberIn(const std::filesystem::path& directory) {
    std::optional<std::string> text = readFileBytes(directory / "dev", attributeLimit);
    if (!text) return std::nullopt;
    return parseDeviceNumber(*text);
}

// The block device a mount source such as /dev/sda2 or /dev/mapper/NAME names, from sysfs.
// Other forms (by-uuid links, LVM's /dev/VG/LV, escaped names) give nothing.
std::optional<DeviceNumber> blockDeviceNamed(const std::filesystem::path& root, std::string_view source) {
    if (!source.starts_with("/dev/") || source.find('\\') != std::string_view::npos) return std::nullopt;
    std::string_view name = source.substr(5);
    const std::filesystem::path blocks = root / "sys/class/block";
    if (name.starts_with("mapper/")) {
        std::string_view mapped = name.substr(7);
        std::error_code error;
        std::filesystem::directory_iterator it(blocks, error);
        size_t seen = 0;
        for (; !error && it != std::filesystem::directory_iterator() && ++seen <= blockDevicesScanned; it.increment(error)) {
            std::optional<std::string> named = readFileBytes(it->path() / "dm" / "name", attributeLimit);
            if (named && withoutTrailingNewline(*named) == mapped) return deviceNumberIn(it->path());
        }
        return std::nullopt;
    }
    if (name.empty() || name.find('/') != std::string_view::npos || name == "." || name == "..") return std::nullopt;
    return deviceNumberIn(blocks / std::string(name));
}

// Follows the block devices under `start` (slaves, and a partition's disk) for a dm-crypt
// mapping. Nothing as soon as any step cannot be followed or the stack exceeds the bounds.
std::optional<bool> deviceStackEncrypted(const std::filesystem::path& root, DeviceNumber start) {
    const std::filesystem::path blocks = root / "sys/dev/block";
    std::vector<std::pair<DeviceNumber, int>> pending{{start, 0}};
    std::set<DeviceNumber> visited;
    std::vector<std::pair<DeviceNumber, int>> next;
    while (!pending.empty()) {
        auto [device, depth] = pending.back();
        pending.pop_back();
        if (!visited.insert(device).second) continue;
        if (visited.size() > devicesVisited || depth > deviceDepthLimit) return std::nullopt;
        const std::filesystem::path directory =
            blocks / (std::to_string(device.major) + ":" + std::to_string(device.minor));
        if (!pathPresent(directory)) return std::nullopt;

        FileRead uuid = readFile(directory / "dm" / "uuid", attributeLimit);
        if (!uuid.missing) {
            if (!uuid.text) return std::nullopt;
            if (isEncryptingDeviceMapperUuid(withoutTrailingNewline(*uuid.text))) return true;
        }

        const std::filesystem::path slaves = directory / "slaves";
        if (!pathMissing(slaves)) {
            std::error_code error;
            std::filesystem::directory_iterator it(slaves, error);
            if (error) return std::nullopt;
            for (; it != std::filesystem::directory_iterator(); it.increment(error)) {
                if (error) return std::nullopt;
                std::optional<DeviceNumber> slave = deviceNumberIn(it->path());
                if (!slave) return std::nullopt;
                if (pending.size() > devicesVisited) return std::nullopt;
                pending.emplace_back(*slave, depth + 1);
            }
            if (error) return std::nullopt;
        }

        // A partition's disk is its sysfs parent; ".." is resolved by the kernel after the
        // symbolic link, so this reaches the real parent.
        if (!pathMissing(directory / "partition")) {
            std::optional<DeviceNumber> disk = deviceNumberIn(directory / "..");
            if (!disk) return std::nullopt;
            pending.emplace_back(*disk, depth + 1);
        }
    }
    return false;
}

}  // namespace

std::optional<std::string> shellVariable(std::string_view text, std::string_view key) {
    if (key.empty() || !startsShellName(key.front())) return std::nullopt;
    for (char c : key) {
        if (!continuesShellName(c)) return std::nullopt;
    }
    std::optional<std::string> value;
    forEachLine(text, [&](std::string_view line) {
        line = trimBlanks(line);
        if (line.starts_with("export") && line.size() > 6 && isSpaceOrTab(line[6])) line = trimBlanks(line.substr(6));
        if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != '=') return;
        std::string_view rest = line.substr(key.size() + 1);
        bool expands = false;
        std::optional<std::string> word = shellWord(rest, expands);
        if (!word) {
            // An open quote: the shell would read on past this line, so the value is unknown.
            value.reset();
            return;
        }
        rest = trimBlanks(rest);
        // Only a comment or a separated command may follow; `KEY=value cmd` sets nothing.
        if (!rest.empty() && rest.front() != '#' && rest.front() != ';') return;
        value = expands ? std::nullopt : std::optional<std::string>(std::move(*word));
    });
    return value;
}

bool isHostRootProcess(std::string_view status) {
    bool root = false;
    bool ownNamespace = true;
    forEachLine(status, [&](std::string_view line) {
        std::vector<std::string_view> fields = splitAt(line, '\t', EmptyPieces::drop);
        if (fields.empty()) return;
        if (fields[0] == "Uid:") root = fields.size() > 1 && fields[1] == "0";
        if (fields[0] == "NSpid:") ownNamespace = fields.size() == 2;
    });
    return root && ownNamespace;
}

std::optional<bool> ufwEnabled(std::string_view conf) {
    std::optional<std::string> value = shellVariable(conf, "ENABLED");
    if (!value) return std::nullopt;
    std::string lower = lowercased(*value);
    if (lower == "yes") return true;
    if (lower == "no") return false;
    return std::nullopt;
}

std::optional<bool> ufwDropsIncoming(std::string_view defaults) {
    std::optional<std::string> value = shellVariable(defaults, "DEFAULT_INPUT_POLICY");
    if (!value) return std::nullopt;
    std::string lower = lowercased(*value);
    if (lower == "drop") return true;
    if (lower == "accept" || lower == "reject") return false;
    return std::nullopt;
}

std::optional<std::string> firewalldDefaultZone(std::string_view conf) {
    // firewalld reads this file itself: whole-line comments, KEY=VALUE, blanks trimmed.
    std::optional<std::string_view> zone;
    forEachLine(conf, [&](std::string_view line) {
        line = trimBlanks(line);
        if (line.empty() || line.front() == '#' || line.front() == ';') return;
        size_t equals = line.find('=');
        if (equals == std::string_view::npos || trimBlanks(line.substr(0, equals)) != "DefaultZone") return;
        zone = trimBlanks(line.substr(equals + 1));
    });
    if (!zone || zone->empty()) return std::string("public");
    if (zone->size() > zoneNameLimit || zone->front() == '.') return std::nullopt;
    for (char c : *zone) {
        bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                       c == '-' || c == '.' || c == '+';
        if (!allowed) return std::nullopt;
    }
    return std::string(*zone);
}

std::optional<std::string> firewalldZoneTarget(std::string_view xml) {
    size_t i = 0;
    auto skipSpace = [&] {
        while (i < xml.size() && (xml[i] == ' ' || xml[i] == '\t' || xml[i] == '\n' || xml[i] == '\r')) ++i;
    };
    // Past the declaration, comments and a document type, to the root element.
    if (xml.starts_with("\xEF\xBB\xBF")) i = 3;
    for (;;) {
        skipSpace();
        if (i >= xml.size() || xml[i] != '<') return std::nullopt;
        std::string_view here = xml.substr(i);
        size_t end;
        if (here.starts_with("<?")) {
            end = here.find("?>");
            if (end == std::string_view::npos) return std::nullopt;
            i += end + 2;
        } else if (here.starts_with("<!--")) {
            end = here.find("-->", 4);
            if (end == std::string_view::npos) return std::nullopt;
            i += end + 3;
        } else if (here.starts_with("<!")) {
            // A document type without an internal subset; one with "[" is not a zone file.
            end = here.find_first_of("[>");
            if (end == std::string_view::npos || here[end] != '>') return std::nullopt;
            i += end + 1;
        } else {
            break;
        }
    }
    std::string_view here = xml.substr(i);
    if (!here.starts_with("<zone")) return std::nullopt;
    i += 5;
    std::optional<std::string> target;
    bool separated = false;
    for (;;) {
        size_t before = i;
        skipSpace();
        separated = i > before;
        if (i >= xml.size()) return std::nullopt;
        if (xml[i] == '>' || xml.substr(i).starts_with("/>")) break;
        if (!separated) return std::nullopt;
        size_t nameStart = i;
        while (i < xml.size() && xml[i] != '=' && xml[i] != '>' && xml[i] != '/' && xml[i] != ' ' &&
               xml[i] != '\t' && xml[i] != '\n' && xml[i] != '\r') {
            ++i;
        }
        std::string_view name = xml.substr(nameStart, i - nameStart);
        skipSpace();
        if (name.empty() || i >= xml.size() || xml[i] != '=') return std::nullopt;
        ++i;
        skipSpace();
        if (i >= xml.size() || (xml[i] != '"' && xml[i] != '\'')) return std::nullopt;
        char quote = xml[i];
        size_t close = xml.find(quote, i + 1);
        if (close == std::string_view::npos) return std::nullopt;
        std::string_view value = xml.substr(i + 1, close - i - 1);
        i = close + 1;
        if (name == "target") {
            // Targets are plain words; an entity or markup here is not one firewalld knows.
            if (value.find_first_of("&<") != std::string_view::npos || target) return std::nullopt;
            target = std::string(value);
        }
    }
    return target ? *target : std::string("default");
}

std::optional<DeviceNumber> parseDeviceNumber(std::string_view text) {
    text = withoutTrailingNewline(text);
    size_t colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view major = text.substr(0, colon);
    std::string_view minor = text.substr(colon + 1);
    // Only digits: parseDecimal would also take a sign.
    for (std::string_view part : {major, minor}) {
        if (part.empty() || part.front() < '0' || part.front() > '9') return std::nullopt;
    }
    std::optional<uint32_t> majorNumber = parseDecimal<uint32_t>(major);
    std::optional<uint32_t> minorNumber = parseDecimal<uint32_t>(minor);
    if (!majorNumber || !minorNumber) return std::nullopt;
    return DeviceNumber{*majorNumber, *minorNumber};
}

namespace {

// The fields of the visible "/" mount's line: the one no other "/" is mounted on; among
// equals, the later one. Empty when there is none.
std::vector<std::string_view> visibleRootMount(std::string_view mountinfo) {
    std::vector<std::vector<std::string_view>> mounts;
    forEachLine(mountinfo, [&](std::string_view line) {
        std::vector<std::string_view> fields = splitAt(line, ' ', EmptyPieces::drop);
        if (fields.size() >= 5 && fields[4] == "/") mounts.push_back(std::move(fields));
    });
    const std::vector<std::string_view>* top = nullptr;
    for (const auto& mount : mounts) {
        bool covered = false;
        for (const auto& other : mounts) {
            if (&other != &mount && other[1] == mount[0]) covered = true;
        }
        if (!covered) top = &mount;
    }
    return top ? *top : std::vector<std::string_view>{};
}

}  // namespace

std::optional<DeviceNumber> rootMountDevice(std::string_view mountinfo) {
    std::vector<std::string_view> fields = visibleRootMount(mountinfo);
    if (fields.empty()) return std::nullopt;
    std::optional<DeviceNumber> device = parseDeviceNumber(fields[2]);
    if (!device || device->major == 0) return std::nullopt;
    return device;
}

std::optional<std::string> rootMountSource(std::string_view mountinfo) {
    std::vector<std::string_view> fields = visibleRootMount(mountinfo);
    // Optional fields run up to a lone "-"; the file-system type and the source follow it.
    auto separator = std::find(fields.begin() + std::min<size_t>(fields.size(), 6), fields.end(), "-");
    if (fields.end() - separator < 3) return std::nullopt;
    return std::string(*(separator + 2));
}

bool isEncryptingDeviceMapperUuid(std::string_view uuid) {
    if (!uuid.starts_with("CRYPT-")) return false;
    for (std::string_view integrityOnly : {"CRYPT-VERITY-", "CRYPT-INTEGRITY-", "CRYPT-SUBDEV-"}) {
        if (uuid.starts_with(integrityOnly)) return false;
    }
    return true;
}

std::optional<bool> parseSecureBootVariable(std::string_view bytes) {
    if (bytes.size() != 5) return std::nullopt;
    if (bytes[4] == 1) return true;
    if (bytes[4] == 0) return false;
    return std::nullopt;
}

Firewall readLinuxFirewall(const std::filesystem::path& root) {
    const FirewallSource sources[] = {readUfw(root), readFirewalld(root), readNetfilterServices(root)};
    Firewall firewall;
    bool anyPresent = false;
    bool anyActive = false;
    bool anyUnknown = false;
    bool anyDrops = false;
    bool mayDrop = false;
    for (const FirewallSource& source : sources) {
        if (!source.present) continue;
        anyPresent = true;
        if (source.active == true) anyActive = true;
        if (!source.active) anyUnknown = true;
        if (source.active == true && source.drops == true) anyDrops = true;
        if (source.active != false && source.drops != false) mayDrop = true;
    }
    if (anyActive) {
        firewall.enabled = true;
    } else if (anyPresent && !anyUnknown) {
        firewall.enabled = false;
    }
    if (anyDrops) {
        firewall.stealth = true;
    } else if (anyPresent && !mayDrop) {
        firewall.stealth = false;
    }
    return firewall;
}

std::optional<bool> readRootDiskEncryption(const std::filesystem::path& root) {
    std::optional<std::string> mountinfo = readFileBytes(root / "proc/self/mountinfo", mountInfoLimit);
    if (!mountinfo) return std::nullopt;
    std::optional<DeviceNumber> device = rootMountDevice(*mountinfo);
    // A btrfs root shows no block device of its own, only the one it was mounted from.
    if (!device) {
        if (std::optional<std::string> source = rootMountSource(*mountinfo)) device = blockDeviceNamed(root, *source);
    }
    if (!device) return std::nullopt;
    return deviceStackEncrypted(root, *device);
}

std::optional<bool> readSecureBoot(const std::filesystem::path& root) {
    const std::filesystem::path efi = root / "sys/firmware/efi";
    if (!pathPresent(efi)) return std::nullopt;
    std::optional<std::string> bytes =
        readFileBytes(efi / "efivars/SecureBoot-8be4df61-93ca-11d2-aa0d-00e098032b8c", attributeLimit);
    if (!bytes) return std::nullopt;
    return parseSecureBootVariable(*bytes);
}

void readLinuxSecurity(const std::filesystem::path& root, HelperMacState& state) {
    state.firewall = readLinuxFirewall(root);
    state.fileVault = readRootDiskEncryption(root);
    state.systemIntegrityProtection = readSecureBoot(root);
    state.gatekeeper.reset();
}

}  // namespace halvorine
