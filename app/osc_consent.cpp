// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/osc_consent.h"

#include <glib.h>
#include <netdb.h>
#include <sys/socket.h>

#include <system_error>
#include <thread>

#include "output/midi_servers.h"
#include "output/routes.h"

namespace tonavirk {

namespace {

// Deleter for GKeyFile, so each early return below frees the file.
struct KeyFileFree {
    void operator()(GKeyFile* file) const { g_key_file_free(file); }
};
using KeyFile = std::unique_ptr<GKeyFile, KeyFileFree>;

constexpr const char* group = "OSC targets";

// "192.168.1.20 port 9000": a key file's key takes no brackets (they mark a translation).
std::string keyOf(const OscTarget& target) {
    // The host is kept as typed, not resolved, so a choice stays with the name the user gave.
    return target.host + " port " + std::to_string(target.port);
}

std::string quoted(const OscTarget& target) {
    return "'" + formatOscTarget(target) + "'";
}

OscConsent::Answer answerOf(const Result<void>& taken) {
    // A router failure becomes an "error" answer with its text; success is "ok" with no message.
    if (!taken) return {"error", taken.error()};
    return {"ok", ""};
}

}  // namespace

std::filesystem::path oscConsentFile() {
    // Lives under the user config directory GLib reports, in a tonavirk folder.
    return std::filesystem::path(g_get_user_config_dir()) / "tonavirk" / "osc-targets";
}

TargetChoice readTargetChoice(const std::filesystem::path& file, const OscTarget& target) {
    KeyFile keys(g_key_file_new());
    // A missing or unreadable file, a missing key and any value other than send or refuse all read
    // as unasked.
    if (!g_key_file_load_from_file(keys.get(), file.c_str(), G_KEY_FILE_NONE, nullptr)) return TargetChoice::unasked;
    char* value = g_key_file_get_string(keys.get(), group, keyOf(target).c_str(), nullptr);
    if (!value) return TargetChoice::unasked;
    const std::string text(value);
    g_free(value);
    if (text == "send") return TargetChoice::allowed;
    if (text == "refuse") return TargetChoice::refused;
    return TargetChoice::unasked;
}

bool writeTargetChoice(const std::filesystem::path& file, const OscTarget& target, TargetChoice choice) {
    std::error_code error;
    // Returns false when the folder cannot be made or the file cannot be saved.
    std::filesystem::create_directories(file.parent_path(), error);
    if (error) return false;
    KeyFile keys(g_key_file_new());
    // Keep the other targets; a damaged file is replaced.
    g_key_file_load_from_file(keys.get(), file.c_str(), G_KEY_FILE_KEEP_COMMENTS, nullptr);
    const auto key = keyOf(target);
    // Unasked removes the key and leaves the other targets untouched.
    if (choice == TargetChoice::unasked) {
        g_key_file_remove_key(keys.get(), group, key.c_str(), nullptr);
    } else {
        g_key_file_set_string(keys.get(), group, key.c_str(), choice == TargetChoice::allowed ? "send" : "refuse");
    }
    // g_file_set_contents underneath: a new file renamed over the old one.
    return g_key_file_save_to_file(keys.get(), file.c_str(), nullptr);
}

std::variant<OscTarget, std::string> resolveOscTarget(const OscTarget& target) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_DGRAM;
    // AI_NUMERICSERV takes the port as a number, so no service lookup runs.
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const int status = getaddrinfo(target.host.c_str(), std::to_string(target.port).c_str(), &hints, &found);
    if (status != 0) return "cannot find the OSC host '" + target.host + "': " + gai_strerror(status);
    std::optional<OscTarget> first;
    for (int family : {AF_INET, AF_INET6}) {
        for (addrinfo* a = found; a && !first; a = a->ai_next) {
            if (a->ai_family != family) continue;
            char host[NI_MAXHOST];
            if (getnameinfo(a->ai_addr, a->ai_addrlen, host, sizeof host, nullptr, 0, NI_NUMERICHOST) == 0)
                first = OscTarget{host, target.port};
        }
    }
    freeaddrinfo(found);
    // Also reached when every address failed to print or was of another family.
    if (!first) return "the OSC host '" + target.host + "' has no address to send to";
    return *first;
}

std::shared_ptr<OscConsent> OscConsent::create(std::shared_ptr<Router> router, std::vector<OscTarget> userTargets,
                                               std::filesystem::path file, std::shared_ptr<MainQueue> mainQueue,
                                               Ask ask, Resolve resolve) {
    // Constructed only here, into a shared_ptr, because routes and decide hand out weak_from_this.
    return std::shared_ptr<OscConsent>(new OscConsent(std::move(router), std::move(userTargets), std::move(file),
                                                      std::move(mainQueue), std::move(ask), std::move(resolve)));
}

OscConsent::OscConsent(std::shared_ptr<Router> router, std::vector<OscTarget> userTargets, std::filesystem::path file,
                       std::shared_ptr<MainQueue> mainQueue, Ask ask, Resolve resolve)
    : router_(std::move(router)),
      userTargets_(std::move(userTargets)),
      file_(std::move(file)),
      mainQueue_(std::move(mainQueue)),
      ask_(std::move(ask)),
      resolve_(std::move(resolve)) {}

void OscConsent::routes(const std::string& text, Reply reply) {
    // Each call takes a new generation and replaces the stored text and reply, so only the latest
    // list is answered when its look-up ends.
    const auto generation = ++generation_;
    text_ = text;
    reply_ = std::move(reply);
    const auto foreign = foreignTargets(text, userTargets_);
    lookupOwed_ = false;
    // When foreignTargets returns nothing, the list goes straight to the router with no look-up.
    if (foreign.empty()) {
        reply_(answerOf(router_->setRoutes(text)));
        return;
    }
    for (const auto& target : foreign) {
        // A target refused earlier, in this run or in the file, fails the whole list at once,
        // before any look-up.
        if (choiceFor(target) == TargetChoice::refused) {
            reply_({"error", "sending OSC to " + quoted(target) + " was refused in the app's dialog"});
            return;
        }
    }
    // One look-up at a time: a page sending list after list starts no crowd of threads; the
    // latest list is looked up when the one under way ends.
    lookupOwed_ = resolving_;
    if (resolving_) return;
    resolving_ = true;
    // A name may take the resolver seconds: never on the window's thread.
    std::thread([weak = weak_from_this(), generation, foreign, resolve = resolve_, queue = mainQueue_] {
        Resolved resolved;
        for (const auto& target : foreign) {
            auto got = withDeadline<std::variant<OscTarget, std::string>>([resolve, target] { return resolve(target); },
                                                                          resolveDeadline);
            if (got) {
                resolved.push_back(std::move(*got));
            } else {
                // A look-up past the deadline becomes an error text. The seconds shown are the
                // deadline's count divided by 1000 in whole numbers, so 2500 prints 2.
                resolved.emplace_back("the OSC host '" + target.host + "' was not found within " +
                                      std::to_string(resolveDeadline.count() / 1000) + " s");
            }
        }
        queue->post([weak, generation, foreign, resolved] {
            if (auto self = weak.lock()) self->decide(generation, foreign, resolved);
        });
    }).detach();
}

TargetChoice OscConsent::choiceFor(const OscTarget& target) const {
    // An answer given in this run wins over the file, even when writing the file failed.
    const auto kept = answered_.find(formatOscTarget(target));
    return kept != answered_.end() ? kept->second : readTargetChoice(file_, target);
}

void OscConsent::decide(std::uint64_t generation, const std::vector<OscTarget>& foreign, const Resolved& resolved) {
    resolving_ = false;
    // A stale result is dropped, and only an owed list is looked up again. A newer list that
    // needed no look-up, or was refused, has already been answered.
    if (generation != generation_) {
        // A newer list came meanwhile; it waits for its own look-up when it names such targets.
        if (lookupOwed_) routes(text_, reply_);
        return;
    }
    std::vector<Router::Approved> approved;
    for (std::size_t i = 0; i < foreign.size(); ++i) {
        const auto& typed = foreign[i];
        // The choice is read again here, since a dialog answer may have come in while the look-up
        // ran.
        const auto choice = choiceFor(typed);
        if (choice == TargetChoice::refused) {
            reply_({"error", "sending OSC to " + quoted(typed) + " was refused in the app's dialog"});
            return;
        }
        // Targets are checked in order, and the first refusal or failed look-up answers for the
        // whole list.
        if (const auto* error = std::get_if<std::string>(&resolved[i])) {
            reply_({"error", *error});
            return;
        }
        const auto& address = std::get<OscTarget>(resolved[i]);
        if (choice == TargetChoice::allowed) {
            approved.push_back({typed, address});
            continue;
        }
        // The resolved address is shown in parentheses only when it reads differently from what
        // was typed, as for a host name.
        const bool sameText = formatOscTarget(address) == formatOscTarget(typed);
        reply_({"asking", "Waiting for your answer in the app's dialog: send OSC to " + quoted(typed) +
                              (sameText ? "" : " (" + formatOscTarget(address) + ")") + "?"});
        // One question at a time; its answer brings back the latest routes.
        if (asking_) return;
        asking_ = true;
        // The callback holds a weak pointer, so an answer that comes after the consent is gone is
        // ignored.
        ask_(typed, address, [weak = weak_from_this(), typed](bool send) {
            auto self = weak.lock();
            if (!self) return;
            self->asking_ = false;
            const auto choice = send ? TargetChoice::allowed : TargetChoice::refused;
            // Kept for this run even when the file cannot be written: asked once.
            self->answered_[formatOscTarget(typed)] = choice;
            writeTargetChoice(self->file_, typed, choice);
            self->routes(self->text_, self->reply_);
        });
        return;
    }
    // Reached only when every foreign target is allowed and resolved. The router gets each typed
    // target paired with its address.
    reply_(answerOf(router_->setRoutes(text_, approved)));
}

}  // namespace tonavirk
