#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace halvorine {

// Every optional field may be absent, and absent is distinct from false, zero, empty text and
// an empty list. Equality is field by field; absent equals only absent.

struct Firewall {
    std::optional<bool> enabled;
    std::optional<bool> stealth;
    std::optional<bool> blockAll;

    bool operator==(const Firewall&) const = default;
};

struct Updates {
    std::optional<bool> automaticCheck;
    std::optional<bool> automaticDownload;
    std::optional<bool> securityResponses;
    std::optional<bool> macOSAutoInstall;
    std::optional<std::vector<std::string>> pending;

    bool operator==(const Updates&) const = default;
};

struct HelperListener {
    uint16_t port = 0;
    std::string address;
    std::optional<std::string> process;
    std::optional<int64_t> pid;

    bool operator==(const HelperListener&) const = default;
};

struct HelperNeighbor {
    std::string ip;
    std::string mac;
    std::string interface;

    bool operator==(const HelperNeighbor&) const = default;
};

struct HelperMacState {
    std::optional<Firewall> firewall;
    std::optional<bool> fileVault;
    std::optional<bool> systemIntegrityProtection;
    std::optional<bool> gatekeeper;
    std::optional<Updates> updates;
    std::optional<std::vector<HelperListener>> listeners;
    std::optional<std::string> osVersion;

    bool operator==(const HelperMacState&) const = default;
};

inline constexpr int64_t currentProtocolVersion = 1;

// The top-level document. Deliberately not comparable.
struct HelperReply {
    int64_t protocolVersion = currentProtocolVersion;
    std::optional<std::string> helperVersion;
    std::optional<std::vector<HelperNeighbor>> neighbors;
    std::optional<HelperMacState> macState;
};

}  // namespace halvorine

template <>
struct std::hash<halvorine::HelperListener> {
    size_t operator()(const halvorine::HelperListener& listener) const noexcept;
};
