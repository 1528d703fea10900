#include "readers/apt_updates.h"

namespace halvorine {

struct AptUpdatesReader::State {
    std::filesystem::path root;
};

AptUpdatesReader::AptUpdatesReader(std::filesystem::path root) : state_(std::make_unique<State>(State{std::move(root)})) {}

AptUpdatesReader::~AptUpdatesReader() = default;

std::optional<Updates> AptUpdatesReader::read() { return std::nullopt; }

}  // namespace halvorine
