// The window build of the framework: one GTK window per configured window, a
// WebKitGTK view that serves the embedded assets under ambrel://localhost/,
// the bridge's script-message handler, events and navigation rules.
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <unistd.h>

#include "common/cancel.hpp"
#include "framework/app.hpp"
#include "framework/asset_resolver.hpp"
#include "framework/bridge_script.hpp"
#include "framework/command_executor.hpp"
#include "framework/gtk/engine_settings.hpp"
#include "framework/gtk/origin.hpp"

namespace ambrel::framework {

namespace {

// How long the ending program waits for its downloads to remove their files
// (an installation's merge and staging folder are waited for whatever it takes).
constexpr std::chrono::seconds kCloseWait{10};

// The exit code after the display was lost (as GDK's own handler gives).
constexpr int kDisplayLostExit = 1;

// The program's end, once the event loop no longer runs or the display is
// gone: the work stops and ends whole, then the process ends, by the signal
// that asked for it, if one did. Threads that still run a command are
// abandoned: no destructor runs that they might still be using.
[[noreturn]] void end_program(int code) {
    cancel::request();
    (void)cancel::wait_for_guards(kCloseWait);
    std::fflush(stdout);
    std::fflush(stderr);
    if (const int signo = cancel::ending_signal()) cancel::end_by_signal(signo);
    std::_Exit(code);
}

// Xlib ends the process when this returns: the display is gone (a logout, the
// X server ended), so nothing more is drawn and nothing of it is touched.
int on_display_lost(Display*) { end_program(kDisplayLostExit); }

// Hands work from any thread to the GTK main thread, strictly in the order it
// was posted (one drain source runs every queued item in turn).
class MainThreadQueue {
public:
    void post(std::function<void()> fn) {
        bool schedule = false;
        {
            std::lock_guard lock(mutex_);
            schedule = queue_.empty() && !scheduled_;
            queue_.push_back(std::move(fn));
            if (schedule) scheduled_ = true;
        }
        if (schedule) g_main_context_invoke(nullptr, &MainThreadQueue::drain, this);
    }

private:
    static gboolean drain(gpointer data) {
        auto* self = static_cast<MainThreadQueue*>(data);
        for (;;) {
            std::function<void()> fn;
            {
                std::lock_guard lock(self->mutex_);
                if (self->queue_.empty()) {
                    self->scheduled_ = false;
                    return G_SOURCE_REMOVE;
                }
                fn = std::move(self->queue_.front());
                self->queue_.pop_front();
            }
            fn();
        }
    }

    std::mutex mutex_;
    std::deque<std::function<void()>> queue_;
    bool scheduled_ = false;
};

class Runtime;

class WindowAppHandle final : public AppHandle {
public:
    explicit WindowAppHandle(Runtime& runtime) : runtime_(runtime) {}
    void emit(std::string_view event, const nlohmann::ordered_json& payload) override;

private:
    Runtime& runtime_;
};

class Runtime {
public:
    Runtime(AppContext context, CallRouter router, RunFlags flags)
        : context_(std::move(context)), router_(std::move(router)), flags_(flags), app_(*this),
          run_key_(new_run_key()) {}

    Result<void> build();
    // Takes the window off the screen, unless it is gone already.
    void hide_window();
    void post_main(std::function<void()> fn) { main_.post(std::move(fn)); }
    void deliver_event(const std::string& event, const std::string& payload_json);

private:
    static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data);
    static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                               gpointer data);
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer data);
    static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data);
    static void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer data);
    static void on_window_realize(GtkWidget* widget, gpointer data);
    static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data);
    static WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer data);

    void answer(Invocation call, const Caller& caller, WebKitScriptMessageReply* reply, JSCContext* js);
    static void return_reply(WebKitScriptMessageReply* reply, JSCContext* js, const InvokeReply& result);

    AppContext context_;
    CallRouter router_;
    RunFlags flags_;
    WindowAppHandle app_;
    std::string run_key_;
    EventRegistry events_;
    MainThreadQueue main_;
    // Never destroyed: when the window closes the process ends while a body
    // may still be running on the command thread.
    CommandExecutor* executor_ = new CommandExecutor();
    GtkWidget* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    const WindowSettings* settings_ = nullptr;
    int reloads_after_crash_ = 0;
};

void WindowAppHandle::emit(std::string_view event, const nlohmann::ordered_json& payload) {
    std::string text = payload.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    runtime_.post_main([this, name = std::string(event), text = std::move(text)] {
        runtime_.deliver_event(name, text);
    });
}

void Runtime::deliver_event(const std::string& event, const std::string& payload_json) {
    if (view_ == nullptr) return;
    const auto listeners = events_.listeners_of(event);
    if (listeners.empty()) return;
    const std::string name = nlohmann::json(event).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::string script = "(function(b){if(!b)return;";
    for (const Listener& l : listeners) {
        script += "try{b.runCallback(" + std::to_string(l.handler) + ",{\"event\":" + name +
                  ",\"id\":" + std::to_string(l.event_id) + ",\"payload\":" + payload_json +
                  "});}catch(e){console.error(e);}";
    }
    script += "})(window.__AMBREL_BRIDGE__);";
    // Delivery failures are ignored: no callback is given.
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
}

void Runtime::on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<Runtime*>(data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    if (!is_own_origin(uri ? uri : "")) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, "unknown host");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    const char* path = webkit_uri_scheme_request_get_path(request);
    auto served = serve_asset(self->context_.assets, path ? path : "/");
    if (!served) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such asset");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    const gsize size = served->bytes.size();
    auto* owned = new std::vector<std::uint8_t>(std::move(served->bytes));
    GBytes* bytes = g_bytes_new_with_free_func(
        owned->data(), size, [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); }, owned);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    webkit_uri_scheme_response_set_content_type(response, served->media_type.c_str());
    // The page's own fetches see the type too. No content-security-policy header.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", served->media_type.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

gboolean Runtime::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer data) {
    auto* self = static_cast<Runtime*>(data);
    // The handler exists only in the bridge's own script world, which runs in
    // the top frame of our own page; a message is still judged by where the
    // view is now.
    if (self->view_ == nullptr || !jsc_value_is_string(value)) {
        webkit_script_message_reply_return_error_message(reply, "the command bridge refused the call");
        return TRUE;
    }
    char* text = jsc_value_to_string(value);
    auto call = parse_bridge_message(text ? text : "", self->run_key_);
    g_free(text);
    if (!call) {
        webkit_script_message_reply_return_error_message(reply, call.error().c_str());
        return TRUE;
    }
    const char* current = webkit_web_view_get_uri(self->view_);
    const std::string page_url = current ? current : "";
    const Caller caller{self->settings_->label, self->settings_->label, is_own_origin(page_url), page_url};
    self->answer(std::move(*call), caller, webkit_script_message_reply_ref(reply),
                 JSC_CONTEXT(g_object_ref(jsc_value_get_context(value))));
    return TRUE;
}

void Runtime::return_reply(WebKitScriptMessageReply* reply, JSCContext* js, const InvokeReply& result) {
    const std::string text = encode_reply(result);
    JSCValue* value = jsc_value_new_string(js, text.c_str());
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
    webkit_script_message_reply_unref(reply);
    g_object_unref(js);
}

void Runtime::answer(Invocation call, const Caller& caller, WebKitScriptMessageReply* reply, JSCContext* js) {
    const std::uint64_t generation = events_.generation();
    if (call.command.starts_with("plugin:")) {
        // Module calls (listen, unlisten, open_url) are answered here on the
        // main thread as they arrive: a link or a subscription never waits for
        // a long command, and a listen takes effect before any later command.
        return_reply(reply, js, router_.route(app_, call, events_, context_.access_authority, generation, caller));
        return;
    }
    // The program's commands run one at a time, in arrival order, on the command thread.
    executor_->post([this, call = std::move(call), caller, reply, js, generation] {
        InvokeReply result = router_.route(app_, call, events_, context_.access_authority, generation, caller);
        post_main([reply, js, result = std::move(result)] { return_reply(reply, js, result); });
    });
}

gboolean Runtime::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);  // no window is ever created
        return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        if (!is_allowed_navigation(uri ? uri : "")) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
    }
    return FALSE;
}

void Runtime::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    if (event == WEBKIT_LOAD_COMMITTED) static_cast<Runtime*>(data)->events_.reset();
}


void Runtime::on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer data) {
    // The page's process died (crash or memory limit): show the start page
    // again instead of a blank window, a few times at most.
    auto* self = static_cast<Runtime*>(data);
    if (self->reloads_after_crash_ >= 3) return;
    ++self->reloads_after_crash_;
    const std::string start = std::string(kOwnOrigin) + "/" + self->settings_->url;
    webkit_web_view_load_uri(view, start.c_str());
}

void Runtime::on_window_realize(GtkWidget* widget, gpointer data) {
    auto* self = static_cast<Runtime*>(data);
    int functions = GDK_FUNC_MOVE;
    if (self->settings_->resizable) functions |= GDK_FUNC_RESIZE;
    if (self->settings_->maximizable && self->settings_->resizable) functions |= GDK_FUNC_MAXIMIZE;
    if (self->settings_->minimizable) functions |= GDK_FUNC_MINIMIZE;
    if (self->settings_->closable) functions |= GDK_FUNC_CLOSE;
    gdk_window_set_functions(gtk_widget_get_window(widget), static_cast<GdkWMFunction>(functions));
}

void Runtime::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    auto* self = static_cast<Runtime*>(data);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, self->context_.configuration.product_name.c_str());
    const SemVer& v = self->context_.package_identity.version;
    webkit_application_info_set_version(info, static_cast<guint64>(v.major), static_cast<guint64>(v.minor),
                                        static_cast<guint64>(v.patch));
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(&Runtime::on_automation_create_view), self);
}

WebKitWebView* Runtime::on_automation_create_view(WebKitAutomationSession*, gpointer data) {
    return static_cast<Runtime*>(data)->view_;
}

Result<void> Runtime::build() {
    if (!gtk_init_check(nullptr, nullptr)) {
        const char* display = g_getenv("DISPLAY");
        const char* wayland = g_getenv("WAYLAND_DISPLAY");
        if ((display == nullptr || *display == '\0') && (wayland == nullptr || *wayland == '\0')) {
            return fail("cannot open a display: neither DISPLAY nor WAYLAND_DISPLAY is set");
        }
        return fail("cannot open the display " + std::string(display ? display : wayland));
    }
    if (context_.configuration.windows.empty()) return fail("the configuration has no window");
    settings_ = &context_.configuration.windows.front();
    const WindowSettings& w = *settings_;
    if (!w.create) return fail("the main window is not created by the configuration");

    WebKitWebContext* web = webkit_web_context_new();
    webkit_web_context_register_uri_scheme(web, kOwnScheme, &Runtime::on_scheme_request, this, nullptr);
    // Not registered as secure: the page's origin is not a secure context, so
    // fetches to plain-http providers are not blocked as mixed content.
    webkit_security_manager_register_uri_scheme_as_cors_enabled(webkit_web_context_get_security_manager(web),
                                                                 kOwnScheme);
    if (flags_.automation) {
        webkit_web_context_set_automation_allowed(web, TRUE);
        g_signal_connect(web, "automation-started", G_CALLBACK(&Runtime::on_automation_started), this);
    }

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    const char* allow[] = {kOwnOriginPattern, nullptr};
    auto add_script = [&](const std::string& source) {
        WebKitUserScript* script =
            webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
        webkit_user_content_manager_add_script(content, script);
        webkit_user_script_unref(script);
    };
    WebKitUserScript* world_script =
        webkit_user_script_new_for_world(bridge_world_script(run_key_).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kBridgeWorldName, allow,
                                         nullptr);
    webkit_user_content_manager_add_script(content, world_script);
    webkit_user_script_unref(world_script);
    add_script(bridge_page_script());
    for (const Plugin& plugin : router_.plugins()) {
        if (!plugin.page_script.empty()) add_script(plugin.page_script);
    }
    const std::string signal = std::string("script-message-with-reply-received::") + kBridgeHandlerName;
    g_signal_connect(content, signal.c_str(), G_CALLBACK(&Runtime::on_message), this);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, kBridgeHandlerName,
                                                                           kBridgeWorldName);

    WebKitSettings* web_settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(web_settings, w.devtools.value_or(false));
    webkit_settings_set_enable_javascript(web_settings, !w.javascript_disabled);
    if (w.user_agent) webkit_settings_set_user_agent(web_settings, w.user_agent->c_str());
    apply_engine_settings(web, web_settings);

    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web, "user-content-manager", content,
                                         "settings", web_settings, "is-controlled-by-automation",
                                         flags_.automation ? TRUE : FALSE, nullptr));
    g_object_unref(web_settings);
    g_object_unref(content);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(&Runtime::on_decide_policy), this);
    g_signal_connect(view_, "create", G_CALLBACK(&Runtime::on_create), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(&Runtime::on_load_changed), this);
    // No handler of the view's "close": window.close() from the page does not
    // end the program (the program handles no window events, and browsers
    // ignore close() in a window that no script opened). Only the user closes
    // the window, so page code never cuts a running download short.
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(&Runtime::on_web_process_terminated), this);

    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), w.title.c_str());
    gtk_window_set_position(GTK_WINDOW(window_), w.center ? GTK_WIN_POS_CENTER : GTK_WIN_POS_NONE);
    gtk_window_set_decorated(GTK_WINDOW(window_), w.decorations);
    gtk_window_set_deletable(GTK_WINDOW(window_), w.closable);
    gtk_window_set_accept_focus(GTK_WINDOW(window_), w.focusable);
    gtk_window_set_focus_on_map(GTK_WINDOW(window_), w.focus);
    gtk_window_set_keep_above(GTK_WINDOW(window_), w.always_on_top);
    gtk_window_set_keep_below(GTK_WINDOW(window_), w.always_on_bottom);
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window_), w.skip_taskbar);
    // A window that is not resizable takes its content's size request as its
    // fixed size (equal minimum and maximum size hints).
    gtk_widget_set_size_request(GTK_WIDGET(view_), static_cast<int>(w.width), static_cast<int>(w.height));
    gtk_window_set_default_size(GTK_WINDOW(window_), static_cast<int>(w.width), static_cast<int>(w.height));
    gtk_window_set_resizable(GTK_WINDOW(window_), w.resizable);
    if (context_.window_icon && context_.window_icon->rgba.size() ==
                                    static_cast<std::size_t>(context_.window_icon->width) *
                                        context_.window_icon->height * 4) {
        const WindowIcon& icon = *context_.window_icon;
        GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                                     static_cast<int>(icon.width), static_cast<int>(icon.height),
                                                     static_cast<int>(icon.width * 4), nullptr, nullptr);
        gtk_window_set_icon(GTK_WINDOW(window_), pixbuf);
        g_object_unref(pixbuf);
    }
    g_signal_connect(window_, "realize", G_CALLBACK(&Runtime::on_window_realize), this);
    g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                         static_cast<Runtime*>(data)->window_ = nullptr;
                         gtk_main_quit();
                     }),
                     this);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));

    context_.assets.setup();
    const std::string start = std::string(kOwnOrigin) + "/" + w.url;
    webkit_web_view_load_uri(view_, start.c_str());
    if (w.visible) gtk_widget_show_all(window_);
    if (w.fullscreen) gtk_window_fullscreen(GTK_WINDOW(window_));
    if (w.focus && w.visible) gtk_window_present(GTK_WINDOW(window_));
    return {};
}

void Runtime::hide_window() {
    if (window_ != nullptr) gtk_widget_hide(window_);
}

}  // namespace

Builder Builder::default_builder() {
    Builder builder;
    builder.plugins_.push_back(event_plugin());
    return builder;
}

Builder& Builder::plugin(Plugin plugin) {
    plugins_.push_back(std::move(plugin));
    return *this;
}

Builder& Builder::invoke_handler(CommandHandler handler) {
    handler_ = std::move(handler);
    return *this;
}

Result<void> Builder::run(AppContext context, RunFlags flags) && {
    // SIGTERM, SIGINT and SIGHUP end the program as closing the window does.
    cancel::catch_ending_signals();
    // Lives until the process ends.
    auto* runtime = new Runtime(std::move(context), CallRouter(std::move(handler_), std::move(plugins_)), flags);
    auto built = runtime->build();
    if (!built) {
        delete runtime;
        return built;
    }
    // A display that goes away (a logout) ends the program the same way, where
    // GDK's own handler would end it at once.
    if (GdkDisplay* display = gdk_display_get_default(); display != nullptr && GDK_IS_X11_DISPLAY(display)) {
        XSetIOErrorHandler(&on_display_lost);
    }
    // The loop ends when the only window is closed, or when the program is
    // asked to end (an ending signal; the request makes this descriptor readable).
    g_unix_fd_add(
        cancel::fd(), G_IO_IN,
        [](gint, GIOCondition, gpointer) -> gboolean {
            gtk_main_quit();
            return G_SOURCE_REMOVE;
        },
        nullptr);
    gtk_main();
    // Requests and downloads stop, downloads remove their temporary files, an
    // extraction stops and removes its staging folder, a merge ends whole; the
    // window is taken off the screen meanwhile.
    cancel::request();
    runtime->hide_window();
    if (GdkDisplay* display = gdk_display_get_default()) gdk_display_flush(display);
    end_program(0);
}

}  // namespace ambrel::framework
