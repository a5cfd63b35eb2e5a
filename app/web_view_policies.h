// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <cstdint>
#include <functional>
#include <optional>

namespace tonavirk {

// The web view's answers on media capture, file picking, navigation, new windows,
// downloads, script dialogs and password requests. Every frame stays on the page's own
// origin (see isAllowedNavigation).
class WebViewPolicies {
public:
    using PortSource = std::function<std::optional<std::uint16_t>()>;

    // `servedPort` gives the port the page was last served from (the page's own origin).
    WebViewPolicies(WebKitWebView* view, GtkWindow* window, PortSource servedPort);
    ~WebViewPolicies();
    WebViewPolicies(const WebViewPolicies&) = delete;
    WebViewPolicies& operator=(const WebViewPolicies&) = delete;

private:
    static gboolean onPermissionRequest(WebKitWebView* view, WebKitPermissionRequest* request, gpointer data);
    static gboolean onRunFileChooser(WebKitWebView* view, WebKitFileChooserRequest* request, gpointer data);
    static gboolean onDecidePolicy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data);
    static void onDownloadStarted(WebKitNetworkSession* session, WebKitDownload* download, gpointer self);

    void askUser(WebKitPermissionRequest* request, const char* uri, bool audio, bool video, bool display);

    WebKitWebView* view_;            // owned by the window; null once it is gone
    GtkWindow* window_;              // parent of our dialogs
    WebKitNetworkSession* session_;  // the view's session; downloads start there
    PortSource servedPort_;
};

}  // namespace tonavirk
