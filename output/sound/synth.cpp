// SPDX-License-Identifier: GPL-3.0-or-later
#include "output/sound/synth.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "output/sound/dsp.h"

namespace tonavirk::sound {

namespace {

// Renders a Patch's voices to stereo. Readings from any thread go through a bounded lock-free
// queue, and render() on the audio thread pops them, maps each through the bindings of its slot
// onto voice parameters, then renders every voice chunk by chunk into a mono mix that passes a
// master glide and a limiter and is copied to both channels. Parameters glide rather than jump,
// pulse voices schedule hits from a smoothed rate, and release() lowers every voice until silent()
// holds. continueFrom() lets a fresh Synth with as many voices take over a running one's state, so
// an edited list carries on without a fade.
constexpr double kMinGlide = 0.015;        // seconds; below this a jump in value is heard as a click
constexpr double kMinRate = 0.05;          // hits per second; below this a pulse voice rests
constexpr double kMinGap = 0.004;          // seconds between hits at least
constexpr double kStaleChange = 0.5;       // seconds without readings: a moving source has stopped
constexpr double kReleaseTau = 0.05;       // as Voice.release
constexpr double kVolumeTau = 0.03;        // as applyVolume
constexpr double kDefaultVolume = 0.6;     // the page's master gain at first
constexpr float kSilence = 3.1622777e-5F;  // -90 dBFS
constexpr std::size_t kQueueSize = 8192;   // readings between two renders: motion at 1.6 kHz on 4 channels for a second

struct Reading {
    std::size_t slot;
    double value;
    double t;
};

// Bounded many-producer one-consumer queue: each cell carries the turn it is free for.
class ReadingQueue {
public:
    // The size must be a power of two, as positions wrap by masking with size - 1; cell i starts
    // free for turn i.
    explicit ReadingQueue(std::size_t size) : cells_(std::make_unique<Cell[]>(size)), mask_(size - 1) {
        for (std::size_t i = 0; i < size; ++i) cells_[i].turn.store(i, std::memory_order_relaxed);
    }
    bool push(const Reading& reading) {
        std::size_t at = tail_.load(std::memory_order_relaxed);
        for (;;) {
            Cell& cell = cells_[at & mask_];
            const std::size_t turn = cell.turn.load(std::memory_order_acquire);
            // A cell whose turn equals `at` is free for this position: the tail is claimed by
            // compare-exchange, the reading written, and the turn set to at + 1 to mark it full. A
            // turn behind `at` means the cell still holds a reading from a lap before, so the
            // queue is full; a turn ahead means another producer took the position, and the tail
            // is read again.
            const auto diff = static_cast<std::ptrdiff_t>(turn - at);
            if (diff == 0) {
                if (tail_.compare_exchange_weak(at, at + 1, std::memory_order_relaxed)) {
                    cell.reading = reading;
                    cell.turn.store(at + 1, std::memory_order_release);
                    return true;
                }
            } else if (diff < 0) {
                return false;
            } else {
                at = tail_.load(std::memory_order_relaxed);
            }
        }
    }
    bool pop(Reading& reading) {
        Cell& cell = cells_[head_ & mask_];
        if (cell.turn.load(std::memory_order_acquire) != head_ + 1) return false;
        reading = cell.reading;
        // Only one thread pops, so head_ is a plain count; the emptied cell becomes free for its
        // next lap, head_ + size.
        cell.turn.store(head_ + mask_ + 1, std::memory_order_release);
        ++head_;
        return true;
    }

private:
    struct Cell {
        std::atomic<std::size_t> turn{0};
        Reading reading{};
    };
    std::unique_ptr<Cell[]> cells_;
    std::size_t mask_;
    // Tail and head sit on separate 64-byte lines so producers and the consumer do not write the
    // same cache line.
    alignas(64) std::atomic<std::size_t> tail_{0};
    alignas(64) std::size_t head_ = 0;
};

// A mapping fed by one input slot, and what its source remembers (SourceTracker).
struct Binding {
    std::size_t voice = 0;
    int param = 0;
    const ParamSpec* mapping = nullptr;
    bool hasLast = false;  // lastT/lastV hold a reading
    double lastT = 0;
    double lastV = 0;
};

// Exponential approach: after dt equal to tau the gap shrinks to about 37%; e.g. previous 0,
// target 1 and dt = tau give 0.632. A non-positive or NaN tau, or a non-finite previous value,
// jumps straight to the target.
double smooth(double previous, double target, double dt, double tau) {
    if (!(tau > 0) || !std::isfinite(previous)) return target;
    return previous + (target - previous) * (1 - std::exp(-std::max(0.0, dt) / tau));
}

class Voice {
public:
    Voice(const VoiceSpec& spec, double sampleRate, std::shared_ptr<const dsp::WaveTables> tables, dsp::Random& random)
        : spec_(&spec), sampleRate_(sampleRate), tables_(std::move(tables)), random_(&random) {
        // A spread gives two oscillators detuned by minus and plus half of it in cents; with one
        // oscillator its detune is 0.
        oscillators_ = spec.spread > 0 ? 2 : 1;
        baseDetune_ = {oscillators_ == 2 ? -spec.spread / 2 : 0, spec.spread / 2};
        for (int i = 0; i < oscillators_; ++i) osc_[static_cast<std::size_t>(i)].reset(tables_.get());
        setDetune(0);
        // The tone gain is split between the oscillators, so two sum to the level of one.
        tone_.jump(1.0 / oscillators_);
        q_ = spec.filter == FilterType::bandpass ? 2.5 : 0.8;
        // At 48000 Hz both come to 192 frames: the least gap between hits and the wait from a hit
        // to its decay.
        minGapFrames_ = static_cast<std::int64_t>(std::llround(kMinGap * sampleRate));
        decayDelayFrames_ = static_cast<std::int64_t>(std::llround(0.004 * sampleRate));
        for (int p = 0; p < kParamCount; ++p) {
            const auto& param = spec.params[static_cast<std::size_t>(p)];
            set(p, param.mapped ? param.fallback : param.value, 0.05);
        }
    }

    const VoiceSpec& spec() const { return *spec_; }
    std::uint64_t hits() const { return hits_.load(std::memory_order_relaxed); }

    // A released voice ignores new targets; the published value is what reports read, and the
    // glide is never shorter than kMinGlide.
    void set(int param, double value, double glide) {
        if (released_) return;
        published_[static_cast<std::size_t>(param)].store(value, std::memory_order_relaxed);
        const double tau = std::max(kMinGlide, glide);
        switch (param) {
            case Param::pitch:
                frequency_.set(value, tau, sampleRate_);
                break;
            case Param::loudness:
                amp_.set(value * spec_->level, tau, sampleRate_);
                break;
            case Param::brightness:
                // The cutoff stays 100 Hz under half the rate: at most 23900 Hz at 48000 Hz.
                filterFrequency_.set(std::min(value, sampleRate_ / 2 - 100), tau, sampleRate_);
                break;
            case Param::noise:
                // Noise starts, once, at a random point within the first 1.5 s of the 2 s buffer,
                // and stays on after that.
                if (value > 0 && !noiseOn_) {
                    noiseOn_ = true;
                    noisePosition_ = static_cast<std::size_t>(std::llround(random_->uniform() * 1.5 * sampleRate_));
                }
                if (noiseOn_) grain_.set(value, tau, sampleRate_);
                // The tone falls as the noise rises: noise 0.25 with two oscillators gives each a
                // gain of 0.375.
                tone_.set((1 - value) / oscillators_, tau, sampleRate_);
                break;
            case Param::rhythm:
                // The rate does not glide here: schedule() smooths toward it with this time
                // constant.
                rateTarget_ = value;
                rateTau_ = glide;
                break;
            default:
                break;
        }
    }

    // The running state of `old`, then the new targets as updatePreset sets them.
    void continueFrom(const Voice& old) {
        // With one old oscillator both new ones take its state.
        for (std::size_t o = 0; o < 2; ++o) osc_[o].continueFrom(old.osc_[old.oscillators_ == 2 ? o : 0]);
        // Detune ratios carry over only when the oscillator count matches; a filter's state only
        // when its type matches.
        if (old.oscillators_ == oscillators_) ratio_ = old.ratio_;
        frequency_ = old.frequency_;
        tone_ = old.tone_;
        grain_ = old.grain_;
        filterFrequency_ = old.filterFrequency_;
        amp_ = old.amp_;
        env_ = old.env_;
        if (old.spec_->filter == spec_->filter) biquad_ = old.biquad_;
        noiseOn_ = old.noiseOn_;
        noisePosition_ = old.noisePosition_;
        rate_ = old.rate_;
        resting_ = old.resting_;
        step_ = old.step_;
        beats_ = old.beats_;
        beatsToGo_ = old.beatsToGo_;
        firstHitFrame_ = old.firstHitFrame_;
        lastHitFrame_ = old.lastHitFrame_;
        decayFrame_ = old.decayFrame_;
        hits_.store(old.hits(), std::memory_order_relaxed);
        // Cleared so the targets set right after this take effect.
        released_ = false;
    }

    double published(int param) const {
        return published_[static_cast<std::size_t>(param)].load(std::memory_order_relaxed);
    }

    void release() {
        amp_.set(0, kReleaseTau, sampleRate_);
        released_ = true;
    }

    // The rate of hits for the block from `frame`, smoothed as the page's tick does. From a rest
    // the first hit comes 10 ms later, as scheduleHits has it.
    void schedule(std::int64_t frame, double dt) {
        if (spec_->envelope != Envelope::pulse) return;
        rate_ = smooth(rate_, rateTarget_, dt, rateTau_);
        // The negated test also takes a NaN rate as a rest.
        if (!(rate_ >= kMinRate)) {
            // A rest forgets the gap under way, as scheduleHits forgets its next hit.
            resting_ = true;
            beats_ = 0;
            return;
        }
        if (resting_) {
            resting_ = false;
            // At 48000 Hz the first hit comes 480 frames after the rest ends.
            firstHitFrame_ = frame + static_cast<std::int64_t>(std::llround(0.01 * sampleRate_));
        }
        // Beats per sample: 4 hits a second at 48000 Hz give 1/12000, so one beat fills in 12000
        // frames.
        step_ = rate_ / sampleRate_;
    }

    // Adds `frames` samples of this voice from absolute frame `frame` into mix.
    void render(float* mix, std::size_t frames, std::int64_t frame, const float* noise, std::size_t noiseLength) {
        const bool pulse = spec_->envelope == Envelope::pulse;
        for (std::size_t i = 0; i < frames; ++i, ++frame) {
            if (pulse) {
                if (!resting_) advanceHits(frame);
                // The decay starts decayDelayFrames after the hit, with a time constant of a third
                // of the voice's decay.
                if (frame == decayFrame_) env_.set(0, spec_->decay / 3, sampleRate_);
            }
            const double f = frequency_.next();
            double tone = 0;
            for (int o = 0; o < oscillators_; ++o) {
                const auto n = static_cast<std::size_t>(o);
                // Each oscillator's frequency is kept within plus and minus half the sample rate.
                const double hz = std::clamp(f * ratio_[n], -sampleRate_ / 2, sampleRate_ / 2);
                tone += osc_[n].next(hz);
            }
            double x = tone * tone_.next();
            if (noiseOn_) {
                x += grain_.next() * noise[noisePosition_];
                if (++noisePosition_ == noiseLength) noisePosition_ = 0;
            }
            const double cutoff = filterFrequency_.next();
            // While the cutoff glides its coefficients follow every 8 samples (0.17 ms at 48 kHz).
            if (cutoff != filterSetAt_ && (--filterCountdown_ <= 0 || filterFrequency_.settled())) {
                filterSetAt_ = cutoff;
                filterCountdown_ = 8;
                biquad_.set(spec_->filter, cutoff, q_, sampleRate_);
            }
            double y = biquad_.process(x);
            if (pulse) y *= env_.next();
            y *= amp_.next();
            mix[i] += static_cast<float>(y);
        }
    }

private:
    // Hits follow the rate as it is now: each gap is a share of beats to go (1, or a random
    // one for scattered voices, spread as scheduleHits spreads them) used up at the current rate,
    // so a rate that rises from a rest does not wait out a gap drawn while it was slow.
    void advanceHits(std::int64_t frame) {
        // A non-negative firstHitFrame_ marks the first hit after a rest, which waits for its
        // frame instead of beats.
        if (firstHitFrame_ >= 0) {
            if (frame < firstHitFrame_) return;
            firstHitFrame_ = -1;
            hit(frame);
            return;
        }
        beats_ += step_;
        // A hit needs both a full share of beats and the least gap since the last hit.
        if (beats_ >= beatsToGo_ && frame - lastHitFrame_ >= minGapFrames_) hit(frame);
    }

    void hit(std::int64_t frame) {
        hits_.fetch_add(1, std::memory_order_relaxed);
        // A scattered voice detunes each hit at random within plus and minus scatter * 50 cents.
        if (spec_->scatter > 0) setDetune((random_->uniform() - 0.5) * spec_->scatter * 100);
        env_.set(1, 0.0015, sampleRate_);
        decayFrame_ = frame + decayDelayFrames_;
        lastHitFrame_ = frame;
        // Beats past the share carry into the next gap instead of being lost.
        beats_ = std::max(0.0, beats_ - beatsToGo_);
        // For scattered voices the share is -log(1 - 0.95u) for u in [0, 1): from 0 up to about 3
        // beats, short gaps most often.
        beatsToGo_ = spec_->scatter > 0 ? -std::log(1 - random_->uniform() * 0.95) : 1;
    }

    void setDetune(double cents) {
        for (std::size_t o = 0; o < 2; ++o) ratio_[o] = std::exp2((baseDetune_[o] + cents) / 1200);
    }

    const VoiceSpec* spec_;
    double sampleRate_;
    std::shared_ptr<const dsp::WaveTables> tables_;
    dsp::Random* random_;
    int oscillators_ = 1;
    std::array<dsp::Oscillator, 2> osc_{};
    std::array<double, 2> baseDetune_{};
    std::array<double, 2> ratio_{1, 1};
    // The nodes' parameters at their WebAudio defaults until the first glide.
    dsp::Glide frequency_{440};
    dsp::Glide tone_{1};
    dsp::Glide grain_{0};
    dsp::Glide filterFrequency_{350};
    dsp::Glide amp_{0};
    dsp::Glide env_{0};
    dsp::Biquad biquad_{};
    double filterSetAt_ = -1;
    int filterCountdown_ = 0;
    double q_ = 0.8;
    bool noiseOn_ = false;
    std::size_t noisePosition_ = 0;
    double rate_ = 0;
    double rateTarget_ = 0;
    double rateTau_ = 0;
    bool resting_ = true;
    double step_ = 0;  // beats per sample
    double beats_ = 0;
    double beatsToGo_ = 1;
    std::int64_t firstHitFrame_ = -1;
    // Half the minimum, so frame - lastHitFrame_ cannot overflow and the first gap check always
    // passes.
    std::int64_t lastHitFrame_ = std::numeric_limits<std::int64_t>::min() / 2;
    std::int64_t minGapFrames_ = 0;
    std::int64_t decayDelayFrames_ = 0;
    std::int64_t decayFrame_ = -1;
    bool released_ = false;
    std::array<std::atomic<double>, kParamCount> published_{};
    std::atomic<std::uint64_t> hits_{0};
};

}  // namespace

struct Synth::State {
    // chunk is at least 1 so render() always advances; the noise buffer holds 2 s of samples.
    State(Patch p, double rate, std::size_t maxFrames, std::uint64_t seed)
        : patch(std::move(p)),
          sampleRate(rate),
          chunk(std::max<std::size_t>(1, maxFrames)),
          mix(chunk),
          noise(static_cast<std::size_t>(2 * rate)),
          random(seed),
          queue(kQueueSize),
          limiter(rate) {
        // White noise, 2 s looped, as the page's buffer.
        for (auto& sample : noise) sample = static_cast<float>(random.uniform() * 2 - 1);
        // Voices and bindings point into this State's own patch, so that patch must stay unchanged
        // while they live.
        voices.reserve(patch.voices.size());
        for (const auto& spec : patch.voices) {
            voices.push_back(std::make_unique<Voice>(spec, rate, dsp::WaveTables::get(spec.wave, rate), random));
        }
        for (std::size_t v = 0; v < patch.voices.size(); ++v) {
            for (int p = 0; p < kParamCount; ++p) {
                const auto& mapping = patch.voices[v].params[static_cast<std::size_t>(p)];
                if (mapping.mapped) bindings.push_back({v, p, &mapping});
            }
        }
        // Bindings are grouped by slot; the stable sort keeps voice and parameter order within a
        // slot.
        std::stable_sort(bindings.begin(), bindings.end(),
                         [](const Binding& a, const Binding& b) { return a.mapping->slot < b.mapping->slot; });
        latestValue.assign(patch.channels.size(), 0);
        hasLatest.assign(patch.channels.size(), 0);
        firstBinding.assign(patch.channels.size() + 1, 0);
        // firstBinding[slot] to firstBinding[slot + 1] spans a slot's bindings: slots [0, 0, 2]
        // over three channels give [0, 2, 2, 3], and slot 1 an empty range.
        for (std::size_t slot = 0, b = 0; slot <= patch.channels.size(); ++slot) {
            while (b < bindings.size() && bindings[b].mapping->slot < slot) ++b;
            firstBinding[slot] = b;
        }
    }

    void feed(const Reading& reading) {
        remember(reading);
        // The readings' clock is anchored to the frame at which its latest time arrived, so
        // expireChanges() can run it on.
        if (reading.t > latestT || !clockSet) {
            latestT = reading.t;
            latestAt = static_cast<double>(frame) / sampleRate;
            clockSet = true;
        }
        for (std::size_t b = firstBinding[reading.slot]; b < firstBinding[reading.slot + 1]; ++b) {
            auto& binding = bindings[b];
            const auto& mapping = *binding.mapping;
            double x = reading.value;
            if (mapping.source == Source::change) {
                // A change source maps speed: values 1 then 3 half a second apart give 4 per
                // second. A first reading, or one not later than the last, only records and sets
                // nothing.
                const bool known = binding.hasLast && reading.t > binding.lastT;
                x = known ? std::fabs(reading.value - binding.lastV) / (reading.t - binding.lastT) : 0;
                binding.hasLast = true;
                binding.lastT = reading.t;
                binding.lastV = reading.value;
                if (!known) continue;
            } else {
                binding.hasLast = true;
                binding.lastT = reading.t;
            }
            voices[binding.voice]->set(binding.param, mapValue(mapping, binding.param, x), mapping.smoothing);
        }
    }

    void remember(const Reading& reading) {
        latestValue[reading.slot] = reading.value;
        hasLatest[reading.slot] = 1;
    }

    // A moving source that stops reporting has stopped moving.
    void expireChanges() {
        if (!clockSet) return;
        // The reading clock run on by the seconds rendered since its latest reading arrived.
        const double now = latestT + (static_cast<double>(frame) / sampleRate - latestAt);
        for (auto& binding : bindings) {
            if (binding.mapping->source != Source::change || !binding.hasLast) continue;
            // After more than 0.5 s without a reading the parameter is set as for zero change,
            // once: hasLast is cleared.
            if (now - binding.lastT <= kStaleChange) continue;
            binding.hasLast = false;
            voices[binding.voice]->set(binding.param, mapValue(*binding.mapping, binding.param, 0),
                                       binding.mapping->smoothing);
        }
    }

    Patch patch;
    double sampleRate;
    std::size_t chunk;
    std::vector<float> mix;
    std::vector<float> noise;
    dsp::Random random;
    ReadingQueue queue;
    dsp::Compressor limiter;
    std::vector<std::unique_ptr<Voice>> voices;
    std::vector<Binding> bindings;
    std::vector<std::size_t> firstBinding;  // per slot, and one past the last
    std::vector<double> latestValue;        // per slot: its latest reading, when hasLatest
    std::vector<char> hasLatest;
    dsp::Glide master{kDefaultVolume};
    std::int64_t frame = 0;
    // The readings' clock as far as the audio thread knows it: the latest reading's time, run on.
    bool clockSet = false;
    double latestT = 0;
    double latestAt = 0;
    float appliedVolume = static_cast<float>(kDefaultVolume);
    bool appliedMuted = false;
    bool appliedRelease = false;
    std::atomic<float> volume{static_cast<float>(kDefaultVolume)};
    std::atomic<bool> muted{false};
    std::atomic<bool> released{false};
    std::atomic<float> peak{0};
    std::atomic<std::uint64_t> dropped{0};
    std::atomic<std::int64_t> framesDone{0};
};

// A fixed seed makes the noise and the scattered hits the same from one Synth to the next.
Synth::Synth(Patch patch, double sampleRate, std::size_t maxFrames)
    : Synth(std::move(patch), sampleRate, maxFrames, 0x746f6e6176697266ULL) {}

Synth::Synth(Patch patch, double sampleRate, std::size_t maxFrames, std::uint64_t seed)
    : state_(std::make_unique<State>(std::move(patch), sampleRate, maxFrames, seed)) {}

Synth::~Synth() = default;

bool Synth::push(std::size_t slot, double value, double t) {
    // The page never sees a reading that is not a finite number (JSON has none): neither does this.
    if (slot >= state_->patch.channels.size() || !std::isfinite(value) || !std::isfinite(t)) return false;
    if (state_->queue.push({slot, value, t})) return true;
    state_->dropped.fetch_add(1, std::memory_order_relaxed);
    return false;
}

void Synth::render(float* out, std::size_t frames) {
    auto& s = *state_;
    Reading reading{};
    const bool released = s.released.load(std::memory_order_acquire);
    // After release the queue is still emptied, so it cannot fill, but nothing is fed.
    while (s.queue.pop(reading)) {
        if (!released) s.feed(reading);
    }
    if (released && !s.appliedRelease) {
        s.appliedRelease = true;
        for (auto& voice : s.voices) voice->release();
    }
    const float volume = s.volume.load(std::memory_order_relaxed);
    const bool muted = s.muted.load(std::memory_order_relaxed);
    // The master glide is retargeted only on a change; muting glides it to 0 with a 30 ms time
    // constant.
    if (volume != s.appliedVolume || muted != s.appliedMuted) {
        s.appliedVolume = volume;
        s.appliedMuted = muted;
        s.master.set(muted ? 0 : volume, kVolumeTau, s.sampleRate);
    }
    s.expireChanges();
    float peak = 0;
    for (std::size_t done = 0; done < frames;) {
        // Voices run in chunks of at most the size given at construction, and pulse schedules
        // advance once per chunk by its duration.
        const std::size_t n = std::min(s.chunk, frames - done);
        const double dt = static_cast<double>(n) / s.sampleRate;
        std::fill_n(s.mix.begin(), n, 0.0F);
        for (auto& voice : s.voices) {
            voice->schedule(s.frame, dt);
            voice->render(s.mix.data(), n, s.frame, s.noise.data(), s.noise.size());
        }
        for (std::size_t i = 0; i < n; ++i) {
            const float y = s.limiter.process(static_cast<float>(s.mix[i] * s.master.next()));
            out[2 * (done + i)] = y;
            out[2 * (done + i) + 1] = y;
            peak = std::max(peak, std::fabs(y));
        }
        s.frame += static_cast<std::int64_t>(n);
        done += n;
    }
    // The peak of this call only: silent() judges the latest render alone.
    s.peak.store(peak, std::memory_order_relaxed);
    s.framesDone.store(s.frame, std::memory_order_relaxed);
}

bool Synth::continueFrom(const Synth& previous) {
    auto& s = *state_;
    const auto& old = *previous.state_;
    // Only a Synth that has not rendered can take over, only from one that has, and only with as
    // many voices.
    if (s.voices.size() != old.voices.size() || s.frame != 0 || old.frame == 0) return false;
    for (std::size_t v = 0; v < s.voices.size(); ++v) {
        auto& voice = *s.voices[v];
        voice.continueFrom(*old.voices[v]);
        const auto& spec = s.patch.voices[v];
        for (int p = 0; p < kParamCount; ++p) {
            const auto& param = spec.params[static_cast<std::size_t>(p)];
            if (!param.mapped) {
                voice.set(p, param.value, 0.05);
                continue;
            }
            double value = param.fallback;
            // Value sources start from the old Synth's latest reading of the same channel, mapped
            // by the new mapping; when a channel name fills more than one slot, the last slot
            // wins. Change sources start at their fallback.
            if (param.source == Source::value) {
                const auto& channels = old.patch.channels;
                for (std::size_t slot = 0; slot < channels.size(); ++slot) {
                    if (channels[slot] == param.channel && old.hasLatest[slot] != 0) {
                        value = mapValue(param, p, old.latestValue[slot]);
                    }
                }
            }
            voice.set(p, value, param.smoothing);
        }
    }
    // The readings already taken stay the latest for the next edit.
    for (std::size_t slot = 0; slot < s.patch.channels.size(); ++slot) {
        const auto& channels = old.patch.channels;
        for (std::size_t from = 0; from < channels.size(); ++from) {
            if (channels[from] == s.patch.channels[slot] && old.hasLatest[from] != 0) {
                s.latestValue[slot] = old.latestValue[from];
                s.hasLatest[slot] = 1;
            }
        }
    }
    // The frame count and reading clock carry over so hit schedules and change expiry keep their
    // timeline.
    s.frame = old.frame;
    s.clockSet = old.clockSet;
    s.latestT = old.latestT;
    s.latestAt = old.latestAt;
    // Limiter and master carry over so the level does not jump at the takeover.
    s.limiter = old.limiter;
    s.master = old.master;
    s.appliedVolume = old.appliedVolume;
    s.appliedMuted = old.appliedMuted;
    s.framesDone.store(s.frame, std::memory_order_relaxed);
    return true;
}

void Synth::setVolume(float volume) {
    state_->volume.store(std::isfinite(volume) ? std::clamp(volume, 0.0F, 1.0F) : 0.0F, std::memory_order_relaxed);
}

void Synth::setMuted(bool muted) {
    state_->muted.store(muted, std::memory_order_relaxed);
}

void Synth::release() {
    state_->released.store(true, std::memory_order_release);
}

bool Synth::silent() const {
    // Silent means released, rendered at least once, and its latest render peaked under -90 dBFS.
    return state_->released.load(std::memory_order_acquire) && state_->framesDone.load(std::memory_order_relaxed) > 0 &&
           state_->peak.load(std::memory_order_relaxed) < kSilence;
}

std::size_t Synth::voiceCount() const {
    return state_->voices.size();
}

VoiceReport Synth::report(std::size_t voice) const {
    if (voice >= state_->voices.size()) return {0, 0};
    const auto& v = *state_->voices[voice];
    const double level = std::clamp(v.published(Param::loudness) * v.spec().level, 0.0, 1.0);
    return {static_cast<float>(v.published(Param::pitch)), static_cast<float>(level)};
}

double Synth::paramValue(std::size_t voice, int param) const {
    if (param < 0 || param >= kParamCount) return 0;
    // A voice out of range reads the parameter's fallback; a parameter out of range reads 0.
    if (voice >= state_->voices.size()) return kParamRanges[static_cast<std::size_t>(param)].fallback;
    return state_->voices[voice]->published(param);
}

std::uint64_t Synth::hits(std::size_t voice) const {
    return voice < state_->voices.size() ? state_->voices[voice]->hits() : 0;
}

std::uint64_t Synth::dropped() const {
    return state_->dropped.load(std::memory_order_relaxed);
}

std::size_t Synth::latencyFrames() const {
    return state_->limiter.delayFrames();
}

double Synth::renderedSeconds() const {
    return static_cast<double>(state_->framesDone.load(std::memory_order_relaxed)) / state_->sampleRate;
}

const Patch& Synth::patch() const {
    return state_->patch;
}

}  // namespace tonavirk::sound
