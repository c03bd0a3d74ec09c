/*
 * Turns the JSON target list of a DevTools port into typed records, and records into a short
 * summary for the log. The record type describes one entry, the reader checks the body against a
 * list of that type, and only then are the texts moved into InspectorTarget values.
 */
#include "native_menu/targets.hpp"

#include "diagnostics/diagnostics.hpp"

namespace ambrel {

const jr::Type& inspector_target_type() {
    using jr::Field;
    using jr::Presence;
    static const jr::Type t{jr::Kind::Struct,
                            "InspectorTarget",
                            {Field{"title", &jr::string_type(), Presence::DefaultEmpty},
                             Field{"url", &jr::string_type(), Presence::DefaultEmpty},
                             Field{"type", &jr::string_type()},
                             Field{"webSocketDebuggerUrl", &jr::string_type(), Presence::Optional,
                                   kMaxWebSocketUrlBytes}},
                            nullptr};
    return t;
}

Result<std::vector<InspectorTarget>> read_inspector_targets(
    std::string_view body, std::optional<std::chrono::steady_clock::time_point> deadline) {
    static const jr::Type list{jr::Kind::Seq, "", {}, &inspector_target_type()};
    // The limits go to the reader so that they apply while the body is being read, not after the
    // whole list has been built.
    jr::TextLimits limits;
    limits.max_list_elements = kMaxInspectorTargets;
    limits.deadline = deadline;
    auto read = jr::read_text(list, body, limits);
    if (!read) return fail(read.error());
    std::vector<InspectorTarget> targets;
    targets.reserve(read->size());
    // The texts move from the read value into the records: a long one is never copied.
    const auto take = [](jr::ordered_json& text) { return std::move(text.get_ref<std::string&>()); };
    for (auto& f : *read) {
        InspectorTarget t{take(f["title"]), take(f["url"]), take(f["type"]), std::nullopt};
        // take empties the string it is given, so each member may be taken only once. Null becomes
        // no value, while an empty text stays a value.
        if (!f["webSocketDebuggerUrl"].is_null()) t.webSocketDebuggerUrl = take(f["webSocketDebuggerUrl"]);
        targets.push_back(std::move(t));
    }
    return targets;
}

nlohmann::json describe_debug_targets(const std::vector<InspectorTarget>& targets) {
    auto out = nlohmann::json::array();
    for (std::size_t i = 0; i < targets.size() && i < kMaxSummarisedTargets; ++i) {
        const auto& t = targets[i];
        // Both an absent and an empty address count as no WebSocket; the address itself is not put
        // in the summary.
        out.push_back({{"hasWebSocket", t.webSocketDebuggerUrl && !t.webSocketDebuggerUrl->empty()},
                       {"title", cut_log_text(t.title)},
                       {"type", cut_log_text(t.type)},
                       {"url", cut_log_text(t.url)}});
    }
    return out;
}

}  // namespace ambrel
