// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// How the window and the page draw. Where GL is a software rasteriser (no GPU: many
// virtual machines, remote desktops, older laptops), GTK's cairo renderer and WebKit
// without its compositing mode draw the same page for a fraction of the processor
// time that GL drawn on the processor costs.

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tonavirk {

// Environment variables to set, as name and value.
using EnvironmentSettings = std::vector<std::pair<std::string, std::string>>;

// Whether a GL_RENDERER string or a Mesa driver name names a software rasteriser
// (llvmpipe, softpipe, swrast, kms_swrast).
bool isSoftwareRenderer(std::string_view glRenderer);

// What to set before GTK starts. `glRenderer` is the display's GL_RENDERER string or Mesa
// driver name (empty: unknown); `environment` holds the variables set at start. A GPU, or nothing known,
// leaves everything as it is; a variable the user set is never overridden.
EnvironmentSettings chooseRenderer(std::string_view glRenderer, const std::map<std::string, std::string>& environment);

// Whether frames are drawn on the processor: GTK's cairo renderer, or WebKit without
// compositing (each frame's whole-window buffers are then allocated and copied).
bool drawsFramesOnProcessor(const std::map<std::string, std::string>& environment);

enum class DisplayBackend { wayland, x11 };

// The display backends GTK tries, in its order: Wayland, then X11, or those GDK_BACKEND
// names (a comma-separated list; "*" for any). Backends without GL to ask are left out.
std::vector<DisplayBackend> displayBackends(const std::map<std::string, std::string>& environment);

// The Mesa driver name of the EGL display of the first of `backends` that connects (where
// the driver tells it), else its GL_RENDERER string, asked in a child process so that a
// faulty driver can neither crash nor stall the app; empty when it cannot be known
// within `patience`. Wayland is asked on a Wayland connection (no X11 client, so no
// Xwayland is started); X11 on DISPLAY.
std::string probeGlRenderer(std::chrono::milliseconds patience, const std::vector<DisplayBackend>& backends);

// Probes when the choice depends on it, then sets what chooseRenderer says. Call first
// thing in main: before GTK and before any thread exists.
void chooseRendererForThisComputer();

}  // namespace tonavirk
