// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bridge/native_reader.h"
#include "support/tick_log.h"

namespace tonavirk::testing {

using Reading = std::pair<std::string, double>;
using Readings = std::vector<Reading>;

// Collects what a reader emits, from any thread. The callback shares the record,
// so a tick that finishes after the test body stopped the reader stays harmless.
class Recorder {
public:
    EmitCallback callback() {
        return [r = record_](const std::string& id, double value) {
            std::lock_guard lock(r->mutex);
            r->readings.emplace_back(id, value);
            r->changed.notify_all();
        };
    }
    Readings take() {
        std::lock_guard lock(record_->mutex);
        return std::exchange(record_->readings, {});
    }
    // True once a reading of `id` has come (and not been taken), one for which
    // `accept` holds when it is given.
    bool waitFor(const std::string& id, const std::function<bool(double)>& accept = {}) {
        std::unique_lock lock(record_->mutex);
        return record_->changed.wait_for(lock, TickLog::kPatience, [&] {
            for (const auto& r : record_->readings)
                if (r.first == id && (!accept || accept(r.second))) return true;
            return false;
        });
    }
    // True once `n` readings of `id` have come (and not been taken).
    bool waitForCount(const std::string& id, std::size_t n) {
        std::unique_lock lock(record_->mutex);
        return record_->changed.wait_for(lock, TickLog::kPatience, [&] {
            std::size_t seen = 0;
            for (const auto& r : record_->readings) seen += r.first == id;
            return seen >= n;
        });
    }

private:
    struct Record {
        std::mutex mutex;
        std::condition_variable changed;
        Readings readings;
    };
    std::shared_ptr<Record> record_ = std::make_shared<Record>();
};

inline std::vector<std::string> ids(const Readings& readings) {
    std::vector<std::string> out;
    for (const auto& r : readings) out.push_back(r.first);
    return out;
}

inline std::optional<double> valueOf(const Readings& readings, const std::string& id) {
    for (const auto& r : readings)
        if (r.first == id) return r.second;
    return std::nullopt;
}

// The latest reading of `id`, for readings that span several ticks.
inline std::optional<double> lastValue(const Readings& readings, const std::string& id) {
    std::optional<double> last;
    for (const auto& r : readings)
        if (r.first == id) last = r.second;
    return last;
}

}  // namespace tonavirk::testing
