// The web engine settings that decide the window's start-up cost. The program's
// window and the start-up benchmark's bare window both take them from here, so
// the benchmark's baseline always runs the engine the way the program does.
#pragma once

#include <webkit2/webkit2.h>

namespace ambrel::framework {

inline void apply_engine_settings(WebKitWebContext* context, WebKitSettings* settings) {
    // Every page comes from the embedded table in memory; the browser-sized
    // memory cache would only hold second copies.
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    // A form wizard in one small window gains nothing from GPU compositing,
    // which costs the web process about 100 MB and depends on the desktop's
    // GL drivers; the page is drawn in software.
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
}

}  // namespace ambrel::framework
