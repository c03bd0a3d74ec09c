// Starting programs that the caller does not wait for: posix_spawn with an argv
// (never a shell), the child's signal mask emptied and SIGPIPE back to its
// default, no descriptor beyond 0-2, the working folder and environment
// inherited. A detached reaper collects the child when it ends, so it never
// stays a zombie.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace ambrel::platform {

// `new_session`: the child gets a session of its own, so it outlives the program
// and its terminal. Gives the child's id, or the system's error text.
Result<pid_t> spawn_detached(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                             bool new_session);

}  // namespace ambrel::platform
