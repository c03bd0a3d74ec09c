// Starting a command-line program in a terminal window of the desktop, the way
// the desktop starts an application that needs a terminal. The Linux layer
// hands the command line to GIO as one that needs a terminal: GIO picks the
// terminal program (by name, from PATH) and starts it with the command after the
// terminal's own "run this" option. Nothing waits for the program.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace ambrel::platform {

// `program` and each of `arguments` reach the program as one argument each,
// byte for byte (no shell, no field codes). A relative `program` is made
// absolute against the current folder first, since a terminal may run the
// command elsewhere. A program that cannot be run (missing, a folder, not
// executable) fails before any terminal is started, with the system's error
// text, as starting it directly would; when no terminal can be found or started
// the text is GIO's.
Result<void> start_in_terminal(const std::filesystem::path& program, const std::vector<std::string>& arguments);

}  // namespace ambrel::platform
