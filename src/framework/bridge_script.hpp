// The page side of the command bridge, injected into the top frame at document
// start before any page script. It defines the frozen global
// window.__AMBREL_BRIDGE__ with invoke, transformCallback, unregisterCallback,
// runCallback and unregisterListener. Every message carries the run's random
// key, which only this script knows.
#pragma once

#include <string>
#include <string_view>

namespace ambrel::framework {

inline constexpr const char* kBridgeHandlerName = "ambrel";

std::string bridge_script(std::string_view run_key);

// A fresh random key for one run of the program (32 hex digits).
std::string new_run_key();

}  // namespace ambrel::framework
