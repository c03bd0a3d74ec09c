// Running a program as another user, "nobody" (uid and gid 65534), through
// setpriv. Tests that do so run a copy of the program that this user can reach
// wherever the build lies (a clone under a home folder of mode 0700 included),
// and skip only where changing user is refused.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "quiet_run.hpp"

namespace another_user {

// The options that make setpriv run the program after them as "nobody".
inline std::vector<std::string> setpriv_argv() {
    return {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
}

// Whether a program can be run as "nobody" here: this process is root and
// setpriv changes to that user (a container may refuse it). Asked once.
inline bool available() {
    static const bool ok = [] {
        if (::geteuid() != 0) return false;
        std::vector<std::string> args = setpriv_argv();
        args.push_back("/bin/true");
        return quiet_run::succeeds(std::move(args));
    }();
    return ok;
}

namespace detail {
// Copies made by this test process, in folders removed when it ends.
struct Copies {
    std::mutex mutex;
    std::map<std::string, std::string> made;  // program -> its copy
    std::vector<std::filesystem::path> folders;
    ~Copies() {
        std::error_code ec;
        for (const auto& folder : folders) std::filesystem::remove_all(folder, ec);
    }
};
inline Copies& copies() {
    static Copies c;
    return c;
}
}  // namespace detail

// A copy of the program at `program` that "nobody" can reach and run: in a
// folder of its own under /tmp (mode 0755), made once per test process.
// Throws when the copy cannot be made.
inline std::string reachable_copy(const std::string& program) {
    auto& c = detail::copies();
    std::lock_guard lock(c.mutex);
    if (const auto it = c.made.find(program); it != c.made.end()) return it->second;
    std::string tmpl = "/tmp/ambrel-runner-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed for a copy of " + program);
    const std::filesystem::path folder = tmpl;
    c.folders.push_back(folder);
    namespace fs = std::filesystem;
    fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
    const fs::path copy = folder / fs::path(program).filename();
    fs::copy_file(program, copy);
    fs::permissions(copy, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    return c.made[program] = copy.string();
}

}  // namespace another_user
