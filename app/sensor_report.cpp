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
#include "linux/sysfs.h"

namespace tonavirk {

namespace {

// Characters, not bytes: "°" and "–" take one column.
std::size_t width(const std::string& text) {
    std::size_t n = 0;
    for (unsigned char c : text) n += (c & 0xC0) != 0x80;
    return n;
}

std::string padded(const std::string& text, std::size_t columns) {
    const std::size_t w = width(text);
    return text + std::string(w < columns ? columns - w : 1, ' ');
}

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
        if (values_.emplace(id, value).second) changed_.notify_all();
    }
    // Waits until every one of `ids` has a value, or `patience` is over.
    std::map<std::string, double> wait(const std::vector<std::string>& ids, std::chrono::milliseconds patience) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, patience, [&] {
            for (const auto& id : ids) {
                if (!values_.count(id)) return false;
            }
            return true;
        });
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
    std::snprintf(text, sizeof text, "%.1f", value);
    return unit ? std::string(text) + " " + *unit : std::string(text);
}

std::vector<std::string> motionDevices(const SystemRoot& root) {
    std::vector<std::string> found;
    const std::string busDir = root.at("/sys/bus/iio/devices/");
    for (const auto& name : sysfs::listByPrefix(busDir, "iio:device")) {
        const std::string dir = busDir + name + "/";
        const auto has = [&](const char* file) { return sysfs::readText(dir + file).has_value(); };
        const std::string who = name + " (" + sysfs::readText(dir + "name").value_or("no name") + ")";
        if (has("in_accel_x_raw")) found.push_back(who + ": accelerometer");
        if (has("in_anglvel_x_raw")) found.push_back(who + ": gyroscope");
    }
    return found;
}

std::string formatSensorReport(const std::vector<SensorRow>& rows, const std::vector<Discovery>& discoveries) {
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
    for (const auto& d : discoveries) {
        for (const auto& f : d.found) {
            found += "  " + d.subject + ": " + f.name + "  " + f.path;
            found += (f.driver.empty() ? "" : "  " + f.driver) + "\n";
        }
        for (const auto& note : d.notes) decisions += "  " + d.subject + ": " + note + "\n";
    }
    if (!found.empty()) out += "\nFound (what is read, the file, the driver):\n" + found;
    if (!decisions.empty()) out += "\nDecisions:\n" + decisions;
    return out;
}

Discovery motionDiscovery(const MotionReader& motion) {
    Discovery d;
    d.subject = sensor_key::motion;
    std::string source;
    if (!motion.available()) {
        source = "absent: tonavirk-motion is not beside the app";
    } else {
        const auto devices = motionDevices();
        std::string list;
        for (const auto& dev : devices) list += (list.empty() ? "" : ", ") + dev;
        source = "tonavirk-motion through pkexec when motion is switched on; " +
                 (devices.empty() ? std::string("no accelerometer or gyroscope in /sys/bus/iio/devices") : list);
    }
    for (const auto& c : motion.channels()) d.sources[c.id] = source;
    return d;
}

int runSensorReport(std::FILE* out, const std::string& version) {
    auto sensors = makeSensors();

    // Every channel of the readers started here, waited for within reason: not every battery
    // has a temperature, nor every adapter a noise level.
    std::vector<std::string> waited;
    for (const auto& s : sensors) {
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

    // Each sensor's catalogue channels: offered with its first reading and what it reads, or
    // absent with the reason its source gave.
    std::vector<SensorRow> rows;
    std::vector<Discovery> discoveries;
    const auto addRows = [&](std::string_view key, const std::vector<ChannelInfo>& offered, const Discovery& d,
                             bool onDemand) {
        for (const auto& entry : channelCatalogue()) {
            if (entry.reader != key) continue;
            const ChannelInfo& c = entry.info;
            const bool offers =
                std::any_of(offered.begin(), offered.end(), [&](const auto& o) { return o.id == c.id; });
            if (!offers) {
                rows.push_back({c.id, c.label, "absent", d.absent});
                continue;
            }
            auto v = values.find(c.id);
            std::string reading = onDemand            ? std::string("on demand")
                                  : v == values.end() ? std::string("no reading")
                                                      : formatReading(v->second, c.unit);
            auto source = d.sources.find(c.id);
            rows.push_back({c.id, c.label, reading, source != d.sources.end() ? source->second : foundText(d)});
        }
    };
    for (const auto& s : sensors) {
        discoveries.push_back(s.discovery());
        addRows(s.key, s.reader->channels(), discoveries.back(), s.onDemand);
    }
    auto motion = makeMotionClient();
    addRows(sensor_key::motion, motion->channels(), motionDiscovery(*motion), true);

    std::fprintf(out, "Tonavirk %s: the sensors on this computer\n\n%s", version.c_str(),
                 formatSensorReport(rows, discoveries).c_str());
    std::fflush(out);
    return 0;
}

}  // namespace tonavirk
