// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/app_delegate.h"

#include <cstring>
#include <string>
#include <utility>

#include "app/bundle.h"
#include "app/page_origin.h"
#include "app/reader_table.h"
#include "app/script_message.h"
#include "app/web_view_policies.h"
#include "app/web_view_target.h"
#include "app/window_state.h"
#include "bridge/bridge.h"
#include "linux/glib_main_queue.h"
#include "server/web_server.h"

namespace tonavirk {

namespace {

constexpr int defaultWidth = 1280;
constexpr int defaultHeight = 860;
constexpr const char* frameName = "Main";
constexpr const char* handlerName = "tonavirk";

// One line per menu item, in menu order: its menu, section (a line between sections),
// title, action, shortcuts and handler. Actions, menus and shortcuts are all made from it.
struct MenuItem {
    const char* menu;
    int section;
    const char* title;
    const char* action;
    const char* accels[3];
    void (*handler)(GSimpleAction*, GVariant*, gpointer);
};

}  // namespace

AppDelegate::AppDelegate() : AppDelegate(makeReaderTable()) {}

AppDelegate::AppDelegate(Bridge::Readers readers)
    : mainQueue_(std::make_shared<GLibMainQueue>()),
      server_(WebServer::create(mainQueue_)),
      bridge_(Bridge::create(mainQueue_, std::move(readers), makeMotionClient())) {}

AppDelegate::~AppDelegate() {
    policies_.reset();
    if (window_) g_object_unref(window_);
}

void AppDelegate::attach(GtkApplication* app) {
    app_ = app;
    g_signal_connect(app, "activate", G_CALLBACK(onActivate), this);
    g_signal_connect(app, "shutdown", G_CALLBACK(onShutdown), this);
}

void AppDelegate::onActivate(GApplication*, gpointer data) {
    auto* self = static_cast<AppDelegate*>(data);
    if (self->launched_) {
        // Launched again while running: bring the one window forward.
        if (self->window_) gtk_window_present(self->window_);
        return;
    }
    self->launched_ = true;
    self->applicationDidFinishLaunching();
}

void AppDelegate::onShutdown(GApplication*, gpointer data) {
    static_cast<AppDelegate*>(data)->applicationWillTerminate();
}

void AppDelegate::applicationDidFinishLaunching() {
    buildMenus();
    createWebView();
    createWindow();
    startServer();
}

void AppDelegate::applicationWillTerminate() {
    if (terminated_) return;
    terminated_ = true;
    bridge_->shutdown();
}

void AppDelegate::reload() {
    if (webView_) webkit_web_view_reload(webView_);
}

void AppDelegate::buildMenus() {
    static const MenuItem items[] = {
        {"Tonavirk", 0, "About Tonavirk", "about", {}, actionAbout},
        {"Tonavirk", 1, "Hide Tonavirk", "hide", {"<Primary>h"}, actionHide},
        {"Tonavirk", 2, "Quit Tonavirk", "quit", {"<Primary>q"}, actionQuit},
        {"Edit", 0, "Undo", "undo", {"<Primary>z"}, actionEdit},
        {"Edit", 0, "Redo", "redo", {"<Primary><Shift>z"}, actionEdit},
        {"Edit", 1, "Cut", "cut", {"<Primary>x"}, actionEdit},
        {"Edit", 1, "Copy", "copy", {"<Primary>c"}, actionEdit},
        {"Edit", 1, "Paste", "paste", {"<Primary>v"}, actionEdit},
        {"Edit", 1, "Select All", "select-all", {"<Primary>a"}, actionEdit},
        {"View", 0, "Reload", "reload", {"<Primary>r"}, actionReload},
        {"View", 0, "Enter Full Screen", "fullscreen", {"<Primary>f", "F11"}, actionFullScreen},
        {"Window", 0, "Minimize", "minimize", {"<Primary>m"}, actionMinimize},
    };
    GMenu* bar = g_menu_new();
    GMenu* menu = nullptr;
    GMenu* section = nullptr;
    const MenuItem* last = nullptr;
    const auto endSection = [&] {
        if (!section) return;
        g_menu_append_section(menu, nullptr, G_MENU_MODEL(section));
        g_object_unref(section);
        section = nullptr;
    };
    const auto endMenu = [&] {
        endSection();
        if (!menu) return;
        g_menu_append_submenu(bar, last->menu, G_MENU_MODEL(menu));
        g_object_unref(menu);
        menu = nullptr;
    };
    for (const auto& item : items) {
        const GActionEntry entry{item.action, item.handler, nullptr, nullptr, nullptr, {}};
        g_action_map_add_action_entries(G_ACTION_MAP(app_), &entry, 1, this);
        if (!last || std::strcmp(last->menu, item.menu) != 0) {
            endMenu();
            menu = g_menu_new();
        } else if (last->section != item.section) {
            endSection();
        }
        if (!section) section = g_menu_new();
        const std::string detailed = std::string("app.") + item.action;
        g_menu_append(section, item.title, detailed.c_str());
        if (item.accels[0]) gtk_application_set_accels_for_action(app_, detailed.c_str(), item.accels);
        last = &item;
    }
    endMenu();
    gtk_application_set_menubar(app_, G_MENU_MODEL(bar));
    g_object_unref(bar);
}

void AppDelegate::createWebView() {
    WebKitUserContentManager* manager = webkit_user_content_manager_new();
    // Connect before registering, so no message can arrive unheard.
    g_signal_connect(manager, (std::string("script-message-received::") + handlerName).c_str(),
                     G_CALLBACK(onScriptMessage), this);
    webkit_user_content_manager_register_script_message_handler(manager, handlerName, nullptr);

    WebKitSettings* settings = webkit_settings_new_with_settings(
        "enable-developer-extras", TRUE, "media-playback-requires-user-gesture", FALSE, nullptr);
    // The settings alone still hold sound back until a click; the policy lets it play.
    WebKitWebsitePolicies* policies =
        webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);
    webView_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", manager, "settings", settings,
                                            "website-policies", policies, nullptr));
    g_object_unref(manager);
    g_object_unref(settings);
    g_object_unref(policies);

    target_ = std::make_shared<WebViewTarget>(webView_);
    bridge_->setWebView(target_);
}

void AppDelegate::createWindow() {
    GtkWidget* window = gtk_application_window_new(app_);
    window_ = GTK_WINDOW(g_object_ref(window));
    gtk_window_set_title(window_, "Tonavirk");
    gtk_application_window_set_show_menubar(GTK_APPLICATION_WINDOW(window), TRUE);

    auto frame = readWindowFrame(windowStateFile(), frameName);
    gtk_window_set_default_size(window_, frame ? frame->width : defaultWidth, frame ? frame->height : defaultHeight);
    if (frame && frame->maximized) gtk_window_maximize(window_);

    gtk_window_set_child(window_, GTK_WIDGET(webView_));
    policies_ = std::make_unique<WebViewPolicies>(webView_, window_, [this] { return servedPort_; });

    g_signal_connect(window, "close-request", G_CALLBACK(onCloseRequest), this);
    g_signal_connect(window, "destroy", G_CALLBACK(onWindowDestroy), this);
    g_signal_connect(window, "notify::fullscreened", G_CALLBACK(onFullscreened), this);
    gtk_window_present(window_);
}

void AppDelegate::startServer() {
    auto executable = executablePath();
    auto folder = executable ? pageFolderFor(*executable) : std::nullopt;
    if (!folder) return;  // no folder to look in: a window without a page
    // A missing page folder is still served: the view shows the server's "Not found".
    server_->start(*folder, [this](std::uint16_t port) { pageReady(port); });
}

void AppDelegate::pageReady(std::uint16_t port) {
    servedPort_ = port;
    if (webView_) webkit_web_view_load_uri(webView_, pageUrl(port).c_str());
}

void AppDelegate::saveWindowFrame() {
    if (!window_) return;
    WindowFrame frame;
    // The default size stays the restored size while maximized or full screen.
    gtk_window_get_default_size(window_, &frame.width, &frame.height);
    frame.maximized = gtk_window_is_maximized(window_);
    if (frame.width <= 0 || frame.height <= 0) return;
    writeWindowFrame(windowStateFile(), frameName, frame);
}

gboolean AppDelegate::onCloseRequest(GtkWindow*, gpointer data) {
    static_cast<AppDelegate*>(data)->saveWindowFrame();
    return FALSE;  // close; the last window closing ends the application
}

void AppDelegate::onWindowDestroy(GtkWidget*, gpointer data) {
    auto* self = static_cast<AppDelegate*>(data);
    self->webView_ = nullptr;
}

void AppDelegate::onFullscreened(GObject* window, GParamSpec*, gpointer) {
    // Full screen means the page alone, as on other desktops.
    gboolean full = gtk_window_is_fullscreen(GTK_WINDOW(window));
    gtk_application_window_set_show_menubar(GTK_APPLICATION_WINDOW(window), !full);
}

void AppDelegate::onScriptMessage(WebKitUserContentManager*, JSCValue* value, gpointer data) {
    auto* self = static_cast<AppDelegate*>(data);
    // The catalogue, the readings and the motion tool are the page's alone.
    if (!postedByPage(self->webView_, self->servedPort_)) return;
    // Only the members the bridge reads: a page flooding us with huge bodies must not
    // cost a JSON round trip of each on the main thread.
    self->bridge_->userContentController(messageBody(value, Bridge::messageKeys));
}

void AppDelegate::actionAbout(GSimpleAction*, GVariant*, gpointer data) {
    auto* self = static_cast<AppDelegate*>(data);
    gtk_show_about_dialog(self->window_, "program-name", "Tonavirk", "version", TONAVIRK_VERSION, "comments",
                          "Your computer's sensors as a musical instrument.", "logo-icon-name",
                          "applications-multimedia", "copyright", "\u00A9 2026 The Tonavirk developers", "license-type",
                          GTK_LICENSE_GPL_3_0, nullptr);
}

void AppDelegate::actionHide(GSimpleAction*, GVariant*, gpointer data) {
    // There is no hiding a whole application here; the one window goes down instead.
    auto* self = static_cast<AppDelegate*>(data);
    if (self->window_) gtk_window_minimize(self->window_);
}

void AppDelegate::actionQuit(GSimpleAction*, GVariant*, gpointer data) {
    auto* self = static_cast<AppDelegate*>(data);
    // Through the window, so its size is remembered as on any other close.
    if (self->webView_ && self->window_)
        gtk_window_close(self->window_);
    else
        g_application_quit(G_APPLICATION(self->app_));
}

void AppDelegate::actionEdit(GSimpleAction* action, GVariant*, gpointer data) {
    auto* self = static_cast<AppDelegate*>(data);
    if (!self->webView_) return;
    std::string name = g_action_get_name(G_ACTION(action));
    const char* command = name == "undo"    ? WEBKIT_EDITING_COMMAND_UNDO
                          : name == "redo"  ? WEBKIT_EDITING_COMMAND_REDO
                          : name == "cut"   ? WEBKIT_EDITING_COMMAND_CUT
                          : name == "copy"  ? WEBKIT_EDITING_COMMAND_COPY
                          : name == "paste" ? WEBKIT_EDITING_COMMAND_PASTE
                                            : WEBKIT_EDITING_COMMAND_SELECT_ALL;
    webkit_web_view_execute_editing_command(self->webView_, command);
}

void AppDelegate::actionReload(GSimpleAction*, GVariant*, gpointer data) {
    static_cast<AppDelegate*>(data)->reload();
}

void AppDelegate::actionFullScreen(GSimpleAction*, GVariant*, gpointer data) {
    auto* self = static_cast<AppDelegate*>(data);
    if (!self->window_ || !self->webView_) return;
    if (gtk_window_is_fullscreen(self->window_))
        gtk_window_unfullscreen(self->window_);
    else
        gtk_window_fullscreen(self->window_);
}

void AppDelegate::actionMinimize(GSimpleAction*, GVariant*, gpointer data) {
    auto* self = static_cast<AppDelegate*>(data);
    if (self->window_ && self->webView_) gtk_window_minimize(self->window_);
}

}  // namespace tonavirk
