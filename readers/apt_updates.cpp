#include "readers/apt_updates.h"

#include "platform/file_reading.h"
#include "text/text.h"

#include <apt-pkg/aptconfiguration.h>
#include <apt-pkg/configuration.h>
#include <apt-pkg/depcache.h>
#include <apt-pkg/error.h>
#include <apt-pkg/fileutl.h>
#include <apt-pkg/init.h>
#include <apt-pkg/mmap.h>
#include <apt-pkg/pkgcache.h>
#include <apt-pkg/pkgcachegen.h>
#include <apt-pkg/pkgsystem.h>
#include <apt-pkg/policy.h>
#include <apt-pkg/sourcelist.h>

#include <dirent.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <map>
#include <mutex>
#include <utility>

namespace halvorine {

namespace {

constexpr size_t pendingEntriesShown = 10;
constexpr size_t pendingTitleCharacters = 80;

// Bounds on what is handed to libapt-pkg. The lists of a large system take a few hundred MB on
// disk and build a cache of about 100 MB; anything past these is not a package manager's data.
constexpr off_t configurationFileLimit = 1 << 20;
constexpr size_t configurationFilesLimit = 1000;
constexpr off_t statusFileLimit = off_t{256} << 20;
constexpr off_t listsTotalLimit = off_t{1} << 30;
constexpr int cacheLimit = 256 << 20;
constexpr size_t watchedEntriesLimit = 4096;
constexpr size_t architectureFileLimit = 64 << 10;

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n'; }

std::string_view withoutBlanks(std::string_view text) {
    while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
    return text;
}

bool holdsSecurity(std::string_view text) {
    constexpr std::string_view word = "security";
    if (text.size() < word.size()) return false;
    for (size_t start = 0; start + word.size() <= text.size(); ++start) {
        bool same = true;
        for (size_t i = 0; i < word.size() && same; ++i) {
            char c = text[start + i];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            same = c == word[i];
        }
        if (same) return true;
    }
    return false;
}

// The job stops at once when Enable is a number equal to zero; a value the shell's `-eq`
// cannot compare leaves it running.
bool periodicJobEnabled(const std::optional<std::string>& enable) {
    if (!enable) return true;
    std::optional<int64_t> number = parseDecimal<int64_t>(withoutBlanks(*enable));
    return !(number && *number == 0);
}

std::optional<bool> both(std::optional<bool> a, std::optional<bool> b) {
    if (a == false || b == false) return false;
    if (a && b) return true;
    return std::nullopt;
}

}  // namespace

std::optional<bool> aptPeriodicIntervalRuns(const std::optional<std::string>& value) {
    if (!value) return false;
    std::string_view text = *value;
    if (text == "always") return true;
    if (text == "0") return false;
    if (!text.empty() && (text.back() == 's' || text.back() == 'm' || text.back() == 'h' || text.back() == 'd')) {
        text.remove_suffix(1);
    }
    // Past 18 digits the job's shell arithmetic overflows.
    if (text.empty() || text.size() > 18) return std::nullopt;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    return true;
}

bool originsPatternNamesSecurity(std::string_view entry) {
    for (std::string_view part : splitAt(entry, ',', EmptyPieces::drop)) {
        size_t equals = part.find('=');
        if (equals == std::string_view::npos) continue;
        std::string_view key = withoutBlanks(part.substr(0, equals));
        bool namesArchive = key == "a" || key == "archive" || key == "suite" || key == "n" || key == "codename" ||
                            key == "l" || key == "label";
        if (namesArchive && holdsSecurity(part.substr(equals + 1))) return true;
    }
    return false;
}

bool allowedOriginNamesSecurity(std::string_view entry) {
    size_t colon = entry.rfind(':');
    return colon != std::string_view::npos && holdsSecurity(entry.substr(colon + 1));
}

Updates aptUpdateSettings(const AptPeriodicSettings& settings) {
    Updates updates;
    if (!periodicJobEnabled(settings.enable)) {
        updates.automaticCheck = false;
        updates.automaticDownload = false;
        updates.macOSAutoInstall = false;
        updates.securityResponses = false;
        return updates;
    }
    std::optional<bool> check = aptPeriodicIntervalRuns(settings.updatePackageLists);
    std::optional<bool> download = aptPeriodicIntervalRuns(settings.downloadUpgradeable);
    std::optional<bool> install = aptPeriodicIntervalRuns(settings.unattendedUpgrade);
    bool securityAllowed =
        std::any_of(settings.originsPatterns.begin(), settings.originsPatterns.end(),
                    [](const std::string& entry) { return originsPatternNamesSecurity(entry); }) ||
        std::any_of(settings.allowedOrigins.begin(), settings.allowedOrigins.end(),
                    [](const std::string& entry) { return allowedOriginNamesSecurity(entry); });
    updates.automaticCheck = check;
    updates.automaticDownload = download;
    updates.macOSAutoInstall = install;
    updates.securityResponses = both(install, securityAllowed);
    return updates;
}

std::string aptPendingTitle(std::string_view name, std::string_view version) {
    std::string title(name);
    title += ' ';
    title += version;
    return firstCharacters(utf8Repaired(title), pendingTitleCharacters);
}

namespace {

// libapt-pkg keeps its configuration, its system and its caches of architectures and
// compressors in process-wide state that nothing guards.
std::mutex& aptLibraryMutex() {
    static std::mutex mutex;
    return mutex;
}

// libapt-pkg collects errors and warnings for its caller to print; nothing of them is printed
// here, and none outlives a read.
class DiscardedAptErrors {
public:
    DiscardedAptErrors() { _error->Discard(); }
    ~DiscardedAptErrors() { _error->Discard(); }
    DiscardedAptErrors(const DiscardedAptErrors&) = delete;
    DiscardedAptErrors& operator=(const DiscardedAptErrors&) = delete;
};

// The Debian name of the architecture this program is built for. libapt-pkg is loaded into
// this process, so it is built for the same one, and this is its own default.
constexpr std::string_view nativeArchitecture() {
#if defined(__x86_64__) && defined(__ILP32__)
    return "x32";
#elif defined(__x86_64__)
    return "amd64";
#elif defined(__i386__)
    return "i386";
#elif defined(__aarch64__)
    return "arm64";
#elif defined(__arm__) && defined(__ARM_PCS_VFP)
    return "armhf";
#elif defined(__arm__)
    return "armel";
#elif defined(__powerpc64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    return "ppc64el";
#elif defined(__powerpc64__)
    return "ppc64";
#elif defined(__s390x__)
    return "s390x";
#elif defined(__riscv) && __riscv_xlen == 64
    return "riscv64";
#elif defined(__loongarch64)
    return "loong64";
#elif defined(__mips64) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    return "mips64el";
#elif defined(__mips__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    return "mipsel";
#else
    return "";
#endif
}

// ---- what a read depends on ----

struct PathState {
    std::string path;
    int error = 0;
    uint64_t device = 0;
    uint64_t inode = 0;
    int64_t size = 0;
    uint32_t mode = 0;
    int64_t modifiedSeconds = 0;
    int64_t modifiedNanoseconds = 0;
    int64_t changedSeconds = 0;
    int64_t changedNanoseconds = 0;

    bool operator==(const PathState&) const = default;
};

using Signature = std::vector<PathState>;

struct WatchedPath {
    std::string path;
    bool directory = false;

    bool operator==(const WatchedPath&) const = default;
};

PathState pathState(const std::string& path) {
    PathState state;
    state.path = path;
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        state.error = errno;
        return state;
    }
    state.device = status.st_dev;
    state.inode = status.st_ino;
    state.size = status.st_size;
    state.mode = status.st_mode;
    state.modifiedSeconds = status.st_mtim.tv_sec;
    state.modifiedNanoseconds = status.st_mtim.tv_nsec;
    state.changedSeconds = status.st_ctim.tv_sec;
    state.changedNanoseconds = status.st_ctim.tv_nsec;
    return state;
}

// The names in a directory, sorted; at most `limit` of them, and nothing when it cannot be read.
std::optional<std::vector<std::string>> directoryNames(const std::string& path, size_t limit) {
    std::unique_ptr<DIR, int (*)(DIR*)> directory(::opendir(path.c_str()), ::closedir);
    if (!directory) return std::nullopt;
    std::vector<std::string> names;
    while (dirent* entry = ::readdir(directory.get())) {
        std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        if (names.size() == limit) break;
        names.emplace_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Files apt renames into a directory change the directory; files rewritten in place change
// only themselves, so each entry counts too.
void addSignature(Signature& signature, const WatchedPath& watched) {
    signature.push_back(pathState(watched.path));
    if (!watched.directory || signature.back().error != 0 || !S_ISDIR(signature.back().mode)) return;
    std::optional<std::vector<std::string>> names = directoryNames(watched.path, watchedEntriesLimit);
    if (!names) return;
    std::string prefix = watched.path;
    if (prefix.empty() || prefix.back() != '/') prefix += '/';
    for (const std::string& name : *names) signature.push_back(pathState(prefix + name));
}

Signature signatureOf(const std::vector<WatchedPath>& watched) {
    Signature signature;
    for (const WatchedPath& path : watched) addSignature(signature, path);
    return signature;
}

// Whether the signed files of a directory stay within `limit` bytes together.
bool totalSizeWithin(const Signature& signature, const std::string& directory, off_t limit) {
    std::string prefix = directory;
    if (prefix.empty() || prefix.back() != '/') prefix += '/';
    int64_t total = 0;
    for (const PathState& state : signature) {
        if (state.error != 0 || !S_ISREG(state.mode) || state.path.compare(0, prefix.size(), prefix) != 0) continue;
        total += state.size;
        if (total > limit) return false;
    }
    return true;
}

// ---- configuration ----

// What apt's own start sets before it reads configuration files, without its environment
// variable APT_CONFIG: the system is what lies under the root. The paths are those of
// Debian's apt; RootDir puts every one of them under the root.
void setReadingDefaults(Configuration& config, const std::string& rootDir) {
    config.Set("RootDir", rootDir);
    config.Set("Dir", "/");
    config.Set("Dir::State", "var/lib/apt/");
    config.Set("Dir::State::lists", "lists/");
    config.Set("Dir::Cache", "var/cache/apt/");
    config.Set("Dir::Cache::pkgcache", "pkgcache.bin");
    config.Set("Dir::Cache::srcpkgcache", "srcpkgcache.bin");
    config.Set("Dir::Etc", "etc/apt/");
    config.Set("Dir::Etc::sourcelist", "sources.list");
    config.Set("Dir::Etc::sourceparts", "sources.list.d");
    config.Set("Dir::Etc::main", "apt.conf");
    config.Set("Dir::Etc::parts", "apt.conf.d");
    config.Set("Dir::Etc::preferences", "preferences");
    config.Set("Dir::Etc::preferencesparts", "preferences.d");
    config.Set("Dir::Etc::trusted", "trusted.gpg");
    config.Set("Dir::Etc::trustedparts", "trusted.gpg.d");
    config.Set("Dir::Log", "var/log/apt");
    for (const char* ignored : {"~$", "\\.disabled$", "\\.bak$", "\\.dpkg-[a-z]+$", "\\.ucf-[a-z]+$", "\\.save$",
                                "\\.orig$", "\\.distUpgrade$"}) {
        config.Set("Dir::Ignore-Files-Silently::", ignored);
    }
    config.Set("APT::Architecture", std::string(nativeArchitecture()));
    const std::pair<const char*, const char*> targets[] = {
        {"deb::Packages::MetaKey", "$(COMPONENT)/binary-$(ARCHITECTURE)/Packages"},
        {"deb::Packages::flatMetaKey", "Packages"},
        {"deb::Packages::ShortDescription", "Packages"},
        {"deb::Packages::Description", "$(RELEASE)/$(COMPONENT) $(ARCHITECTURE) Packages"},
        {"deb::Packages::flatDescription", "$(RELEASE) Packages"},
        {"deb::Packages::Optional", "0"},
        {"deb::Translations::MetaKey", "$(COMPONENT)/i18n/Translation-$(LANGUAGE)"},
        {"deb::Translations::flatMetaKey", "$(LANGUAGE)"},
        {"deb::Translations::ShortDescription", "Translation-$(LANGUAGE)"},
        {"deb::Translations::Description", "$(RELEASE)/$(COMPONENT) Translation-$(LANGUAGE)"},
        {"deb::Translations::flatDescription", "$(RELEASE) Translation-$(LANGUAGE)"},
        {"deb-src::Sources::MetaKey", "$(COMPONENT)/source/Sources"},
        {"deb-src::Sources::flatMetaKey", "Sources"},
        {"deb-src::Sources::ShortDescription", "Sources"},
        {"deb-src::Sources::Description", "$(RELEASE)/$(COMPONENT) Sources"},
        {"deb-src::Sources::flatDescription", "$(RELEASE) Sources"},
        {"deb-src::Sources::Optional", "0"},
    };
    for (const auto& [key, value] : targets) config.Set(std::string("Acquire::IndexTargets::") + key, value);
}

bool isRegularFile(const PathState& state) { return state.error == 0 && S_ISREG(state.mode); }

// Configuration files are small; a directory of them or one of them past the bounds is not
// handed to the parser.
bool configurationWithinBounds(const std::string& partsDirectory, const std::string& mainFile) {
    PathState main = pathState(mainFile);
    if (isRegularFile(main) && main.size > configurationFileLimit) return false;
    std::optional<std::vector<std::string>> names = directoryNames(partsDirectory, configurationFilesLimit + 1);
    if (!names) return true;
    if (names->size() > configurationFilesLimit) return false;
    for (const std::string& name : *names) {
        PathState part = pathState(partsDirectory + name);
        if (isRegularFile(part) && part.size > configurationFileLimit) return false;
    }
    return true;
}

// Whether APT's configuration pulls in files of its own choosing (`#include`), whose changes
// the kept answer could not notice.
bool configurationIncludesFiles(const std::string& partsDirectory, const std::string& mainFile) {
    std::vector<std::string> files{mainFile};
    if (std::optional<std::vector<std::string>> names = directoryNames(partsDirectory, configurationFilesLimit)) {
        for (const std::string& name : *names) files.push_back(partsDirectory + name);
    }
    for (const std::string& file : files) {
        std::optional<std::string> text = readFileBytes(file, configurationFileLimit);
        if (text && text->find("#include") != std::string::npos) return true;
    }
    return false;
}

// What the root's own files may not change about the read: nothing is printed, no cache size
// past the bound, no compressor programs, no package descriptions (not needed, and the largest
// part of a cache), and Debian's dpkg without a guess among systems. Phase-Policy would have
// libapt-pkg start `ischroot` to decide on phased updates; without it they count as apt list
// counts them by default.
void overrideForReading(Configuration& config) {
    config.MoveSubTree("Binary::apt", nullptr);
    config.Clear("Debug");
    config.Clear("APT::Compressor");
    config.Clear("APT::Cache-Start");
    config.Clear("APT::Cache-Grow");
    config.Clear("APT::Cache-Fallback");
    config.Set("APT::Cache-Limit", cacheLimit);
    config.Clear("Acquire::Languages");
    config.Set("Acquire::Languages::", "none");
    config.Set("APT::System", "Debian dpkg interface");
    config.Set("APT::Get::Phase-Policy", false);
}

bool isArchitectureName(std::string_view name) {
    if (name.empty() || name.size() > 32) return false;
    return std::all_of(name.begin(), name.end(),
                       [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

// apt asks `dpkg --print-foreign-architectures` when the configuration names no
// architectures; dpkg keeps them in the "arch" file of its database directory.
void setArchitectures(Configuration& config, const std::string& dpkgDirectory) {
    if (!config.FindVector("APT::Architectures").empty()) return;
    std::string native = config.Find("APT::Architecture");
    config.Clear("APT::Architectures");
    config.Set("APT::Architectures::", native);
    std::optional<std::string> listed = readFileBytes(dpkgDirectory + "arch", architectureFileLimit);
    if (!listed) return;
    std::vector<std::string> seen{native};
    for (std::string_view line : splitLines(*listed)) {
        std::string_view name = withoutBlanks(line);
        if (!isArchitectureName(name) || std::find(seen.begin(), seen.end(), name) != seen.end()) continue;
        seen.emplace_back(name);
        config.Set("APT::Architectures::", std::string(name));
    }
}

// One of apt's caches on disk, where this process cannot write: apt reads it, maps it
// privately while it is still valid and builds in memory otherwise. Where the process could
// write, apt would write a stale one back, so it gets none ("") and builds in memory.
std::string cacheReadOnly(const Configuration& config, const char* key) {
    if (config.Find(key).empty()) return {};
    std::string path = config.FindFile(key);
    std::string directory = flNotFile(path);
    PathState state = pathState(directory);
    if (state.error != 0 || !S_ISDIR(state.mode) || ::access(directory.c_str(), W_OK) == 0) return {};
    return path;
}

// Makes every path libapt-pkg reads from now on absolute under the root and drops RootDir:
// under a RootDir an empty Dir::Cache::pkgcache would name the root itself, and apt would
// write its cache there.
void pinPathsUnderRoot(Configuration& config) {
    std::vector<std::pair<std::string, std::string>> pinned;
    const std::pair<const char*, const char*> files[] = {
        {"Dir::State::status", nullptr},          {"Dir::State::extended_states", nullptr},
        {"Dir::Etc::sourcelist", nullptr},        {"Dir::Etc::preferences", nullptr},
        {"Dir::Etc::trusted", nullptr},           {"Dir::Bin::dpkg", "/usr/bin/dpkg"},
        {"Dir::Bin::ischroot", "/usr/bin/ischroot"},
    };
    for (const auto& [key, fallback] : files) pinned.emplace_back(key, config.FindFile(key, fallback));
    for (const char* key : {"Dir::State::lists", "Dir::Etc::sourceparts", "Dir::Etc::preferencesparts",
                            "Dir::Etc::trustedparts", "Dir::State", "Dir::Cache", "Dir::Log", "Dir::Etc", "Dir"}) {
        pinned.emplace_back(key, config.FindDir(key));
    }
    for (const char* key : {"Dir::Cache::pkgcache", "Dir::Cache::srcpkgcache"}) {
        pinned.emplace_back(key, cacheReadOnly(config, key));
    }
    if (!config.Exists("Dir::Etc::machine-id")) {
        pinned.emplace_back("Dir::Etc::machine-id", flCombine(config.FindDir("Dir::Etc"), "../machine-id"));
    }
    for (const auto& [key, value] : pinned) config.Set(key, value);
    config.Set("RootDir", "");
}

std::optional<std::string> configuredValue(const Configuration& config, const char* key) {
    if (!config.Exists(key)) return std::nullopt;
    return config.Find(key);
}

AptPeriodicSettings periodicSettings(const Configuration& config) {
    AptPeriodicSettings settings;
    settings.enable = configuredValue(config, "APT::Periodic::Enable");
    settings.updatePackageLists = configuredValue(config, "APT::Periodic::Update-Package-Lists");
    settings.downloadUpgradeable = configuredValue(config, "APT::Periodic::Download-Upgradeable-Packages");
    settings.unattendedUpgrade = configuredValue(config, "APT::Periodic::Unattended-Upgrade");
    settings.originsPatterns = config.FindVector("Unattended-Upgrade::Origins-Pattern");
    settings.allowedOrigins = config.FindVector("Unattended-Upgrade::Allowed-Origins");
    return settings;
}

// ---- packages ----

// The packages `apt list --upgradable` lists, in its order (by name and architecture), as
// "name version" with the candidate version; nothing when the cache cannot be built.
std::optional<std::vector<std::string>> upgradablePackages() {
    pkgSourceList sources;
    if (!sources.ReadMainList()) return std::nullopt;
    MMap* built = nullptr;
    bool made = pkgCacheGenerator::MakeStatusCache(sources, nullptr, &built, true);
    std::unique_ptr<MMap> map(built);
    if (!made || !map || _error->PendingError()) return std::nullopt;
    pkgCache cache(map.get());
    if (_error->PendingError()) return std::nullopt;
    pkgPolicy policy(&cache);
    if (_error->PendingError() || !ReadPinFile(policy) || !ReadPinDir(policy)) return std::nullopt;
    pkgDepCache depCache(&cache, &policy);
    if (!depCache.Init(nullptr) || _error->PendingError()) return std::nullopt;

    std::map<std::string, std::string> byFullName;
    for (pkgCache::PkgIterator package = cache.PkgBegin(); !package.end(); ++package) {
        if (package->VersionList == 0 || package->CurrentVer == 0) continue;
        pkgDepCache::StateCache& state = depCache[package];
        if (!state.Upgradable()) continue;
        pkgCache::VerIterator candidate = state.CandidateVerIter(cache);
        if (candidate.end() || package.Name() == nullptr || candidate.VerStr() == nullptr) continue;
        byFullName.emplace(package.FullName(false), aptPendingTitle(package.Name(), candidate.VerStr()));
    }
    std::vector<std::string> pending;
    for (auto& [fullName, title] : byFullName) {
        if (pending.size() == pendingEntriesShown) break;
        pending.push_back(std::move(title));
    }
    return pending;
}

struct ReadResult {
    std::optional<Updates> updates;
    bool keepable = false;  // its sources are all among `watched`
    std::vector<WatchedPath> watched;
    Signature signature;
};

ReadResult readUnderRoot(const std::filesystem::path& root) {
    ReadResult result;
    Configuration& config = *_config;
    config.Clear();
    setReadingDefaults(config, root == "/" ? std::string() : root.string());

    std::vector<WatchedPath> configuration{{config.FindFile("Dir::Etc::main"), false},
                                           {config.FindDir("Dir::Etc::parts"), true}};
    Signature signature = signatureOf(configuration);
    if (!configurationWithinBounds(configuration[1].path, configuration[0].path)) return result;
    result.keepable = !configurationIncludesFiles(configuration[1].path, configuration[0].path);
    if (DirectoryExists(configuration[1].path)) ReadConfigDir(config, configuration[1].path);
    if (RealFileExists(configuration[0].path)) ReadConfigFile(config, configuration[0].path);
    overrideForReading(config);

    if (config.Find("APT::Architecture").empty() || !pkgInitSystem(config, _system) || _system == nullptr) {
        return result;
    }
    const std::string status = config.FindFile("Dir::State::status");
    if (!isRegularFile(pathState(status))) return result;
    setArchitectures(config, flNotFile(status));
    pinPathsUnderRoot(config);
    APT::Configuration::getArchitectures(false);
    APT::Configuration::getCompressors(false);
    APT::Configuration::getCompressionTypes(false);
    APT::Configuration::getLanguages(false, false);

    std::vector<WatchedPath> data{
        {status, false},
        {flNotFile(status) + "arch", false},
        {config.FindDir("Dir::State::lists"), true},
        {config.FindFile("Dir::State::extended_states"), false},
        {config.FindFile("Dir::Etc::sourcelist"), false},
        {config.FindDir("Dir::Etc::sourceparts"), true},
        {config.FindFile("Dir::Etc::preferences"), false},
        {config.FindDir("Dir::Etc::preferencesparts"), true},
        {config.FindFile("Dir::Etc::machine-id"), false},
    };
    Signature dataSignature = signatureOf(data);

    Updates updates = aptUpdateSettings(periodicSettings(config));
    // apt takes lists it cannot see for lists never fetched and would find nothing to upgrade.
    bool listsVisible = ::access(data[2].path.c_str(), R_OK | X_OK) == 0 || errno == ENOENT;
    bool withinBounds = pathState(status).size <= statusFileLimit &&
                        totalSizeWithin(dataSignature, data[2].path, listsTotalLimit);
    if (listsVisible && withinBounds) {
        try {
            updates.pending = upgradablePackages();
        } catch (...) {
            updates.pending = std::nullopt;
        }
    }

    result.updates = std::move(updates);
    result.watched = std::move(configuration);
    result.watched.insert(result.watched.end(), data.begin(), data.end());
    result.signature = std::move(signature);
    result.signature.insert(result.signature.end(), dataSignature.begin(), dataSignature.end());
    return result;
}

}  // namespace

struct AptUpdatesReader::State {
    std::filesystem::path root;
    // Guards the kept answer; a kept answer is given without waiting for libapt-pkg.
    std::mutex mutex;
    std::optional<Updates> last;
    bool keepable = false;
    std::vector<WatchedPath> watched;
    Signature signature;
};

AptUpdatesReader::AptUpdatesReader(std::filesystem::path root) : state_(std::make_unique<State>()) {
    state_->root = std::move(root);
}

AptUpdatesReader::~AptUpdatesReader() = default;

std::optional<Updates> AptUpdatesReader::read() {
    try {
        std::lock_guard lock(state_->mutex);
        if (state_->last && state_->keepable && signatureOf(state_->watched) == state_->signature) {
            return state_->last;
        }
        ReadResult result;
        {
            std::lock_guard library(aptLibraryMutex());
            DiscardedAptErrors errors;
            result = readUnderRoot(state_->root);
            _config->Clear();
        }
        // The cache is gone; give its pages back rather than keep them for the next read.
        ::malloc_trim(0);
        state_->last = std::move(result.updates);
        state_->keepable = result.keepable;
        state_->watched = std::move(result.watched);
        state_->signature = std::move(result.signature);
        return state_->last;
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace halvorine
