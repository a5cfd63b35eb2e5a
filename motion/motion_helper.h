#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bridge/motion_client.h"
#include "motion/launcher.h"
#include "motion/stream_format.h"

namespace tonavirk {

// The app's side of motion: listens on the motion socket, has the launcher start
// tonavirk-motion, and turns its stream into the four motion channels.
class MotionHelper final : public MotionClient, public std::enable_shared_from_this<MotionHelper> {
public:
    // `toolPath` empty means there is no tool. The socket path defaults to the one in
    // the per-user runtime folder.
    static std::shared_ptr<MotionHelper> create(std::string toolPath, std::shared_ptr<Launcher> launcher,
                                                std::string socketPath = defaultSocketPath());
    // runtime folder + "tonavirk-motion-<pid>.sock"
    static std::string defaultSocketPath();
    // The four motion channels, the same list for every instance.
    static const std::vector<ChannelInfo>& motionChannels();

    // Tears down a session still running: the reader thread must not outlive us.
    ~MotionHelper() override;
    MotionHelper(const MotionHelper&) = delete;
    MotionHelper& operator=(const MotionHelper&) = delete;

    bool available() const override;
    const std::vector<ChannelInfo>& channels() const override { return motionChannels(); }
    void start(EmitCallback emit, StatusCallback status) override;
    void stop() override;

    const std::string& socketPath() const { return socketPath_; }

private:
    MotionHelper(std::string toolPath, std::shared_ptr<Launcher> launcher, std::string socketPath);

    static void readStream(std::weak_ptr<MotionHelper> weak, int listenFd, std::uint64_t session,
                           EmitCallback emit, StatusCallback status);
    // Takes the connection for `session` unless it has ended meanwhile.
    bool adoptConnection(std::uint64_t session, int fd);
    // Ends `session` (any session when absent) once: only the caller that claims it
    // closes the descriptors and removes the socket file. True for that caller.
    bool endSession(std::optional<std::uint64_t> session);
    std::thread takeFinishedReader();

    const std::string toolPath_;
    const std::shared_ptr<Launcher> launcher_;
    const std::string socketPath_;

    // Held briefly by start, stop and the reader thread; never across accept, read,
    // a join or a callback.
    std::mutex mutex_;
    bool running_ = false;
    int listenFD_ = -1;
    int clientFD_ = -1;
    std::uint64_t session_ = 0;
    std::thread reader_;
};

}  // namespace tonavirk
