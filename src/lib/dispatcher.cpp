/*
 * Turns a named call from the page into one backend call and one reply. The name is matched first,
 * and an unknown one ends there without a reply. A known one goes to run_command, which reads the
 * argument if the command takes one, calls the backend and wraps the outcome. Argument errors and
 * backend errors leave the same way, as a rejection carrying the error text, and a backend
 * function is not called when its argument could not be read.
 */
#include "lib/dispatcher.hpp"

#include <string_view>

#include "command/args.hpp"
#include "common/files.hpp"
#include "common/records.hpp"
#include "common/text.hpp"
#include "diagnostics/diagnostics.hpp"
#include "feedback/feedback.hpp"
#include "installer/installer.hpp"
#include "launcher/launcher.hpp"
#include "provider_config/provider_config.hpp"
#include "updater/updater.hpp"

namespace ambrel {
namespace {

// A new command needs three things: an enumerator here, its name in match_command under the right
// length, and a case in run_command.
enum class Command {
    Greet,
    GetInstallStatus,
    GetDiagnosticLogPath,
    WriteProviderConfig,
    SaveProviderRecord,
    ReadMirrorManifest,
    DownloadAndOpenCodex,
    OpenCodex,
    CheckUpdate,
    DownloadAndInstallUpdate,
    SubmitFeedback,
};

// Byte-exact match: select by length, then compare the whole name.
std::optional<Command> match_command(std::string_view name) {
    auto is = [&](std::string_view candidate) { return name == candidate; };
    // Each case value has to be the byte length of the names under it: "open_codex" has 10 bytes.
    // Under any other number a name could never compare equal, and the command would count as
    // unknown.
    switch (name.size()) {
        case 5:
            if (is("greet")) return Command::Greet;
            break;
        case 10:
            if (is("open_codex")) return Command::OpenCodex;
            break;
        case 12:
            if (is("check_update")) return Command::CheckUpdate;
            break;
        case 15:
            if (is("submit_feedback")) return Command::SubmitFeedback;
            break;
        case 18:
            if (is("get_install_status")) return Command::GetInstallStatus;
            break;
        // Two names have 20 bytes, so a failed first comparison has to go on to the second; the
        // same holds for length 23.
        case 20:
            if (is("save_provider_record")) return Command::SaveProviderRecord;
            if (is("read_mirror_manifest")) return Command::ReadMirrorManifest;
            break;
        case 21:
            if (is("write_provider_config")) return Command::WriteProviderConfig;
            break;
        case 23:
            if (is("get_diagnostic_log_path")) return Command::GetDiagnosticLogPath;
            if (is("download_and_open_codex")) return Command::DownloadAndOpenCodex;
            break;
        case 27:
            if (is("download_and_install_update")) return Command::DownloadAndInstallUpdate;
            break;
        default: break;
    }
    return std::nullopt;
}

InvokeReply reject(std::string text) { return InvokeReply{false, ordered_json(std::move(text))}; }
// ordered_json keeps members in the order they were inserted, so a record reaches the reply in its
// writer's order.
InvokeReply answer(ordered_json value) { return InvokeReply{true, std::move(value)}; }

// Answers with the body's record written by `writer`, or rejects with its error text.
template <class T, class Writer>
InvokeReply reply_with(Result<T> result, Writer writer) {
    // Tested before the writer runs, because a failed result holds no value to write.
    if (!result) return reject(result.error());
    return answer(writer(result.value()));
}

// For commands that have nothing to return: success is answered with JSON null, so the page still
// gets a reply.
InvokeReply reply_null(Result<void> result) {
    if (!result) return reject(result.error());
    return answer(nullptr);
}

// Each argument is looked up by the key that the page uses, such as "baseUrl", so renaming a key
// here breaks the page's call. The app handle goes only to the two download commands.
InvokeReply run_command(Command command, AppHandle& app, const Invocation& call) {
    switch (command) {
        case Command::Greet: {
            auto name = read_text_arg(call, call.command, "name");
            if (!name) return reject(name.error());
            return answer("Hello, " + *name + "! Welcome to Ambrel Codex.");
        }
        case Command::GetInstallStatus:
            return answer(install_status_to_json(
                InstallStatus{false, std::nullopt, std::nullopt, "尚未检测本地安装状态。"}));
        case Command::GetDiagnosticLogPath:
            // A path may hold bytes that are not UTF-8, while JSON text must be UTF-8, so the path
            // is converted with loss first.
            return answer(utf8_lossy(diagnostic_log_path().string()));
        case Command::WriteProviderConfig:
        // Both commands take the same "provider" record and share its reading; the command value
        // then decides which backend function gets it.
        case Command::SaveProviderRecord: {
            auto provider = read_record_arg<CodexProviderConfig>(call, call.command, "provider",
                                                                 provider_config_from_value);
            if (!provider) return reject(provider.error());
            return reply_null(command == Command::WriteProviderConfig ? write_provider_config(*provider)
                                                                      : save_provider_record(*provider));
        }
        case Command::ReadMirrorManifest: {
            auto base_url = read_text_arg(call, call.command, "baseUrl");
            if (!base_url) return reject(base_url.error());
            return reply_with(read_mirror_manifest(*base_url), mirror_manifest_to_json);
        }
        case Command::DownloadAndOpenCodex: {
            auto base_url = read_text_arg(call, call.command, "baseUrl");
            if (!base_url) return reject(base_url.error());
            return reply_with(download_and_open_codex(app, *base_url), install_status_to_json);
        }
        case Command::OpenCodex: {
            // The value has two layers: the outer result fails on a bad argument, and the inner
            // optional is empty when there is no flag. The single * below removes only the outer
            // layer, so open_codex still sees an absent flag and applies its own default.
            auto enhanced = read_optional_bool_arg(call, call.command, "enhancedMenu");
            if (!enhanced) return reject(enhanced.error());
            return reply_null(open_codex(*enhanced));
        }
        case Command::CheckUpdate: {
            auto url = read_text_arg(call, call.command, "manifestUrl");
            if (!url) return reject(url.error());
            return reply_with(check_update(*url), update_manifest_to_json);
        }
        case Command::DownloadAndInstallUpdate: {
            // The dispatcher remembers nothing from CheckUpdate: the page sends the whole manifest
            // back, and that record is what gets installed.
            auto manifest = read_record_arg<UpdateManifest>(call, call.command, "manifest",
                                                            update_manifest_from_value);
            if (!manifest) return reject(manifest.error());
            return reply_with(download_and_install_update(app, *manifest), update_install_result_to_json);
        }
        case Command::SubmitFeedback: {
            auto request = read_record_arg<FeedbackRequest>(call, call.command, "feedback",
                                                          feedback_request_from_value);
            if (!request) return reject(request.error());
            return reply_with(submit_feedback(*request), feedback_result_to_json);
        }
    }
    // Every enumerator returns inside the switch. Leaving out a default case lets the compiler
    // warn when a new enumerator is not handled.
    return reject("unreachable");
}

}  // namespace

std::optional<InvokeReply> handle_invoke(AppHandle& app, const Invocation& call) {
    const auto command = match_command(call.command);
    if (!command) return std::nullopt;
    // Whichever program runs the command, a write past the file size limit
    // fails with its error, so the command can undo what it did.
    let_writes_fail_at_the_size_limit();
    return run_command(*command, app, call);
}

}  // namespace ambrel
