/*
 * Builds the service names the agent listens on and the signing requirement set on each listener,
 * both from the team identifiers in the build settings. Each is made at its first call and kept,
 * so the returned references stay valid while the process runs.
 */
#include "agent/client_requirement.h"

#include "build_settings.h"

namespace halvorine {

const std::vector<std::string>& machServiceNames() {
    static const std::vector<std::string> names = {std::string(build::firstTeamIdentifier) + ".halvorine.helper",
                                                   std::string(build::secondTeamIdentifier) + ".halvorine.helper"};
    return names;
}

std::string makeClientRequirement(const std::string& firstTeamIdentifier, const std::string& secondTeamIdentifier) {
    // One parenthesis opened here stays open until the return below, so that the anchor condition
    // covers the store edition too.
    std::string mainApplication =
        "anchor apple generic and ((identifier \"lab.orvik.Kestrova\" and (certificate leaf[field.1.2.840.113635.100.6.1.9] exists"
        " or certificate leaf[field.1.2.840.113635.100.6.1.25.1] exists or certificate leaf[subject.OU] = \"" +
        firstTeamIdentifier + "\" or certificate leaf[subject.OU] = \"" + secondTeamIdentifier + "\"))";
    std::string storeEdition =
        " or (identifier \"lab.orvik.halvorine-quenta\" and certificate leaf[subject.OU] = \"" + secondTeamIdentifier + "\")";
    return mainApplication + storeEdition + ")";
}

const std::string& clientRequirement() {
    static const std::string requirement = makeClientRequirement(build::firstTeamIdentifier, build::secondTeamIdentifier);
    return requirement;
}

}  // namespace halvorine
