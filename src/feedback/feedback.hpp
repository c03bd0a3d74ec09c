// Feedback submission.
#pragma once

#include "common/records.hpp"
#include "common/result.hpp"

namespace ambrel {

Result<FeedbackResult> submit_feedback(const FeedbackRequest& request);

}  // namespace ambrel
