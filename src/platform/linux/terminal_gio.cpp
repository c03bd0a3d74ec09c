// Linux layer of the terminal start: GIO's command-line application info with
// G_APP_INFO_CREATE_NEEDS_TERMINAL.
#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "common/text.hpp"
#include "platform/terminal.hpp"

namespace ambrel::platform {
namespace {

struct GFree {
    void operator()(gchar* p) const { g_free(p); }
};
struct GUnref {
    void operator()(gpointer p) const { g_object_unref(p); }
};

// One argument of a desktop-entry command line: GIO splits the line with the
// shell's quoting rules and then expands field codes, so the argument is
// shell-quoted and every '%' doubled, which GIO turns back into one '%'.
void append_argument(std::string& line, const std::string& argument) {
    if (!line.empty()) line += ' ';
    const std::unique_ptr<gchar, GFree> quoted(g_shell_quote(argument.c_str()));
    for (const char* p = quoted.get(); *p; ++p) {
        if (*p == '%') line += '%';
        line += *p;
    }
}

// What execve would say of `program` before any terminal is involved.
int unrunnable(const std::filesystem::path& program) {
    struct stat st {};
    if (::stat(program.c_str(), &st) != 0) return errno;
    if (S_ISDIR(st.st_mode)) return EACCES;
    if (::access(program.c_str(), X_OK) != 0) return errno;
    return 0;
}

}  // namespace

Result<void> start_in_terminal(const std::filesystem::path& program, const std::vector<std::string>& arguments) {
    std::error_code ec;
    const std::filesystem::path absolute = program.is_absolute() ? program : std::filesystem::absolute(program, ec);
    if (ec) return fail(os_error_text(ec.value()));
    if (const int err = unrunnable(absolute)) return fail(os_error_text(err));

    std::string line;
    append_argument(line, absolute.string());
    for (const auto& argument : arguments) append_argument(line, argument);

    GError* error = nullptr;
    const std::unique_ptr<GAppInfo, GUnref> info(g_app_info_create_from_commandline(
        line.c_str(), utf8_lossy(program.filename().string()).c_str(), G_APP_INFO_CREATE_NEEDS_TERMINAL, &error));
    if (!info) {
        std::string text = error ? error->message : "GIO gave no reason";
        g_clear_error(&error);
        return fail(std::move(text));
    }
    if (!g_app_info_launch(info.get(), nullptr, nullptr, &error)) {
        std::string text = error ? error->message : "GIO gave no reason";
        g_clear_error(&error);
        return fail(std::move(text));
    }
    return {};
}

}  // namespace ambrel::platform
