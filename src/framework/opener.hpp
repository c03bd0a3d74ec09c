// The URL-opener module: "plugin:opener|open_url" hands a URL inside the
// granted scope to the system's default handler, and (with link handling on)
// a page script sends links that would open a new window there.
#pragma once

#include <functional>
#include <string>

#include "common/result.hpp"
#include "framework/router.hpp"

namespace ambrel::framework {

using UrlOpener = std::function<Result<void>(const std::string& url)>;

// `open` performs the hand-over (GIO in the window build, a recorder in tests).
Plugin opener_plugin(bool link_handling, UrlOpener open);

// The page script of link handling: on a click whose default is not yet
// prevented, with the primary button and neither Meta nor Alt, the nearest
// anchor on the click's path with an href is opened by the system when its
// target is "_blank" or Ctrl or Shift is held, and its scheme is http:,
// https:, mailto: or tel:.
const std::string& opener_link_script();

}  // namespace ambrel::framework
