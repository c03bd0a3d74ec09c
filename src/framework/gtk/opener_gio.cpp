/*
 * Passes a URL to the desktop's default handler through GIO and reports failure as a Result, then
 * supplies that function to the generic opener module.
 */
#include "framework/gtk/opener_gio.hpp"

#include <gio/gio.h>

namespace ambrel::framework {

Result<void> open_with_default_handler(const std::string& url) {
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
        std::string message = "Failed to open url " + url + ": " + (error ? error->message : "unknown error");
        // The text was copied above, because this frees the error.
        g_clear_error(&error);
        return fail(std::move(message));
    }
    return {};
}

Plugin system_opener_plugin(bool link_handling) {
    return opener_plugin(link_handling, &open_with_default_handler);
}

}  // namespace ambrel::framework
