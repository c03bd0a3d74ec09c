// Feedback submission: the page's feedback form posted as one JSON object, with
// the running system's facts ("os", "arch") and the diagnostics log's path added.
// The log itself is never sent; nothing is stored or retried. The POST follows
// no redirect: a 3xx is a failure with its status, as any other status outside 2xx.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include "common/records.hpp"
#include "common/result.hpp"

namespace ambrel {

struct FeedbackOptions {
    std::chrono::milliseconds timeout{std::chrono::seconds(12)};
    std::filesystem::path extra_ca_file;  // tests only: a CA trusted besides the system store
};

Result<FeedbackResult> submit_feedback(const FeedbackRequest& request);
Result<FeedbackResult> submit_feedback(const FeedbackRequest& request, const FeedbackOptions& options);

// The posted body: compact JSON, keys in ascending byte order, texts trimmed.
std::string feedback_payload_json(const FeedbackRequest& request);

// The facts of the running system that every report carries.
inline constexpr const char* kFeedbackOs = "linux";
const char* feedback_arch();

}  // namespace ambrel
