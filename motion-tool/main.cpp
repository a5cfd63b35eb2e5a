// tonavirk-motion: connects to the app's motion socket, wakes the machine's
// accelerometer and gyroscope and streams their samples as lines until the app
// closes the connection. Runs as root under pkexec, on one thread.

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <vector>

#include "motion-tool/motion_devices.h"
#include "motion-tool/report_decoder.h"
#include "motion/stream_format.h"

namespace {

using namespace tonavirk;
using namespace tonavirk::motiontool;

constexpr double kKeepAliveSeconds = 2.0;
// Devices without a buffer are read this often; the decoder keeps 0.02 s per sensor anyway.
constexpr double kPollSeconds = 0.02;

int socketFD = -1;
std::vector<std::unique_ptr<MotionDevice>> devices;

double uptime() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Puts the devices back as they were found, then ends.
[[noreturn]] void finish(int status) {
    for (auto& device : devices) device->restore();
    std::exit(status);
}

// One write per line; the app has gone when it fails.
void send(std::string_view line) {
    if (::write(socketFD, line.data(), line.size()) < 0) finish(0);
}

// Asked to end (logout, Ctrl+C): the devices are put back first. Blocked from before
// the first device is touched, so no such signal can end the tool halfway.
sigset_t endSignals;
int signalFd = -1;

void catchEndSignals() {
    sigemptyset(&endSignals);
    for (int s : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&endSignals, s);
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

int run() {
    ReportDecoder decoder(uptime);
    SampleSink sink = [&](int usage, const std::array<double, 3>& v) {
        auto report = makeReport(v[0], v[1], v[2]);
        if (auto line = decoder.decode(usage, report.data(), report.size())) send(*line);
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
        if (signalFd >= 0) fds.push_back({signalFd, POLLIN, 0});

        double now = uptime();
        double wake = nextKeepAlive;
        if (anyPolled && nextPoll < wake) wake = nextPoll;
        int timeout = wake <= now ? 0 : static_cast<int>((wake - now) * 1000) + 1;
        int ready = ::poll(fds.data(), fds.size(), timeout);
        if (ready < 0 && errno != EINTR) finish(0);

        if (signalFd >= 0 && (fds.back().revents & POLLIN)) {
            signalfd_siginfo info;
            if (::read(signalFd, &info, sizeof info) == sizeof info) endBySignal(static_cast<int>(info.ssi_signo));
        }
        for (std::size_t i = 0; i < buffered.size(); ++i) {
            if (fds[i].revents & (POLLIN | POLLERR | POLLHUP)) buffered[i]->readBuffer(sink);
        }
        now = uptime();
        if (anyPolled && now >= nextPoll) {
            for (auto& device : devices) {
                if (device->bufferFd() < 0) device->poll(sink);
            }
            nextPoll = now + kPollSeconds;
        }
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
    socketFD = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socketFD < 0) return 3;
    sockaddr_un address = motion::socketAddress(argv[1]);
    if (::connect(socketFD, reinterpret_cast<sockaddr*>(&address), motion::kSocketAddressLength) != 0) return 3;

    catchEndSignals();
    devices = MotionDevice::findAndWake();
    if (devices.empty()) {
        send(motion::kNoSensorLine);
        finish(4);
    }
    return run();
}
