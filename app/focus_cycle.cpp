// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/focus_cycle.h"

#include <algorithm>

namespace tonavirk {

namespace {

constexpr glong maxEchoChars = 1000;  // every card read once fits

struct Cycle {
    GtkWindow* window;
    GtkWidget* headerButton;
    WebKitWebView* view;
};

bool inside(GtkWidget* widget, GtkWidget* ancestor) {
    return widget && ancestor && (widget == ancestor || gtk_widget_is_ancestor(widget, ancestor));
}

// Focus on a widget of WebKit's own inside the view is focus lost: move it to the header.
void onFocusWidget(GObject* /*unused*/, GParamSpec* /*unused*/, gpointer data) {
    const auto* cycle = static_cast<const Cycle*>(data);
    GtkWidget* focus = gtk_root_get_focus(GTK_ROOT(cycle->window));
    auto* view = GTK_WIDGET(cycle->view);
    if (focus && focus != view && inside(focus, view)) gtk_widget_grab_focus(cycle->headerButton);
}

gboolean onKey(GtkEventControllerKey* /*unused*/, guint key, guint /*unused*/, GdkModifierType state, gpointer data) {
    const auto* cycle = static_cast<const Cycle*>(data);
    if (key != GDK_KEY_Tab && key != GDK_KEY_ISO_Left_Tab && key != GDK_KEY_KP_Tab) return FALSE;
    if (state & (GDK_CONTROL_MASK | GDK_ALT_MASK)) return FALSE;  // Ctrl+Tab keeps GTK's meaning
    GtkWidget* focus = gtk_root_get_focus(GTK_ROOT(cycle->window));
    GtkWidget* header = gtk_window_get_titlebar(cycle->window);
    // Only from the header bar itself; an open menu keeps its own keys.
    if (!inside(focus, header) || gtk_widget_get_ancestor(focus, GTK_TYPE_POPOVER)) return FALSE;
    const bool forward = key != GDK_KEY_ISO_Left_Tab && !(state & GDK_SHIFT_MASK);
    gtk_widget_grab_focus(GTK_WIDGET(cycle->view));
    webkit_web_view_evaluate_javascript(cycle->view, pageFocusScript(forward), -1, nullptr, nullptr, nullptr, nullptr,
                                        nullptr);
    return TRUE;
}

}  // namespace

bool isLeaveMessage(const nlohmann::json& body) {
    auto type = body.is_object() ? body.find("type") : body.end();
    return type != body.end() && *type == "leave";
}

bool isEchoMessage(const nlohmann::json& body) {
    auto type = body.is_object() ? body.find("type") : body.end();
    auto text = body.is_object() ? body.find("text") : body.end();
    return type != body.end() && *type == "echo" && text != body.end() && text->is_string();
}

void echoForReaders(WebKitWebView* view, const std::string& text) {
#if GTK_CHECK_VERSION(4, 10, 0)
    // WebKit built against GTK 4.14 or later attaches the page's tree under the view itself.
    if (GtkAccessible* child = gtk_accessible_get_first_accessible_child(GTK_ACCESSIBLE(view))) {
        g_object_unref(child);
        return;
    }
#endif
    char* valid = g_utf8_make_valid(text.c_str(), static_cast<gssize>(text.size()));
    char* words = g_utf8_substring(valid, 0, std::min<glong>(g_utf8_strlen(valid, -1), maxEchoChars));
    gtk_accessible_update_property(GTK_ACCESSIBLE(view), GTK_ACCESSIBLE_PROPERTY_LABEL, words, -1);
    g_free(words);
    g_free(valid);
}

const char* pageFocusScript(bool forward) {
    return forward
               ? "window.tonavirkNative && window.tonavirkNative.focusEdge && window.tonavirkNative.focusEdge(true)"
               : "window.tonavirkNative && window.tonavirkNative.focusEdge && window.tonavirkNative.focusEdge(false)";
}

void cycleFocusThroughPage(GtkWindow* window, GtkWidget* headerButton, WebKitWebView* view) {
    auto* cycle = new Cycle{window, headerButton, view};
    g_object_set_data_full(G_OBJECT(window), "tonavirk-focus-cycle", cycle,
                           [](gpointer data) { delete static_cast<Cycle*>(data); });
    // WebKit's own widgets in the view (its key binding translator) never take focus.
    for (GtkWidget* child = gtk_widget_get_first_child(GTK_WIDGET(view)); child;
         child = gtk_widget_get_next_sibling(child))
        gtk_widget_set_can_focus(child, FALSE);
    g_signal_connect(window, "notify::focus-widget", G_CALLBACK(onFocusWidget), cycle);
    // On the header bar, not the window: a Tab the page did not take comes back to the
    // window from WebKit after it moved focus out, and must not move it back in.
    GtkEventController* keys = gtk_event_controller_key_new();
    gtk_event_controller_set_propagation_phase(keys, GTK_PHASE_CAPTURE);
    g_signal_connect(keys, "key-pressed", G_CALLBACK(onKey), cycle);
    gtk_widget_add_controller(gtk_window_get_titlebar(window), keys);
}

}  // namespace tonavirk
