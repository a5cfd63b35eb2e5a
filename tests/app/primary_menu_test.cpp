// SPDX-License-Identifier: GPL-3.0-or-later
// The primary menu, its keys and the keyboard shortcuts window, on a real GtkApplication;
// then the whole delegate: its actions' effects and the page's colour scheme. Needs a
// display: run under Xvfb, with HOME pointing at a scratch folder.
#include "app/primary_menu.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/app_delegate.h"

namespace tonavirk {
namespace {

// Runs the main loop until `done` or a long while (30 s) has passed.
template <typename Done>
bool spinUntil(Done done) {
    const gint64 deadline = g_get_monotonic_time() + 30 * G_USEC_PER_SEC;
    while (!done() && g_get_monotonic_time() < deadline) {
        if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(1000);
    }
    return done();
}

std::vector<std::string> actionsForAccel(GtkApplication* app, const char* accel) {
    std::vector<std::string> names;
    char** actions = gtk_application_get_actions_for_accel(app, accel);
    for (char** name = actions; *name; ++name) names.emplace_back(*name);
    g_strfreev(actions);
    return names;
}

// The widgets of `type` under `widget`, depth first.
void collect(GtkWidget* widget, GType type, std::vector<GtkWidget*>& found) {
    if (G_TYPE_CHECK_INSTANCE_TYPE(widget, type)) found.push_back(widget);
    for (GtkWidget* child = gtk_widget_get_first_child(widget); child; child = gtk_widget_get_next_sibling(child))
        collect(child, type, found);
}

GtkWindow* toplevelOf(GType type) {
    GListModel* toplevels = gtk_window_get_toplevels();
    GtkWindow* found = nullptr;
    for (guint i = 0; i < g_list_model_get_n_items(toplevels) && !found; ++i) {
        auto* window = GTK_WINDOW(g_list_model_get_item(toplevels, i));
        if (G_TYPE_CHECK_INSTANCE_TYPE(window, type) && gtk_widget_get_visible(GTK_WIDGET(window))) found = window;
        g_object_unref(window);
    }
    return found;
}

class Menu : public ::testing::Test {
protected:
    void SetUp() override {
        app = newApplication("org.tonavirk.MenuTest", G_APPLICATION_NON_UNIQUE);
        ASSERT_TRUE(g_application_register(G_APPLICATION(app), nullptr, nullptr)) << "no display?";
        installActions(app, menuItems(), record, this);
    }
    void TearDown() override { g_object_unref(app); }

    static void record(Command command, gpointer data) { static_cast<Menu*>(data)->ran.push_back(command); }

    GtkApplication* app = nullptr;
    std::vector<Command> ran;
};

// The keys the window has always answered, and the GNOME ones it gained. Written out
// here, not taken from the table, so a key dropped from the table fails.
TEST_F(Menu, EachKeyRunsItsOneAction) {
    const struct {
        const char* accel;
        const char* action;
        Command command;
    } cases[] = {
        {"<Control>q", "app.quit", Command::quit},
        {"<Control>w", "app.close", Command::close},
        {"<Control>r", "app.reload", Command::reload},
        {"F11", "app.fullscreen", Command::fullScreen},
        {"<Control>f", "app.fullscreen", Command::fullScreen},
        {"<Control>m", "app.minimize", Command::minimize},
        {"<Control>h", "app.hide", Command::minimize},
        {"<Control>z", "app.undo", Command::undo},
        {"<Control><Shift>z", "app.redo", Command::redo},
        {"<Control>x", "app.cut", Command::cut},
        {"<Control>c", "app.copy", Command::copy},
        {"<Control>v", "app.paste", Command::paste},
        {"<Control>a", "app.select-all", Command::selectAll},
        {"<Control>question", "app.shortcuts", Command::shortcuts},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.accel);
        EXPECT_EQ(actionsForAccel(app, c.accel), std::vector<std::string>{c.action});
        ran.clear();
        g_action_group_activate_action(G_ACTION_GROUP(app), c.action + 4, nullptr);
        EXPECT_EQ(ran, std::vector<Command>{c.command});
    }
}

// The page's own keys too: no key of the page is one of the app's, and each of them is a
// plain key (the page leaves every Ctrl combination to the window).
TEST_F(Menu, EveryTableKeyParsesAndNoKeyServesTwoActions) {
    std::map<std::pair<guint, GdkModifierType>, std::string> seen;
    for (const auto& item : menuItems()) {
        for (const char* accel : item.accels) {
            if (!accel) break;
            SCOPED_TRACE(accel);
            // A range ("1...9") stands for each key from its first to its last.
            std::string first = accel;
            std::string last = accel;
            if (auto dots = first.find("..."); dots != std::string::npos) {
                last = first.substr(dots + 3);
                first.resize(dots);
            }
            guint key = 0;
            guint lastKey = 0;
            GdkModifierType mods{};
            GdkModifierType lastMods{};
            ASSERT_TRUE(gtk_accelerator_parse(first.c_str(), &key, &mods));
            ASSERT_TRUE(gtk_accelerator_parse(last.c_str(), &lastKey, &lastMods));
            ASSERT_EQ(mods, lastMods);
            ASSERT_LE(key, lastKey);
            if (!item.action) {
                EXPECT_EQ(item.command, Command::page);
                EXPECT_EQ(item.section, -1) << "a page key in the menu";
                EXPECT_EQ(mods, GdkModifierType{}) << "a page key with a modifier";
            }
            for (guint k = key; k <= lastKey; ++k) {
                auto [it, fresh] = seen.emplace(std::pair{k, mods}, item.title);
                EXPECT_TRUE(fresh) << item.title << ", also " << it->second;
            }
        }
    }
}

// The page answers its own keys: the app installs no action for them.
TEST_F(Menu, PageKeysHaveNoAction) {
    std::size_t withAction = 0;
    for (const auto& item : menuItems()) withAction += item.action != nullptr;
    char** actions = g_action_group_list_actions(G_ACTION_GROUP(app));
    EXPECT_EQ(g_strv_length(actions), withAction);
    g_strfreev(actions);
    EXPECT_TRUE(actionsForAccel(app, "m").empty());
    EXPECT_TRUE(actionsForAccel(app, "0").empty());
}

TEST_F(Menu, PrimaryMenuNamesOnlyActionsThatExist) {
    GMenuModel* menu = newPrimaryMenu(menuItems());
    std::set<std::string> actions;
    const int sections = g_menu_model_get_n_items(menu);
    for (int s = 0; s < sections; ++s) {
        GMenuModel* section = g_menu_model_get_item_link(menu, s, G_MENU_LINK_SECTION);
        ASSERT_TRUE(section);
        for (int i = 0; i < g_menu_model_get_n_items(section); ++i) {
            char* action = nullptr;
            ASSERT_TRUE(g_menu_model_get_item_attribute(section, i, G_MENU_ATTRIBUTE_ACTION, "s", &action));
            std::string name = action;
            g_free(action);
            ASSERT_EQ(name.rfind("app.", 0), 0u) << name;
            EXPECT_TRUE(g_action_group_has_action(G_ACTION_GROUP(app), name.c_str() + 4)) << name;
            actions.insert(name);
        }
        g_object_unref(section);
    }
    g_object_unref(menu);
    for (const char* wanted : {"app.shortcuts", "app.about", "app.quit", "app.fullscreen", "app.reload"})
        EXPECT_TRUE(actions.count(wanted)) << wanted;
}

// The shortcuts window shows exactly the table's keys; text is escaped, not markup.
TEST_F(Menu, ShortcutsWindowListsEveryKeyOfItsTable) {
    const MenuItem odd[] = {
        {"Save & <load>", -1, "Copy \"this\" & <that>", "copy", {"<Primary>c", "<Primary>Insert"}, Command::copy},
        {"Page", 0, "No key", "about", {}, Command::about},
    };
    struct Case {
        const char* name;
        std::span<const MenuItem> table;
    };
    for (const Case& c : {Case{"app", menuItems()}, Case{"odd", odd}}) {
        SCOPED_TRACE(c.name);
        GtkBuilder* builder = gtk_builder_new();
        GError* error = nullptr;
        const std::string ui = shortcutsWindowUi(c.table);
        ASSERT_TRUE(gtk_builder_add_from_string(builder, ui.c_str(), -1, &error)) << error->message << "\n" << ui;
        auto* window = GTK_WINDOW(gtk_builder_get_object(builder, "shortcuts"));
        ASSERT_TRUE(GTK_IS_SHORTCUTS_WINDOW(window));

        // Under the sections only: the window's search page holds copies.
        std::vector<GtkWidget*> sections, shortcuts;
        collect(GTK_WIDGET(window), GTK_TYPE_SHORTCUTS_SECTION, sections);
        for (GtkWidget* section : sections) collect(section, GTK_TYPE_SHORTCUTS_SHORTCUT, shortcuts);
        std::multiset<std::string> shown, wanted;
        for (GtkWidget* shortcut : shortcuts) {
            char *title = nullptr, *accel = nullptr;
            g_object_get(shortcut, "title", &title, "accelerator", &accel, nullptr);
            shown.insert(std::string(title) + " = " + accel);
            g_free(title);
            g_free(accel);
        }
        for (const auto& item : c.table) {
            if (!item.accels[0]) continue;
            std::string accels = item.accels[0];
            if (item.accels[1]) accels += std::string(" ") + item.accels[1];
            wanted.insert(std::string(item.title) + " = " + accels);
        }
        EXPECT_EQ(shown, wanted);

        std::vector<GtkWidget*> groups;
        collect(GTK_WIDGET(window), GTK_TYPE_SHORTCUTS_GROUP, groups);
        std::set<std::string> groupTitles;
        for (GtkWidget* group : groups) {
            char* title = nullptr;
            g_object_get(group, "title", &title, nullptr);
            groupTitles.insert(title);
            g_free(title);
        }
        if (c.table.data() == odd) {
            EXPECT_EQ(groupTitles, std::set<std::string>{"Save & <load>"});
        } else {
            EXPECT_TRUE(groupTitles.count("Playing")) << "the page's keys are not listed";
            EXPECT_EQ(sections.size(), 2u) << "the page's keys share the app's section";
        }
        gtk_window_destroy(window);
        g_object_unref(builder);
    }
}

// The whole delegate on a GtkApplication: its window, the page (the build's, beside the
// test) and actions.
class Delegate : public ::testing::Test {
protected:
    void start(const char* scheme = nullptr) {
        if (scheme) setenv("ADW_DEBUG_COLOR_SCHEME", scheme, 1);
        app = newApplication("org.tonavirk.DelegateTest", G_APPLICATION_NON_UNIQUE);
        delegate = std::make_unique<AppDelegate>(Bridge::Readers{});
        delegate->attach(app);
        ASSERT_TRUE(g_application_register(G_APPLICATION(app), nullptr, nullptr)) << "no display?";
        g_application_activate(G_APPLICATION(app));
        GList* windows = gtk_application_get_windows(app);
        ASSERT_TRUE(windows);
        window = GTK_WINDOW(windows->data);
        view = WEBKIT_WEB_VIEW(gtk_window_get_child(window));
        // The served page, not the blank one before it.
        ASSERT_TRUE(spinUntil([&] { return text("location.protocol + document.readyState") == "http:complete"; }));
    }

    void TearDown() override {
        if (delegate) delegate->shutdown();
        while (GList* windows = app ? gtk_application_get_windows(app) : nullptr)
            gtk_window_destroy(GTK_WINDOW(windows->data));
        delegate.reset();
        if (app) g_object_unref(app);
        unsetenv("ADW_DEBUG_COLOR_SCHEME");
    }

    // The page's value of `script`, as text; nothing when it fails.
    std::optional<std::string> text(const char* script) {
        struct Result {
            bool done = false;
            std::optional<std::string> value;
        } result;
        webkit_web_view_evaluate_javascript(
            view, script, -1, nullptr, nullptr, nullptr,
            [](GObject* source, GAsyncResult* async, gpointer data) {
                auto* result = static_cast<Result*>(data);
                JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), async, nullptr);
                if (value) {
                    if (!jsc_value_is_null(value) && !jsc_value_is_undefined(value)) {
                        char* s = jsc_value_to_string(value);
                        result->value = s;
                        g_free(s);
                    }
                    g_object_unref(value);
                }
                result->done = true;
            },
            &result);
        spinUntil([&] { return result.done; });
        return result.value;
    }

    void activate(const char* action) { g_action_group_activate_action(G_ACTION_GROUP(app), action, nullptr); }

    GtkApplication* app = nullptr;
    std::unique_ptr<AppDelegate> delegate;
    GtkWindow* window = nullptr;
    WebKitWebView* view = nullptr;
};

TEST_F(Delegate, WindowHasHeaderBarWithPrimaryMenuAndNoMenuBar) {
    start();
    GtkWidget* titlebar = gtk_window_get_titlebar(window);
    ASSERT_TRUE(GTK_IS_HEADER_BAR(titlebar));
    EXPECT_STREQ(gtk_window_get_title(window), "Tonavirk");
    std::vector<GtkWidget*> buttons;
    collect(titlebar, GTK_TYPE_MENU_BUTTON, buttons);
    ASSERT_EQ(buttons.size(), 1u);
    EXPECT_STREQ(gtk_menu_button_get_icon_name(GTK_MENU_BUTTON(buttons[0])), "open-menu-symbolic");
    EXPECT_TRUE(gtk_menu_button_get_menu_model(GTK_MENU_BUTTON(buttons[0])));
    EXPECT_FALSE(gtk_application_get_menubar(app));
}

// Edit keys reach the page: Select All then Copy puts the page's text on the clipboard.
TEST_F(Delegate, EditActionsWorkOnThePage) {
    start();
    const std::string words = "Tonavirk copies this";
    text(("document.body.innerHTML = '<p>" + words + "</p>'").c_str());
    activate("select-all");
    ASSERT_TRUE(spinUntil([&] { return text("String(getSelection()).trim()") == words; }));
    activate("copy");
    GdkClipboard* clipboard = gtk_widget_get_clipboard(GTK_WIDGET(window));
    struct Read {
        bool done = false;
        std::optional<std::string> text;
    } copied;
    const auto read = [&] {
        copied = {};
        gdk_clipboard_read_text_async(
            clipboard, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                auto* out = static_cast<Read*>(data);
                char* value = gdk_clipboard_read_text_finish(GDK_CLIPBOARD(source), result, nullptr);
                if (value) out->text = value;
                g_free(value);
                out->done = true;
            },
            &copied);
        spinUntil([&] { return copied.done; });
        return copied.text && g_strstrip(copied.text->data()) == words;
    };
    EXPECT_TRUE(spinUntil(read));
}

// Undo and Redo are the page's first: its preset history, when it says it took them.
TEST_F(Delegate, UndoAndRedoAskThePageFirst) {
    start();
    text("window.asked = []; window.tonavirkNative = { edit(command) { asked.push(command); return true; } }; 1");
    activate("undo");
    activate("redo");
    EXPECT_TRUE(spinUntil([&] { return text("asked.join()") == "undo,redo"; }));
}

TEST_F(Delegate, AboutAndShortcutsOpenForTheWindow) {
    start();
    activate("about");
    ASSERT_TRUE(spinUntil([] { return toplevelOf(GTK_TYPE_ABOUT_DIALOG) != nullptr; }));
    auto* about = GTK_ABOUT_DIALOG(toplevelOf(GTK_TYPE_ABOUT_DIALOG));
    EXPECT_STREQ(gtk_about_dialog_get_version(about), TONAVIRK_VERSION);
    EXPECT_EQ(gtk_about_dialog_get_license_type(about), GTK_LICENSE_GPL_3_0);
    EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(about)), window);

    activate("shortcuts");
    ASSERT_TRUE(spinUntil([] { return toplevelOf(GTK_TYPE_SHORTCUTS_WINDOW) != nullptr; }));
    EXPECT_EQ(gtk_window_get_transient_for(toplevelOf(GTK_TYPE_SHORTCUTS_WINDOW)), window);
}

// Close and Quit both go through the window, which ends the app's only window.
class Closing : public Delegate, public ::testing::WithParamInterface<const char*> {};

TEST_P(Closing, EndsTheOnlyWindow) {
    start();
    activate(GetParam());
    EXPECT_TRUE(spinUntil([&] { return gtk_application_get_windows(app) == nullptr; }));
}

INSTANTIATE_TEST_SUITE_P(Actions, Closing, ::testing::Values("close", "quit"));

// The page's prefers-color-scheme follows the scheme the app's style follows. One scheme
// per process: the style manager reads it once.
struct SchemeCase {
    const char* scheme;
    const char* pageDark;
};

void PrintTo(const SchemeCase& c, std::ostream* out) {
    *out << c.scheme;
}

class Scheme : public Delegate, public ::testing::WithParamInterface<SchemeCase> {};

TEST_P(Scheme, PageFollowsIt) {
    start(GetParam().scheme);
    EXPECT_EQ(text("String(matchMedia('(prefers-color-scheme: dark)').matches)"), GetParam().pageDark);
}

INSTANTIATE_TEST_SUITE_P(Forced, Scheme,
                         ::testing::Values(SchemeCase{"prefer-dark", "true"}, SchemeCase{"prefer-light", "false"}),
                         [](const auto& info) {
                             return std::string(info.param.pageDark) == "true" ? "dark" : "light";
                         });

}  // namespace
}  // namespace tonavirk
