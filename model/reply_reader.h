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
// asked for, a number counts when the exact value of its literal is an integer within 64 bits
// (1.0, 1e0 and 100e-2 are 1; 1e-400 and 1.0000000000000000001 are no integers). Never throws.
ReplyReadResult readHelperReply(std::string_view bytes);

}  // namespace halvorine
