#pragma once

#include "model/helper_records.h"

#include <optional>
#include <string>

namespace halvorine {

enum class WriterSetting {
    dump,     // pretty-printed, one member or element per line, keys sorted at every level
    compact,  // no whitespace between tokens
};

// The reply as UTF-8 JSON, or nothing when it cannot be written (for instance text that is
// not valid UTF-8). Never throws.
std::optional<std::string> encodeReply(const HelperReply& reply, WriterSetting setting);

}  // namespace halvorine
