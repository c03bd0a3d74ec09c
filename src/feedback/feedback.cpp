#include "feedback/feedback.hpp"

#include <nlohmann/json.hpp>

#include "common/http_client.hpp"
#include "common/text.hpp"
#include "common/url.hpp"
#include "diagnostics/diagnostics.hpp"

namespace ambrel {

const char* feedback_arch() {
    // The architecture this program was built for, named as toolchains name it.
#if defined(__x86_64__)
    return "x86_64";
#elif defined(__aarch64__)
    return "aarch64";
#elif defined(__i386__)
    return "x86";
#elif defined(__arm__)
    return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
    return "riscv64";
#elif defined(__powerpc64__)
    return "powerpc64";
#elif defined(__s390x__)
    return "s390x";
#elif defined(__loongarch64)
    return "loongarch64";
#else
    return "unknown";
#endif
}

std::string feedback_payload_json(const FeedbackRequest& request) {
    // nlohmann::json keeps object keys in a std::map, so they come out in
    // ascending byte order whatever order they are set in.
    nlohmann::json payload = nlohmann::json::object();
    payload["appVersion"] = std::string(trim(request.app_version));
    payload["arch"] = feedback_arch();
    payload["category"] = std::string(trim(request.category));
    payload["contact"] = std::string(trim(request.contact));
    payload["diagnosticLogPath"] = utf8_lossy(diagnostic_log_path().string());
    payload["message"] = std::string(trim(request.message));
    payload["os"] = kFeedbackOs;
    return payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<FeedbackResult> submit_feedback(const FeedbackRequest& request) {
    return submit_feedback(request, FeedbackOptions{});
}

Result<FeedbackResult> submit_feedback(const FeedbackRequest& request, const FeedbackOptions& options) {
    const auto checked = check_web_url(request.endpoint_url);
    if (checked.verdict == WebUrlVerdict::does_not_parse) return fail("反馈地址无效，请检查服务器地址。");
    if (!checked.accepted()) return fail("反馈地址无效，请使用完整的 http(s) 地址。");
    // Bytes of UTF-8, not characters: two Chinese characters pass, five letters do not.
    if (trim(request.message).size() < 6) return fail("请填写更具体的反馈内容。");

    std::string body = feedback_payload_json(request);

    http::ClientOptions client_options;
    client_options.timeout = options.timeout;
    client_options.extra_ca_file = options.extra_ca_file;
    // Posted once, to the endpoint named: a redirect is an answer like any other
    // outside 2xx, so the feedback never goes on elsewhere or is lost on the way.
    client_options.follow_redirects = false;
    auto client = http::Client::create(client_options);
    if (!client) return fail("创建反馈请求失败：" + client.error());

    auto response = client->post(checked.url->href(), std::move(body), "application/json");
    if (!response) return fail("无法连接反馈服务器：" + response.error());
    if (!response->success()) return fail("反馈服务器返回异常状态：" + http::status_text(response->status()));
    return FeedbackResult{true, "反馈已提交，感谢你的建议。"};
}

}  // namespace ambrel
