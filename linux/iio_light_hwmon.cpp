// SPDX-License-Identifier: GPL-3.0-or-later
#include "linux/iio_light_hwmon.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>

namespace tonavirk {

namespace {

// True when the path is there, by access with F_OK; whether the file can be read is not checked.
bool exists(const std::string& path) {
    return ::access(path.c_str(), F_OK) == 0;
}

// Each byte goes to tolower as an unsigned char, so bytes above 127 never reach it as negative
// values.
std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// "temp12_input" and the like: the name of a temperature input.
bool isTemperatureInput(std::string_view name) {
    constexpr std::string_view kHead = "temp", kTail = "_input";
    // At least one character must sit between "temp" and "_input", so "temp_input" (exactly 10
    // characters) is rejected.
    if (name.size() <= kHead.size() + kTail.size()) return false;
    if (name.substr(0, kHead.size()) != kHead || name.substr(name.size() - kTail.size()) != kTail) return false;
    // That middle part must be all digits: "temp3_input" passes, while "temp3_label" fails at the
    // tail and "tempX_input" fails here.
    for (char c : name.substr(kHead.size(), name.size() - kHead.size() - kTail.size())) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// Drives whose sensor is read by sending the drive a command: polling keeps them awake.
bool isDrive(const std::optional<std::string>& chip) {
    // An empty optional, a chip without a readable name, compares unequal to both and so is never
    // a drive.
    return chip == "nvme" || chip == "drivetemp";
}

}  // namespace

double illuminanceFromRaw(double raw, std::optional<double> offset, std::optional<double> scale) {
    // For example, raw 100, offset 5 and scale 0.5 give (100 + 5) × 0.5 = 52.5 lux; with neither
    // offset nor scale it is 100.
    return (raw + offset.value_or(0.0)) * scale.value_or(1.0);
}

std::optional<double> celsiusFromMillidegrees(std::string_view text) {
    // Whatever parseInteger turns down gives nothing; "52000" gives 52.0 °C.
    auto value = sysfs::parseInteger(text);
    if (!value) return std::nullopt;
    return static_cast<double>(*value) / 1000.0;
}

std::vector<std::size_t> processorInputs(std::string_view chip, const std::vector<std::string>& labels) {
    // The positions 0 to n-1, returned whole for coretemp and as the fallback of k10temp and
    // zenpower.
    std::vector<std::size_t> all(labels.size());
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
    if (chip == "coretemp") return all;
    if (chip == "k10temp" || chip == "zenpower") {
        // Tctl carries a fan-control offset on some parts; Tdie, where shown, is the die.
        for (const char* wanted : {"Tdie", "Tctl"}) {
            std::vector<std::size_t> picked;
            for (std::size_t i = 0; i < labels.size(); ++i) {
                if (labels[i] == wanted) picked.push_back(i);
            }
            if (!picked.empty()) return picked;
        }
        // Neither label is present, as on a chip whose inputs have no labels, so every input
        // counts.
        return all;  // older kernels label nothing
    }
    if (chip == "applesmc") {
        std::vector<std::size_t> cpu;
        for (std::size_t i = 0; i < labels.size(); ++i) {
            // The label must be exactly four characters long and begin with "TC"; a chip with no
            // such label yields an empty list and is treated as not the processor.
            if (labels[i].size() == 4 && labels[i].compare(0, 2, "TC") == 0) cpu.push_back(i);
        }
        return cpu;
    }
    // Any other chip, including one without a name (""), measures nothing of the processor.
    return {};
}

bool isProcessorZone(std::string_view type) {
    // Compared in lower case, so "CPU0-thermal" and "SoC_Thermal" both match; "x86_pkg_temp" must
    // match whole.
    const std::string t = lower(type);
    return t.starts_with("cpu") || t.starts_with("soc") || t == "x86_pkg_temp";
}

IioLightHwmon::IioLightHwmon(std::string root) : root_(std::move(root)) {
    // root_ is made to end with '/', so the relative "sys/..." paths below join onto it; an empty
    // root becomes "/".
    if (root_.empty() || root_.back() != '/') root_ += '/';
    // Lights are found first, so their services take the lower positions in entries_.
    findLights();
    findTemperatures();
}

std::optional<std::vector<HIDEventSource::Service>> IioLightHwmon::copyServices(std::int64_t page, std::int64_t usage) {
    // A known usage where nothing was found gives an empty list, not nothing; a wrong page or
    // usage gives nothing.
    if (page != kVendorUsagePage) return std::nullopt;
    if (usage == kLightUsage) return lights_;
    if (usage == kTemperatureUsage) return temperatures_;
    return std::nullopt;
}

HIDEventSource::Service IioLightHwmon::add(Entry entry) {
    // A Service is the entry's position in entries_, which only grows, so earlier numbers stay
    // valid.
    entries_.push_back(std::move(entry));
    return entries_.size() - 1;
}

std::string IioLightHwmon::shown(const std::string& path) const {
    // The root's trailing '/' is kept: with root "/tmp/r/", "/tmp/r/sys/x" shows as "/sys/x"; with
    // root "/", the path comes back whole.
    return path.starts_with(root_) ? path.substr(root_.size() - 1) : path;
}

void IioLightHwmon::findLights() {
    Discovery& d = lightDiscovery_;
    d.subject = "light";
    const std::string busDir = root_ + "sys/bus/iio/devices/";
    const auto devices = sysfs::listByPrefix(busDir, "iio:device");
    for (const auto& name : devices) {
        const std::string dir = busDir + name + "/";
        const auto deviceName = sysfs::readText(dir + "name");
        const std::string who = name + " (" + deviceName.value_or("no name") + ")";
        // The product is the device's `name` text, left empty when that file does not read.
        Entry entry{kLightEvent, deviceName, {}, false, {}, {}};
        // Preference order: lux without a channel number, lux on channel 0, then raw on either.
        if (exists(dir + "in_illuminance_input")) {
            entry.value = dir + "in_illuminance_input";
        } else if (exists(dir + "in_illuminance0_input")) {
            entry.value = dir + "in_illuminance0_input";
        } else {
            const char* channel = exists(dir + "in_illuminance_raw")    ? "in_illuminance_"
                                  : exists(dir + "in_illuminance0_raw") ? "in_illuminance0_"
                                                                        : nullptr;
            if (!channel) {
                d.note(who + ": no illuminance channel in lux, not a light sensor");
                continue;
            }
            entry.value = dir + channel + "raw";
            entry.raw = true;
            // Offset and scale may be per channel or shared by every illuminance channel.
            entry.offsetPath =
                exists(dir + channel + "offset") ? dir + channel + "offset" : dir + "in_illuminance_offset";
            // When neither the per-channel nor the shared file reads, readLight passes nothing on,
            // and illuminanceFromRaw takes offset 0 or scale 1.
            entry.scalePath = exists(dir + channel + "scale") ? dir + channel + "scale" : dir + "in_illuminance_scale";
        }
        // Each sensor is read once here; one that fails is noted and gets no service.
        if (!readLight(entry)) {
            d.note(who + ": " + shown(entry.value) + " does not read, left out");
            continue;
        }
        d.note(who + ": light from " + shown(entry.value) + (entry.raw ? " with its offset and scale" : ""));
        // A device without a `name` is listed under its folder name, such as "iio:device0".
        d.found.push_back({deviceName.value_or(name), shown(entry.value), sysfs::driverName(dir)});
        lights_.push_back(add(std::move(entry)));
    }
    // The reason tells having no IIO devices apart from having devices without a readable
    // illuminance channel.
    if (lights_.empty()) {
        d.absent = devices.empty() ? "no IIO devices in /sys/bus/iio/devices"
                                   : "none of the IIO devices in /sys/bus/iio/devices has an illuminance channel "
                                     "that reads";
    }
}

void IioLightHwmon::findTemperatures() {
    Discovery& d = temperatureDiscovery_;
    d.subject = "chip temperature";
    struct Input {
        std::string path, label;
    };
    struct Chip {
        std::string id, dir, driver;
        std::optional<std::string> name;
        std::vector<Input> inputs;
    };
    std::vector<Chip> others;  // the fallback where the processor has no sensor
    // Only changes the reason given when nothing is found.
    bool sawDrive = false;

    const std::string classDir = root_ + "sys/class/hwmon/";
    for (const auto& id : sysfs::listByPrefix(classDir, "hwmon")) {
        Chip chip{id, classDir + id + "/", {}, {}, {}};
        // Old drivers keep their attributes on the parent device.
        if (!exists(chip.dir + "name") && exists(chip.dir + "device/name")) chip.dir += "device/";
        chip.name = sysfs::readText(chip.dir + "name");
        // The driver is looked up on the hwmon folder itself, even when attributes come from
        // device/; the chip's name stands in when none is found.
        chip.driver = sysfs::driverName(classDir + id + "/");
        if (chip.driver.empty()) chip.driver = chip.name.value_or("");
        for (const auto& input : sysfs::listByPrefix(chip.dir, "temp")) {
            if (!isTemperatureInput(input)) continue;
            // "temp3_input" gives the stem "temp3_", so the label comes from "temp3_label"; a
            // missing label reads as "".
            const std::string stem = input.substr(0, input.size() - std::string_view("input").size());
            chip.inputs.push_back({chip.dir + input, sysfs::readText(chip.dir + stem + "label").value_or("")});
        }
        const std::string who = id + " (" + chip.name.value_or("no name") + ")";
        if (chip.inputs.empty()) {
            d.note(who + ": no temperature inputs");
            continue;
        }
        // Drives are dropped before the processor test, so they never join the fallback either.
        if (isDrive(chip.name)) {
            sawDrive = true;
            d.note(who + ": a drive's sensor, never read: each read sends the drive a command that keeps it awake");
            continue;
        }
        std::vector<std::string> labels;
        for (const auto& in : chip.inputs) labels.push_back(in.label);
        // labels follows chip.inputs in order, so the picked positions index chip.inputs directly.
        const auto picked = processorInputs(chip.name.value_or(""), labels);
        if (picked.empty()) {
            d.note(who + ": not the processor, read only if the processor has no sensor");
            others.push_back(std::move(chip));
            continue;
        }
        std::string names;
        for (auto i : picked) {
            const Input& in = chip.inputs[i];
            // Named by the label, else the chip's name; with neither, the note shows the path
            // instead.
            const std::string name = in.label.empty() ? chip.name.value_or("") : in.label;
            names += (names.empty() ? "" : ", ") + (name.empty() ? shown(in.path) : name);
            d.found.push_back({name, shown(in.path), chip.driver});
            temperatures_.push_back(
                add(Entry{kTemperatureEvent, in.label.empty() ? chip.name : in.label, in.path, false, {}, {}}));
        }
        d.note(who + ": the processor's " + names +
               (picked.size() < chip.inputs.size() ? " (its other inputs left out)" : ""));
    }

    const std::string zoneDir = root_ + "sys/class/thermal/";
    // Zones are added whether or not hwmon gave processor inputs; a zone whose type does not read
    // is skipped.
    for (const auto& zone : sysfs::listByPrefix(zoneDir, "thermal_zone")) {
        const auto type = sysfs::readText(zoneDir + zone + "/type");
        if (!type || !isProcessorZone(*type)) continue;
        const std::string path = zoneDir + zone + "/temp";
        d.note(zone + " (" + *type + "): a processor thermal zone");
        // Zones have no driver to report, so the type stands in for it too.
        d.found.push_back({*type, shown(path), *type});
        temperatures_.push_back(add(Entry{kTemperatureEvent, *type, path, false, {}, {}}));
    }

    // The fallback runs only when neither a processor hwmon input nor a processor zone was found.
    if (!temperatures_.empty()) return;
    for (const auto& chip : others) {
        for (const auto& in : chip.inputs) {
            const auto name = in.label.empty() ? chip.name : std::optional<std::string>(in.label);
            d.found.push_back({name.value_or(""), shown(in.path), chip.driver});
            temperatures_.push_back(add(Entry{kTemperatureEvent, name, in.path, false, {}, {}}));
        }
    }
    if (!temperatures_.empty()) {
        d.note(
            "no processor sensor (coretemp, k10temp, zenpower, applesmc, CPU or SoC thermal zone): "
            "every other hwmon input counts");
        return;
    }
    d.absent = sawDrive ? "only drive sensors, which are never read, in /sys/class/hwmon; no CPU or SoC thermal zone"
                        : "no hwmon temperature inputs in /sys/class/hwmon and no CPU or SoC thermal zone";
}

std::optional<double> IioLightHwmon::readLight(const Entry& entry) {
    // A value that does not read gives nothing; offset or scale files that do not read fall back
    // to 0 and 1.
    auto number = sysfs::readNumber(entry.value);
    if (!number) return std::nullopt;
    if (!entry.raw) return *number;
    return illuminanceFromRaw(*number, sysfs::readNumber(entry.offsetPath), sysfs::readNumber(entry.scalePath));
}

std::optional<std::string> IioLightHwmon::product(Service service) {
    // A number that findLights and findTemperatures never handed out gives nothing.
    if (service >= entries_.size()) return std::nullopt;
    return entries_[service].product;
}

std::optional<double> IioLightHwmon::copyEvent(Service service, std::int64_t type) {
    if (service >= entries_.size()) return std::nullopt;
    const Entry& entry = entries_[service];
    // Each entry answers only its own event type, so asking a light service for temperature gives
    // nothing.
    if (entry.event != type) return std::nullopt;
    if (type == kLightEvent) return readLight(entry);
    // The file's text is read into a 64-byte buffer on the stack.
    char text[64];
    sysfs::KeptFile file(entry.value);
    auto value = file.read(text, sizeof text);
    if (!value) return std::nullopt;
    return celsiusFromMillidegrees(*value);
}

std::string IioLightHwmon::valuePath(Service service) const {
    // A number outside entries_ gives an empty path.
    return service < entries_.size() ? entries_[service].value : std::string();
}

}  // namespace tonavirk
