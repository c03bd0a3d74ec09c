/*
 * Joins the platform's local data folder with the identifier, replacing lookup errors with fixed
 * text.
 */
#include "command/app_handle.hpp"

#include "platform/known_folders.hpp"

namespace ambrel {

Result<std::filesystem::path> AppHandle::app_local_data_dir() const {
    auto local = platform::local_app_data_dir();
    if (!local) return fail("unknown path");
    return *local / kAppIdentifier;
}

}  // namespace ambrel
