/*
 * Keeps page callbacks in one locked list; a caller takes generation() when a call arrives and
 * passes it to listen, which compares it with the current one.
 */
#include "framework/events.hpp"

#include <algorithm>

namespace ambrel::framework {

std::uint64_t EventRegistry::generation() const {
    std::lock_guard lock(mutex_);
    return generation_;
}

std::uint64_t EventRegistry::listen(std::uint64_t generation, std::string event, std::uint64_t handler) {
    std::lock_guard lock(mutex_);
    const std::uint64_t id = next_event_id_++;
    // With generation 1 taken before a reset, the counter is now 2: the id is spent but nothing is
    // stored.
    if (generation == generation_) listeners_.push_back(Listener{id, std::move(event), handler});
    return id;
}

void EventRegistry::unlisten(std::string_view event, std::uint64_t event_id) {
    std::lock_guard lock(mutex_);
    std::erase_if(listeners_, [&](const Listener& l) { return l.event_id == event_id && l.event == event; });
}

// Returns copies, so the caller walks them without the lock.
std::vector<Listener> EventRegistry::listeners_of(std::string_view event) const {
    std::lock_guard lock(mutex_);
    std::vector<Listener> out;
    for (const Listener& l : listeners_) {
        if (l.event == event) out.push_back(l);
    }
    return out;
}

void EventRegistry::reset() {
    std::lock_guard lock(mutex_);
    ++generation_;
    listeners_.clear();
}

bool is_valid_event_name(std::string_view event) {
    // all_of is true for an empty range, so the empty name is refused here.
    if (event.empty()) return false;
    return std::all_of(event.begin(), event.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
               c == '/' || c == ':' || c == '_';
    });
}

}  // namespace ambrel::framework
