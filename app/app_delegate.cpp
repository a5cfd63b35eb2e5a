// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/app_delegate.h"

#include <adwaita.h>

#include <algorithm>
#include <array>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/bundle.h"
#include "app/focus_cycle.h"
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

}  // namespace

GtkApplication* newApplication(const char* id, GApplicationFlags flags) {
    return GTK_APPLICATION(adw_application_new(id, flags));
}

AppDelegate::AppDelegate() : AppDelegate(makeReaderTable()) {}

AppDelegate::AppDelegate(Bridge::Readers readers)
    : mainQueue_(std::make_shared<GLibMainQueue>()),
      server_(WebServer::create(mainQueue_)),
      bridge_(Bridge::create(mainQueue_, std::move(readers), makeMotionClient())) {}

AppDelegate::~AppDelegate() {
    policies_.reset();
    if (window_) g_object_unref(window_);
}

std::function<void(const nlohmann::json&)> AppDelegate::pagePoster() const {
    return [weak = std::weak_ptr<Bridge>(bridge_)](const nlohmann::json& payload) {
        if (auto bridge = weak.lock()) bridge->post(payload);
    };
}

std::shared_ptr<MainQueue> AppDelegate::mainQueue() const {
    return mainQueue_;
}

void AppDelegate::attach(GtkApplication* app) {
    app_ = app;
    g_signal_connect(app, "activate", G_CALLBACK(onActivate), this);
    g_signal_connect(app, "shutdown", G_CALLBACK(onShutdown), this);
}

void AppDelegate::onActivate(GApplication* /*unused*/, gpointer data) {
    auto* self = static_cast<AppDelegate*>(data);
    if (self->launched_) {
        // Launched again while running: bring the one window forward.
        if (self->window_) gtk_window_present(self->window_);
        return;
    }
    self->launched_ = true;
    self->activate();
}

void AppDelegate::onShutdown(GApplication* /*unused*/, gpointer data) {
    static_cast<AppDelegate*>(data)->shutdown();
}

void AppDelegate::activate() {
    buildMenus();
    createWebView();
    createWindow();
    startServer();
}

void AppDelegate::shutdown() {
    if (terminated_) return;
    terminated_ = true;
    bridge_->shutdown();
}

void AppDelegate::reload() {
    if (webView_) webkit_web_view_reload(webView_);
}

void AppDelegate::buildMenus() {
    installActions(app_, menuItems(), runCommand, this);
}

void AppDelegate::buildHeaderBar() {
    GtkWidget* header = gtk_header_bar_new();
    // Readers see one button: the toggle inside; the menu button around it is no button of its own.
    GtkWidget* button =
        GTK_WIDGET(g_object_new(GTK_TYPE_MENU_BUTTON, "accessible-role", GTK_ACCESSIBLE_ROLE_GROUP, nullptr));
    gtk_menu_button_set_icon_name(GTK_MENU_BUTTON(button), "open-menu-symbolic");
    GMenuModel* menu = newPrimaryMenu(menuItems());
    gtk_menu_button_set_menu_model(GTK_MENU_BUTTON(button), menu);
    g_object_unref(menu);
    gtk_menu_button_set_primary(GTK_MENU_BUTTON(button), TRUE);  // F10 opens it
    gtk_widget_set_tooltip_text(button, "Main Menu");
    // The toggle says its name and that it opens a menu.
    GtkWidget* toggle = gtk_widget_get_first_child(button);
    if (GTK_IS_BUTTON(toggle))
        gtk_accessible_update_property(GTK_ACCESSIBLE(toggle), GTK_ACCESSIBLE_PROPERTY_LABEL, "Main Menu",
                                       GTK_ACCESSIBLE_PROPERTY_HAS_POPUP, TRUE, -1);
    menuButton_ = button;
    gtk_header_bar_pack_end(GTK_HEADER_BAR(header), button);
    // GTK hides the title bar while the window is full screen: the page alone.
    gtk_window_set_titlebar(window_, header);

    // Without a compositor libadwaita draws a 5 px frame round the window, kept even when
    // it fills the screen: full screen must be the page alone, edge to edge.
    GtkCssProvider* css = gtk_css_provider_new();
    gtk_css_provider_load_from_data(
        css, "window.solid-csd.fullscreen, window.solid-csd.maximized { padding: 0; box-shadow: none; }", -1);
    gtk_style_context_add_provider_for_display(gtk_widget_get_display(GTK_WIDGET(window_)), GTK_STYLE_PROVIDER(css),
                                               GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
}

void AppDelegate::createWebView() {
    WebKitUserContentManager* manager = webkit_user_content_manager_new();
    // Every member any of the page's readers takes: the relay drops the rest.
    std::vector<std::string_view> keys(Bridge::messageKeys.begin(), Bridge::messageKeys.end());
    for (const auto& more : {std::span<const std::string_view>(UserStore::messageKeys),
                             std::span<const std::string_view>(focusMessageKeys)}) {
        for (std::string_view key : more)
            if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(key);
    }
    takePageMessages(manager, handlerName, keys, G_CALLBACK(onScriptMessage), this);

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
    buildHeaderBar();

    auto frame = readWindowFrame(windowStateFile(), frameName);
    gtk_window_set_default_size(window_, frame ? frame->width : defaultWidth, frame ? frame->height : defaultHeight);
    if (frame && frame->maximized) gtk_window_maximize(window_);

    gtk_window_set_child(window_, GTK_WIDGET(webView_));
    cycleFocusThroughPage(window_, menuButton_, webView_);
    policies_ = std::make_unique<WebViewPolicies>(webView_, window_, [this] { return servedPort_; });

    g_signal_connect(window, "close-request", G_CALLBACK(onCloseRequest), this);
    g_signal_connect(window, "destroy", G_CALLBACK(onWindowDestroy), this);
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

gboolean AppDelegate::onCloseRequest(GtkWindow* /*unused*/, gpointer data) {
    static_cast<AppDelegate*>(data)->saveWindowFrame();
    return FALSE;  // close; the last window closing ends the application
}

void AppDelegate::onWindowDestroy(GtkWidget* /*unused*/, gpointer data) {
    auto* self = static_cast<AppDelegate*>(data);
    self->webView_ = nullptr;
}

void AppDelegate::onScriptMessage(WebKitUserContentManager* /*unused*/, JSCValue* value, gpointer data) {
    auto* self = static_cast<AppDelegate*>(data);
    // The catalogue, the readings and the motion tool are the page's alone.
    if (!postedByPage(self->webView_, self->servedPort_)) return;
    // The session and the preset library are the app shell's: files in the user's data folder.
    auto ours = messageBody(value, UserStore::messageKeys);
    if (UserStore::handles(ours)) {
        auto answer = self->userStore_.handle(ours);
        if (!answer.is_null() && self->target_)
            self->target_->evaluateScript("window.tonavirkNative && window.tonavirkNative.receive(" +
                                          answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + ")");
        return;
    }
    // Only the members the bridge reads: a page flooding us with huge bodies must not
    // cost a JSON round trip of each on the main thread.
    // The focus and the words for screen readers are the window's: see focus_cycle.h.
    auto focus = messageBody(value, focusMessageKeys);
    if (isLeaveMessage(focus)) {
        if (self->menuButton_) gtk_widget_grab_focus(self->menuButton_);
        return;
    }
    if (isEchoMessage(focus)) {
        if (self->webView_) echoForReaders(self->webView_, focus["text"].get<std::string>());
        return;
    }
    self->bridge_->scriptMessageReceived(messageBody(value, Bridge::messageKeys));
}

void AppDelegate::runCommand(Command command, gpointer data) {
    auto* self = static_cast<AppDelegate*>(data);
    switch (command) {
        case Command::reload:
            return self->reload();
        case Command::fullScreen:
            return self->toggleFullScreen();
        case Command::shortcuts:
            return self->showShortcuts();
        case Command::about:
            return self->showAbout();
        case Command::quit:
        case Command::close:  // the one window: closing it quits
            return self->quit();
        case Command::minimize:
            if (self->window_ && self->webView_) gtk_window_minimize(self->window_);
            return;
        case Command::undo:
        case Command::redo:
        case Command::cut:
        case Command::copy:
        case Command::paste:
        case Command::selectAll:
            return self->edit(command);
        case Command::page:  // the page's own key: it never reaches here
            return;
    }
}

void AppDelegate::showAbout() {
    // The app's own icon once installed; a build tree has none in the theme.
    const char* icon = "org.tonavirk.Tonavirk";
    if (!gtk_icon_theme_has_icon(gtk_icon_theme_get_for_display(gdk_display_get_default()), icon))
        icon = "applications-multimedia";
    gtk_show_about_dialog(window_, "program-name", "Tonavirk", "version", TONAVIRK_VERSION, "comments",
                          "Your computer's sensors as a musical instrument.", "logo-icon-name", icon, "copyright",
                          "\u00A9 2026 The Tonavirk developers", "license-type", GTK_LICENSE_GPL_3_0, nullptr);
}

void AppDelegate::askToSendOsc(const OscTarget& typed, const OscTarget& resolved, std::function<void(bool)> decided) {
    if (!window_) {
        decided(false);
        return;
    }
    const auto name = formatOscTarget(typed);
    const auto address = formatOscTarget(resolved);
    const std::string heading = "Send OSC to " + name + "?";
    const std::string body =
        (address == name ? "The page asks to send its readings as OSC to " + name + "."
                         : "The page asks to send its readings as OSC to " + name + ", which is " + address + " now.") +
        " That is another computer: everything Tonavirk maps to OSC goes there until you "
        "change the target. Your answer is kept for this target.";
    auto* dialog = ADW_MESSAGE_DIALOG(adw_message_dialog_new(window_, heading.c_str(), body.c_str()));
    gtk_window_set_title(GTK_WINDOW(dialog), heading.c_str());
    adw_message_dialog_add_responses(dialog, "refuse", "_Don't Send", "send", "_Send", nullptr);
    adw_message_dialog_set_response_appearance(dialog, "send", ADW_RESPONSE_SUGGESTED);
    // Enter and Escape refuse: only a deliberate press of Send lets readings leave.
    adw_message_dialog_set_default_response(dialog, "refuse");
    adw_message_dialog_set_close_response(dialog, "refuse");
    auto* held = new std::function<void(bool)>(std::move(decided));
    g_signal_connect_data(
        dialog, "response", G_CALLBACK(+[](AdwMessageDialog* /*unused*/, const char* response, gpointer data) {
            auto* answer = static_cast<std::function<void(bool)>*>(data);
            if (*answer) (*answer)(std::string(response) == "send");
            *answer = nullptr;  // one answer per dialog
        }),
        held, [](gpointer data, GClosure* /*unused*/) { delete static_cast<std::function<void(bool)>*>(data); },
        GConnectFlags{});
    gtk_window_present(GTK_WINDOW(dialog));
}

void AppDelegate::showShortcuts() {
    if (!window_ || !webView_) return;
    gtk_window_present(newShortcutsWindow(menuItems(), window_));
}

void AppDelegate::quit() {
    // Through the window, so its size is remembered as on any other close.
    if (webView_ && window_)
        gtk_window_close(window_);
    else
        g_application_quit(G_APPLICATION(app_));
}

void AppDelegate::edit(Command command) {
    if (!webView_) return;
    if (command != Command::undo && command != Command::redo) return editingCommand(command);
    // Undo and Redo are the page's own edits (its preset) unless it leaves them to a text
    // field; a page without the function answers nothing true and the text's undo runs.
    const char* script =
        command == Command::undo
            ? "!!(window.tonavirkNative && window.tonavirkNative.edit && window.tonavirkNative.edit('undo'))"
            : "!!(window.tonavirkNative && window.tonavirkNative.edit && window.tonavirkNative.edit('redo'))";
    webkit_web_view_evaluate_javascript(webView_, script, -1, nullptr, nullptr, nullptr, onPageEdited,
                                        GINT_TO_POINTER(command == Command::undo ? 1 : 2));
}

void AppDelegate::onPageEdited(GObject* view, GAsyncResult* result, gpointer data) {
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
    const bool taken = value && jsc_value_is_boolean(value) && jsc_value_to_boolean(value);
    if (value) g_object_unref(value);
    if (error) g_error_free(error);
    if (taken) return;
    const char* name = GPOINTER_TO_INT(data) == 1 ? WEBKIT_EDITING_COMMAND_UNDO : WEBKIT_EDITING_COMMAND_REDO;
    webkit_web_view_execute_editing_command(WEBKIT_WEB_VIEW(view), name);
}

void AppDelegate::editingCommand(Command command) {
    const char* name = command == Command::undo    ? WEBKIT_EDITING_COMMAND_UNDO
                       : command == Command::redo  ? WEBKIT_EDITING_COMMAND_REDO
                       : command == Command::cut   ? WEBKIT_EDITING_COMMAND_CUT
                       : command == Command::copy  ? WEBKIT_EDITING_COMMAND_COPY
                       : command == Command::paste ? WEBKIT_EDITING_COMMAND_PASTE
                                                   : WEBKIT_EDITING_COMMAND_SELECT_ALL;
    webkit_web_view_execute_editing_command(webView_, name);
}

void AppDelegate::toggleFullScreen() {
    if (!window_ || !webView_) return;
    if (gtk_window_is_fullscreen(window_))
        gtk_window_unfullscreen(window_);
    else
        gtk_window_fullscreen(window_);
}

}  // namespace tonavirk
