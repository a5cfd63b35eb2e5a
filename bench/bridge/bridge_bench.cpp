// SPDX-License-Identifier: GPL-3.0-or-later
// Emit and delivery costs of the bridge, each printed beside a peer measured in
// the same run: the bare work (a mutex-guarded map insert; a JSON dump of the
// same batch) that the bridge cannot do without.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bridge/bridge.h"
#include "support/manual_main_queue.h"
#include "support/no_motion.h"

namespace {

using namespace tonavirk;
using nlohmann::json;

using testing::NoMotion;

// Hands the bridge's emit callback to the benchmarks instead of reading anything, so they can call
// it directly from any thread; stop has nothing to undo.
class NullReader final : public NativeReader {
public:
    explicit NullReader(std::vector<ChannelInfo> c) : channels_(std::move(c)) {}
    const std::vector<ChannelInfo>& channels() const override { return channels_; }
    void start(EmitCallback emit) override { emit_ = std::move(emit); }
    void stop() override {}
    // Public so a benchmark can copy the callback out; it stays empty until start is called with
    // one.
    EmitCallback emit_;

private:
    std::vector<ChannelInfo> channels_;
};

// Sums the length of every script it is given, so the work of delivery leaves a count that cannot
// be optimised away.
class CountingTarget final : public ScriptTarget {
public:
    void evaluateScript(const std::string& script) override { bytes += script.size(); }
    size_t bytes = 0;
};

// Builds n distinct ids: channelIds(30) gives "mac.channel0" through "mac.channel29".
std::vector<std::string> channelIds(int n) {
    std::vector<std::string> ids;
    for (int i = 0; i < n; ++i) ids.push_back("mac.channel" + std::to_string(i));
    return ids;
}

// 8 threads emit for a fixed wall time while the main thread flushes at 20 Hz.
// Returns emits per second.
template <typename Emit, typename Flush>
double emitThroughput(Emit emit, Flush flush, double seconds) {
    constexpr int threads = 8;
    auto ids = channelIds(30);
    std::atomic<bool> stop{false};
    std::atomic<long long> total{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        // Worker t starts at channel t and cycles modulo 30, so thread 3 begins at mac.channel3
        // and the eight threads do not all hit the same key at once. Each worker counts in a local
        // n and adds it to total only once, after it stops, so counting adds no contention.
        workers.emplace_back([&, t] {
            long long n = 0;
            size_t i = static_cast<size_t>(t);
            // Relaxed order is enough here: a worker only needs to see stop eventually, and the
            // join below orders the final fetch_add before total is read.
            while (!stop.load(std::memory_order_relaxed)) {
                emit(ids[i % ids.size()], static_cast<double>(n));
                ++i;
                ++n;
            }
            total.fetch_add(n);
        });
    }
    auto start = std::chrono::steady_clock::now();
    auto end = start + std::chrono::duration<double>(seconds);
    // The loop sleeps 50 ms and then flushes, about 20 flushes a second. Elapsed time is taken
    // after the joins, so the wind-down is included in the rate.
    while (std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        flush();
    }
    stop = true;
    for (auto& w : workers) w.join();
    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return static_cast<double>(total.load()) / elapsed;
}

void printEmitComparison() {
    auto queue = std::make_shared<testing::ManualMainQueue>();
    std::vector<ChannelInfo> infos;
    for (const auto& id : channelIds(30)) infos.push_back({id, "k", "C"});
    auto reader = std::make_shared<NullReader>(infos);
    auto bridge = Bridge::create(queue, {reader}, std::make_shared<NoMotion>());
    auto target = std::make_shared<CountingTarget>();
    bridge->setWebView(target);
    bridge->scriptMessageReceived({{"type", "start"}});
    // Copies whatever callback the reader holds after the start message; the emit calls below rely
    // on it being set by then.
    EmitCallback emit = reader->emit_;

    double ours =
        emitThroughput([&](const std::string& id, double v) { emit(id, v); }, [&] { queue->fireTimers(); }, 1.0);

    std::mutex m;
    std::map<std::string, double> pending;
    double peer = emitThroughput(
        [&](const std::string& id, double v) {
            std::lock_guard<std::mutex> g(m);
            pending.insert_or_assign(id, v);
        },
        [&] {
            std::map<std::string, double> batch;
            std::lock_guard<std::mutex> g(m);
            batch.swap(pending);
        },
        1.0);

    // A ratio above 1 means the bridge accepted more emits per second than the bare mutex-and-map
    // peer.
    std::printf("emit, 8 threads, flush at 20 Hz: bridge %.2f M/s, bare mutex+map %.2f M/s, ratio %.2f\n", ours / 1e6,
                peer / 1e6, ours / peer);
}

// One delivery of a 30-channel batch: swap, payload, compact JSON, script text.
void BM_FlushThirtyChannels(benchmark::State& state) {
    auto queue = std::make_shared<testing::ManualMainQueue>();
    std::vector<ChannelInfo> infos;
    auto ids = channelIds(30);
    for (const auto& id : ids) infos.push_back({id, "k", "C"});
    auto reader = std::make_shared<NullReader>(infos);
    auto bridge = Bridge::create(queue, {reader}, std::make_shared<NoMotion>());
    auto target = std::make_shared<CountingTarget>();
    bridge->setWebView(target);
    bridge->scriptMessageReceived({{"type", "start"}});
    // Each emit adds 1.0, so every reading differs from the one before. Each iteration does 30
    // emits and then one timer firing, which delivers the batch.
    double v = 0.123456789;
    for (auto _ : state) {
        for (const auto& id : ids) reader->emit_(id, v += 1.0);
        queue->fireTimers();
    }
    benchmark::DoNotOptimize(target->bytes);
}
BENCHMARK(BM_FlushThirtyChannels);

// Peer: the same 30 emits into a map plus one dump of the same payload shape.
void BM_PeerDumpThirtyChannels(benchmark::State& state) {
    auto ids = channelIds(30);
    std::mutex m;
    std::map<std::string, double> pending;
    double v = 0.123456789;
    size_t bytes = 0;
    for (auto _ : state) {
        for (const auto& id : ids) {
            std::lock_guard<std::mutex> g(m);
            pending.insert_or_assign(id, v += 1.0);
        }
        // Builds the same shape for each batch, {"type":"readings","r":[[id,value],...]}. Clearing
        // the map leaves it empty for the next iteration, as a swap would.
        json r = json::array();
        for (const auto& [id, value] : pending) r.push_back(json::array({id, value}));
        pending.clear();
        bytes += json{{"type", "readings"}, {"r", std::move(r)}}.dump().size();
    }
    benchmark::DoNotOptimize(bytes);
}
BENCHMARK(BM_PeerDumpThirtyChannels);

// Keeps each benchmark's adjusted real time by name and prints the flush comparison once all runs
// are reported. It prints only if both benchmarks ran, since a filter may skip one, and only if
// the bridge's time is positive.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        // A later run with the same name overwrites the earlier time.
        for (const auto& r : runs) times_[r.benchmark_name()] = r.GetAdjustedRealTime();
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        auto ours = times_.find("BM_FlushThirtyChannels");
        auto peer = times_.find("BM_PeerDumpThirtyChannels");
        if (ours != times_.end() && peer != times_.end() && ours->second > 0) {
            std::printf("flush of 30 channels: bridge %.2f us, bare map+dump %.2f us, ratio (peer/bridge) %.2f\n",
                        ours->second / 1e3, peer->second / 1e3, peer->second / ours->second);
        }
    }

private:
    std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    // Runs the two one-second emit comparisons after the framework has shut down, outside its
    // timing.
    printEmitComparison();
    return 0;
}
