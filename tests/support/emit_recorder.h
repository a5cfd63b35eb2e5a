#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bridge/native_reader.h"

namespace tonavirk::testing {

// Collects what a reader emits, from any thread, and lets a test wait for a reading
// that satisfies a condition. The callback shares the record, so a tick that ends
// after the test stopped the reader stays harmless.
class EmitRecorder {
public:
    using Reading = std::pair<std::string, double>;
    // Generous: machines under ThreadSanitizer are slow. Waiting is never a timing check.
    static constexpr auto kPatience = std::chrono::seconds(20);

    EmitCallback callback() const {
        return [r = record_](const std::string& id, double value) {
            std::lock_guard lock(r->mutex);
            r->readings.emplace_back(id, value);
            r->changed.notify_all();
        };
    }

    std::vector<Reading> take() {
        std::lock_guard lock(record_->mutex);
        return std::exchange(record_->readings, {});
    }

    // True once a reading of `id` for which `accept` holds has come (since the last take).
    bool waitFor(const std::string& id, std::function<bool(double)> accept = {}) {
        std::unique_lock lock(record_->mutex);
        return record_->changed.wait_for(lock, kPatience, [&] {
            for (const auto& [rid, value] : record_->readings) {
                if (rid == id && (!accept || accept(value))) return true;
            }
            return false;
        });
    }

    // True once `n` readings of `id` have come (since the last take).
    bool waitForCount(const std::string& id, std::size_t n) {
        std::unique_lock lock(record_->mutex);
        return record_->changed.wait_for(lock, kPatience, [&] {
            std::size_t seen = 0;
            for (const auto& r : record_->readings) seen += r.first == id;
            return seen >= n;
        });
    }

private:
    struct Record {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<Reading> readings;
    };
    std::shared_ptr<Record> record_ = std::make_shared<Record>();
};

inline std::optional<double> lastValue(const std::vector<EmitRecorder::Reading>& readings, const std::string& id) {
    std::optional<double> last;
    for (const auto& [rid, value] : readings) {
        if (rid == id) last = value;
    }
    return last;
}

}  // namespace tonavirk::testing
