// Running a program in a private mount namespace (`unshare -m`, as root) after
// shell commands that make mounts there (tmpfs, bind mounts): the mounts are
// seen by that program only and go when it ends, so a test can put real mount
// points in its way without touching the machine's own mounts.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

extern char** environ;

namespace private_mounts {

// Whether mounts can be made here: this process is root, `unshare -m` makes a
// private mount namespace and a tmpfs and a bind mount can be mounted in it (a
// container may refuse any of these). Asked once.
inline bool available() {
    static const bool ok = [] {
        if (::geteuid() != 0) return false;
        std::vector<std::string> args = {"unshare", "-m", "sh", "-c",
                                         "mount -t tmpfs tmpfs /tmp && mkdir /tmp/a /tmp/b && mount --bind /tmp/a /tmp/b"};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        pid_t pid = -1;
        const int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
        ::posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0) return false;
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0) {
            if (errno != EINTR) return false;
        }
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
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
