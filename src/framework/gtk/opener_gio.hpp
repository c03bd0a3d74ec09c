// The URL opener with the system's default handler (GIO): no shell, not waited for.
#pragma once

#include <string>

#include "framework/opener.hpp"

namespace ambrel::framework {

Result<void> open_with_default_handler(const std::string& url);
Plugin system_opener_plugin(bool link_handling);

}  // namespace ambrel::framework
