// SPDX-License-Identifier: GPL-3.0-or-later
// tonavirk-motion: connects to the app's motion socket, wakes the machine's
// accelerometer and gyroscope and streams their samples as lines until the app
// closes the connection. Runs as root under pkexec, on one thread.

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "linux/sysfs.h"
#include "motion-tool/app_socket.h"
#include "motion-tool/line_sender.h"
#include "motion-tool/motion_device.h"
#include "motion-tool/sample_lines.h"
#include "motion-tool/sensor_discovery.h"
#include "motion-tool/tool_lock.h"
#include "motion/stream_format.h"

namespace {

using namespace tonavirk;
using namespace tonavirk::motiontool;

constexpr double kKeepAliveSeconds = 2.0;
// Devices without a buffer are read this often: the 100 Hz the tool asks of the sensors.
constexpr double kPollSeconds = 0.01;
// Exit status when another tonavirk-motion holds the sensors.
constexpr int kExitSensorsBusy = 5;
// A tool that is ending holds the sensors for the moment it takes to put them back: one
// started right after it (motion switched off and on) waits this long for them.
constexpr double kLockPatienceSeconds = 1.0;
constexpr std::string_view kBusyLine = "e The motion sensors are in use by another motion tool.\n";
// Exit status when the lock folder or a lock file is not as it must be.
constexpr int kExitNoLock = 6;

#ifdef TONAVIRK_MOTION_TEST_BUILD
// The build the tests run (never installed) keeps its locks where the test says, as the
// user it runs as, so tests running side by side do not share them.
std::string lockFolderPath() {
    const char* folder = ::getenv("TONAVIRK_MOTION_TEST_LOCK_FOLDER");
    return folder && *folder ? folder : std::string(kLockFolder);
}
uid_t lockOwner() {
    return ::geteuid();
}
#else
// Root's folder and nothing else: no environment or argument moves it.
std::string lockFolderPath() {
    return std::string(kLockFolder);
}
uid_t lockOwner() {
    return 0;
}
#endif

int socketFD = -1;
std::unique_ptr<LineSender> sender;
std::vector<std::unique_ptr<MotionDevice>> devices;

double uptime() {
    return sysfs::monotonicSeconds();
}

// Puts the devices back as they were found, then ends.
[[noreturn]] void finish(int status) {
    for (auto& device : devices) device->restore();
    std::exit(status);
}

// One write per line, never waiting: a reader that lags loses lines, one that has gone
// ends the tool.
void send(std::string_view line) {
    if (sender->send(line) == LineSender::Result::Gone) finish(0);
}

// Asked to end (logout, Ctrl+C, kill): the devices are put back first. Blocked from
// before the first device is touched, so no such signal can end the tool halfway.
sigset_t endSignals;
int signalFd = -1;

void catchEndSignals() {
    sigemptyset(&endSignals);
    for (int s : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) sigaddset(&endSignals, s);
    sigprocmask(SIG_BLOCK, &endSignals, nullptr);
    signalFd = signalfd(-1, &endSignals, SFD_CLOEXEC | SFD_NONBLOCK);
}

[[noreturn]] void endBySignal(int signal) {
    for (auto& device : devices) device->restore();
    ::signal(signal, SIG_DFL);
    sigprocmask(SIG_UNBLOCK, &endSignals, nullptr);
    ::raise(signal);
    std::exit(0);
}

// Every device locked for this process, waiting a little for a tool that is ending: 0,
// EWOULDBLOCK when another tool kept one, else why a lock could not be made.
int lockDevices(int folderFd) {
    double giveUp = uptime() + kLockPatienceSeconds;
    for (;;) {
        int busy = 0;
        for (auto& device : devices) {
            const int error = device->lock(folderFd, lockOwner());
            if (error != 0 && error != EWOULDBLOCK) return error;
            if (error != 0) busy = error;
        }
        if (busy == 0) return 0;
        if (uptime() >= giveUp) return busy;
        pollfd signal{signalFd, POLLIN, 0};
        if (signalFd >= 0 && ::poll(&signal, 1, 50) > 0) {
            signalfd_siginfo info;
            if (::read(signalFd, &info, sizeof info) == sizeof info) endBySignal(static_cast<int>(info.ssi_signo));
        } else if (signalFd < 0) {
            ::usleep(50000);
        }
    }
}

// The app never writes: the socket turning readable means it has closed its end.
void checkPeer() {
    char byte[64];
    ssize_t n = ::recv(socketFD, byte, sizeof byte, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) finish(0);
}

int run() {
    SampleLimiter limiter;
    SampleSink sink = [&](const MotionSample& sample) {
        if (auto line = limiter.offer(sample)) send(*line);
    };

    double nextKeepAlive = uptime() + kKeepAliveSeconds;
    double nextPoll = uptime();
    for (;;) {
        std::vector<pollfd> fds;
        std::vector<MotionDevice*> buffered;
        bool anyPolled = false;
        for (auto& device : devices) {
            if (device->bufferFd() >= 0) {
                fds.push_back({device->bufferFd(), POLLIN, 0});
                buffered.push_back(device.get());
            } else {
                anyPolled = true;
            }
        }
        std::size_t peerAt = fds.size();
        fds.push_back({socketFD, POLLIN, 0});
        std::size_t signalAt = fds.size();
        if (signalFd >= 0) fds.push_back({signalFd, POLLIN, 0});

        double now = uptime();
        double wake = nextKeepAlive;
        if (anyPolled && nextPoll < wake) wake = nextPoll;
        if (auto due = limiter.nextDue(); due && *due < wake) wake = *due;
        int timeout = wake <= now ? 0 : static_cast<int>((wake - now) * 1000) + 1;
        int ready = ::poll(fds.data(), fds.size(), timeout);
        if (ready < 0 && errno != EINTR) finish(0);

        if (signalFd >= 0 && (fds[signalAt].revents & POLLIN)) {
            signalfd_siginfo info;
            if (::read(signalFd, &info, sizeof info) == sizeof info) endBySignal(static_cast<int>(info.ssi_signo));
        }
        if (fds[peerAt].revents & (POLLIN | POLLHUP | POLLERR)) checkPeer();
        now = uptime();
        for (std::size_t i = 0; i < buffered.size(); ++i) {
            if (fds[i].revents & (POLLIN | POLLERR | POLLHUP)) buffered[i]->readBuffer(sink, now);
        }
        if (anyPolled && now >= nextPoll) {
            for (auto& device : devices) {
                if (device->bufferFd() < 0) device->poll(sink, now);
            }
            nextPoll = now + kPollSeconds;
        }
        for (const auto& line : limiter.takeDue(now)) send(line);
        if (now >= nextKeepAlive) {
            send(motion::kKeepAliveLine);
            nextKeepAlive += kKeepAliveSeconds;
            if (nextKeepAlive <= now) nextKeepAlive = now + kKeepAliveSeconds;
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    if (argc < 2) {
        std::fputs("usage: tonavirk-motion <socket>\n", stderr);
        return 2;
    }
    // Root connects only to a socket of the user it runs for (PKEXEC_UID, or the caller
    // when run directly) that a process of that user serves.
    auto owner = invokingUid(::getenv("PKEXEC_UID"), ::getuid());
    if (!owner) {
        std::fputs("tonavirk-motion: PKEXEC_UID is not a user id\n", stderr);
        return 3;
    }
    std::string problem;
    socketFD = connectToAppSocket(argv[1], *owner, problem);
    if (socketFD < 0) {
        std::fprintf(stderr, "tonavirk-motion: %s\n", problem.c_str());
        return 3;
    }
    sender = std::make_unique<LineSender>(socketFD);

    catchEndSignals();
    for (auto& found : findMotionDevices()) {
        if (auto device = MotionDevice::open(std::move(found))) devices.push_back(std::move(device));
    }
    if (devices.empty()) {
        send(motion::kNoSensorLine);
        finish(4);
    }
    // A second tool would reconfigure the sensors under the first and undo its settings
    // when it ends: the first one keeps them.
    std::string lockProblem;
    const int lockFolder = openLockFolder(lockFolderPath(), lockOwner(), lockProblem);
    if (lockFolder < 0) {
        devices.clear();
        std::fprintf(stderr, "tonavirk-motion: no lock folder: %s\n", lockProblem.c_str());
        send("e The motion tool cannot take the sensors: " + lockProblem + ".\n");
        std::exit(kExitNoLock);
    }
    if (const int error = lockDevices(lockFolder); error != 0 && error != EWOULDBLOCK) {
        devices.clear();
        std::fprintf(stderr, "tonavirk-motion: no lock file in %s: %s\n", lockFolderPath().c_str(),
                     std::strerror(error));
        send("e The motion tool cannot take the sensors: " + lockFolderPath() + ": " + std::strerror(error) + ".\n");
        std::exit(kExitNoLock);
    } else if (error != 0) {
        devices.clear();
        std::fputs("tonavirk-motion: the motion sensors are in use by another tonavirk-motion\n", stderr);
        send(kBusyLine);
        std::exit(kExitSensorsBusy);
    }
    for (auto& device : devices) device->wake();
    return run();
}
