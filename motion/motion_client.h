// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/runtime_folder.h"
#include "bridge/motion_reader.h"
#include "motion/launcher.h"
#include "motion/stream_format.h"

namespace tonavirk {

// The app's side of motion: listens on the motion socket, has the launcher start
// tonavirk-motion, and turns its stream into the four motion channels.
class MotionClient final : public MotionReader, public std::enable_shared_from_this<MotionClient> {
public:
    using MakePlace = std::function<std::optional<SocketPlace>()>;
    // Why the computer has no motion sensor the tool could read, in words for the user;
    // nothing when it has one. Asked before each launch, so no password is asked for
    // motion that cannot be.
    using SensorCheck = std::function<std::optional<std::string>()>;

    // `toolPath` empty means there is no tool. Each start puts its socket,
    // "tonavirk-motion-<pid>.sock", in a private folder of the user (SocketPlace).
    static std::shared_ptr<MotionClient> create(std::string toolPath, std::shared_ptr<Launcher> launcher,
                                                SensorCheck sensorCheck = {});
    // The socket always at `socketPath`.
    static std::shared_ptr<MotionClient> create(std::string toolPath, std::shared_ptr<Launcher> launcher,
                                                std::string socketPath, SensorCheck sensorCheck = {});
    // The four motion channels, the same list for every instance.
    static const std::vector<ChannelInfo>& motionChannels();

    // Tears down a session still running: the reader thread must not outlive us.
    ~MotionClient() override;
    MotionClient(const MotionClient&) = delete;
    MotionClient& operator=(const MotionClient&) = delete;

    bool available() const override;
    const std::vector<ChannelInfo>& channels() const override { return motionChannels(); }
    void start(EmitCallback emit, StatusCallback status) override;
    void stop() override;

    // The socket path of the last start; kept after stop.
    std::string socketPath() const;

private:
    MotionClient(std::string toolPath, std::shared_ptr<Launcher> launcher, MakePlace makePlace,
                 SensorCheck sensorCheck);

    static void readStream(const std::weak_ptr<MotionClient>& weak, int listenFd, std::uint64_t session,
                           const EmitCallback& emit, const StatusCallback& status);
    // Takes the connection for `session` unless it has ended meanwhile.
    bool adoptConnection(std::uint64_t session, int fd);
    // Keeps the way to call off `session`'s launch, or uses it when that session
    // ended before the tool connected.
    void keepLaunch(std::uint64_t session, std::function<void()> cancel);
    // Ends `session` (any session when absent) once: only the caller that claims it
    // closes the descriptors, removes the socket and calls off a launch still asking
    // for the password (unless `launchOver`: the launch itself has ended). True for
    // that caller, who alone may report how the session ended.
    bool endSession(std::optional<std::uint64_t> session, bool launchOver = false);
    std::thread takeFinishedReader();

    const std::string toolPath_;
    const std::shared_ptr<Launcher> launcher_;
    const MakePlace makePlace_;
    const SensorCheck sensorCheck_;

    // Held briefly by start, stop and the reader thread; never across accept, read,
    // a join, a launch or a callback.
    mutable std::mutex mutex_;
    bool running_ = false;
    int listenFD_ = -1;
    int clientFD_ = -1;
    bool connected_ = false;  // the current or last session's tool connected
    std::uint64_t session_ = 0;
    std::optional<SocketPlace> place_;
    std::string socketPath_;
    std::function<void()> cancelLaunch_;
    std::thread reader_;
};

}  // namespace tonavirk
