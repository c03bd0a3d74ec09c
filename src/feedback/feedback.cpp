#include "feedback/feedback.hpp"

namespace ambrel {

Result<FeedbackResult> submit_feedback(const FeedbackRequest&) {
    return fail("Feedback submission is not built yet");
}

}  // namespace ambrel
