#pragma once

#include "model/helper_records.h"

#include <optional>
#include <string_view>

namespace halvorine {

enum class ReplyReadError {
    notJson,                  // the bytes are not a JSON document
    notAnObject,              // the document is not a JSON object
    noUsableProtocolVersion,  // protocolVersion missing, null, or no integer within signed 64 bits
};

struct ReplyReadResult {
    std::optional<HelperReply> reply;  // present on success
    std::optional<ReplyReadError> error;
};

// Reads a reply document tolerantly: a malformed list entry is dropped, a malformed optional
// member is absent, and only the two whole-document failures reject it. Where an integer is
// asked for, a number with a zero fraction counts (1.0 is 1). Never throws.
ReplyReadResult readHelperReply(std::string_view bytes);

}  // namespace halvorine
