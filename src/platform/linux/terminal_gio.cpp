// Linux layer of the terminal start: GIO's command-line application info with
// G_APP_INFO_CREATE_NEEDS_TERMINAL, then the fallback terminals found with
// GLib's PATH search (the one GIO uses for its own list) and started detached.
#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "common/text.hpp"
#include "platform/process.hpp"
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

// GIO reports a missing terminal as a plain G_IO_ERROR_FAILED; only its text
// tells it apart from GIO's other failures. GIO translates that text into the
// user's language with GLib's own catalogue, so the same lookup here gives the
// same text in every language.
bool found_no_terminal(const GError* error) {
    return g_error_matches(error, G_IO_ERROR, G_IO_ERROR_FAILED) &&
           std::strcmp(error->message, g_dgettext("glib20", "Unable to find terminal required for application")) == 0;
}

// The first fallback terminal on PATH, started with the command; none on PATH:
// no terminal, with GIO's text.
Result<void> start_in_fallback_terminal(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                                        std::string gio_text, bool* no_terminal) {
    for (const auto& terminal : kFallbackTerminals) {
        const std::unique_ptr<gchar, GFree> found(g_find_program_in_path(terminal.name));
        if (!found) continue;
        std::vector<std::string> argv;
        if (terminal.run_option) argv.emplace_back(terminal.run_option);
        argv.push_back(program.string());
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        auto started = spawn_detached(found.get(), argv, /*new_session=*/true);
        if (!started) return fail(utf8_lossy(found.get()) + ": " + started.error());
        return {};
    }
    if (no_terminal) *no_terminal = true;
    return fail(std::move(gio_text));
}

}  // namespace

Result<void> start_in_terminal(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                               bool* no_terminal) {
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
    if (info && g_app_info_launch(info.get(), nullptr, nullptr, &error)) return {};
    const bool none = found_no_terminal(error);
    std::string text = error ? error->message : "GIO gave no reason";
    g_clear_error(&error);
    if (none) return start_in_fallback_terminal(absolute, arguments, std::move(text), no_terminal);
    return fail(std::move(text));
}

}  // namespace ambrel::platform
