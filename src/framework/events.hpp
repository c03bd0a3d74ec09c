// The page's event listeners: "plugin:event|listen" registers a page callback
// for an event name and answers a fresh event id; emit runs the callbacks of
// every listener of that event in registration order.
//
// Listeners belong to one page load. A new load clears them and starts a new
// generation; a listen that was sent by the previous page but is carried out
// after the new load committed is dropped, so it can never run a callback id
// of the new page.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace ambrel::framework {

struct Listener {
    std::uint64_t event_id = 0;
    std::string event;
    std::uint64_t handler = 0;  // the page's callback id
};

class EventRegistry {
public:
    std::uint64_t generation() const;
    // Answers a fresh event id. A listen sent by a page load that is gone
    // (another generation) registers nothing, so its id never fires.
    std::uint64_t listen(std::uint64_t generation, std::string event, std::uint64_t handler);
    void unlisten(std::string_view event, std::uint64_t event_id);
    std::vector<Listener> listeners_of(std::string_view event) const;
    // A new page load committed.
    void reset();

private:
    mutable std::mutex mutex_;
    std::uint64_t generation_ = 1;
    std::uint64_t next_event_id_ = 1;
    std::vector<Listener> listeners_;
};

// Event names may hold ASCII letters, digits, "-", "/", ":" and "_".
bool is_valid_event_name(std::string_view event);

}  // namespace ambrel::framework
