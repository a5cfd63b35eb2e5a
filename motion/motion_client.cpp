// SPDX-License-Identifier: GPL-3.0-or-later
#include "motion/motion_client.h"

#include <errno.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "base/channel_ids.h"
#include "bridge/channel_catalogue.h"
#include "motion/motion_formulas.h"

namespace tonavirk {

namespace {

const std::string kMissing = "The motion tool is missing from the app.";
const std::string kNoSocket = "Could not open a socket for the motion tool.";
const std::string kAskFailed = "Could not ask for the password: ";
const std::string kCancelled = "Cancelled: motion needs your password.";
const std::string kNotStarted = "Could not start the motion tool.";
const std::string kStopped = "The motion tool stopped.";

// Only the tool under pkexec (root) or a tool we started ourselves may feed readings.
bool trustedPeer(int fd) {
    ucred cred{};
    socklen_t length = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0) return false;
    return cred.uid == 0 || cred.uid == getuid();
}

void handleSample(const motion::StreamLine& line, const EmitCallback& emit) {
    using Kind = motion::StreamLine::Kind;
    if (line.kind == Kind::Sample && line.tag == "a") {
        motion::Tilt t = motion::accelerationReadings(line.x, line.y, line.z);
        emit(channel_id::shake, t.shake);
        emit(channel_id::pitch, t.pitch);
        emit(channel_id::roll, t.roll);
    } else if (line.kind == Kind::Sample && line.tag == "g") {
        emit(channel_id::rotation, motion::rotationReading(line.x, line.y, line.z));
    }
}

}  // namespace

std::shared_ptr<MotionClient> MotionClient::create(std::string toolPath, std::shared_ptr<Launcher> launcher,
                                                   SensorCheck sensorCheck) {
    MakePlace makePlace = [name = motion::socketPathIn("", getpid())] {
        return SocketPlace::make(name, motion::kMaxSocketPathBytes);
    };
    return std::shared_ptr<MotionClient>(
        new MotionClient(std::move(toolPath), std::move(launcher), std::move(makePlace), std::move(sensorCheck)));
}

std::shared_ptr<MotionClient> MotionClient::create(std::string toolPath, std::shared_ptr<Launcher> launcher,
                                                   std::string socketPath, SensorCheck sensorCheck) {
    MakePlace makePlace = [socketPath = std::move(socketPath)] {
        return std::optional<SocketPlace>(SocketPlace::at(socketPath));
    };
    return std::shared_ptr<MotionClient>(
        new MotionClient(std::move(toolPath), std::move(launcher), std::move(makePlace), std::move(sensorCheck)));
}

MotionClient::MotionClient(std::string toolPath, std::shared_ptr<Launcher> launcher, MakePlace makePlace,
                           SensorCheck sensorCheck)
    : toolPath_(std::move(toolPath)),
      launcher_(std::move(launcher)),
      makePlace_(std::move(makePlace)),
      sensorCheck_(std::move(sensorCheck)) {}

MotionClient::~MotionClient() {
    endSession(std::nullopt);
    // Only when the last reference went away on the reader thread itself, which is ending.
    if (reader_.joinable()) reader_.detach();
}

std::string MotionClient::socketPath() const {
    std::lock_guard lock(mutex_);
    return socketPath_;
}

const std::vector<ChannelInfo>& MotionClient::motionChannels() {
    static const std::vector<ChannelInfo> channels = {catalogued(channel_id::shake), catalogued(channel_id::rotation),
                                                      catalogued(channel_id::pitch), catalogued(channel_id::roll)};
    return channels;
}

bool MotionClient::available() const {
    if (toolPath_.empty()) return false;
    struct stat st;
    return stat(toolPath_.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(toolPath_.c_str(), X_OK) == 0;
}

void MotionClient::start(EmitCallback emit, StatusCallback status) {
    std::uint64_t session = 0;
    std::string path;
    {
        std::unique_lock lock(mutex_);
        // A reader that ended its session by itself is still there to be joined, however
        // late it ended; the new one may only take its place after that.
        while (!running_) {
            if (reader_.joinable() && reader_.get_id() == std::this_thread::get_id()) {
                reader_.detach();  // started from that reader's own callback: it is ending
                break;
            }
            std::thread finished = takeFinishedReader();
            if (!finished.joinable()) break;
            lock.unlock();
            finished.join();
            lock.lock();
        }
        if (running_) {
            lock.unlock();
            status("on", std::nullopt);
            return;
        }
        if (!available()) {
            lock.unlock();
            status("error", kMissing);
            return;
        }
        if (sensorCheck_) {
            if (auto missing = sensorCheck_()) {
                lock.unlock();
                status("error", *missing);
                return;
            }
        }
        std::optional<SocketPlace> place = makePlace_();
        if (!place) {
            lock.unlock();
            status("error", kNoSocket);
            return;
        }
        socketPath_ = place->path();
        ::unlink(socketPath_.c_str());  // left by an earlier run
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            lock.unlock();
            status("error", kNoSocket);
            return;
        }
        sockaddr_un address = motion::socketAddress(socketPath_);
        if (socketPath_.size() > motion::kMaxSocketPathBytes ||
            ::bind(fd, reinterpret_cast<sockaddr*>(&address), motion::kSocketAddressLength) != 0 ||
            ::listen(fd, 1) != 0) {
            ::close(fd);
            lock.unlock();
            status("error", kNoSocket);
            return;
        }
        listenFD_ = fd;
        running_ = true;
        connected_ = false;
        place_ = std::move(place);
        session = ++session_;
        path = socketPath_;
        reader_ = std::thread(&MotionClient::readStream, weak_from_this(), fd, session, emit, status);
    }

    Launch launch = launcher_->launch(toolPath_, path, [weak = weak_from_this(), session, status](LaunchEnd end) {
        if (end == LaunchEnd::Ran) return;
        // Only a session still waiting for its tool hears how its launch ended; a late
        // answer for an earlier start says nothing about the one running now.
        auto self = weak.lock();
        if (self && self->endSession(session, true)) {
            status("error", end == LaunchEnd::Dismissed ? kCancelled : kNotStarted);
        }
    });
    if (!launch) {
        if (endSession(session)) status("error", kAskFailed + launch.error());
        return;
    }
    keepLaunch(session, *std::move(launch));
}

void MotionClient::stop() {
    endSession(std::nullopt);
}

void MotionClient::keepLaunch(std::uint64_t session, std::function<void()> cancel) {
    {
        std::lock_guard lock(mutex_);
        if (running_ && session == session_) {
            cancelLaunch_ = std::move(cancel);
            return;
        }
        if (session == session_ && connected_) return;  // the tool ran
    }
    // Stopped while launch() was under way: a password dialog may be up for nothing.
    if (cancel) cancel();
}

std::thread MotionClient::takeFinishedReader() {
    if (reader_.joinable() && reader_.get_id() != std::this_thread::get_id()) return std::move(reader_);
    return {};
}

bool MotionClient::adoptConnection(std::uint64_t session, int fd) {
    std::lock_guard lock(mutex_);
    if (!running_ || session != session_) return false;
    clientFD_ = fd;
    connected_ = true;
    return true;
}

bool MotionClient::endSession(std::optional<std::uint64_t> session, bool launchOver) {
    bool claimed = false;
    int listenFd = -1;
    int clientFd = -1;
    std::function<void()> cancelLaunch;
    std::thread reader;
    {
        std::lock_guard lock(mutex_);
        if (running_ && (!session || *session == session_)) {
            claimed = true;
            running_ = false;
            listenFd = std::exchange(listenFD_, -1);
            clientFd = std::exchange(clientFD_, -1);
            // Wakes a reader blocked in read or accept. The descriptors are closed only
            // once it has ended, so it never reads a number that was reused.
            if (clientFd >= 0) ::shutdown(clientFd, SHUT_RDWR);
            ::shutdown(listenFd, SHUT_RDWR);
            place_.reset();  // the socket file, and its folder when one was made for it
            cancelLaunch = std::exchange(cancelLaunch_, {});
            // Once the tool has connected, pkexec has become the tool: it ends by itself.
            if (clientFd >= 0 || launchOver) cancelLaunch = nullptr;
        }
        if (!running_) reader = takeFinishedReader();
    }
    // pkexec still asking for the password runs as the user, so it can be ended; left
    // alone, every stop would leave one more password dialog behind.
    if (cancelLaunch) cancelLaunch();
    if (reader.joinable()) reader.join();
    if (clientFd >= 0) ::close(clientFd);
    if (listenFd >= 0) ::close(listenFd);
    return claimed;
}

void MotionClient::readStream(const std::weak_ptr<MotionClient>& weak, int listenFd, std::uint64_t session,
                              const EmitCallback& emit, const StatusCallback& status) {
    int fd = -1;
    for (;;) {
        fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;  // stopped before the tool connected
        }
        if (trustedPeer(fd)) break;
        ::close(fd);
    }
    {
        auto self = weak.lock();
        if (!self || !self->adoptConnection(session, fd)) {
            ::close(fd);
            return;
        }
    }
    status("on", std::nullopt);

    motion::LineCutter cutter;
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        for (const auto& line : cutter.append(std::string_view(buffer, static_cast<std::size_t>(n)))) {
            if (line.kind == motion::StreamLine::Kind::Error) {
                // The tool's last word, and the reason the page should see: the session
                // ends with it, so the end of the stream that follows says nothing more.
                auto self = weak.lock();
                if (self && self->endSession(session)) status("error", line.message);
                return;
            }
            handleSample(line, emit);
        }
    }
    // Idle again before the page hears of it, so a start right after begins anew.
    auto self = weak.lock();
    if (self && self->endSession(session)) status("error", kStopped);
}

}  // namespace tonavirk
