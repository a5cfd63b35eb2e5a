// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <memory>
#include <string>
#include <variant>

#include "output/sound/sound_output.h"

namespace tonavirk::sound {

// A PipeWire playback stream (pw_stream): F32 stereo at the graph's rate, asking for a
// 128-frame period (node.latency 128/48000), rendered in PipeWire's data thread, which its
// client-rt configuration makes real-time where the desktop grants it (RealtimeKit, or
// the process's own limits). Blocks up to `waitSeconds` for the format to be settled.
std::variant<std::unique_ptr<SoundOutput>, std::string> openPipeWireOutput(RenderTarget& target, OutputLost lost,
                                                                           double waitSeconds = 2.0);

// Whether a PipeWire server answers (connects and disconnects again); why not otherwise.
std::variant<bool, std::string> probePipeWire();

}  // namespace tonavirk::sound
