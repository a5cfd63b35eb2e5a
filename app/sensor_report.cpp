// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/sensor_report.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>

#include "app/bundle.h"
#include "app/reader_table.h"
#include "base/channel_ids.h"
#include "bridge/channel_catalogue.h"
#include "linux/iio_motion.h"

namespace tonavirk {

namespace {

// Characters, not bytes: "°" and "–" take one column.
std::size_t width(const std::string& text) {
    std::size_t n = 0;
    // Counts every byte that is not a UTF-8 continuation byte (10xxxxxx). For example, "45.0 °C"
    // is 8 bytes, but "°" is two of them, so its width is 7.
    for (unsigned char c : text) n += (c & 0xC0) != 0x80;
    return n;
}

std::string padded(const std::string& text, std::size_t columns) {
    const std::size_t w = width(text);
    // A cell already as wide as the column, or wider, still gets one space, so adjacent columns
    // never run together.
    return text + std::string(w < columns ? columns - w : 1, ' ');
}

// Joins every found name with ", " and appends the drivers in parentheses, skipping a driver
// already in the text. For example, found a (driver x) and b (driver x) gives "a, b (x)". With no
// drivers it is the names alone.
std::string foundText(const Discovery& d) {
    std::string names, drivers;
    for (const auto& f : d.found) {
        names += (names.empty() ? "" : ", ") + f.name;
        if (!f.driver.empty() && drivers.find(f.driver) == std::string::npos) {
            drivers += (drivers.empty() ? "" : ", ") + f.driver;
        }
    }
    return drivers.empty() ? names : names + " (" + drivers + ")";
}

// The first value of each channel, from the readers' own threads.
class FirstReadings {
public:
    void add(const std::string& id, double value) {
        std::lock_guard lock(mutex_);
        // emplace keeps only the first value per channel, and waiters are woken only when a
        // channel gets its first value.
        if (values_.emplace(id, value).second) changed_.notify_all();
    }
    // Waits until every one of `ids` has a value, or `patience` is over.
    std::map<std::string, double> wait(const std::vector<std::string>& ids, std::chrono::milliseconds patience) {
        std::unique_lock lock(mutex_);
        // Returns once every id has a value or `patience` runs out, whichever comes first. An
        // empty `ids` returns at once.
        changed_.wait_for(lock, patience, [&] {
            for (const auto& id : ids) {
                if (!values_.count(id)) return false;
            }
            return true;
        });
        // A copy is returned under the lock, holding whatever arrived; channels still missing
        // simply have no entry.
        return values_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, double> values_;
};

}  // namespace

std::string formatReading(double value, const std::optional<std::string>& unit) {
    char text[64];
    // One decimal by printf rounding: 45.04 gives "45.0". Without a unit the bare number is
    // returned.
    std::snprintf(text, sizeof text, "%.1f", value);
    return unit ? std::string(text) + " " + *unit : std::string(text);
}

std::vector<std::string> motionDevices(const SystemRoot& root) {
    // By the tool's rules, as the app looks before it asks for a password.
    std::vector<std::string> found;
    for (const auto& sensor : findMotionSensors(root)) {
        // A device that is both an accelerometer and a gyroscope yields two lines.
        const std::string who = sensor.device + " (" + (sensor.name.empty() ? "no name" : sensor.name) + ")";
        if (sensor.accelerometer) found.push_back(who + ": accelerometer");
        if (sensor.gyroscope) found.push_back(who + ": gyroscope");
    }
    return found;
}

std::string formatSensorReport(const std::vector<SensorRow>& rows, const std::vector<Discovery>& discoveries) {
    // Each column starts at its header's width and widens to its longest cell, plus two spaces of
    // gap.
    std::size_t idWidth = width("Channel"), labelWidth = width("Name"), readingWidth = width("First reading");
    for (const auto& row : rows) {
        idWidth = std::max(idWidth, width(row.id));
        labelWidth = std::max(labelWidth, width(row.label));
        readingWidth = std::max(readingWidth, width(row.reading));
    }
    idWidth += 2;
    labelWidth += 2;
    readingWidth += 2;
    std::string out =
        padded("Channel", idWidth) + padded("Name", labelWidth) + padded("First reading", readingWidth) + "Source\n";
    for (const auto& row : rows) {
        out += padded(row.id, idWidth) + padded(row.label, labelWidth) + padded(row.reading, readingWidth) +
               row.source + "\n";
    }
    std::string found, decisions;
    // Appends one line per found item and one per note, each prefixed with its discovery's
    // subject.
    const auto tell = [&](const Discovery& d) {
        for (const auto& f : d.found) {
            found += "  " + d.subject + ": " + f.name + "  " + f.path;
            found += (f.driver.empty() ? "" : "  " + f.driver) + "\n";
        }
        for (const auto& note : d.notes) decisions += "  " + d.subject + ": " + note + "\n";
    };
    for (const auto& d : discoveries) {
        tell(d);
        // A discovery's parts are told right after it, one level deep.
        for (const auto& part : d.parts) tell(part);
    }
    // Each section appears only when it has at least one line.
    if (!found.empty()) out += "\nFound (what is read, the file, the driver):\n" + found;
    if (!decisions.empty()) out += "\nDecisions:\n" + decisions;
    return out;
}

// No item goes into `found`; instead every motion channel gets the same source text, so
// channelStates never falls back to foundText for them.
Discovery motionDiscovery(const MotionReader& motion) {
    Discovery d;
    d.subject = sensor_key::motion;
    std::string source;
    if (!motion.available()) {
        source = "absent: tonavirk-motion is not beside the app";
    } else {
        // Uses the default SystemRoot.
        const auto devices = motionDevices();
        std::string list;
        for (const auto& dev : devices) list += (list.empty() ? "" : ", ") + dev;
        source = "tonavirk-motion through pkexec when motion is switched on; " +
                 (devices.empty() ? std::string("no accelerometer or gyroscope in /sys/bus/iio/devices") : list);
    }
    for (const auto& c : motion.channels()) d.sources[c.id] = source;
    return d;
}

std::vector<ChannelState> channelStates(const std::vector<Sensor>& sensors, const MotionReader& motion,
                                        std::vector<Discovery>& discoveries) {
    // Holds an index into `discoveries`, not a pointer, because later push_back calls may
    // reallocate the vector.
    struct Part {
        const std::vector<ChannelInfo>* offered;
        std::size_t discovery;
        bool onDemand;
    };
    std::map<std::string_view, Part> byKey;
    for (const auto& s : sensors) {
        discoveries.push_back(s.discovery());
        // The index is taken right after this sensor's discovery is appended.
        byKey[s.key] = {&s.reader->channels(), discoveries.size() - 1, s.onDemand};
    }
    discoveries.push_back(motionDiscovery(motion));
    // Motion is always on demand. Its discovery is appended last so that it can be popped once the
    // states are built.
    byKey[sensor_key::motion] = {&motion.channels(), discoveries.size() - 1, true};

    std::vector<ChannelState> states;
    for (const auto& entry : channelCatalogue()) {
        const ChannelInfo& c = entry.info;
        auto part = byKey.find(entry.reader);
        // A catalogue entry whose reader key has no sensor and is not motion gets no state at all.
        if (part == byKey.end()) continue;  // a key without a line: the table test says so
        // This reference is taken only after every push_back, so it stays valid for this pass.
        const Discovery& d = discoveries[part->second.discovery];
        const auto& offered = *part->second.offered;
        const bool offers = std::any_of(offered.begin(), offered.end(), [&](const auto& o) { return o.id == c.id; });
        if (!offers) {
            // A channel its reader does not offer takes the discovery's absent reason as its
            // source.
            states.push_back({&c, false, false, d.absent});
            continue;
        }
        auto source = d.sources.find(c.id);
        // The source string is copied into the state, so popping the motion discovery below leaves
        // no state dangling.
        states.push_back({&c, true, part->second.onDemand, source != d.sources.end() ? source->second : foundText(d)});
    }
    // The motion client's own part is no sensor's discovery.
    discoveries.pop_back();
    return states;
}

int runSensorReport(std::FILE* out, const std::string& version) {
    // Built here without a window, web view or server, as the header says.
    auto sensors = makeSensors();

    // Every channel of the readers started here, waited for within reason: not every battery
    // has a temperature, nor every adapter a noise level.
    std::vector<std::string> waited;
    for (const auto& s : sensors) {
        // On-demand readers are neither started nor waited for; their rows show "on demand".
        if (s.onDemand) continue;
        for (const auto& c : s.reader->channels()) waited.push_back(c.id);
    }
    // Shared with the callbacks: a tick already under way when its reader stops still emits.
    auto first = std::make_shared<FirstReadings>();
    for (const auto& s : sensors) {
        if (!s.onDemand) s.reader->start([first](const std::string& id, double value) { first->add(id, value); });
    }
    // CPU load and network traffic need two samples half a second apart.
    const auto values = first->wait(waited, std::chrono::milliseconds(2500));
    for (const auto& s : sensors) {
        if (!s.onDemand) s.reader->stop();
    }

    // The motion client is asked only for its channels and availability; it is never started here.
    auto motion = makeMotionClient();
    std::vector<Discovery> discoveries;
    std::vector<SensorRow> rows;
    for (const auto& state : channelStates(sensors, *motion, discoveries)) {
        const ChannelInfo& c = *state.info;
        auto v = values.find(c.id);
        // The first case that applies wins: not offered, then on demand, then no value, then the
        // formatted value.
        const std::string reading = !state.offered      ? std::string("absent")
                                    : state.onDemand    ? std::string("on demand")
                                    : v == values.end() ? std::string("no reading")
                                                        : formatReading(v->second, c.unit);
        rows.push_back({c.id, c.label, reading, state.source});
    }

    std::fprintf(out, "Tonavirk %s: the sensors on this computer\n\n%s", version.c_str(),
                 formatSensorReport(rows, discoveries).c_str());
    std::fflush(out);
    // The report always exits with status 0.
    return 0;
}

}  // namespace tonavirk
