// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/web_view_policies.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "app/download_naming.h"
#include "app/page_origin.h"
#include "app/user_folders.h"

namespace tonavirk {

namespace {

// The placeholder a download was given, so a failed download can take it back.
struct Reservation {
    std::string path;
    dev_t device = 0;
    ino_t inode = 0;
};

constexpr const char* reservationKey = "tonavirk-reservation";

void freeReservation(gpointer data) {
    delete static_cast<Reservation*>(data);
}

gboolean onDecideDestination(WebKitDownload* download, const char* suggested, gpointer /*unused*/) {
    auto folder = downloadsFolder();
    auto path = folder ? reserveDownloadPath(*folder, suggested ? suggested : "") : std::nullopt;
    if (!path) {
        // Nowhere to put it: the download is dropped.
        webkit_download_cancel(download);
        return TRUE;
    }
    auto* reservation = new Reservation{path->string()};
    struct stat info {};
    if (::lstat(reservation->path.c_str(), &info) == 0) {
        reservation->device = info.st_dev;
        reservation->inode = info.st_ino;
    }
    g_object_set_data_full(G_OBJECT(download), reservationKey, reservation, freeReservation);
    // The name is ours now (an empty file): WebKit must write over it, and it never
    // overwrites anything else because the name was free when we created it.
    webkit_download_set_allow_overwrite(download, TRUE);
    webkit_download_set_destination(download, reservation->path.c_str());
    return TRUE;
}

void onDownloadFailed(WebKitDownload* download, GError* /*unused*/, gpointer /*unused*/) {
    auto* reservation = static_cast<Reservation*>(g_object_get_data(G_OBJECT(download), reservationKey));
    if (!reservation) return;
    // Remove only the file we created, not one that took its name since.
    struct stat info {};
    if (::lstat(reservation->path.c_str(), &info) == 0 && info.st_dev == reservation->device &&
        info.st_ino == reservation->inode)
        ::unlink(reservation->path.c_str());
    g_object_set_data(G_OBJECT(download), reservationKey, nullptr);
}

struct PermissionPrompt {
    WebKitPermissionRequest* request;
};

void onPermissionResponse(GtkDialog* dialog, int response, gpointer data) {
    auto* prompt = static_cast<PermissionPrompt*>(data);
    if (response == GTK_RESPONSE_ACCEPT)
        webkit_permission_request_allow(prompt->request);
    else
        webkit_permission_request_deny(prompt->request);
    g_object_unref(prompt->request);
    delete prompt;
    gtk_window_destroy(GTK_WINDOW(dialog));
}

struct FileChoice {
    WebKitFileChooserRequest* request;
    bool multiple;
};

void onFileChooserResponse(GtkNativeDialog* dialog, int response, gpointer data) {
    auto* choice = static_cast<FileChoice*>(data);
    std::vector<std::string> paths;
    if (response == GTK_RESPONSE_ACCEPT) {
        GListModel* files = gtk_file_chooser_get_files(GTK_FILE_CHOOSER(dialog));
        guint count = files ? g_list_model_get_n_items(files) : 0;
        for (guint i = 0; i < count; ++i) {
            auto* file = static_cast<GFile*>(g_list_model_get_item(files, i));
            if (char* path = g_file_get_path(file)) {
                paths.emplace_back(path);
                g_free(path);
            }
            g_object_unref(file);
        }
        if (files) g_object_unref(files);
    }
    // WebKit would hand several files to a single-file input.
    if (!choice->multiple && paths.size() > 1) paths.resize(1);
    if (paths.empty()) {
        webkit_file_chooser_request_cancel(choice->request);
    } else {
        std::vector<const char*> list;
        list.reserve(paths.size() + 1);
        for (const auto& path : paths) list.push_back(path.c_str());
        list.push_back(nullptr);
        webkit_file_chooser_request_select_files(choice->request, list.data());
    }
    g_object_unref(choice->request);
    delete choice;
    g_object_unref(dialog);
}

// WebKitGTK would draw its own alert, confirm, prompt and leave-page questions over
// the page; the page is offered none of them. Each is answered as if nobody was asked.
gboolean onScriptDialog(WebKitWebView* /*unused*/, WebKitScriptDialog* dialog, gpointer /*unused*/) {
    switch (webkit_script_dialog_get_dialog_type(dialog)) {
        case WEBKIT_SCRIPT_DIALOG_CONFIRM:
            webkit_script_dialog_confirm_set_confirmed(dialog, FALSE);
            break;
        case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM:
            webkit_script_dialog_confirm_set_confirmed(dialog, TRUE);  // leaving goes ahead
            break;
        default:
            break;  // alert returns; a prompt given no text returns null
    }
    return TRUE;
}

// WebKitGTK would also draw a login form over the page; no credentials are offered
// instead, so the server's own refusal shows.
// No new web views: a page's window.open and target links get none.
GtkWidget* onCreate(WebKitWebView* /*unused*/, WebKitNavigationAction* /*unused*/, gpointer /*unused*/) {
    return nullptr;
}

gboolean onAuthenticate(WebKitWebView* /*unused*/, WebKitAuthenticationRequest* request, gpointer /*unused*/) {
    webkit_authentication_request_authenticate(request, nullptr);
    return TRUE;
}

}  // namespace

WebViewPolicies::WebViewPolicies(WebKitWebView* view, GtkWindow* window, PortSource servedPort)
    : view_(view),
      window_(window),
      session_(webkit_web_view_get_network_session(view)),
      servedPort_(std::move(servedPort)) {
    // The view may outlive us (or we it): forget it when it goes, leave it when we go.
    g_object_add_weak_pointer(G_OBJECT(view_), reinterpret_cast<gpointer*>(&view_));
    g_signal_connect(view_, "permission-request", G_CALLBACK(onPermissionRequest), this);
    g_signal_connect(view_, "run-file-chooser", G_CALLBACK(onRunFileChooser), this);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(onDecidePolicy), this);
    g_signal_connect(view_, "script-dialog", G_CALLBACK(onScriptDialog), nullptr);
    g_signal_connect(view_, "authenticate", G_CALLBACK(onAuthenticate), nullptr);
    g_signal_connect(view_, "create", G_CALLBACK(onCreate), nullptr);
    if (session_) {
        g_object_ref(session_);
        g_signal_connect(session_, "download-started", G_CALLBACK(onDownloadStarted), this);
    }
}

WebViewPolicies::~WebViewPolicies() {
    if (session_) {
        g_signal_handlers_disconnect_by_data(session_, this);
        g_object_unref(session_);
    }
    if (view_) {
        g_signal_handlers_disconnect_by_data(view_, this);
        g_object_remove_weak_pointer(G_OBJECT(view_), reinterpret_cast<gpointer*>(&view_));
    }
}

gboolean WebViewPolicies::onPermissionRequest(WebKitWebView* view, WebKitPermissionRequest* request, gpointer data) {
    auto* self = static_cast<WebViewPolicies*>(data);
    if (!WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) return FALSE;  // everything else: WebKit's default
    auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
    // The request names no origin; the top-level page is the one asking.
    const char* uri = webkit_web_view_get_uri(view);
    std::string pageUri = uri ? uri : "";
    if (isPageOrigin(pageUri, self->servedPort_())) {
        webkit_permission_request_allow(request);
        return TRUE;
    }
    self->askUser(request, pageUri.c_str(), webkit_user_media_permission_is_for_audio_device(media),
                  webkit_user_media_permission_is_for_video_device(media),
                  webkit_user_media_permission_is_for_display_device(media));
    return TRUE;
}

void WebViewPolicies::askUser(WebKitPermissionRequest* request, const char* uri, bool audio, bool video, bool display) {
    // WebKitGTK has no prompt of its own (it would deny): the user decides here.
    std::string origin = displayOrigin(uri);
    std::string devices = mediaDeviceWords(audio, video, display);
    GtkWidget* dialog = gtk_message_dialog_new(
        window_, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), GTK_MESSAGE_QUESTION,
        GTK_BUTTONS_NONE, "Allow %s to use your %s?", origin.c_str(), devices.c_str());
    gtk_dialog_add_buttons(GTK_DIALOG(dialog), "_Deny", GTK_RESPONSE_REJECT, "_Allow", GTK_RESPONSE_ACCEPT, nullptr);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_REJECT);
    auto* prompt = new PermissionPrompt{WEBKIT_PERMISSION_REQUEST(g_object_ref(request))};
    g_signal_connect(dialog, "response", G_CALLBACK(onPermissionResponse), prompt);
    gtk_window_present(GTK_WINDOW(dialog));
}

gboolean WebViewPolicies::onRunFileChooser(WebKitWebView* /*unused*/, WebKitFileChooserRequest* request,
                                           gpointer data) {
    auto* self = static_cast<WebViewPolicies*>(data);
    bool multiple = webkit_file_chooser_request_get_select_multiple(request);
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(multiple ? "Open Files" : "Open File", self->window_,
                                                               GTK_FILE_CHOOSER_ACTION_OPEN, "_Open", "_Cancel");
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), multiple);
    auto* choice = new FileChoice{WEBKIT_FILE_CHOOSER_REQUEST(g_object_ref(request)), multiple};
    g_signal_connect(dialog, "response", G_CALLBACK(onFileChooserResponse), choice);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
    return TRUE;
}

gboolean WebViewPolicies::onDecidePolicy(WebKitWebView* /*unused*/, WebKitPolicyDecision* decision,
                                         WebKitPolicyDecisionType type, gpointer data) {
    auto* self = static_cast<WebViewPolicies*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        // The one window is the page's; nothing opens another.
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        // The bridge answers whatever the view shows: no frame may leave the page's own
        // origin (a dropped link, a frame of another site, a redirect). What stays goes
        // ahead as WebKit decides, so blob: and data: downloads still happen.
        auto* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        if (isAllowedNavigation(uri ? uri : "", self->servedPort_())) return FALSE;
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    if (!webkit_response_policy_decision_is_mime_type_supported(response)) {
        // WebKit would drop what the page itself cannot show; save it instead. A frame
        // inside the page must not put files into Downloads without a click.
        if (webkit_response_policy_decision_is_main_frame_main_resource(response))
            webkit_policy_decision_download(decision);
        else
            webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    return FALSE;
}

void WebViewPolicies::onDownloadStarted(WebKitNetworkSession* /*unused*/, WebKitDownload* download,
                                        gpointer /*unused*/) {
    g_signal_connect(download, "decide-destination", G_CALLBACK(onDecideDestination), nullptr);
    g_signal_connect(download, "failed", G_CALLBACK(onDownloadFailed), nullptr);
}

}  // namespace tonavirk
