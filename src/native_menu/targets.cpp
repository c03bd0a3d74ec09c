#include "native_menu/targets.hpp"

namespace ambrel {

const jr::Type& inspector_target_type() {
    using jr::Field;
    using jr::Presence;
    static const jr::Type t{jr::Kind::Struct,
                            "InspectorTarget",
                            {Field{"title", &jr::string_type(), Presence::DefaultEmpty},
                             Field{"url", &jr::string_type(), Presence::DefaultEmpty},
                             Field{"type", &jr::string_type()},
                             Field{"webSocketDebuggerUrl", &jr::string_type(), Presence::Optional}},
                            nullptr};
    return t;
}

Result<std::vector<InspectorTarget>> read_inspector_targets(std::string_view body) {
    static const jr::Type list{jr::Kind::Seq, "", {}, &inspector_target_type()};
    auto read = jr::read_text(list, body);
    if (!read) return fail(read.error());
    std::vector<InspectorTarget> targets;
    targets.reserve(read->size());
    for (const auto& f : *read) {
        InspectorTarget t{f["title"].get<std::string>(), f["url"].get<std::string>(),
                          f["type"].get<std::string>(), std::nullopt};
        if (!f["webSocketDebuggerUrl"].is_null()) t.webSocketDebuggerUrl = f["webSocketDebuggerUrl"].get<std::string>();
        targets.push_back(std::move(t));
    }
    return targets;
}

nlohmann::json describe_debug_targets(const std::vector<InspectorTarget>& targets) {
    auto out = nlohmann::json::array();
    for (const auto& t : targets) {
        out.push_back({{"hasWebSocket", t.webSocketDebuggerUrl && !t.webSocketDebuggerUrl->empty()},
                       {"title", t.title},
                       {"type", t.type},
                       {"url", t.url}});
    }
    return out;
}

}  // namespace ambrel
