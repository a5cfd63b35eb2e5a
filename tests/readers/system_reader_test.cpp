// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>
#include <stdlib.h>

#include <mutex>
#include <thread>

#include "linux/system_sources.h"
#include "readers/system_reader.h"
#include "support/fixture_machine.h"
#include "support/recorder.h"

namespace tonavirk {
namespace {

using namespace std::chrono_literals;

using testing::ids;
using testing::Reading;
using testing::Readings;
using testing::Recorder;
using testing::valueOf;

// A fixture machine with the idle time, the interface list and the clock under the
// test's control.
class Machine : public testing::FixtureMachine {
public:
    // Shared with the override lambdas through a shared_ptr and guarded by the mutex, because
    // ticks under start() read it on the poller's thread while the test writes it.
    struct State {
        std::mutex mutex;
        std::optional<double> idle = 300.0;
        bool linksReadable = true;
        std::vector<LinkEntry> links;
        double uptime = 100.0;
    };

    using FixtureMachine::FixtureMachine;

    // Links and uptime are swapped under one lock, so a tick never pairs new counters with an old
    // clock.
    void set(std::vector<LinkEntry> links, double uptime) {
        std::lock_guard lock(state->mutex);
        state->links = std::move(links);
        state->uptime = uptime;
    }

    // File-based readings come from fixture files under root; idle time, the link list and uptime
    // come from lambdas that each hold a copy of the state pointer.
    std::unique_ptr<LinuxSystemSources> sources() {
        LinuxSystemSources::Overrides o;
        o.idleSeconds = [s = state] {
            std::lock_guard lock(s->mutex);
            return s->idle;
        };
        // The return value reports whether the list was readable; setting linksReadable to false
        // simulates a failed interface query.
        o.links = [s = state](std::vector<LinkEntry>& out) {
            std::lock_guard lock(s->mutex);
            out = s->links;
            return s->linksReadable;
        };
        o.uptime = [s = state] {
            std::lock_guard lock(s->mutex);
            return s->uptime;
        };
        return std::make_unique<LinuxSystemSources>(root.string(), std::move(o));
    }

    std::shared_ptr<SystemReader> reader() { return SystemReader::create(sources()); }

    std::shared_ptr<State> state = std::make_shared<State>();
};

// A link-layer entry, or an address entry when `linkLayer` is false.
LinkEntry link(const char* name, std::uint32_t rx, std::uint32_t tx, bool linkLayer = true, bool hasStats = true) {
    // Aggregate order is name, linkLayer, hasStats, rx, tx, so the defaults make a link-layer
    // entry with statistics.
    return LinkEntry{name, linkLayer, hasStats, rx, tx};
}

// One synchronous tick with a fresh Recorder; baselines persist in the reader between calls.
Readings tickOnce(SystemReader& reader) {
    Recorder rec;
    reader.tick(rec.callback());
    return rec.take();
}

TEST(SystemReaderTest, OffersTheFiveChannels) {
    Machine m;
    auto reader = m.reader();
    nlohmann::json got = nlohmann::json::array();
    for (const auto& c : reader->channels()) got.push_back(c.json());
    auto expected = nlohmann::json::parse(R"json([
      {"id":"mac.thermal","kind":"thermal","label":"Heat (thermal state)","range":[0,1],"adaptive":false,"rateHz":2},
      {"id":"mac.cpu","kind":"cpu.load","label":"CPU load","range":[0,1],"adaptive":false,"rateHz":2},
      {"id":"mac.memory","kind":"memory.pressure","label":"Memory in use","range":[0,1],"adaptive":false,"rateHz":2},
      {"id":"mac.idle","kind":"idle","label":"Idle time","unit":"s","range":[0,120],"adaptive":false,"rateHz":2},
      {"id":"mac.network","kind":"network.rate","label":"Network traffic","unit":"KB/s","adaptive":true,
       "minSpan":50,"rateHz":2}
    ])json");
    // Only the network channel lacks a range; it is adaptive with minSpan 50.
    EXPECT_EQ(got, expected);
}

TEST(SystemReaderTest, FirstTickHasNoRatesSecondTickHasAllFiveInOrder) {
    Machine m("laptop");
    m.set({link("lo", 900000, 900000), link("eth0", 1000, 2000), link("wlan0", 0, 0)}, 100.0);
    auto reader = m.reader();

    auto first = tickOnce(*reader);
    // CPU load and network rate need a previous sample, so the first tick emits only the other
    // three.
    EXPECT_EQ(ids(first), (std::vector<std::string>{"mac.thermal", "mac.memory", "mac.idle"}));
    EXPECT_DOUBLE_EQ(*valueOf(first, "mac.thermal"), 2.0 / 3.0);  // TCPU is past its passive trip
    EXPECT_DOUBLE_EQ(*valueOf(first, "mac.memory"), 0.65);        // 35 % available
    EXPECT_DOUBLE_EQ(*valueOf(first, "mac.idle"), 300.0);         // not clamped to the range

    // 150 busy and 150 idle ticks; the guest ticks grow too but are inside user already.
    m.write("proc/stat", "cpu  2255564 3516 612137 48312810 41324 0 12895 0 1300 0\n");
    // 512 more bytes in half a second, and loopback traffic that must not count.
    m.set({link("lo", 990000, 990000), link("eth0", 1256, 2000), link("wlan0", 0, 256)}, 100.5);
    auto second = tickOnce(*reader);
    EXPECT_EQ(ids(second),
              (std::vector<std::string>{"mac.thermal", "mac.cpu", "mac.memory", "mac.idle", "mac.network"}));
    // 150 busy out of 300 elapsed ticks gives 0.5.
    EXPECT_DOUBLE_EQ(*valueOf(second, "mac.cpu"), 0.5);
    // eth0 rx +256 plus wlan0 tx +256 is 512 bytes over 0.5 s, which is 1024 B/s, or 1.0 KB/s; the
    // 180000-byte loopback rise is left out.
    EXPECT_DOUBLE_EQ(*valueOf(second, "mac.network"), 1.0);
}

TEST(SystemReaderTest, ThermalStateFromTheWorstZone) {
    const struct {
        const char* name;
        std::vector<std::pair<std::string, std::string>> files;
        double expected;
    } cases[] = {
        {"no zones", {}, 0.0},
        {"cool",
         {{"thermal_zone0/temp", "40000\n"},
          {"thermal_zone0/trip_point_0_type", "passive\n"},
          {"thermal_zone0/trip_point_0_temp", "90000\n"}},
         0.0},
        {"warm",
         {{"thermal_zone0/temp", "82000\n"},
          {"thermal_zone0/trip_point_0_type", "passive\n"},
          {"thermal_zone0/trip_point_0_temp", "90000\n"}},
         1.0 / 3.0},
        {"critical",
         {{"thermal_zone0/temp", "40000\n"},
          {"thermal_zone1/temp", "101000\n"},
          {"thermal_zone1/trip_point_0_type", "critical\n"},
          {"thermal_zone1/trip_point_0_temp", "105000\n"}},
         1.0},
        {"hot trip of a later zone",
         {{"thermal_zone3/temp", "71000\n"},
          {"thermal_zone3/trip_point_0_type", "hot\n"},
          {"thermal_zone3/trip_point_0_temp", "70000\n"}},
         1.0},
        {"unreadable zone",
         {{"thermal_zone0/temp", "\n"},
          {"thermal_zone0/trip_point_0_type", "hot\n"},
          {"thermal_zone0/trip_point_0_temp", "1000\n"}},
         0.0},
    };
    // Results fall on thirds (0, 1/3, 2/3, 1) and the worst zone wins: in the critical case zone0
    // is cool but zone1 gives 1.0. A zone numbered 3 is found with no zone0, and an empty temp
    // file counts as 0.
    for (const auto& c : cases) {
        Machine m;
        for (const auto& [path, text] : c.files) m.write("sys/class/thermal/" + path, text);
        auto reader = m.reader();
        EXPECT_EQ(valueOf(tickOnce(*reader), "mac.thermal"), c.expected) << c.name;
    }
}

TEST(SystemReaderTest, ThermalStateFollowsTheTemperatureTickByTick) {
    Machine m;
    m.write("sys/class/thermal/thermal_zone0/trip_point_0_type", "passive\n");
    m.write("sys/class/thermal/thermal_zone0/trip_point_0_temp", "90000\n");
    auto reader = m.reader();
    // One reader across all steps: the unreadable temperature yields 0, and the next readable one
    // is judged afresh, with no state carried over.
    for (auto [temp, expected] :
         {std::pair{"40000\n", 0.0}, {"95000\n", 2.0 / 3.0}, {"\n", 0.0}, {"85000\n", 1.0 / 3.0}}) {
        m.write("sys/class/thermal/thermal_zone0/temp", temp);
        EXPECT_EQ(valueOf(tickOnce(*reader), "mac.thermal"), expected) << temp;
    }
}

TEST(SystemReaderTest, CpuLoadNeedsMoreTicksAndNoFallingBusyCount) {
    Machine m("laptop");
    auto reader = m.reader();
    const struct {
        const char* stat;
        std::optional<double> expected;
    } steps[] = {
        {"cpu 100 0 100 800 0 0 0 0 0 0\n", std::nullopt},  // baseline only
        {"cpu 100 0 100 800 0 0 0 0 0 0\n", std::nullopt},  // no ticks elapsed
        {"cpu 150 0 100 850 0 0 0 0 0 0\n", 0.5},
        {"cpu 140 0 100 900 0 0 0 0 0 0\n", std::nullopt},  // busy fell: a new baseline
        {"cpu 160 0 100 980 0 0 0 0 0 0\n", 0.2},
        {"cpu garbage\n", std::nullopt},  // baseline kept
        {"cpu 170 0 100 1070 0 0 0 0 0 0\n", 0.1},
        {"cpu 200 0 100 900 0 0 0 0 0 0\n", std::nullopt},  // total fell
        {"", std::nullopt},                                 // an empty file
        {"cpu 210 0 100 990 0 0 0 0 0 0\n", 0.1},
        {"cpu 220 5 102 1010 10 1 1 1 0 0\n", 20.0 / 50.0},  // nice, irq, softirq, steal are busy; iowait idle
    };
    // Busy counts user, nice, system, irq, softirq and steal; total also adds idle and iowait. For
    // example, step 2 against step 0 is busy 250-200=50 over total 1100-1000=100, giving 0.5. Step
    // 3 (busy 240) sets a new baseline (240, 1140); step 4 gives 20/100. Garbage keeps (260,
    // 1240); step 6 gives 10/100. Step 7's lower total becomes the baseline (300, 1200), the empty
    // file keeps it, and step 9 gives 10/100. The last step is busy 330 versus 310, total 1350
    // versus 1300, which is 20/50.
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        m.write("proc/stat", steps[i].stat);
        auto got = valueOf(tickOnce(*reader), "mac.cpu");
        ASSERT_EQ(got.has_value(), steps[i].expected.has_value()) << "step " << i;
        if (got) {
            EXPECT_DOUBLE_EQ(*got, *steps[i].expected) << "step " << i;
        }
    }
}

TEST(SystemReaderTest, NetworkRateFollowsTheBaselineRules) {
    Machine m("laptop");
    auto reader = m.reader();
    const struct {
        const char* name;
        bool readable;
        std::vector<LinkEntry> links;
        double uptime;
        std::optional<double> expected;
    } steps[] = {
        {"baseline", true, {link("eth0", 1000, 1000), link("lo", 5000, 5000)}, 10.0, std::nullopt},
        {"512 bytes in 0.5 s", true, {link("eth0", 1256, 1256), link("lo", 9999, 9999)}, 10.5, 1.0},
        {"no time passed", true, {link("eth0", 1300, 1300)}, 10.5, std::nullopt},
        {"counter wrapped", true, {link("eth0", 10, 10)}, 11.0, std::nullopt},
        {"rate again", true, {link("eth0", 522, 522)}, 12.0, 1.0},
        {"list unreadable", false, {}, 12.5, std::nullopt},
        {"list empty", true, {}, 13.0, std::nullopt},
        {"over the gap", true, {link("eth0", 1034, 1034)}, 13.5, 1024.0 / 1.5 / 1024.0},
        {"clock went back", true, {link("eth0", 2000, 2000)}, 13.0, std::nullopt},
    };
    // Rates are bytes per second divided by 1024. The baseline is eth0 2000 at 10.0 s, then 2512
    // at 10.5 s gives 1.0. The wrap (20 < 2600) makes (20, 11.0) the baseline, so 1044 at 12.0
    // gives 1.0. The unreadable and empty lists keep (1044, 12.0), so 2068 at 13.5 gives
    // 1024/1.5/1024. An uptime lower than the last one gives nothing.
    for (const auto& s : steps) {
        m.set(s.links, s.uptime);
        m.state->linksReadable = s.readable;
        auto got = valueOf(tickOnce(*reader), "mac.network");
        ASSERT_EQ(got.has_value(), s.expected.has_value()) << s.name;
        if (got) {
            EXPECT_DOUBLE_EQ(*got, *s.expected) << s.name;
        }
    }
}

TEST(SumInterfaceBytesTest, CountsLinkLayerEntriesWithStatisticsOnly) {
    const std::uint64_t max32 = 0xFFFFFFFFu;
    const struct {
        const char* name;
        std::vector<LinkEntry> entries;
        std::uint64_t expected;
    } cases[] = {
        {"empty", {}, 0},
        {"rx and tx", {link("eth0", 3, 4), link("wlan0", 10, 20)}, 37},
        {"loopback and lo-named", {link("lo", 1, 1), link("lowpan0", 1, 1), link("eth0", 2, 0)}, 2},
        {"names merely containing lo", {link("vlo0", 1, 0), link("wlo1", 0, 1)}, 2},
        {"address entries", {link("eth0", 5, 5, false), link("eth0", 5, 5, false), link("eth0", 1, 0)}, 1},
        {"address entry without statistics", {link("eth0", 9, 9, false, false), link("eth1", 1, 0)}, 1},
        {"no statistics", {link("tun0", 7, 7, true, false), link("eth1", 1, 0)}, 1},
        {"full 32-bit counters add up in 64 bits",
         {link("eth0", 0xFFFFFFFFu, 0xFFFFFFFFu), link("eth1", 0xFFFFFFFFu, 0xFFFFFFFFu),
          link("eth2", 0xFFFFFFFFu, 0xFFFFFFFFu)},
         6 * max32},
    };
    // Only link-layer entries with statistics count, and names starting with "lo" are skipped (lo,
    // lowpan0) while vlo0 and wlo1 count. The last case sums to 6 * (2^32 - 1), which overflows 32
    // bits.
    for (const auto& c : cases) EXPECT_EQ(sumInterfaceBytes(c.entries), c.expected) << c.name;
}

TEST(SystemReaderTest, BrokenAndMissingSourcesLeaveOnlyTheThermalState) {
    // Runs once on the "broken" fixture and once with no fixture; on both ticks, thermal 0.0 is
    // all that remains.
    for (const char* fixture : {"broken", static_cast<const char*>(nullptr)}) {
        Machine m(fixture);
        m.state->idle = std::nullopt;  // no desktop session answers
        m.state->linksReadable = false;
        auto reader = m.reader();
        for (int i = 0; i < 2; ++i) {
            auto got = tickOnce(*reader);
            EXPECT_EQ(got, (Readings{{"mac.thermal", 0.0}})) << (fixture ? fixture : "empty");
        }
    }
}

TEST(SystemReaderTest, MemoryFromTheFallbackFigures) {
    Machine m;
    m.write("proc/meminfo",
            "MemTotal: 2000 kB\nMemFree: 300 kB\nBuffers: 100 kB\nCached: 500 kB\nSReclaimable: 100 kB\n");
    auto reader = m.reader();
    // Without a MemAvailable line, available is free+buffers+cached+SReclaimable = 300+100+500+100
    // = 1000 of 2000 kB, so 0.5 is in use.
    EXPECT_DOUBLE_EQ(*valueOf(tickOnce(*reader), "mac.memory"), 0.5);
}

TEST(SystemReaderTest, StopAndStartKeepTheBaselines) {
    Machine m("laptop");
    m.write("proc/stat", "cpu 100 0 100 800 0 0 0 0 0 0\n");
    m.set({link("eth0", 1000, 0)}, 10.0);
    auto reader = m.reader();
    reader->stop();  // never started: harmless
    // This single tick sets the baselines: cpu busy 200 of total 1000, and eth0 at 1000 bytes at
    // 10.0 s.
    tickOnce(*reader);

    // The pause: the first tick of the next start compares against the sample before it.
    m.write("proc/stat", "cpu 130 0 100 870 0 0 0 0 0 0\n");
    m.set({link("eth0", 1000 + 10240, 0)}, 20.0);
    Recorder rec;
    reader->start(rec.callback());
    ASSERT_TRUE(rec.waitFor("mac.network"));
    reader->stop();
    reader->stop();
    auto run1 = rec.take();
    // Later ticks of the same run saw the same counters at the same time: no values.
    EXPECT_EQ(valueOf(run1, "mac.cpu"), 0.3);
    // cpu is 30 busy of 100 ticks, which is 0.3; network is 10240 bytes over 10 s, which is 1024
    // B/s, or 1.0 KB/s.
    EXPECT_EQ(valueOf(run1, "mac.network"), 1.0);
    EXPECT_EQ(std::count(run1.begin(), run1.end(), Reading{"mac.cpu", 0.3}), 1);

    m.write("proc/stat", "cpu 150 0 100 950 0 0 0 0 0 0\n");
    m.set({link("eth0", 1000 + 10240 + 20480, 0)}, 30.0);
    reader->start(rec.callback());
    ASSERT_TRUE(rec.waitFor("mac.network"));
    reader->stop();
    auto run2 = rec.take();
    EXPECT_EQ(valueOf(run2, "mac.cpu"), 0.2);
    // Baselines from run 1 carry over: 20/100 = 0.2, and 20480 bytes over 10 s is 2.0 KB/s.
    EXPECT_EQ(valueOf(run2, "mac.network"), 2.0);
}

// A page that posts stop and start in quick succession: on this machine's own sources,
// no two ticks share the reader's buffers, socket and baselines (ThreadSanitizer watches).
TEST(SystemReaderTest, QuickStopAndStartOnTheRealSources) {
    LinuxSystemSources::Overrides overrides;
    // Only idle time is overridden, so every tick emits mac.idle, whatever desktop session the
    // host has.
    overrides.idleSeconds = [] { return std::optional<double>(0.0); };
    auto reader = SystemReader::create(std::make_unique<LinuxSystemSources>("/", std::move(overrides)));
    Recorder rec;
    for (int i = 0; i < 300; ++i) {
        reader->start(rec.callback());
        // Every third cycle lets a tick get under way before stop(), so ticks of one run can meet
        // the immediate tick of the next.
        if (i % 3 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
        reader->stop();
    }
    // Readings from the churn are discarded; only the final run's readings are checked.
    rec.take();
    reader->start(rec.callback());
    EXPECT_TRUE(rec.waitFor("mac.idle"));
    reader->stop();
}

TEST(SystemReaderTest, ATickDoesNotKeepItsReaderAlive) {
    Machine m("laptop");
    auto reader = m.reader();
    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> watch = token;
    Recorder rec;
    auto emit = rec.callback();
    // The token travels only inside this handler, so its expiry shows the handler was released.
    reader->start([emit, token = std::move(token)](const std::string& id, double v) { emit(id, v); });
    ASSERT_TRUE(rec.waitFor("mac.idle"));
    std::weak_ptr<SystemReader> weakReader = reader;
    reader.reset();  // without stop(): the poller goes with the reader
    auto until = std::chrono::steady_clock::now() + testing::TickLog::kPatience;
    while ((!watch.expired() || !weakReader.expired()) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(weakReader.expired());
    EXPECT_TRUE(watch.expired());
    rec.take();
    // 600 ms spans more than one tick at the channels' 2 Hz rate, so nothing may arrive after the
    // reader is gone.
    std::this_thread::sleep_for(600ms);
    EXPECT_TRUE(rec.take().empty());
}

}  // namespace
}  // namespace tonavirk
