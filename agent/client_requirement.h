#pragma once

#include <string>
#include <vector>

namespace halvorine {

// The two mach service names: each team identifier followed by ".halvorine.helper".
const std::vector<std::string>& machServiceNames();

// The code requirement every client must satisfy: the main application signed by either team,
// or its store edition signed by the second. Built once.
const std::string& clientRequirement();

// The same text for given team identifiers.
std::string makeClientRequirement(const std::string& firstTeamIdentifier, const std::string& secondTeamIdentifier);

}  // namespace halvorine
