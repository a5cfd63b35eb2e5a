// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/primary_menu.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <vector>

namespace tonavirk {

namespace {

// The lines are read by installActions, newPrimaryMenu and shortcutsWindowUi. A section of -1
// keeps an item out of the menu, a null action keeps it out of the menu and the actions, and empty
// accels (About) keep it out of the shortcuts window. Two actions may share one Command, as
// "minimize" and "hide" do.
constexpr MenuItem items[] = {
    {"Page", 0, "Reload", "reload", {"<Primary>r"}, Command::reload},
    {"Window", 0, "Full Screen", "fullscreen", {"F11", "<Primary>f"}, Command::fullScreen},
    {"Window", -1, "Minimize", "minimize", {"<Primary>m"}, Command::minimize},
    // An app cannot hide itself on this desktop: its one window goes out of sight instead.
    {"Window", -1, "Hide Tonavirk", "hide", {"<Primary>h"}, Command::minimize},
    {"Window", -1, "Close Window", "close", {"<Primary>w"}, Command::close},
    {"Window", 2, "Quit", "quit", {"<Primary>q"}, Command::quit},
    {"Editing", -1, "Undo", "undo", {"<Primary>z"}, Command::undo},
    {"Editing", -1, "Redo", "redo", {"<Primary><Shift>z"}, Command::redo},
    {"Editing", -1, "Cut", "cut", {"<Primary>x"}, Command::cut},
    {"Editing", -1, "Copy", "copy", {"<Primary>c"}, Command::copy},
    {"Editing", -1, "Paste", "paste", {"<Primary>v"}, Command::paste},
    {"Editing", -1, "Select All", "select-all", {"<Primary>a"}, Command::selectAll},
    {"General", 1, "Keyboard Shortcuts", "shortcuts", {"<Primary>question"}, Command::shortcuts},
    {"General", 1, "About Tonavirk", "about", {}, Command::about},
    // Single keys the page answers while no field has focus (its Keys panel turns them off).
    {"Playing", -1, "Mute or unmute", nullptr, {"0"}, Command::page},
    {"Playing", -1, "Volume up or down", nullptr, {"Up", "Down"}, Command::page},
    {"Playing", -1, "Previous or next preset", nullptr, {"Left", "Right"}, Command::page},
    {"Playing", -1, "Numbered preset", nullptr, {"1...9"}, Command::page},
    {"Playing", -1, "Stop or start the sensors", nullptr, {"s"}, Command::page},
    {"Playing", -1, "Motion on or off", nullptr, {"m"}, Command::page},
    {"Playing", -1, "Read every sensor's value", nullptr, {"v"}, Command::page},
    {"Recording and presets", -1, "Record readings; again to save them", nullptr, {"r"}, Command::page},
    {"Recording and presets", -1, "Record sound; again to save it", nullptr, {"w"}, Command::page},
    {"Recording and presets", -1, "Save the preset", nullptr, {"p"}, Command::page},
    {"Recording and presets", -1, "Load a preset file", nullptr, {"o"}, Command::page},
    {"Recording and presets (single keys)",
     -1,
     "Show or hide the page's keys",
     nullptr,
     {"question", "h"},
     Command::page},
};

// What one action's activate handler needs; made on the heap per action and deleted by the
// signal's destroy notify when the handler is disconnected.
struct Binding {
    Command command;
    CommandHandler run;
    gpointer data;
};

void onActivate(GSimpleAction* /*unused*/, GVariant* /*unused*/, gpointer data) {
    // The action's parameter is ignored: every action here is made without a parameter type.
    const auto* binding = static_cast<const Binding*>(data);
    binding->run(binding->command, binding->data);
}

std::string escaped(const char* text) {
    // Length -1 reads up to the terminating nul; quotes and apostrophes are escaped too, so "Read
    // every sensor's value" stays valid XML.
    char* escapedText = g_markup_escape_text(text, -1);
    std::string result = escapedText;
    g_free(escapedText);
    return result;
}

std::string property(const char* name, const std::string& value) {
    return std::string("<property name=\"") + name + "\">" + escaped(value.c_str()) + "</property>";
}

}  // namespace

std::span<const MenuItem> menuItems() {
    return items;
}

void installActions(GtkApplication* app, std::span<const MenuItem> table, CommandHandler run, gpointer data) {
    for (const auto& item : table) {
        // Page keys have no action and are skipped; they appear only in the shortcuts window.
        if (!item.action) continue;
        GSimpleAction* action = g_simple_action_new(item.action, nullptr);
        g_signal_connect_data(
            action, "activate", G_CALLBACK(onActivate), new Binding{item.command, run, data},
            [](gpointer binding, GClosure*) { delete static_cast<Binding*>(binding); }, GConnectFlags(0));
        // The map takes its own reference, so the one from g_simple_action_new is dropped right
        // after.
        g_action_map_add_action(G_ACTION_MAP(app), G_ACTION(action));
        g_object_unref(action);
        const std::string detailed = std::string("app.") + item.action;
        // item.accels goes straight to GTK as a null-terminated list, which is why the array has a
        // slot beyond its two keys; About's empty list sets no accelerator.
        gtk_application_set_accels_for_action(app, detailed.c_str(), item.accels);
    }
}

GMenuModel* newPrimaryMenu(std::span<const MenuItem> table) {
    // A std::set orders the sections by number, so sections 0, 1 and 2 give Reload and Full
    // Screen, then Keyboard Shortcuts and About, then Quit, each set off by a line.
    std::set<int> sections;
    for (const auto& item : table)
        if (item.section >= 0) sections.insert(item.section);
    GMenu* menu = g_menu_new();
    for (int number : sections) {
        GMenu* section = g_menu_new();
        for (const auto& item : table) {
            // Skipping items without an action keeps a page key out of the menu even if it were
            // given a section.
            if (item.section != number || !item.action) continue;
            const std::string detailed = std::string("app.") + item.action;
            g_menu_append(section, item.title, detailed.c_str());
        }
        // The section is added with no label; the menu keeps its own reference, so the local one
        // is released.
        g_menu_append_section(menu, nullptr, G_MENU_MODEL(section));
        g_object_unref(section);
    }
    return G_MENU_MODEL(menu);
}

std::string shortcutsWindowUi(std::span<const MenuItem> table) {
    std::string ui =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<interface>\n"
        "<object class=\"GtkShortcutsWindow\" id=\"shortcuts\">" +
        property("modal", "1") + property("title", "Keyboard Shortcuts") + "\n";
    // The app's keys, then the page's own single keys in a section of their own.
    const struct {
        const char* name;
        const char* title;
        bool page;
    } sections[] = {{"shortcuts", "Keyboard Shortcuts", false}, {"page", "Single Keys on the Page", true}};
    for (const auto& section : sections) {
        const auto inSection = [&](const MenuItem& item) {
            // An item is listed only if it has a first accelerator, and falls in the page section
            // exactly when it has no action.
            return item.accels[0] && (item.action == nullptr) == section.page;
        };
        // Groups in the order of their first item; within a group, table order.
        std::vector<const char*> groups;
        // For the page section this yields Playing, Recording and presets, then Recording and
        // presets (single keys), each group named once however many items it holds.
        for (const auto& item : table) {
            if (!inSection(item)) continue;
            if (std::none_of(groups.begin(), groups.end(),
                             [&](const char* g) { return std::strcmp(g, item.group) == 0; }))
                groups.push_back(item.group);
        }
        // A section with no listed item is left out rather than written empty.
        if (groups.empty()) continue;
        ui += "<child><object class=\"GtkShortcutsSection\">" + property("section-name", section.name) +
              property("title", section.title) + property("max-height", "12") + "\n";
        for (const char* group : groups) {
            ui += "<child><object class=\"GtkShortcutsGroup\">" + property("title", group) + "\n";
            for (const auto& item : table) {
                if (!inSection(item) || std::strcmp(item.group, group) != 0) continue;
                std::string accels;
                // Keys are joined by spaces, e.g. "F11 <Primary>f" for Full Screen; nameForReaders
                // splits on the same space.
                for (const char* accel : item.accels) {
                    if (!accel) break;
                    if (!accels.empty()) accels += ' ';
                    accels += accel;
                }
                ui += "<child><object class=\"GtkShortcutsShortcut\">" + property("title", item.title) +
                      property("accelerator", accels) + "</object></child>\n";
            }
            ui += "</object></child>\n";
        }
        ui += "</object></child>\n";
    }
    ui += "</object>\n</interface>\n";
    return ui;
}

namespace {

// "Ctrl+Q" for "<Primary>q"; "" for what does not parse.
std::string keyLabel(const std::string& accel) {
    guint keyval = 0;
    GdkModifierType mods{};
    // A failed parse returns "" rather than a label for keyval 0.
    if (!gtk_accelerator_parse(accel.c_str(), &keyval, &mods)) return "";
    char* label = gtk_accelerator_get_label(keyval, mods);
    std::string result = label;
    g_free(label);
    return result;
}

// GTK names the window's search field and each row's keys after their classes: a reader
// hears "GtkSearchEntry". They get names it can speak: "Search shortcuts", "Up or Down", "1 to 9".
void nameForReaders(GtkWidget* widget) {
    if (GTK_IS_SEARCH_ENTRY(widget)) {
        gtk_accessible_update_property(GTK_ACCESSIBLE(widget), GTK_ACCESSIBLE_PROPERTY_LABEL, "Search shortcuts", -1);
    } else if (GTK_IS_SHORTCUT_LABEL(widget)) {
        const char* accels = gtk_shortcut_label_get_accelerator(GTK_SHORTCUT_LABEL(widget));
        std::string spoken;
        // A label without an accelerator splits into no keys and gets an empty spoken name.
        char** keys = g_strsplit(accels ? accels : "", " ", -1);
        for (char** key = keys; *key; ++key) {
            const std::string accel = *key;
            // A range is spoken as its two ends: "1...9" becomes keyLabel("1") + " to " +
            // keyLabel("9"), and two keys become "Up or Down".
            const auto dots = accel.find("...");
            const std::string words = dots == std::string::npos
                                          ? keyLabel(accel)
                                          : keyLabel(accel.substr(0, dots)) + " to " + keyLabel(accel.substr(dots + 3));
            if (!spoken.empty()) spoken += " or ";
            spoken += words;
        }
        g_strfreev(keys);
        gtk_accessible_update_property(GTK_ACCESSIBLE(widget), GTK_ACCESSIBLE_PROPERTY_LABEL, spoken.c_str(), -1);
    }
    // Recurses over every descendant, so search fields and shortcut labels nested at any depth are
    // named.
    for (GtkWidget* child = gtk_widget_get_first_child(widget); child; child = gtk_widget_get_next_sibling(child))
        nameForReaders(child);
}

}  // namespace

GtkWindow* newShortcutsWindow(std::span<const MenuItem> table, GtkWindow* parent) {
    const std::string ui = shortcutsWindowUi(table);
    GtkBuilder* builder = gtk_builder_new_from_string(ui.c_str(), -1);
    auto* window = GTK_WINDOW(gtk_builder_get_object(builder, "shortcuts"));
    // The builder is released at once; the window, a toplevel, stays alive, held by GTK.
    g_object_unref(builder);
    if (parent) gtk_window_set_transient_for(window, parent);
    // Names are set after the whole tree is built, since the recursion only reaches widgets that
    // already exist.
    nameForReaders(GTK_WIDGET(window));
    return window;
}

}  // namespace tonavirk
