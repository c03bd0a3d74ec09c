// The command dispatcher: the page's eleven commands, their argument reading and
// their replies.
#pragma once

#include <optional>

#include "command/invocation.hpp"

namespace ambrel {

// Runs one command to its end. Returns no reply when the name is none of the
// eleven commands; the bridge then answers with not_found_text().
std::optional<InvokeReply> handle_invoke(AppHandle& app, const Invocation& call);

}  // namespace ambrel
