// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <gtk/gtk.h>

#include <span>
#include <string>

namespace tonavirk {

// What the window's menu items and keys do; the application delegate answers each.
enum class Command {
    reload,
    fullScreen,
    shortcuts,
    about,
    quit,
    close,
    minimize,
    undo,
    redo,
    cut,
    copy,
    paste,
    selectAll,
    page  // a key of the page's own: listed, answered by the page, no action here
};

// One line per action. The actions, their accelerators, the primary menu and the
// keyboard shortcuts window are all made from one table, so they cannot drift apart.
struct MenuItem {
    const char* group;  // its group in the keyboard shortcuts window
    int section;        // its section of the primary menu (a line between sections); -1: keys only
    const char* title;
    const char* action;  // an "app." action; null for the page's own keys
    // At most two, null-terminated; the first is the one the menu shows. "1...9" is a range.
    const char* accels[3];
    Command command;
};

// The app's own table, in the order the shortcuts window lists it.
std::span<const MenuItem> menuItems();

// Adds an "app." action with its accelerators for each item that has one; activating one calls
// `run(command, data)` on the main thread.
using CommandHandler = void (*)(Command, gpointer);
void installActions(GtkApplication* app, std::span<const MenuItem> table, CommandHandler run, gpointer data);

// The primary menu: the items that have a section, by section, in table order. Full reference.
GMenuModel* newPrimaryMenu(std::span<const MenuItem> table);

// GtkBuilder text of a GtkShortcutsWindow (object id "shortcuts") listing every item that
// has an accelerator, in its group, in table order: the app's keys in one section, the page's
// own (no action) in another.
std::string shortcutsWindowUi(std::span<const MenuItem> table);

// A new GtkShortcutsWindow from that text, for `parent` (may be null). Owned by GTK, as
// any toplevel window: gtk_window_destroy() ends it (closing it does too).
GtkWindow* newShortcutsWindow(std::span<const MenuItem> table, GtkWindow* parent);

}  // namespace tonavirk
