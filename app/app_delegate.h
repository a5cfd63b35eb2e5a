// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "app/primary_menu.h"
#include "app/user_store.h"
#include "bridge/bridge.h"
#include "output/osc_target.h"

namespace tonavirk {

class GLibMainQueue;
class WebServer;
class WebViewPolicies;
class WebViewTarget;

// The application object the delegate attaches to: a libadwaita application, so the
// window follows the system's dark or light style (ADW_DEBUG_COLOR_SCHEME=prefer-dark or
// prefer-light forces one) and the web view's prefers-color-scheme with it.
GtkApplication* newApplication(const char* id, GApplicationFlags flags);

// The application's delegate: owns the window, the web view, the server and the
// bridge for the life of the process, and answers the primary menu and its keys.
class AppDelegate {
public:
    AppDelegate();
    // With other readers than the app's own table: for benchmarks of the whole app.
    explicit AppDelegate(Bridge::Readers readers);
    ~AppDelegate();
    AppDelegate(const AppDelegate&) = delete;
    AppDelegate& operator=(const AppDelegate&) = delete;

    // Makes this the delegate of `app` (startup, activation, termination).
    void attach(GtkApplication* app);

    // Each reading also goes to `tap` as it is read (OSC out). Before the page starts.
    void setReadingTap(EmitCallback tap) { bridge_->setReadingTap(std::move(tap)); }
    // The ids of channels whose readings stopped go to `tap` (MIDI notes end).
    void setStopTap(Bridge::StopTap tap) { bridge_->setStopTap(std::move(tap)); }
    // The page's "routes" messages go to `handler`.
    void setRoutesHandler(Bridge::RoutesHandler handler) { bridge_->setRoutesHandler(std::move(handler)); }
    // The page's "solo" messages go to `handler`.
    void setSoloHandler(Bridge::SoloHandler handler) { bridge_->setSoloHandler(std::move(handler)); }

    // The page's "clock" messages go to `handler`.
    void setClockHandler(Bridge::ClockHandler handler) { bridge_->setClockHandler(std::move(handler)); }

    // Asks the user, in a dialog over the window, whether OSC may go to `typed` (the page's
    // text) at `resolved`; `decided(true)` only when the user presses Send, false when the
    // dialog is refused or closed, or there is no window. Main thread.
    void askToSendOsc(const OscTarget& typed, const OscTarget& resolved, std::function<void(bool)> decided);

    // The native sound: its page messages and the describe answer's "sound".
    void setSoundTarget(std::shared_ptr<SoundTarget> target) { bridge_->setSoundTarget(std::move(target)); }
    // Payloads of the app's own for the page, from the main thread; nothing once the bridge is gone.
    std::function<void(const nlohmann::json&)> pagePoster() const;
    std::shared_ptr<MainQueue> mainQueue() const;

    // GApplication's first "activate": the menus, the web view, the window and the server.
    void activate();
    // GApplication's "shutdown": the bridge stops its readers and the motion client. Once.
    void shutdown();
    void reload();

private:
    void buildMenus();
    void buildHeaderBar();
    void createWebView();
    void createWindow();
    void startServer();
    void pageReady(std::uint16_t port);
    void saveWindowFrame();

    static void onActivate(GApplication* app, gpointer data);
    static void onShutdown(GApplication* app, gpointer data);
    static gboolean onCloseRequest(GtkWindow* window, gpointer data);
    static void onWindowDestroy(GtkWidget* window, gpointer data);
    static void onScriptMessage(WebKitUserContentManager* manager, JSCValue* value, gpointer data);

    // The menu's actions and keys.
    static void runCommand(Command command, gpointer data);
    void showAbout();
    void showShortcuts();
    void quit();
    void edit(Command command);
    void editingCommand(Command command);
    static void onPageEdited(GObject* view, GAsyncResult* result, gpointer data);
    void toggleFullScreen();

    GtkApplication* app_ = nullptr;
    GtkWindow* window_ = nullptr;
    WebKitWebView* webView_ = nullptr;
    GtkWidget* menuButton_ = nullptr;  // the header bar's, owned by the window
    std::shared_ptr<GLibMainQueue> mainQueue_;
    std::shared_ptr<WebServer> server_;
    std::shared_ptr<Bridge> bridge_;
    std::shared_ptr<WebViewTarget> target_;
    std::unique_ptr<WebViewPolicies> policies_;
    std::optional<std::uint16_t> servedPort_;          // the page's own origin, once the server reports it
    UserStore userStore_{UserStore::defaultFolder()};  // the page's session and preset library
    bool launched_ = false;
    bool terminated_ = false;
};

}  // namespace tonavirk
