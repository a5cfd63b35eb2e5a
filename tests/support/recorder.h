#pragma once

#include <condition_variable>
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
    // True once a reading of `id` has come (and not been taken).
    bool waitFor(const std::string& id) {
        std::unique_lock lock(record_->mutex);
        return record_->changed.wait_for(lock, TickLog::kPatience, [&] {
            for (const auto& r : record_->readings)
                if (r.first == id) return true;
            return false;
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

}  // namespace tonavirk::testing
