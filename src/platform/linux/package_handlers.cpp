// Linux layer of the package handlers: posix_spawn for the archive tool,
// libarchive for the in-process ZIP extractor, GIO for the default handler.
#include "platform/package_handlers.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>

#include "common/text.hpp"

extern char** environ;

namespace ambrel::platform::package {

namespace {

struct Fd {
    int fd = -1;
    ~Fd() { reset(); }
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

// Reads both pipes to their end without letting either fill up.
void drain(int out_fd, int err_fd, std::string& out, std::string& err) {
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    std::string* sinks[2] = {&out, &err};
    int open_count = 2;
    char buffer[16 * 1024];
    while (open_count > 0) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                fds[i].fd = -1;  // poll ignores negative descriptors
                --open_count;
            }
        }
    }
}

}  // namespace

Result<ProcessOutput> run_captured(const std::string& program, const std::vector<std::string>& args) {
    int out_pipe[2];
    int err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) return fail(os_error_text(errno));
    Fd out_read{out_pipe[0]}, out_write{out_pipe[1]};
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) return fail(os_error_text(errno));
    Fd err_read{err_pipe[0]}, err_write{err_pipe[1]};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_write.fd, 1);
    posix_spawn_file_actions_adddup2(&actions, err_write.fd, 2);

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    pid_t pid = -1;
    const int spawn_error = ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawn_error != 0) return fail(os_error_text(spawn_error));
    out_write.reset();
    err_write.reset();

    ProcessOutput output;
    drain(out_read.fd, err_read.fd, output.out, output.err);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return fail(os_error_text(errno));
    }
    output.success = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return output;
}

Result<void> extract_zip_in_process(const std::filesystem::path& zip,
                                    const std::filesystem::path& destination) {
    // Entries are written below the resolved destination: the symlink check of
    // the disk writer then only meets links that the archive itself made.
    std::error_code ec;
    const auto root = std::filesystem::canonical(destination, ec);
    if (ec) return fail(os_error_text(ec.value()));

    std::unique_ptr<archive, int (*)(archive*)> in(archive_read_new(), archive_read_free);
    std::unique_ptr<archive, int (*)(archive*)> out(archive_write_disk_new(), archive_write_free);
    if (!in || !out) return fail(os_error_text(ENOMEM));
    archive_read_support_format_zip(in.get());
    archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                  ARCHIVE_EXTRACT_SECURE_SYMLINKS);
    if (archive_read_open_filename(in.get(), zip.c_str(), 64 * 1024) != ARCHIVE_OK) {
        return fail(archive_error_string(in.get()));
    }

    std::string first_error;
    auto note = [&](const std::string& name, const char* message) {
        if (first_error.empty()) first_error = name + ": " + (message ? message : "unknown error");
    };
    auto inside = [&](const char* name) -> std::optional<std::string> {
        if (name == nullptr || name[0] == '/') return std::nullopt;
        return (root / name).string();
    };

    for (;;) {
        archive_entry* entry = nullptr;
        const int r = archive_read_next_header(in.get(), &entry);
        if (r == ARCHIVE_EOF) break;
        if (r < ARCHIVE_WARN) {
            note(zip.filename().string(), archive_error_string(in.get()));
            break;
        }
        const std::string name = archive_entry_pathname(entry) ? archive_entry_pathname(entry) : "";
        const auto path = inside(archive_entry_pathname(entry));
        if (!path) {
            note(name, "absolute path refused");
            continue;
        }
        archive_entry_copy_pathname(entry, path->c_str());
        if (const char* link = archive_entry_hardlink(entry)) {
            const auto target = inside(link);
            if (!target) {
                note(name, "hard link to an absolute path refused");
                continue;
            }
            archive_entry_copy_hardlink(entry, target->c_str());
        }
        int w = archive_write_header(out.get(), entry);
        if (w < ARCHIVE_OK) {
            note(name, archive_error_string(out.get()));
            if (w == ARCHIVE_FATAL) break;
            continue;
        }
        if (archive_entry_size(entry) > 0) {
            const void* block = nullptr;
            size_t size = 0;
            la_int64_t offset = 0;
            int d;
            while ((d = archive_read_data_block(in.get(), &block, &size, &offset)) == ARCHIVE_OK) {
                if (archive_write_data_block(out.get(), block, size, offset) < ARCHIVE_OK) {
                    note(name, archive_error_string(out.get()));
                    break;
                }
            }
            if (d < ARCHIVE_WARN) note(name, archive_error_string(in.get()));
        }
        if (archive_write_finish_entry(out.get()) < ARCHIVE_OK) note(name, archive_error_string(out.get()));
    }
    if (archive_write_close(out.get()) < ARCHIVE_OK) note(root.string(), archive_error_string(out.get()));
    if (!first_error.empty()) return fail(first_error);
    return {};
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
