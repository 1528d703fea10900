#pragma once

#include "model/helper_records.h"

#include <filesystem>
#include <memory>
#include <optional>

namespace halvorine {

// APT's automatic-update settings and the upgradable packages of a Debian-family system,
// read through libapt-pkg as an ordinary user.
class AptUpdatesReader {
public:
    // `root` is where the system's file system begins ("/" in real use).
    explicit AptUpdatesReader(std::filesystem::path root = "/");
    ~AptUpdatesReader();
    AptUpdatesReader(const AptUpdatesReader&) = delete;
    AptUpdatesReader& operator=(const AptUpdatesReader&) = delete;

    // The settings and pending packages; nothing where APT is not the package manager.
    std::optional<Updates> read();

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace halvorine
