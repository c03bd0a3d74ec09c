// Linux layer of the package handlers: GLib's process start for a child
// process, GIO for the default handler.
#include "platform/package_handlers.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include "common/cancel.hpp"
#include "common/files.hpp"
#include "common/text.hpp"
#include "common/tree.hpp"

extern char** environ;

namespace ambrel::platform::package {

namespace {

// Reads both pipes to their end without letting either fill up; keeps at most
// `max_bytes` of each. Once the program is asked to end, the child `pid` (and
// whatever it started in its session) is killed, and its pipes read to their end.
void drain(pid_t pid, int out_fd, int err_fd, ProcessOutput& output, std::size_t max_bytes) {
    pollfd fds[3] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}, {cancel::fd(), POLLIN, 0}};
    std::string* sinks[2] = {&output.out, &output.err};
    bool* cut[2] = {&output.out_cut, &output.err_cut};
    int open_count = 2;
    char buffer[16 * 1024];
    while (open_count > 0) {
        if (::poll(fds, 3, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[2].fd >= 0 && fds[2].revents != 0) {
            ::kill(-pid, SIGKILL);
            ::kill(pid, SIGKILL);
            fds[2].fd = -1;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                const std::size_t room = max_bytes - std::min(max_bytes, sinks[i]->size());
                const auto got = static_cast<std::size_t>(n);
                sinks[i]->append(buffer, std::min(room, got));
                if (got > room) *cut[i] = true;
            } else if (n == 0 || errno != EINTR) {
                fds[i].fd = -1;  // poll ignores negative descriptors
                --open_count;
            }
        }
    }
}

// What the child does between fork and exec (only async-signal-safe calls):
// a session of its own, and death with the program. The parent may already
// have died before the death signal was asked for; the child then ends at once.
void child_setup(gpointer data) {
    ::setsid();
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != *static_cast<const pid_t*>(data)) ::_exit(127);
}

// The system's error behind a failed start, as GLib reports it.
std::string spawn_error_text(const GError* error) {
    static const std::pair<int, int> errnos[] = {
        {G_SPAWN_ERROR_ACCES, EACCES},    {G_SPAWN_ERROR_PERM, EPERM},     {G_SPAWN_ERROR_TOO_BIG, E2BIG},
        {G_SPAWN_ERROR_NOEXEC, ENOEXEC},  {G_SPAWN_ERROR_NAMETOOLONG, ENAMETOOLONG},
        {G_SPAWN_ERROR_NOENT, ENOENT},    {G_SPAWN_ERROR_NOMEM, ENOMEM},   {G_SPAWN_ERROR_NOTDIR, ENOTDIR},
        {G_SPAWN_ERROR_LOOP, ELOOP},      {G_SPAWN_ERROR_TXTBUSY, ETXTBSY}, {G_SPAWN_ERROR_IO, EIO},
        {G_SPAWN_ERROR_NFILE, ENFILE},    {G_SPAWN_ERROR_MFILE, EMFILE},   {G_SPAWN_ERROR_INVAL, EINVAL},
        {G_SPAWN_ERROR_ISDIR, EISDIR},    {G_SPAWN_ERROR_LIBBAD, ELIBBAD},
    };
    if (error == nullptr) return "unknown error";
    if (error->domain == G_SPAWN_ERROR) {
        for (const auto& [code, errnum] : errnos) {
            if (error->code == code) return os_error_text(errnum);
        }
    }
    return error->message;
}

}  // namespace

Result<ProcessOutput> run_captured(const std::string& program, const std::vector<std::string>& args,
                                   const CaptureOptions& options) {
    int out_pipe[2];
    int err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) return fail(os_error_text(errno));
    Descriptor out_read{out_pipe[0]}, out_write{out_pipe[1]};
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) return fail(os_error_text(errno));
    Descriptor err_read{err_pipe[0]}, err_write{err_pipe[1]};

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    std::vector<std::string> env_storage;
    for (char** e = environ; e && *e; ++e) {
        const std::string_view entry(*e);
        const bool replaced = std::any_of(options.env.begin(), options.env.end(), [&](const auto& kv) {
            return entry.size() > kv.first.size() && entry.substr(0, kv.first.size()) == kv.first &&
                   entry[kv.first.size()] == '=';
        });
        if (!replaced) env_storage.emplace_back(entry);
    }
    for (const auto& [name, value] : options.env) env_storage.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& e : env_storage) envp.push_back(e.data());
    envp.push_back(nullptr);

    // Standard input empty, nothing beyond the standard three inherited
    // (GLib closes the rest), looked up in the program's PATH; reaped here.
    // The death signal follows the thread that starts the child, and this
    // thread waits for it below, so it fires only when the program ends.
    const pid_t parent = ::getpid();
    GPid pid = 0;
    GError* error = nullptr;
    const auto flags = static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD |
                                                G_SPAWN_STDIN_FROM_DEV_NULL);
    const gboolean started = g_spawn_async_with_pipes_and_fds(
        nullptr, argv.data(), envp.data(), flags, child_setup, const_cast<pid_t*>(&parent), -1, out_write.get(),
        err_write.get(), nullptr, nullptr, 0, &pid, nullptr, nullptr, nullptr, &error);
    if (!started) {
        const std::string text = spawn_error_text(error);
        if (error) g_error_free(error);
        return fail(text);
    }
    out_write.reset();
    err_write.reset();

    ProcessOutput output;
    drain(pid, out_read.get(), err_read.get(), output, options.max_bytes);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return fail(os_error_text(errno));
    }
    output.success = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return output;
}

Result<void> open_with_default_handler(const std::filesystem::path& file) {
    GFile* gfile = g_file_new_for_path(file.c_str());
    char* uri = g_file_get_uri(gfile);
    g_object_unref(gfile);
    GError* error = nullptr;
    const gboolean launched = g_app_info_launch_default_for_uri(uri, nullptr, &error);
    g_free(uri);
    if (!launched) {
        std::string message = error ? error->message : "unknown error";
        if (error) g_error_free(error);
        return fail(message);
    }
    return {};
}

}  // namespace ambrel::platform::package
