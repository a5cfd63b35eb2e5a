// SPDX-License-Identifier: GPL-3.0-or-later
// The web view's answers on a real WebKitWebView: media capture with WebKit's mock
// capture devices, navigation, page messages and downloads. Needs a display: run under
// xvfb-run, with HOME pointing at a scratch folder (the downloads land in its Downloads).
#include "app/web_view_policies.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/script_message.h"
#include "app/user_folders.h"

namespace tonavirk {
namespace {

constexpr std::uint16_t servedPort = 47123;

class MediaPermission : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check()) << "no display"; }

    void SetUp() override {
        WebKitUserContentManager* manager = webkit_user_content_manager_new();
        g_signal_connect(manager, "script-message-received::result", G_CALLBACK(onResult), this);
        webkit_user_content_manager_register_script_message_handler(manager, "result", nullptr);
        WebKitSettings* settings = webkit_settings_new_with_settings("enable-mock-capture-devices", TRUE, nullptr);
        view = WEBKIT_WEB_VIEW(
            g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", manager, "settings", settings, nullptr));
        g_object_unref(manager);
        g_object_unref(settings);
        window = GTK_WINDOW(gtk_window_new());
        gtk_window_set_child(window, GTK_WIDGET(view));
        gtk_window_present(window);
        policies = std::make_unique<WebViewPolicies>(view, window, [this] { return port; });
    }

    void TearDown() override {
        policies.reset();
        gtk_window_destroy(window);
        spin([] { return false; }, 200);
    }

    // Loads a page at `base` that asks for `constraints` and reports how that went.
    void request(const std::string& base, const std::string& constraints) {
        std::string html = "<script>navigator.mediaDevices.getUserMedia(" + constraints +
                           ").then(s => window.webkit.messageHandlers.result.postMessage("
                           "'granted ' + s.getTracks().map(t => t.kind).sort().join(',')),"
                           " e => window.webkit.messageHandlers.result.postMessage(e.name));</script>";
        webkit_web_view_load_html(view, html.c_str(), base.c_str());
    }

    static void onResult(WebKitUserContentManager*, JSCValue* value, gpointer data) {
        char* text = jsc_value_to_string(value);
        static_cast<MediaPermission*>(data)->result = text;
        g_free(text);
    }

    // Runs the main loop until `done` or the time runs out.
    template <typename Done>
    bool spin(Done done, int milliseconds) {
        gint64 deadline = g_get_monotonic_time() + gint64(milliseconds) * 1000;
        while (!done() && g_get_monotonic_time() < deadline) {
            if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(1000);
        }
        return done();
    }

    bool waitForResult() {
        return spin([this] { return result.has_value(); }, 20000);
    }

    // Our permission dialog, when one is showing.
    GtkDialog* dialog() {
        GListModel* windows = gtk_window_get_toplevels();
        for (guint i = 0; i < g_list_model_get_n_items(windows); ++i) {
            auto* item = static_cast<GtkWindow*>(g_list_model_get_item(windows, i));
            bool found = GTK_IS_MESSAGE_DIALOG(item) && gtk_widget_get_visible(GTK_WIDGET(item));
            g_object_unref(item);
            if (found) return GTK_DIALOG(item);
        }
        return nullptr;
    }

    std::string dialogText(GtkDialog* d) {
        char* text = nullptr;
        g_object_get(d, "text", &text, nullptr);
        std::string copy = text ? text : "";
        g_free(text);
        return copy;
    }

    WebKitWebView* view = nullptr;
    GtkWindow* window = nullptr;
    std::unique_ptr<WebViewPolicies> policies;
    std::optional<std::string> result;
    std::optional<std::uint16_t> port = servedPort;  // where the server serves the page now
};

TEST_F(MediaPermission, OwnOriginIsGrantedWithoutAsking) {
    request("http://127.0.0.1:47123/", "{audio: true, video: true}");
    ASSERT_TRUE(waitForResult());
    EXPECT_EQ(*result, "granted audio,video");
    EXPECT_EQ(dialog(), nullptr);
}

// The view keeps to the page's origin, so another origin asks only when the server has
// moved to another port under a page still showing (before the page is loaded again).
TEST_F(MediaPermission, APageTheServerNoLongerServesAsksTheUser) {
    struct Case {
        std::uint16_t pagePort;
        const char* constraints;
        int answer;
        const char* text;
        const char* expected;
    };
    // Each case on an origin of its own: WebKit remembers an answer for the origin.
    const Case cases[] = {
        {47124, "{audio: true}", GTK_RESPONSE_REJECT, "Allow http://127.0.0.1:47124 to use your microphone?",
         "NotAllowedError"},
        {47125, "{audio: true, video: true}", GTK_RESPONSE_DELETE_EVENT,
         "Allow http://127.0.0.1:47125 to use your microphone and camera?", "NotAllowedError"},
        {47126, "{video: true}", GTK_RESPONSE_ACCEPT, "Allow http://127.0.0.1:47126 to use your camera?",
         "granted video"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pagePort);
        port = c.pagePort;
        result.reset();
        webkit_web_view_load_html(view, "<script>window.webkit.messageHandlers.result.postMessage('ready')</script>",
                                  ("http://127.0.0.1:" + std::to_string(c.pagePort) + "/").c_str());
        ASSERT_TRUE(waitForResult());
        port = 40000;  // the server fell back to another port
        result.reset();
        const std::string ask = std::string("navigator.mediaDevices.getUserMedia(") + c.constraints +
                                ").then(s => window.webkit.messageHandlers.result.postMessage("
                                "'granted ' + s.getTracks().map(t => t.kind).sort().join(',')),"
                                " e => window.webkit.messageHandlers.result.postMessage(e.name));";
        webkit_web_view_evaluate_javascript(view, ask.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
        ASSERT_TRUE(spin([this] { return dialog() != nullptr || result.has_value(); }, 20000));
        ASSERT_FALSE(result) << "answered without asking: " << *result;
        GtkDialog* prompt = dialog();
        EXPECT_EQ(dialogText(prompt), c.text);
        gtk_dialog_response(prompt, c.answer);
        ASSERT_TRUE(waitForResult());
        EXPECT_EQ(*result, c.expected);
        EXPECT_TRUE(spin([this] { return dialog() == nullptr; }, 5000)) << "the dialog stayed";
    }
}

using Navigation = MediaPermission;

// The address a navigation decision is about.
std::string navigationUri(gpointer decision) {
    auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    return webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
}

// Each frame, the page's own and any inside it, goes only to the page's origin, a blob:
// or data: document; nothing opens a window. A dropped link or a frame of another site
// would otherwise get the bridge.
TEST_F(Navigation, EveryFrameStaysOnThePageOrigin) {
    enum class From { Page, Frame, NewWindow };
    struct Case {
        From from;
        const char* uri;
        bool goes;
    };
    const Case cases[] = {
        {From::Page, "http://127.0.0.1:47123/second.html", true},
        {From::Page, "http://127.0.0.1:47124/", false},
        {From::Page, "http://localhost:47123/", false},
        {From::Page, "https://example.org/", false},
        {From::Frame, "http://127.0.0.1:47123/framed.html", true},
        {From::Frame, "data:text/html,framed", true},
        {From::Frame, "https://example.org/framed.html", false},
        {From::Frame, "http://localhost:47123/framed.html", false},
        {From::NewWindow, "http://127.0.0.1:47123/window.html", false},
        {From::NewWindow, "https://example.org/window.html", false},
    };
    struct Seen {
        std::vector<std::string> decided;  // every navigation the view was asked about
        std::vector<std::string> through;  // those the policies left to go ahead
    } seen;
    // Runs before the policies' handler: the view was asked.
    auto onDecision = +[](GSignalInvocationHint*, guint count, const GValue* values, gpointer data) -> gboolean {
        if (count >= 3 && g_value_get_enum(&values[2]) != WEBKIT_POLICY_DECISION_TYPE_RESPONSE)
            static_cast<Seen*>(data)->decided.push_back(navigationUri(g_value_get_object(&values[1])));
        return TRUE;
    };
    const guint signal = g_signal_lookup("decide-policy", WEBKIT_TYPE_WEB_VIEW);
    const gulong hook = g_signal_add_emission_hook(signal, 0, onDecision, &seen, nullptr);
    // Connected after the policies: runs only when they left the decision to WebKit.
    auto onThrough =
        +[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) -> gboolean {
        if (type != WEBKIT_POLICY_DECISION_TYPE_RESPONSE)
            static_cast<Seen*>(data)->through.push_back(navigationUri(decision));
        return FALSE;
    };
    const gulong handler = g_signal_connect(view, "decide-policy", G_CALLBACK(onThrough), &seen);

    for (const auto& c : cases) {
        SCOPED_TRACE(c.uri);
        result.reset();
        webkit_web_view_load_html(view,
                                  "<body><script>window.webkit.messageHandlers.result.postMessage('ready')"
                                  "</script></body>",
                                  "http://127.0.0.1:47123/");
        ASSERT_TRUE(waitForResult());
        seen = {};
        const std::string uri = c.uri;
        const std::string script = c.from == From::Page    ? "location.href = '" + uri + "'"
                                   : c.from == From::Frame ? "document.body.appendChild(Object.assign("
                                                             "document.createElement('iframe'), {src: '" +
                                                                 uri + "'}))"
                                                           : "Object.assign(document.createElement('a'), {href: '" +
                                                                 uri + "', target: '_blank'}).click()";
        webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
        ASSERT_TRUE(spin([&] { return std::find(seen.decided.begin(), seen.decided.end(), uri) != seen.decided.end(); },
                         20000));
        const bool went = std::find(seen.through.begin(), seen.through.end(), uri) != seen.through.end();
        EXPECT_EQ(went, c.goes);
        if (c.from == From::Page && !c.goes) {
            EXPECT_STREQ(webkit_web_view_get_uri(view), "http://127.0.0.1:47123/");
        }
    }
    g_signal_handler_disconnect(view, handler);
    g_signal_remove_emission_hook(signal, hook);
    // No window but ours and the test's.
    EXPECT_EQ(g_list_model_get_n_items(gtk_window_get_toplevels()), 1u);
}

using ScriptDialogs = MediaPermission;

// The page is offered no panels: alert returns at once, confirm answers no, prompt
// gives null, and nothing is drawn over the page or waits for the user.
TEST_F(ScriptDialogs, AreNotShownAndAnswerAsNobodyWasAsked) {
    webkit_web_view_load_html(view,
                              "<script>alert('a'); const c = confirm('b'); const p = prompt('c', 'typed');"
                              "window.webkit.messageHandlers.result.postMessage(JSON.stringify([c, p]));</script>",
                              "http://127.0.0.1:47123/");
    ASSERT_TRUE(waitForResult()) << "the page is held up by a dialog";
    EXPECT_EQ(*result, "[false,null]");
}

// A page that asks before being left is left all the same, without a question.
TEST_F(ScriptDialogs, LeavingAPageIsNeverHeldUp) {
    webkit_web_view_load_html(
        view,
        "<script>addEventListener('beforeunload', e => { e.preventDefault(); e.returnValue = 'stay'; });"
        "window.webkit.messageHandlers.result.postMessage('ready');</script>",
        "http://127.0.0.1:47123/");
    ASSERT_TRUE(waitForResult());
    // Script run from here counts as the user's own action, which the question needs.
    webkit_web_view_evaluate_javascript(view, "location.href = 'about:blank'", -1, nullptr, nullptr, nullptr, nullptr,
                                        nullptr);
    EXPECT_TRUE(spin([this] { return g_strcmp0(webkit_web_view_get_uri(view), "about:blank") == 0; }, 20000))
        << "still at " << webkit_web_view_get_uri(view);
}

using PageMessages = MediaPermission;

// A message counts only while the view shows the page's own origin. Without the
// policies here, so that other documents can be loaded at all.
TEST_F(PageMessages, CountOnlyWhileTheViewShowsThePageOrigin) {
    policies.reset();
    struct Taken {
        WebKitWebView* view;
        std::vector<bool> verdicts;
    } taken{view, {}};
    WebKitUserContentManager* manager = webkit_web_view_get_user_content_manager(view);
    auto onMessage = +[](WebKitUserContentManager*, JSCValue*, gpointer data) {
        auto* t = static_cast<Taken*>(data);
        t->verdicts.push_back(postedByPage(t->view, servedPort));
    };
    const gulong handler =
        g_signal_connect(manager, "script-message-received::tonavirk", G_CALLBACK(onMessage), &taken);
    ASSERT_TRUE(webkit_user_content_manager_register_script_message_handler(manager, "tonavirk", nullptr));

    struct Case {
        const char* base;  // null: a data: document
        bool page;
    };
    const Case cases[] = {
        {"http://127.0.0.1:47123/", true},  {"http://127.0.0.1:47123/sub/other.html", true},
        {"http://127.0.0.1:47124/", false}, {"http://localhost:47123/", false},
        {"https://example.org/", false},    {nullptr, false},
    };
    const std::string post =
        "<script>window.webkit.messageHandlers.tonavirk.postMessage({type: 'describe'});"
        "window.webkit.messageHandlers.result.postMessage('sent')</script>";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.base ? c.base : "data:");
        result.reset();
        taken.verdicts.clear();
        if (c.base)
            webkit_web_view_load_html(view, post.c_str(), c.base);
        else
            webkit_web_view_load_uri(view, ("data:text/html," + post).c_str());
        ASSERT_TRUE(waitForResult());
        // Both messages travel the same way, in order: the first has arrived.
        ASSERT_EQ(taken.verdicts.size(), 1u);
        EXPECT_EQ(taken.verdicts[0], c.page);
    }
    EXPECT_FALSE(postedByPage(nullptr, servedPort));
    EXPECT_FALSE(postedByPage(view, std::nullopt));
    webkit_user_content_manager_unregister_script_message_handler(manager, "tonavirk", nullptr);
    g_signal_handler_disconnect(manager, handler);
}

// The page's messages come from its top frame alone. A data: document inside the page has
// an origin of its own: it finds no handler in its window, none in a frame it makes, and
// cannot reach the page's window or document to post through them. The page's blob: and
// srcdoc frames find none in their own windows either.
TEST_F(PageMessages, ComeOnlyFromTheTopFrameNotFromADataFrameInside) {
    WebKitUserContentManager* manager = webkit_web_view_get_user_content_manager(view);
    // The app has no handler in the page's world: the test's own goes too.
    webkit_user_content_manager_unregister_script_message_handler(manager, "result", nullptr);
    std::vector<nlohmann::json> bodies;
    static constexpr std::string_view keys[] = {"type", "on", "routes"};
    auto onMessage = +[](WebKitUserContentManager*, JSCValue* value, gpointer data) {
        static_cast<std::vector<nlohmann::json>*>(data)->push_back(messageBody(value, keys));
    };
    takePageMessages(manager, "tonavirk", keys, G_CALLBACK(onMessage), &bodies);
    const char* page = R"(<script>
const post = body => window.webkit.messageHandlers.tonavirk.postMessage(body);
post({type: 'top', on: true, routes: '[]', other: 5});
let tried = 0;
addEventListener('message', e => { if (e.data === 'tried' && ++tried === 3) post({type: 'end'}); });
const inner = `<body><script>
const tries = [
  () => window.webkit.messageHandlers.tonavirk.postMessage({type: 'own window'}),
  () => parent.webkit.messageHandlers.tonavirk.postMessage({type: 'the page window'}),
  () => parent.document.dispatchEvent(new CustomEvent('tonavirk-message', {detail: '{"type": "the page document"}'})),
  () => document.body.appendChild(document.createElement('iframe')).contentWindow.webkit.messageHandlers.tonavirk
            .postMessage({type: 'a frame of its own'}),
];
for (const t of tries) { try { t(); } catch (e) {} }
parent.postMessage('tried', '*');
<\/script>`;
const own = `<body><script>
try { window.webkit.messageHandlers.tonavirk.postMessage({type: 'own window of ' + document.URL}); } catch (e) {}
parent.postMessage('tried', '*');
<\/script>`;
const frame = (props) => document.body.appendChild(Object.assign(document.createElement('iframe'), props));
addEventListener('DOMContentLoaded', () => {
  frame({src: 'data:text/html,' + encodeURIComponent(inner)});
  frame({src: URL.createObjectURL(new Blob([own], {type: 'text/html'}))});
  frame({srcdoc: own});
});
</script><body></body>)";
    webkit_web_view_load_html(view, page, "http://127.0.0.1:47123/");
    ASSERT_TRUE(spin(
        [&] {
            return !bodies.empty() && bodies.back() == nlohmann::json{{"type", "end"}};
        },
        20000))
        << nlohmann::json(bodies).dump();
    EXPECT_EQ(nlohmann::json(bodies),
              (nlohmann::json{{{"type", "top"}, {"on", true}, {"routes", "[]"}}, {{"type", "end"}}}));
}

// Answers every request on 127.0.0.1 with one fixed response, then closes. Each connection
// is served on its own thread: WebKit may open one it sends nothing on.
class CannedServer {
public:
    explicit CannedServer(std::string response) : response_(std::move(response)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener_, 8);
        socklen_t length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~CannedServer() {
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        ::close(listener_);
        {
            std::lock_guard lock(mutex_);
            for (int client : clients_) ::shutdown(client, SHUT_RDWR);  // ends reads still waiting
        }
        for (auto& thread : threads_) thread.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/"; }
    std::uint16_t port = 0;

private:
    void serve() {
        for (;;) {
            int client = ::accept(listener_, nullptr, nullptr);
            if (client < 0) return;
            std::lock_guard lock(mutex_);
            clients_.push_back(client);
            threads_.emplace_back([this, client] { answer(client); });
        }
    }
    void answer(int client) {
        std::string request;
        char buffer[1024];
        while (request.find("\r\n\r\n") == std::string::npos) {
            ssize_t n = ::read(client, buffer, sizeof buffer);
            if (n <= 0) break;
            request.append(buffer, static_cast<std::size_t>(n));
        }
        if (!request.empty()) {
            ssize_t ignored = ::write(client, response_.data(), response_.size());
            (void)ignored;
        }
        ::shutdown(client, SHUT_RDWR);
        std::lock_guard lock(mutex_);
        std::erase(clients_, client);
        ::close(client);
    }
    std::string response_;
    int listener_ = -1;
    std::thread thread_;
    std::mutex mutex_;
    std::vector<int> clients_;
    std::vector<std::thread> threads_;
};

using Authentication = MediaPermission;

// A server asking for a password gets none and no login form is drawn over the page:
// the page shows the server's refusal.
TEST_F(Authentication, IsNotAskedForAndTheRefusalShows) {
    // The body says it was shown.
    const std::string body = "<script>window.webkit.messageHandlers.result.postMessage('refused')</script>";
    CannedServer server(
        "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"tonavirk\"\r\n"
        "Content-Type: text/html\r\nConnection: close\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body);
    port = server.port;
    webkit_web_view_load_uri(view, server.url().c_str());
    ASSERT_TRUE(waitForResult()) << "the load waits for a password";
    EXPECT_EQ(*result, "refused");
}

using Download = MediaPermission;

TEST_F(Download, ThatFailsLeavesNoFileBehind) {
    auto folder = downloadsFolder();
    ASSERT_TRUE(folder);
    std::filesystem::remove(*folder / "broken.bin");
    // A download whose body stops short of its length.
    CannedServer server(
        "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
        "Content-Disposition: attachment; filename=\"broken.bin\"\r\n"
        "Content-Length: 1000000\r\n\r\n0123456789");

    bool ended = false;
    bool failed = false;
    std::string destination;
    struct Watch {
        bool* ended;
        bool* failed;
        std::string* destination;
    } watch{&ended, &failed, &destination};
    auto onFailed = +[](WebKitDownload*, GError*, gpointer data) { *static_cast<Watch*>(data)->failed = true; };
    auto onFinished = +[](WebKitDownload* download, gpointer data) {
        auto* w = static_cast<Watch*>(data);
        if (const char* path = webkit_download_get_destination(download)) *w->destination = path;
        *w->ended = true;
    };
    WebKitDownload* download = webkit_web_view_download_uri(view, (server.url() + "x").c_str());
    g_signal_connect(download, "failed", G_CALLBACK(onFailed), &watch);
    g_signal_connect(download, "finished", G_CALLBACK(onFinished), &watch);
    EXPECT_TRUE(spin([&] { return ended; }, 20000));
    g_object_unref(download);

    EXPECT_TRUE(failed);
    EXPECT_EQ(destination, (*folder / "broken.bin").string()) << "the name was never reserved";
    EXPECT_FALSE(std::filesystem::exists(*folder / "broken.bin"));
    EXPECT_FALSE(std::filesystem::exists(*folder / "broken 2.bin"));
}

// What the view cannot show is saved when the page itself goes there, but a frame
// inside the page cannot put a file into Downloads without a click.
TEST_F(Download, OnlyTheMainFrameSavesWhatTheViewCannotShow) {
    auto folder = downloadsFolder();
    ASSERT_TRUE(folder);
    for (const char* name : {"framed.bin", "saved.bin"}) std::filesystem::remove(*folder / name);
    const std::string binary =
        "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nConnection: close\r\n"
        "Content-Length: 4\r\n\r\ndata";
    // The page's own server: the frame and the page go to it.
    CannedServer served(binary);
    port = served.port;

    struct Seen {
        int started = 0;
        bool ended = false;
    } seen;
    auto onStarted = +[](WebKitNetworkSession*, WebKitDownload* download, gpointer data) {
        auto* s = static_cast<Seen*>(data);
        ++s->started;
        auto onEnded = +[](WebKitDownload* d, gpointer data) {
            const char* path = webkit_download_get_destination(d);
            if (path && g_str_has_suffix(path, "/saved.bin")) static_cast<Seen*>(data)->ended = true;
        };
        g_signal_connect(download, "finished", G_CALLBACK(onEnded), s);
    };
    WebKitNetworkSession* session = webkit_web_view_get_network_session(view);
    const gulong handler = g_signal_connect(session, "download-started", G_CALLBACK(onStarted), &seen);

    // Sees the frame's response come up for a decision (before the view's own handlers).
    auto onDecision = +[](GSignalInvocationHint*, guint count, const GValue* values, gpointer data) -> gboolean {
        if (count >= 3 && g_value_get_enum(&values[2]) == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
            auto* response = WEBKIT_RESPONSE_POLICY_DECISION(g_value_get_object(&values[1]));
            if (!webkit_response_policy_decision_is_main_frame_main_resource(response))
                *static_cast<bool*>(data) = true;
        }
        return TRUE;
    };
    bool frameDecided = false;
    const guint signal = g_signal_lookup("decide-policy", WEBKIT_TYPE_WEB_VIEW);
    const gulong hook = g_signal_add_emission_hook(signal, 0, onDecision, &frameDecided, nullptr);

    const std::string html = "<iframe src='" + served.url() + "framed.bin'></iframe>";
    webkit_web_view_load_html(view, html.c_str(), served.url().c_str());
    EXPECT_TRUE(spin([&] { return frameDecided; }, 20000)) << "the frame's response never came";
    g_signal_remove_emission_hook(signal, hook);
    // The page going there itself is saved. Its download starts after any the frame
    // made, so the count below is complete once it has finished.
    webkit_web_view_load_uri(view, (served.url() + "saved.bin").c_str());
    EXPECT_TRUE(spin([&] { return seen.ended; }, 20000));
    g_signal_handler_disconnect(session, handler);

    EXPECT_EQ(seen.started, 1);
    EXPECT_TRUE(std::filesystem::exists(*folder / "saved.bin"));
    EXPECT_FALSE(std::filesystem::exists(*folder / "framed.bin"));
}

}  // namespace
}  // namespace tonavirk
