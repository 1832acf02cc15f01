// The WebKitGTK host: the GTK window, the web view in it with its user
// content manager (the document-start scripts and the message handler), the
// lock on navigation, the dispatch queue on the GTK main loop and the loop.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>

#include "base/log.h"
#include "webview/host_common.h"
#include "webview/webkitgtk.h"

namespace zk {

namespace {

// The page loaded from a string has no address of its own: WebKit names it
// about:blank.
bool isOwnDocument(const char* uri) { return uri && std::string(uri) == "about:blank"; }

// What a Dispatch call reaches: the queue, and whether the host still lives
// (a function dispatched after the host has gone is dropped, not run on it).
struct Pending {
    std::mutex mu;  // guards alive
    bool alive = true;
    DispatchQueue q;
};

gboolean drainPending(gpointer data) {
    auto* p = static_cast<std::shared_ptr<Pending>*>(data);
    bool alive;
    {
        std::lock_guard lock((*p)->mu);
        alive = (*p)->alive;
    }
    if (alive) (*p)->q.drain();
    return G_SOURCE_REMOVE;
}

void freePending(gpointer data) { delete static_cast<std::shared_ptr<Pending>*>(data); }

class GtkHost final : public BridgeHost {
public:
    explicit GtkHost(const GtkViewOptions& o) : opts_(o) {}

    ~GtkHost() override {
        {
            std::lock_guard lock(pending_->mu);
            pending_->alive = false;
        }
        if (ucm_) g_signal_handlers_disconnect_by_data(ucm_, this);
        if (view_) g_signal_handlers_disconnect_by_data(view_, this);
        if (window_) gtk_widget_destroy(window_);
        if (ucm_) g_object_unref(ucm_);
        if (context_) g_object_unref(context_);
    }

    bool create() {
        context_ = webkit_web_context_new_ephemeral();
        ucm_ = webkit_user_content_manager_new();
        g_signal_connect(ucm_, "script-message-received::external", G_CALLBACK(onScriptMessage), this);
        if (!webkit_user_content_manager_register_script_message_handler(ucm_, "external")) {
            log::line("webkitgtk: the message handler could not be registered");
            return false;
        }
        view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager",
                                             ucm_, nullptr));
        if (!view_) return false;
        WebKitSettings* s = webkit_web_view_get_settings(view_);
        webkit_settings_set_enable_developer_extras(s, opts_.debug);
        webkit_settings_set_enable_write_console_messages_to_stdout(s, opts_.pageConsole);
        g_signal_connect(view_, "decide-policy", G_CALLBACK(onDecidePolicy), this);
        g_signal_connect(view_, "context-menu", G_CALLBACK(onContextMenu), this);
        g_signal_connect(view_, "web-process-terminated", G_CALLBACK(onWebProcessTerminated), this);
        g_signal_connect(view_, "button-press-event", G_CALLBACK(onButton), this);
        g_signal_connect(view_, "button-release-event", G_CALLBACK(onButton), this);

        window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_title(GTK_WINDOW(window_), opts_.title.c_str());
        gtk_window_set_decorated(GTK_WINDOW(window_), FALSE);
        gtk_window_set_resizable(GTK_WINDOW(window_), FALSE);
        gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
        if (!opts_.iconName.empty()) gtk_window_set_icon_name(GTK_WINDOW(window_), opts_.iconName.c_str());
        // Logical pixels: GTK scales them by the screen's factor.
        gtk_widget_set_size_request(GTK_WIDGET(view_), opts_.width, opts_.height);
        gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
        gtk_widget_show(GTK_WIDGET(view_));
        Init("window.external={invoke:s=>window.webkit.messageHandlers.external.postMessage(s)}");
        return true;
    }

    void* Window() override { return window_; }

    void SetHtml(const std::string& html) override {
        html_ = html;
        ++ownNavigations_;
        webkit_web_view_load_html(view_, html.c_str(), nullptr);
    }

    void Init(const std::string& js) override {
        WebKitUserScript* s = webkit_user_script_new(js.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(ucm_, s);
        webkit_user_script_unref(s);
    }

    void Eval(const std::string& js) override {
        webkit_web_view_evaluate_javascript(view_, js.data(), gssize(js.size()), nullptr, nullptr, nullptr, nullptr,
                                            nullptr);
    }

    void Dispatch(std::function<void()> fn) override {
        // One idle source per batch; the queue keeps the order of the calls.
        if (pending_->q.push(std::move(fn)))
            g_idle_add_full(G_PRIORITY_DEFAULT, drainPending, new std::shared_ptr<Pending>(pending_), freePending);
    }

    void Run() override { gtk_main(); }
    void Terminate() override { gtk_main_quit(); }

    bool beginDrag() {
        if (!pressed_) return false;
        gtk_window_begin_move_drag(GTK_WINDOW(window_), int(press_.button), int(press_.x_root), int(press_.y_root),
                                   press_.time);
        pressed_ = false;
        return true;
    }

private:
    static void onScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* r, gpointer self) {
        auto* h = static_cast<GtkHost*>(self);
        if (!isOwnDocument(webkit_web_view_get_uri(h->view_))) {
            log::line("webkitgtk: message from another document dropped");
            return;
        }
        JSCValue* v = webkit_javascript_result_get_js_value(r);
        if (!v || !jsc_value_is_string(v)) return;
        char* text = jsc_value_to_string(v);
        std::string s = text ? text : "";
        g_free(text);
        h->pageMessage(s);
    }

    // The document-start scripts (and with them the call bridge) run in
    // every document the view shows, so it shows only the page that SetHtml
    // gave it: every other navigation (a dropped link, a script changing the
    // address, a reload, a frame) is refused. A new window is never opened:
    // secure addresses go to the user's browser, anything else is dropped.
    static gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType type,
                                   gpointer self) {
        auto* h = static_cast<GtkHost*>(self);
        if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
        WebKitNavigationAction* a =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(d));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(a));
        if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
            webkit_policy_decision_ignore(d);
            std::string u = uri ? uri : "";
            if (u.rfind("https://", 0) == 0 && h->opts_.openExternal) h->opts_.openExternal(u);
            return TRUE;
        }
        if (h->ownNavigations_ > 0 && isOwnDocument(uri)) {
            --h->ownNavigations_;
            webkit_policy_decision_use(d);
            return TRUE;
        }
        webkit_policy_decision_ignore(d);
        log::line("webkitgtk: navigation cancelled");
        return TRUE;
    }

    static gboolean onContextMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                                  gpointer self) {
        return static_cast<GtkHost*>(self)->opts_.debug ? FALSE : TRUE;
    }

    // The page's process is gone (crashed, or killed for its memory): the
    // page comes back in a new one instead of leaving the window blank.
    static void onWebProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self) {
        auto* h = static_cast<GtkHost*>(self);
        log::line("webkitgtk: web process ended, reason", int(reason), "- loading the page again");
        if (!h->html_.empty()) h->SetHtml(h->html_);
    }

    // The press that a "win.drag" continues: the page asks for the move in
    // answer to its mousedown, which arrives here first.
    static gboolean onButton(GtkWidget*, GdkEventButton* e, gpointer self) {
        auto* h = static_cast<GtkHost*>(self);
        if (e->type == GDK_BUTTON_PRESS && e->button == GDK_BUTTON_PRIMARY) {
            h->press_ = *e;
            h->pressed_ = true;
        } else if (e->type == GDK_BUTTON_RELEASE && e->button == h->press_.button) {
            h->pressed_ = false;
        }
        return FALSE;
    }

    GtkViewOptions opts_;
    WebKitWebContext* context_ = nullptr;
    WebKitUserContentManager* ucm_ = nullptr;
    WebKitWebView* view_ = nullptr;  // owned by window_
    GtkWidget* window_ = nullptr;
    std::string html_;
    int ownNavigations_ = 0;  // SetHtml navigations not yet decided; UI thread only
    GdkEventButton press_{};
    bool pressed_ = false;  // UI thread only
    std::shared_ptr<Pending> pending_ = std::make_shared<Pending>();
};

}  // namespace

std::unique_ptr<WebView> newGtkWebView(const GtkViewOptions& o) {
    auto h = std::make_unique<GtkHost>(o);
    if (!h->create()) return nullptr;
    log::line("webkitgtk: created, version", webkitVersion());
    return h;
}

bool beginWindowDrag(WebView& w) { return static_cast<GtkHost&>(w).beginDrag(); }

std::string webkitVersion() {
    return std::to_string(webkit_get_major_version()) + "." + std::to_string(webkit_get_minor_version()) + "." +
           std::to_string(webkit_get_micro_version());
}

}  // namespace zk
