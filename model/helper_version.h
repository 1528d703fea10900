#pragma once

#include <optional>
#include <string>

namespace halvorine {

// The running bundle's CFBundleShortVersionString, from the information dictionary loaded at
// launch; absent when there is none or it is not text. Computed once per process, thread-safe.
const std::optional<std::string>& currentHelperVersion();

}  // namespace halvorine
