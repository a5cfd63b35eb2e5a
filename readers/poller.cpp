#include "readers/poller.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace tonavirk {

namespace {

// Seconds to nanoseconds without overflow; zero means "do not repeat".
std::chrono::nanoseconds toInterval(double seconds) {
    if (!std::isfinite(seconds) || seconds <= 0) return std::chrono::nanoseconds{0};
    constexpr double kLongest = 1e9;  // about 31 years: far beyond any reader's interval
    double ns = std::round(std::min(seconds, kLongest) * 1e9);
    return std::chrono::nanoseconds{std::max<long long>(1, static_cast<long long>(ns))};
}

}  // namespace

void Poller::start(double every, std::function<void()> handler) {
    auto source = std::make_unique<TimerSource>(UtilityQueue::shared());
    source->schedule(TimerSource::Clock::now(), toInterval(every));
    source->setEventHandler(std::move(handler));
    source->resume();
    // The earlier timer, if any, is released here and ticks no more.
    timer = std::move(source);
}

void Poller::stop() {
    if (timer) timer->cancel();
    timer.reset();
}

}  // namespace tonavirk
