// SPDX-License-Identifier: GPL-3.0-or-later
// One system reader tick on this machine against psutil reading the same figures,
// measured in the same run. Prints both per-tick times and their ratio.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "linux/link_stats.h"
#include "linux/system_sources.h"
#include "readers/system_reader.h"

namespace {

using namespace tonavirk;

// One full tick against the real Linux sources; emit only counts readings, and DoNotOptimize keeps
// that count from being optimized away.
void BM_SystemReaderTick(benchmark::State& state) {
    auto reader = SystemReader::create(std::make_unique<LinuxSystemSources>());
    int readings = 0;
    EmitCallback emit = [&readings](const std::string&, double) { ++readings; };
    for (auto _ : state) reader->tick(emit);
    benchmark::DoNotOptimize(readings);
}
// UseRealTime measures wall time, so time spent waiting on the kernel counts. It also adds
// "/real_time" to the name that main looks up.
BENCHMARK(BM_SystemReaderTick)->UseRealTime();

// The parts of a tick, to see where its time goes.
void BM_Thermal(benchmark::State& state) {
    // Each of these benchmarks times one source call in isolation, keeping the result alive with
    // DoNotOptimize.
    LinuxSystemSources s;
    for (auto _ : state) benchmark::DoNotOptimize(s.thermalState());
}
BENCHMARK(BM_Thermal)->UseRealTime();

void BM_CpuTicks(benchmark::State& state) {
    LinuxSystemSources s;
    for (auto _ : state) benchmark::DoNotOptimize(s.cpuTicks());
}
BENCHMARK(BM_CpuTicks)->UseRealTime();

void BM_MemoryLevel(benchmark::State& state) {
    LinuxSystemSources s;
    for (auto _ : state) benchmark::DoNotOptimize(s.memoryLevel());
}
BENCHMARK(BM_MemoryLevel)->UseRealTime();

void BM_IdleSeconds(benchmark::State& state) {
    LinuxSystemSources s;
    for (auto _ : state) benchmark::DoNotOptimize(s.idleSeconds());
}
BENCHMARK(BM_IdleSeconds)->UseRealTime();

void BM_InterfaceList(benchmark::State& state) {
    LinkStatsReader reader;
    std::vector<LinkEntry> links;
    // The links vector is reused across iterations, and read fills it each time before its bytes
    // are summed.
    for (auto _ : state) {
        reader.read(links);
        benchmark::DoNotOptimize(sumInterfaceBytes(links));
    }
}
BENCHMARK(BM_InterfaceList)->UseRealTime();

// Keeps each benchmark's real time per iteration, in microseconds.
class Collector : public benchmark::ConsoleReporter {
public:
    // Colored console output is used only when stdout is a terminal.
    Collector() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_None) {}
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            double scale = 1.0;
            // Converts each run's unit to microseconds; for example, 1500 ns becomes 1.5 µs.
            switch (run.time_unit) {
                case benchmark::kNanosecond:
                    scale = 1e-3;
                    break;
                case benchmark::kMicrosecond:
                    scale = 1.0;
                    break;
                case benchmark::kMillisecond:
                    scale = 1e3;
                    break;
                case benchmark::kSecond:
                    scale = 1e6;
                    break;
            }
            // Keyed by the run's name, such as "BM_SystemReaderTick/real_time"; a later run with
            // the same name overwrites the earlier one.
            micros[run.benchmark_name()] = run.GetAdjustedRealTime() * scale;
        }
        // The runs still reach the console as usual.
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> micros;
};

// Runs the psutil script whose path is fixed at build time, with stderr merged into the pipe.
// Lines of the form "name microseconds" become entries, and every other line is echoed to stderr.
std::map<std::string, double> runPeer() {
    std::map<std::string, double> out;
    std::string command = std::string("/usr/bin/python3 ") + TONAVIRK_PSUTIL_PEER + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return out;
    char name[64];
    double us = 0;
    char line[256];
    while (fgets(line, sizeof line, pipe)) {
        // %63s keeps the name within its 64-byte buffer. A name seen twice keeps its last value.
        if (std::sscanf(line, "%63s %lf", name, &us) == 2) {
            out[name] = us;
        } else {
            std::fputs(line, stderr);
        }
    }
    pclose(pipe);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    Collector collector;
    benchmark::RunSpecifiedBenchmarks(&collector);
    benchmark::Shutdown();

    auto peer = runPeer();
    std::printf("\npsutil on /usr/bin/python3, per call:\n");
    for (const auto* name : {"cpu_times", "virtual_memory", "net_io_counters"}) {
        if (peer.count(name)) std::printf("  %-16s %8.2f us\n", name, peer[name]);
    }

    auto ours = collector.micros.find("BM_SystemReaderTick/real_time");
    // If either figure is missing, the program prints that and exits 0 instead of failing.
    if (ours == collector.micros.end() || !peer.count("tick")) {
        std::printf("\nno comparison: the tick benchmark or the psutil peer did not run\n");
        return 0;
    }
    // The ratio is psutil's time over ours; for example, 50 µs against 5 µs prints 10.0x.
    std::printf("\nper tick: SystemReader %.2f us, psutil %.2f us, ratio %.1fx (target: 10x)\n", ours->second,
                peer["tick"], peer["tick"] / ours->second);
    return 0;
}
