// SPDX-License-Identifier: GPL-3.0-or-later
// The chip-temperature source on hand-made trees under a root folder: the layouts the
// testbeds do not show.
#include <gtest/gtest.h>

#include <fstream>

#include "linux/hwmon_temperatures.h"
#include "support/temp_dir.h"

namespace tonavirk {
namespace {

namespace fs = std::filesystem;

// Fixture that builds sysfs-like trees inside the TempDir's dir. The source under test is given
// dir as its root, so a file written at "sys/class/hwmon/..." is what it scans as
// /sys/class/hwmon/... .
class HwmonTreeTest : public TempDir {
protected:
    // Parent folders are made first, so any depth can be written in one call. trunc replaces an
    // earlier text, and the unnamed ofstream is destroyed at the end of the statement, which
    // flushes and closes the file before any source reads it.
    void write(const std::string& path, const std::string& text) {
        fs::create_directories((dir / path).parent_path());
        std::ofstream(dir / path, std::ios::trunc) << text;
    }
    // Each input's name and degrees, as the source offers them.
    std::vector<std::pair<std::string, std::optional<double>>> inputs() {
        // A new source on each call, so the list reflects the tree as written up to this point.
        HwmonTemperatures source(dir.string());
        std::vector<std::pair<std::string, std::optional<double>>> out;
        // Pairs name and reading for each index from 0 to count()-1. A reading that does not parse
        // stays nullopt, and its input stays in the list.
        for (std::size_t i = 0; i < source.count(); ++i) out.emplace_back(source.name(i), source.celsius(i));
        return out;
    }
};

TEST_F(HwmonTreeTest, TemperatureInputsNamedByLabelElseChipInNaturalOrder) {
    write("sys/class/hwmon/hwmon0/name", "nct6798\n");
    write("sys/class/hwmon/hwmon0/temp10_input", "30000\n");
    write("sys/class/hwmon/hwmon0/temp2_input", "41000\n");
    write("sys/class/hwmon/hwmon0/temp2_label", "CPUTIN\n");
    write("sys/class/hwmon/hwmon0/temp1_input", "35000\n");
    write("sys/class/hwmon/hwmon0/temp1_label", "SYSTIN\n");
    write("sys/class/hwmon/hwmon0/temp1_max", "80000\n");
    write("sys/class/hwmon/hwmon0/temp_input", "1\n");
    write("sys/class/hwmon/hwmon0/tempx_input", "1\n");
    // Old drivers keep their attributes on the parent device.
    write("sys/class/hwmon/hwmon10/device/name", "w83627hf\n");
    // The text is no number, so this input is listed with no reading instead of being left out.
    write("sys/class/hwmon/hwmon10/device/temp1_input", "-ENODATA\n");
    // A chip with no name: the input still counts, named by nothing.
    write("sys/class/hwmon/hwmon2/temp1_input", "28000\n");

    // The order is natural: temp1, temp2, then temp10, not right after temp1 as a plain string
    // sort would put it, and hwmon2 comes before hwmon10. temp_input and tempx_input carry no
    // number and temp1_max is not an input, so none of them appear. No chip here is a processor
    // sensor, so every input counts.
    const std::vector<std::pair<std::string, std::optional<double>>> expected{
        {"SYSTIN", 35.0}, {"CPUTIN", 41.0}, {"nct6798", 30.0}, {"", 28.0}, {"w83627hf", std::nullopt}};
    EXPECT_EQ(inputs(), expected);
}

// processorInputs returns indexes into labels. From the cases: on k10temp, Tdie (1) is picked over
// Tctl, Tctl (0) is picked when there is no Tdie, and the lone input is picked when nothing is
// labelled. applesmc keeps only indexes 1, 2 and 3. The drive, wireless, ACPI and board chips get
// none.
TEST(ProcessorInputsTest, PicksTheProcessorsInputsByDriverAndLabel) {
    using Picks = std::vector<std::size_t>;
    const struct {
        const char* chip;
        std::vector<std::string> labels;
        Picks picked;
    } cases[] = {
        {"coretemp", {"Package id 0", "Core 0", "Core 4"}, {0, 1, 2}},
        {"k10temp", {"Tctl", "Tdie", "Tccd1"}, {1}},
        {"k10temp", {"Tctl", "Tccd1", "Tccd2"}, {0}},
        {"k10temp", {""}, {0}},  // kernels before 4.19 label nothing
        {"zenpower", {"Tdie", "Tctl", "Tccd1"}, {0}},
        {"applesmc", {"TB0T", "TC0D", "TC0P", "TCXC", "TG0P", "Ts0P", "TC"}, {1, 2, 3}},
        {"nvme", {"Composite", "Sensor 1"}, {}},
        {"iwlwifi_1", {""}, {}},
        {"acpitz", {"", ""}, {}},
        {"nct6798", {"SYSTIN", "CPUTIN"}, {}},  // a board's own guess, not the processor's sensor
        {"", {}, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(processorInputs(c.chip, c.labels), c.picked) << c.chip;

    // Zone types accepted as the processor's, mixed case included. The rejected list below ends
    // with an empty type.
    for (const char* zone : {"cpu0-thermal", "cpu-big0-thermal", "CPU-thermal", "soc_thermal", "soc-thermal",
                             "cpuss0-thermal", "x86_pkg_temp"}) {
        EXPECT_TRUE(isProcessorZone(zone)) << zone;
    }
    for (const char* zone : {"acpitz", "gpu-thermal", "battery", "iwlwifi_1", "pch_skylake", "INT3400 Thermal", ""}) {
        EXPECT_FALSE(isProcessorZone(zone)) << zone;
    }
}

TEST_F(HwmonTreeTest, ArmLaptopChipTemperatureFromItsCpuZonesAndNeverTheDrive) {
    // Device-tree thermal zones have no hwmon mirror; the drive and the battery gauge do.
    write("sys/class/thermal/thermal_zone0/type", "cpu0-thermal\n");
    // Thermal zone temp is in thousandths of a degree: 48300 gives the 48.3 expected below.
    write("sys/class/thermal/thermal_zone0/temp", "48300\n");
    write("sys/class/thermal/thermal_zone1/type", "gpu-thermal\n");
    write("sys/class/thermal/thermal_zone1/temp", "60000\n");
    write("sys/class/thermal/thermal_zone2/type", "cpu4-thermal\n");
    write("sys/class/thermal/thermal_zone2/temp", "51200\n");
    write("sys/class/hwmon/hwmon0/name", "nvme\n");
    write("sys/class/hwmon/hwmon0/temp1_input", "70850\n");
    write("sys/class/hwmon/hwmon0/temp1_label", "Composite\n");
    write("sys/class/hwmon/hwmon1/name", "bq27542\n");
    write("sys/class/hwmon/hwmon1/temp1_input", "31000\n");

    // Processor zones exist, so only they count: the gpu zone, the drive and the battery gauge are
    // all missing.
    const std::vector<std::pair<std::string, std::optional<double>>> expected{{"cpu0-thermal", 48.3},
                                                                              {"cpu4-thermal", 51.2}};
    EXPECT_EQ(inputs(), expected);

    HwmonTemperatures source(dir.string());
    const Discovery& d = source.discovery();
    // absent stays empty whenever something was found.
    EXPECT_EQ(d.absent, "");
    ASSERT_EQ(d.found.size(), 2u);
    // The path is reported without the test root, as the sysfs path it stands for.
    EXPECT_EQ(d.found[0].path, "/sys/class/thermal/thermal_zone0/temp");
    // hwmon notes come before zone notes, each group in folder order; thermal_zone1 (gpu) gets no
    // note at all.
    EXPECT_EQ(d.notes, (std::vector<std::string>{
                           "hwmon0 (nvme): a drive's sensor, never read: each read sends the drive a command that "
                           "keeps it awake",
                           "hwmon1 (bq27542): not the processor, read only if the processor has no sensor",
                           "thermal_zone0 (cpu0-thermal): a processor thermal zone",
                           "thermal_zone2 (cpu4-thermal): a processor thermal zone"}));
}

TEST_F(HwmonTreeTest, WithoutAProcessorSensorOtherInputsCountButDrivesNever) {
    write("sys/class/hwmon/hwmon0/name", "nvme\n");
    write("sys/class/hwmon/hwmon0/temp1_input", "45850\n");
    write("sys/class/hwmon/hwmon1/name", "drivetemp\n");
    write("sys/class/hwmon/hwmon1/temp1_input", "38000\n");
    write("sys/class/hwmon/hwmon2/name", "acpitz\n");
    write("sys/class/hwmon/hwmon2/temp1_input", "40000\n");
    {
        HwmonTemperatures source(dir.string());
        // With no processor sensor, the fallback counts acpitz (40000 gives 40.0) but still skips
        // both drive chips.
        const std::vector<std::pair<std::string, std::optional<double>>> expected{{"acpitz", 40.0}};
        EXPECT_EQ(inputs(), expected);
        // The reason for the fallback is the last note.
        EXPECT_EQ(source.discovery().notes.back(),
                  "no processor sensor (coretemp, k10temp, zenpower, applesmc, CPU or SoC thermal zone): every "
                  "other hwmon input counts");
    }
    // Removing acpitz leaves only drives. A fresh source is built below because the one above
    // scanned the old tree.
    fs::remove_all(dir / "sys/class/hwmon/hwmon2");
    HwmonTemperatures source(dir.string());
    EXPECT_EQ(source.count(), 0u);
    // Nothing counts, and absent says that only drives were there.
    EXPECT_EQ(source.discovery().absent,
              "only drive sensors, which are never read, in /sys/class/hwmon; no CPU or SoC thermal zone");
}

TEST_F(HwmonTreeTest, AnInputNotFoundGivesNothing) {
    write("sys/class/hwmon/hwmon0/name", "coretemp\n");
    write("sys/class/hwmon/hwmon0/temp1_input", "50000\n");
    HwmonTemperatures source(dir.string());
    // An index past count() (here 1) gives empty answers from every accessor rather than failing.
    ASSERT_EQ(source.count(), 1u);
    EXPECT_EQ(source.celsius(0), 50.0);
    EXPECT_EQ(source.celsius(1), std::nullopt);
    EXPECT_EQ(source.name(1), "");
    EXPECT_EQ(source.valuePath(1), "");
}

TEST_F(HwmonTreeTest, NoFoldersNoInputsAndSaysWhy) {
    // An empty root has neither /sys/class/hwmon nor any thermal zone, and absent names both.
    HwmonTemperatures source(dir.string());
    EXPECT_EQ(source.count(), 0u);
    EXPECT_EQ(source.discovery().absent,
              "no hwmon temperature inputs in /sys/class/hwmon and no CPU or SoC thermal zone");
}

}  // namespace
}  // namespace tonavirk
