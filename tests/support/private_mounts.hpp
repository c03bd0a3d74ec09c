// Running a program in a private mount namespace (`unshare -m`, as root) after
// shell commands that make mounts there (tmpfs, bind mounts): the mounts are
// seen by that program only and go when it ends, so a test can put real mount
// points in its way without touching the machine's own mounts.
#pragma once

#include <unistd.h>

#include <string>
#include <vector>

#include "quiet_run.hpp"

namespace private_mounts {

// Whether mounts can be made here: this process is root, `unshare -m` makes a
// private mount namespace and a tmpfs and a bind mount can be mounted in it (a
// container may refuse any of these). Asked once.
inline bool available() {
    static const bool ok = [] {
        if (::geteuid() != 0) return false;
        return quiet_run::succeeds({"unshare", "-m", "sh", "-c",
                                    "mount -t tmpfs tmpfs /tmp && mkdir /tmp/a /tmp/b && mount --bind /tmp/a /tmp/b"});
    }();
    return ok;
}

// A path quoted for the shell.
inline std::string quoted(const std::string& text) {
    std::string out = "'";
    for (const char c : text) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

// The command line (program first) that runs the shell commands `setup` in a
// private mount namespace, stopping at the first that fails, then `command`
// (program and arguments) there, then the shell commands `after` (which may look
// at what the mounts hold before they go); it ends with `command`'s status.
inline std::vector<std::string> argv(const std::string& setup, const std::vector<std::string>& command,
                                     const std::string& after = "") {
    std::vector<std::string> out = {"unshare", "-m", "sh", "-c",
                                    "set -e\n" + setup + "\nset +e\n\"$@\"\nstatus=$?\n" + after + "\nexit $status\n",
                                    "sh"};
    out.insert(out.end(), command.begin(), command.end());
    return out;
}

}  // namespace private_mounts
