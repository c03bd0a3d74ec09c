// Starting a command-line program in a terminal window of the desktop, the way
// the desktop starts an application that needs a terminal. The Linux layer
// hands the command line to GIO as one that needs a terminal: GIO picks the
// terminal program (by name, from PATH, out of the list it knows) and starts it
// with the command after the terminal's own "run this" option. Where GIO knows
// no terminal on PATH, the system's own terminal entry points below are tried
// in order: the first found on PATH is started with an argv (no shell), in a
// session of its own. Nothing waits for the program.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace ambrel::platform {

struct FallbackTerminal {
    const char* name;
    const char* run_option;  // comes before the command; nullptr: the command is the arguments
};
// Debian's alternatives entry (`x-terminal-emulator -e <program> <arguments>`),
// then the desktop-neutral launcher (`xdg-terminal-exec <program> <arguments>`).
inline constexpr FallbackTerminal kFallbackTerminals[] = {{"x-terminal-emulator", "-e"},
                                                          {"xdg-terminal-exec", nullptr}};

// `program` and each of `arguments` reach the program as one argument each,
// byte for byte (no shell, no field codes). A relative `program` is made
// absolute against the current folder first, since a terminal may run the
// command elsewhere. A program that cannot be run (missing, a folder, not
// executable) fails before any terminal is started, with the system's error
// text, as starting it directly would. Any failure of GIO other than finding no
// terminal is final, with GIO's text; a fallback terminal that is found but
// cannot be started fails with its path, ": " and the system's error text. When
// there is no terminal at all, `*no_terminal` (when given) is set and the text
// is GIO's.
Result<void> start_in_terminal(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                               bool* no_terminal = nullptr);

}  // namespace ambrel::platform
