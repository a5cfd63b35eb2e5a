// SPDX-License-Identifier: GPL-3.0-or-later
#include "readers/polled_reader.h"

namespace tonavirk {

// Starts the poller with a handler that holds the reader weakly and ticks it only while the reader
// still exists.
void PolledReader::startPolling(EmitCallback emit) {
    std::weak_ptr<PolledReader> weak = weak_from_this();
    poller_.start(every_, [weak, emit = std::move(emit)] {
        if (auto self = weak.lock()) self->tick(emit);
    });
}

}  // namespace tonavirk
