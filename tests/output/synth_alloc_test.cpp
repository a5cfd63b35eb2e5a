// SPDX-License-Identifier: GPL-3.0-or-later
// The audio thread may not allocate: every operator new in this binary is counted, and the
// counter must not move while Synth renders. A binary of its own, since it replaces new.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "output/sound/synth.h"

namespace {
std::atomic<long> allocations{0};
// Out of line, so that the compiler does not pair a malloc it sees with a delete it sees.
[[gnu::noinline]] void release(void* p) noexcept {
    std::free(p);
}
}  // namespace

// Every form, so that no allocation slips past the count and no pair mixes with the runtime's.
void* operator new(std::size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void* operator new(std::size_t size, std::align_val_t align) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    const auto alignment = static_cast<std::size_t>(align);
    if (void* p = std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment)) return p;
    throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t& /*tag*/) noexcept {
    allocations.fetch_add(1, std::memory_order_relaxed);
    return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size) {
    return operator new(size);
}
void* operator new[](std::size_t size, std::align_val_t align) {
    return operator new(size, align);
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
    return operator new(size, tag);
}
void operator delete(void* p) noexcept {
    release(p);
}
void operator delete[](void* p) noexcept {
    release(p);
}
void operator delete(void* p, std::size_t /*size*/) noexcept {
    release(p);
}
void operator delete[](void* p, std::size_t /*size*/) noexcept {
    release(p);
}
void operator delete(void* p, std::align_val_t /*align*/) noexcept {
    release(p);
}
void operator delete[](void* p, std::align_val_t /*align*/) noexcept {
    release(p);
}
void operator delete(void* p, std::size_t /*size*/, std::align_val_t /*align*/) noexcept {
    release(p);
}
void operator delete[](void* p, std::size_t /*size*/, std::align_val_t /*align*/) noexcept {
    release(p);
}
void operator delete(void* p, const std::nothrow_t& /*tag*/) noexcept {
    release(p);
}
void operator delete[](void* p, const std::nothrow_t& /*tag*/) noexcept {
    release(p);
}

namespace tonavirk::sound {
namespace {

TEST(SynthAllocationTest, RendersPushesAndReportsWithoutAllocating) {
    // Eight voices of every kind: waves, spread, pulses with scatter, noise, every filter, and
    // mappings of both sources.
    std::string voices = "[";
    const char* waves[] = {"sine", "triangle", "sawtooth", "square"};
    const char* filters[] = {"lowpass", "bandpass", "highpass"};
    for (int v = 0; v < 8; ++v) {
        if (v > 0) voices += ",";
        voices += std::string(R"({"name": "V", "wave": ")") + waves[v % 4] + R"(", "filter": ")" + filters[v % 3] +
                  R"(", "envelope": ")" + (v % 2 == 0 ? "pulse" : "sustain") +
                  R"(", "spread": 7, "scatter": 5, "params": {
                  "pitch": {"channel": "a", "in": [0, 1], "out": [50, 2000], "scale": "major", "smoothing": 0.02},
                  "loudness": {"channel": "b", "source": "change", "in": [0, 10], "out": [0, 1]},
                  "brightness": {"channel": "a", "in": [0, 1], "out": [100, 9000]},
                  "noise": {"value": 0.3}, "rhythm": {"channel": "b", "in": [0, 1], "out": [0, 40]}}})";
    }
    voices += "]";
    auto parsed = parsePatch(voices);
    ASSERT_TRUE(std::holds_alternative<Patch>(parsed)) << std::get<std::string>(parsed);
    const auto patch = std::get<Patch>(std::move(parsed));
    Synth synth(patch, 48000, 256);
    Synth edited(patch, 48000, 256);
    std::vector<float> out(2 * 256);
    const long before = allocations.load();
    double t = 0;
    for (int block = 0; block < 2000; ++block) {
        synth.push(0, (block % 50) / 50.0, t);
        synth.push(1, (block % 7) * 0.3, t);
        synth.render(out.data(), block % 3 == 0 ? 256 : 64);
        (void)synth.report(block % 8);
        (void)synth.paramValue(block % 8, block % 5);
        if (block == 1000) synth.setVolume(0.3F);
        if (block == 1500) synth.setMuted(true);
        t += 0.004;
    }
    // An edit taking over on the audio thread.
    EXPECT_TRUE(edited.continueFrom(synth));
    edited.render(out.data(), 256);
    synth.release();
    synth.render(out.data(), 256);
    EXPECT_EQ(allocations.load() - before, 0);
    EXPECT_GT(synth.hits(0), 0U);
}

}  // namespace
}  // namespace tonavirk::sound
