// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bridge/channel_info.h"

namespace tonavirk {

// Takes one reading: channel identifier and value. Callable from any thread.
using EmitCallback = std::function<void(const std::string& id, double value)>;

// A family of sensors. Readers are made through a static create() and held by
// shared_ptr; they hand out only weak references to themselves, so a tick that
// outlives its reader does nothing.
class NativeReader {
public:
    virtual ~NativeReader() = default;

    // Fixed at construction; cheap; the same list every time.
    virtual const std::vector<ChannelInfo>& channels() const = 0;
    // Called on the main thread, only when channels() is not empty, never twice without stop().
    virtual void start(EmitCallback emit) = 0;
    // Harmless when never started or already stopped.
    virtual void stop() = 0;
};

// A reader that offers nothing on this machine (or is not built yet).
class EmptyReader final : public NativeReader {
public:
    static std::shared_ptr<EmptyReader> create() { return std::shared_ptr<EmptyReader>(new EmptyReader()); }

    const std::vector<ChannelInfo>& channels() const override { return none_; }
    void start(EmitCallback /*emit*/) override {}
    void stop() override {}

private:
    EmptyReader() = default;

    std::vector<ChannelInfo> none_;
};

}  // namespace tonavirk
