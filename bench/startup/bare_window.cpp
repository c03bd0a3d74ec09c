// bench-bare-window: the start-up benchmark's baseline. A GTK window of the
// program's size holding a WebKitGTK view with the program's engine settings
// and a page of a heading and a paragraph of Chinese text, loaded from memory.
// It ends when the window is closed.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "framework/gtk/engine_settings.hpp"

namespace {

constexpr char kTitle[] = "bare WebKitGTK window";

constexpr char kPage[] =
    "<!doctype html><html lang=\"zh-CN\"><head><meta charset=\"UTF-8\"><title>bare</title></head><body>"
    "<h1>一键安装 Codex</h1>"
    "<p>按步骤操作即可：选择工具，下载安装，配置代理 API，然后打开桌面 App。</p>"
    "</body></html>";

}  // namespace

int main(int argc, char** argv) {
    if (!gtk_init_check(&argc, &argv)) return 101;
    WebKitWebContext* context = webkit_web_context_new();
    WebKitSettings* settings = webkit_settings_new();
    ambrel::framework::apply_engine_settings(context, settings);
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", settings,
                                              nullptr));
    g_object_unref(settings);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), kTitle);
    gtk_widget_set_size_request(GTK_WIDGET(view), 980, 720);
    gtk_window_set_default_size(GTK_WINDOW(window), 980, 720);
    gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));

    // Loaded before the window is shown, as the program does.
    webkit_web_view_load_html(view, kPage, nullptr);
    gtk_widget_show_all(window);
    gtk_main();
    g_object_unref(context);
    return 0;
}
