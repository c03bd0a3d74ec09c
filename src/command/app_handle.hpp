// The application handle that command bodies receive from the shell: an event
// emitter towards the page and the framework's path resolver. Bodies never see
// the window itself, so they run the same with or without one.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string_view>

#include "common/result.hpp"

namespace ambrel {

inline constexpr const char* kAppIdentifier = "com.tessaly";

class AppHandle {
public:
    virtual ~AppHandle() = default;
    // Sends an event to every listener of the page. Delivery failures are ignored.
    virtual void emit(std::string_view event, const nlohmann::ordered_json& payload) = 0;
    // The application's local data folder: LocalAppData joined with the identifier,
    // or the error "unknown path" when that folder cannot be had.
    virtual Result<std::filesystem::path> app_local_data_dir() const;
};

}  // namespace ambrel
