#include "lib/dispatcher.hpp"

#include <string_view>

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

std::string invalid_args(std::string_view command, std::string_view key, std::string_view reason) {
    std::string text = "invalid args `";
    text.append(key).append("` for command `").append(command).append("`: ").append(reason);
    return text;
}

// Looks up one argument; fails with the rejection text for a missing key or a bytes body.
Result<const nlohmann::json*> lookup(const Invocation& call, std::string_view key) {
    if (std::holds_alternative<std::vector<std::uint8_t>>(call.body)) {
        return fail(invalid_args(call.command, key,
                                 "command " + call.command + " expected a value for key " +
                                     std::string(key) + " but the IPC call used a bytes payload"));
    }
    const auto& body = std::get<nlohmann::json>(call.body);
    if (body.is_object()) {
        auto it = body.find(std::string(key));
        if (it != body.end()) return &*it;
    }
    return fail(invalid_args(call.command, key,
                             "command " + call.command + " missing required key " + std::string(key)));
}

Result<std::string> text_arg(const Invocation& call, std::string_view key) {
    auto value = lookup(call, key);
    if (!value) return std::move(value).take_error();
    auto text = jr::read_value(jr::string_type(), **value);
    if (!text) return fail(invalid_args(call.command, key, text.error()));
    return text->get<std::string>();
}

Result<std::optional<bool>> optional_bool_arg(const Invocation& call, std::string_view key) {
    if (std::holds_alternative<std::vector<std::uint8_t>>(call.body)) {
        return std::move(lookup(call, key)).take_error();
    }
    const auto& body = std::get<nlohmann::json>(call.body);
    if (!body.is_object()) return std::optional<bool>{};
    auto it = body.find(std::string(key));
    if (it == body.end() || it->is_null()) return std::optional<bool>{};
    auto flag = jr::read_value(jr::bool_type(), *it);
    if (!flag) return fail(invalid_args(call.command, key, flag.error()));
    return std::optional<bool>(flag->get<bool>());
}

template <class Record, class Reader>
Result<Record> record_arg(const Invocation& call, std::string_view key, Reader reader) {
    auto value = lookup(call, key);
    if (!value) return std::move(value).take_error();
    auto record = reader(**value);
    if (!record) return fail(invalid_args(call.command, key, record.error()));
    return std::move(record.value());
}

InvokeReply reject(std::string text) { return InvokeReply{false, ordered_json(std::move(text))}; }
InvokeReply answer(ordered_json value) { return InvokeReply{true, std::move(value)}; }

// Answers with the body's record written by `writer`, or rejects with its error text.
template <class T, class Writer>
InvokeReply reply_with(Result<T> result, Writer writer) {
    if (!result) return reject(result.error());
    return answer(writer(result.value()));
}

InvokeReply reply_null(Result<void> result) {
    if (!result) return reject(result.error());
    return answer(nullptr);
}

InvokeReply run_command(Command command, AppHandle& app, const Invocation& call) {
    switch (command) {
        case Command::Greet: {
            auto name = text_arg(call, "name");
            if (!name) return reject(name.error());
            return answer("Hello, " + *name + "! Welcome to Ambrel Codex.");
        }
        case Command::GetInstallStatus:
            return answer(install_status_to_json(
                InstallStatus{false, std::nullopt, std::nullopt, "尚未检测本地安装状态。"}));
        case Command::GetDiagnosticLogPath:
            return answer(utf8_lossy(diagnostic_log_path().string()));
        case Command::WriteProviderConfig:
        case Command::SaveProviderRecord: {
            auto provider = record_arg<CodexProviderConfig>(call, "provider", provider_config_from_value);
            if (!provider) return reject(provider.error());
            return reply_null(command == Command::WriteProviderConfig ? write_provider_config(*provider)
                                                                      : save_provider_record(*provider));
        }
        case Command::ReadMirrorManifest: {
            auto base_url = text_arg(call, "baseUrl");
            if (!base_url) return reject(base_url.error());
            return reply_with(read_mirror_manifest(*base_url), mirror_manifest_to_json);
        }
        case Command::DownloadAndOpenCodex: {
            auto base_url = text_arg(call, "baseUrl");
            if (!base_url) return reject(base_url.error());
            return reply_with(download_and_open_codex(app, *base_url), install_status_to_json);
        }
        case Command::OpenCodex: {
            auto enhanced = optional_bool_arg(call, "enhancedMenu");
            if (!enhanced) return reject(enhanced.error());
            return reply_null(open_codex(*enhanced));
        }
        case Command::CheckUpdate: {
            auto url = text_arg(call, "manifestUrl");
            if (!url) return reject(url.error());
            return reply_with(check_update(*url), update_manifest_to_json);
        }
        case Command::DownloadAndInstallUpdate: {
            auto manifest = record_arg<UpdateManifest>(call, "manifest", update_manifest_from_value);
            if (!manifest) return reject(manifest.error());
            return reply_with(download_and_install_update(app, *manifest), update_install_result_to_json);
        }
        case Command::SubmitFeedback: {
            auto request = record_arg<FeedbackRequest>(call, "feedback", feedback_request_from_value);
            if (!request) return reject(request.error());
            return reply_with(submit_feedback(*request), feedback_result_to_json);
        }
    }
    return reject("unreachable");
}

}  // namespace

std::optional<InvokeReply> handle_invoke(AppHandle& app, const Invocation& call) {
    const auto command = match_command(call.command);
    if (!command) return std::nullopt;
    return run_command(*command, app, call);
}

std::string not_found_text(std::string_view command) {
    std::string text = "Command ";
    text.append(command).append(" not found");
    return text;
}

}  // namespace ambrel
