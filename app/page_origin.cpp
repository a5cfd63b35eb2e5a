// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/page_origin.h"

#include <glib.h>

#include <string_view>

namespace tonavirk {

namespace {

// A network URI's parts; ok only when both scheme and host were found, and port stays -1 when the
// URI writes none.
struct UriParts {
    std::string scheme;
    std::string host;
    int port = -1;
    bool ok = false;
};

UriParts splitUri(const std::string& uri) {
    UriParts parts;
    gchar* scheme = nullptr;
    gchar* host = nullptr;
    gint port = -1;
    // The strings are freed whether or not the split succeeds; a failed split leaves ok false.
    if (g_uri_split_network(uri.c_str(), G_URI_FLAGS_NONE, &scheme, &host, &port, nullptr)) {
        parts.ok = scheme && host;
        if (scheme) parts.scheme = scheme;
        if (host) parts.host = host;
        parts.port = port;
    }
    g_free(scheme);
    g_free(host);
    return parts;
}

std::string lowerScheme(const std::string& uri) {
    gchar* scheme = g_uri_parse_scheme(uri.c_str());
    // A URI without a scheme gives "", which matches none of the schemes checked later.
    std::string text = scheme ? scheme : "";
    g_free(scheme);
    for (char& c : text) c = g_ascii_tolower(c);
    return text;
}

// "about:blank", "about:blank#x" and the like: nothing after the name but a query or fragment.
bool isEmptyDocument(const std::string& uri, std::string_view name) {
    std::string lower = uri;
    for (char& c : lower) c = g_ascii_tolower(c);
    if (!lower.starts_with(name)) return false;
    // Compared case-blind: "ABOUT:BLANK#top" passes, "about:blankx" does not, since the next
    // character must end the name.
    return lower.size() == name.size() || lower[name.size()] == '#' || lower[name.size()] == '?';
}

}  // namespace

std::string pageUrl(std::uint16_t port) {
    return "http://127.0.0.1:" + std::to_string(port) + "/";
}

bool isPageOrigin(const std::string& uri, std::optional<std::uint16_t> servedPort) {
    if (!servedPort) return false;
    UriParts parts = splitUri(uri);
    if (!parts.ok) return false;
    int port = parts.port == -1 ? 80 : parts.port;  // no port written means the scheme's own
    return parts.scheme == "http" && parts.host == "127.0.0.1" && port == *servedPort;
}

bool isAllowedNavigation(const std::string& uri, std::optional<std::uint16_t> servedPort) {
    const std::string scheme = lowerScheme(uri);
    if (scheme == "data") return true;
    if (scheme == "about") return isEmptyDocument(uri, "about:blank") || isEmptyDocument(uri, "about:srcdoc");
    // A blob: URL carries the origin that made it after the scheme.
    if (scheme == "blob") return isPageOrigin(uri.substr(5), servedPort);
    return isPageOrigin(uri, servedPort);
}

std::string displayOrigin(const std::string& uri) {
    UriParts parts = splitUri(uri);
    if (!parts.ok) return uri;
    std::string text = parts.scheme + "://" + parts.host;
    // The path, query and fragment are dropped; a port appears only when the URI writes one.
    if (parts.port != -1) text += ":" + std::to_string(parts.port);
    return text;
}

std::string mediaDeviceWords(bool audio, bool video, bool display) {
    // Screen sharing wins over the other flags, and a request naming neither audio nor video still
    // reads "microphone".
    if (display) return "screen";
    if (audio && video) return "microphone and camera";
    if (video) return "camera";
    return "microphone";
}

}  // namespace tonavirk
