// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tonavirk {

// "http://127.0.0.1:" + port + "/": where the page is loaded from.
std::string pageUrl(std::uint16_t port);

// Whether `uri` belongs to the page's own origin: scheme "http", host "127.0.0.1"
// and exactly `servedPort`. False while no port has been reported.
bool isPageOrigin(const std::string& uri, std::optional<std::uint16_t> servedPort);

// Whether a frame of the view may go to `uri`: the page's own origin, a blob: made by it,
// a data: document, or an empty document (about:blank, about:srcdoc). Everything else,
// and anything but data: and empty documents before a port has been reported, stays out.
bool isAllowedNavigation(const std::string& uri, std::optional<std::uint16_t> servedPort);

// The origin part of `uri` ("scheme://host[:port]") for showing to people;
// the whole text when it does not parse.
std::string displayOrigin(const std::string& uri);

// The devices a media request asks for, as words: "microphone", "camera",
// "microphone and camera", "screen".
std::string mediaDeviceWords(bool audio, bool video, bool display);

}  // namespace tonavirk
