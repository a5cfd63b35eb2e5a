// SPDX-License-Identifier: GPL-3.0-or-later
#include "linux/hwmon_temperatures.h"

#include <algorithm>
#include <cctype>

#include "linux/hwmon_chips.h"
#include "linux/sysfs.h"

namespace tonavirk {

namespace {

// Each byte reaches tolower as unsigned char, so bytes above 127 are valid arguments.
std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// Drives whose sensor is read by sending the drive a command: polling keeps them awake.
bool isDrive(const std::optional<std::string>& chip) {
    // A chip without a name is never a drive.
    return chip == "nvme" || chip == "drivetemp";
}

}  // namespace

std::optional<double> celsiusFromMillidegrees(std::string_view text) {
    auto value = sysfs::parseInteger(text);
    if (!value) return std::nullopt;
    // Thousandths of a degree: "45250" gives 45.25.
    return static_cast<double>(*value) / 1000.0;
}

// Gives the indices of a chip's processor inputs for the chips named here. An empty result tells
// the caller the chip is not the processor, and the caller sets it aside as a fallback.
std::vector<std::size_t> processorInputs(std::string_view chip, const std::vector<std::string>& labels) {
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
        return all;  // older kernels label nothing
    }
    if (chip == "applesmc") {
        std::vector<std::size_t> cpu;
        for (std::size_t i = 0; i < labels.size(); ++i) {
            // Only four-character labels starting with TC count; an applesmc chip with none gives
            // an empty list and is treated as not the processor.
            if (labels[i].size() == 4 && labels[i].compare(0, 2, "TC") == 0) cpu.push_back(i);
        }
        return cpu;
    }
    return {};
}

bool isProcessorZone(std::string_view type) {
    const std::string t = lower(type);
    // The match ignores case, so "CPU-therm" and "soc_thermal" match, while x86_pkg_temp must
    // match in full.
    return t.starts_with("cpu") || t.starts_with("soc") || t == "x86_pkg_temp";
}

// Collects inputs in three passes: processor inputs of hwmon chips, then every processor thermal
// zone, then, only if both found nothing, every input of the other chips. Drive chips are left out
// of all three.
HwmonTemperatures::HwmonTemperatures(const SystemRoot& root) {
    const auto shown = [&root](const std::string& path) { return root.shown(path); };
    Discovery& d = discovery_;
    d.subject = "chip temperature";
    struct Chip : HwmonChip {
        std::vector<HwmonInput> inputs;  // named by their labels, empty for none
    };
    // Chips are kept with their inputs, so the fallback pass does not look at sysfs again.
    std::vector<Chip> others;  // the fallback where the processor has no sensor
    bool sawDrive = false;

    for (auto& found : hwmonChips(root)) {
        Chip chip{std::move(found), {}};
        chip.inputs = hwmonInputs(chip, "temp");
        const std::string who = chip.id + " (" + chip.name.value_or("no name") + ")";
        if (chip.inputs.empty()) {
            d.note(who + ": no temperature inputs");
            continue;
        }
        // Drives are set aside before the processor pick, so their inputs never reach the fallback
        // either.
        if (isDrive(chip.name)) {
            sawDrive = true;
            d.note(who + ": a drive's sensor, never read: each read sends the drive a command that keeps it awake");
            continue;
        }
        std::vector<std::string> labels;
        for (const auto& in : chip.inputs) labels.push_back(in.label);
        const auto picked = processorInputs(chip.name.value_or(""), labels);
        if (picked.empty()) {
            d.note(who + ": not the processor, read only if the processor has no sensor");
            others.push_back(std::move(chip));
            continue;
        }
        std::string names;
        for (auto i : picked) {
            const HwmonInput& in = chip.inputs[i];
            const std::string name = in.label.empty() ? chip.name.value_or("") : in.label;
            // An input with no label on a chip with no name is shown in the note by its path,
            // while its found entry keeps the empty name.
            names += (names.empty() ? "" : ", ") + (name.empty() ? shown(in.path) : name);
            d.found.push_back({name, shown(in.path), chip.driver});
            inputs_.push_back({name, in.path});
        }
        d.note(who + ": the processor's " + names +
               (picked.size() < chip.inputs.size() ? " (its other inputs left out)" : ""));
    }

    const std::string zoneDir = root.at("/sys/class/thermal/");
    // Zones are added even when a hwmon chip already gave the processor, so one processor can
    // appear in both lists.
    for (const auto& zone : sysfs::listByPrefix(zoneDir, "thermal_zone")) {
        const auto type = sysfs::readText(zoneDir + zone + "/type");
        if (!type || !isProcessorZone(*type)) continue;
        const std::string path = zoneDir + zone + "/temp";
        d.note(zone + " (" + *type + "): a processor thermal zone");
        // The zone's type serves as both its name and its driver.
        d.found.push_back({*type, shown(path), *type});
        inputs_.push_back({*type, path});
    }

    if (!inputs_.empty()) return;
    for (const auto& chip : others) {
        for (const auto& in : chip.inputs) {
            const std::string name = in.label.empty() ? chip.name.value_or("") : in.label;
            d.found.push_back({name, shown(in.path), chip.driver});
            inputs_.push_back({name, in.path});
        }
    }
    if (!inputs_.empty()) {
        d.note(
            "no processor sensor (coretemp, k10temp, zenpower, applesmc, CPU or SoC thermal zone): "
            "every other hwmon input counts");
        return;
    }
    // The drive message is chosen when every chip with temperature inputs was a drive.
    d.absent = sawDrive ? "only drive sensors, which are never read, in /sys/class/hwmon; no CPU or SoC thermal zone"
                        : "no hwmon temperature inputs in /sys/class/hwmon and no CPU or SoC thermal zone";
}

std::string HwmonTemperatures::name(std::size_t input) const {
    return input < inputs_.size() ? inputs_[input].name : std::string();
}

std::optional<double> HwmonTemperatures::celsius(std::size_t input) {
    if (input >= inputs_.size()) return std::nullopt;
    char text[64];
    // Opened afresh on each read; a read that fails or does not parse as an integer gives nothing.
    sysfs::KeptFile file(inputs_[input].path);
    auto value = file.read(text, sizeof text);
    if (!value) return std::nullopt;
    return celsiusFromMillidegrees(*value);
}

std::string HwmonTemperatures::valuePath(std::size_t input) const {
    // The file behind that input, or empty for an index past the end.
    return input < inputs_.size() ? inputs_[input].path : std::string();
}

}  // namespace tonavirk
