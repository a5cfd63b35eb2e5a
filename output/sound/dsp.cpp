// SPDX-License-Identifier: GPL-3.0-or-later
#include "output/sound/dsp.h"

#include <algorithm>
#include <complex>
#include <map>
#include <mutex>
#include <numbers>
#include <utility>

namespace tonavirk::sound::dsp {

namespace {

constexpr double kPi = std::numbers::pi;
constexpr unsigned kRangesPerOctave = 3;
// Three ranges an octave make each range 400 cents wide.
constexpr double kCentsPerRange = 1200.0 / kRangesPerOctave;

}  // namespace

// First a bit-reversal permutation, then butterflies of doubling length. If n is 0 or 1, x is left
// unchanged.
void fft(std::vector<std::complex<double>>& x, bool inverse) {
    const std::size_t n = x.size();
    // j holds i bit-reversed. Each step clears j's high set bits and then sets the next one, as
    // adding 1 from the top would. For n = 8, i = 1, 2, 3 give j = 4, 2, 6. The swap runs only
    // when i < j, so each pair is swapped once.
    for (std::size_t i = 1, j = 0; i < n; ++i) {
        std::size_t bit = n >> 1U;
        for (; (j & bit) != 0; bit >>= 1U) j ^= bit;
        j ^= bit;
        if (i < j) std::swap(x[i], x[j]);
    }
    for (std::size_t length = 2; length <= n; length <<= 1U) {
        // w walks the twiddles e^{∓2πik/length} by multiplying by this step once per k.
        const std::complex<double> step = std::polar(1.0, (inverse ? 2 : -2) * kPi / static_cast<double>(length));
        for (std::size_t start = 0; start < n; start += length) {
            std::complex<double> w = 1;
            for (std::size_t k = 0; k < length / 2; ++k) {
                const auto even = x[start + k];
                const auto odd = x[start + k + length / 2] * w;
                x[start + k] = even + odd;
                x[start + k + length / 2] = even - odd;
                w *= step;
            }
        }
    }
}

namespace {

// The sine coefficient of partial n (the cosine ones are all 0): odd waves rising at 0.
double partial(Wave wave, std::size_t n) {
    // piFactor is 2/(nπ). A square has 4/(nπ) on odd n only. A sawtooth has +2/(nπ) on odd n and
    // −2/(nπ) on even n. A triangle has 8/(n²π²) on odd n, with the sign alternating + − + for n =
    // 1, 3, 5. n must be at least 1.
    const double piFactor = 2 / (static_cast<double>(n) * kPi);
    const bool odd = (n & 1U) != 0;
    switch (wave) {
        case Wave::sine:
            return n == 1 ? 1 : 0;
        case Wave::square:
            return odd ? 2 * piFactor : 0;
        case Wave::sawtooth:
            return odd ? piFactor : -piFactor;
        case Wave::triangle:
            return odd ? 2 * piFactor * piFactor * ((((n - 1) >> 1U) & 1U) != 0 ? -1 : 1) : 0;
    }
    return 0;
}

// 10^(dB/20): −10 dB gives about 0.316, and 0 dB gives 1.
float dbToLinear(float db) {
    return std::pow(10.0F, 0.05F * db);
}
float linearToDb(float linear) {
    // Zero or negative amplitude gives −1000 dB as a finite floor instead of −infinity.
    return linear > 0 ? 20 * std::log10(linear) : -1000;
}

}  // namespace

// Keyed by the wave and the exact sample rate. The mutex guards both the lookup and the build, so
// concurrent callers get one shared instance, kept for the life of the process.
std::shared_ptr<const WaveTables> WaveTables::get(Wave wave, double sampleRate) {
    static std::mutex mutex;
    static std::map<std::pair<int, double>, std::shared_ptr<const WaveTables>> cache;
    const std::lock_guard lock(mutex);
    auto& tables = cache[{static_cast<int>(wave), sampleRate}];
    if (!tables) tables = std::make_shared<const WaveTables>(wave, sampleRate);
    return tables;
}

// 44100 and 48000 get 4096 samples and round(3 × 12) = 36 ranges; 2048 gives 33 and 16384 gives
// 42. At 48000 the lowest fundamental is 48000 / 4096 ≈ 11.72 Hz, whose one cycle fills a table
// exactly.
WaveTables::WaveTables(Wave wave, double sampleRate)
    : size_(sampleRate <= 24000   ? 2048
            : sampleRate <= 88200 ? 4096
                                  : 16384),
      ranges_(static_cast<std::size_t>(std::lround(kRangesPerOctave * std::log2(static_cast<double>(size_))))),
      rateScale_(static_cast<double>(size_) / sampleRate),
      lowestFundamental_(sampleRate / static_cast<double>(size_)),
      data_(ranges_ * size_) {
    const std::size_t half = size_ / 2;
    std::vector<std::complex<double>> bins(size_);
    double scale = 1;
    for (std::size_t range = 0; range < ranges_; ++range) {
        // The partials a fundamental at the top of this range keeps below Nyquist.
        const auto cull = static_cast<float>(std::pow(2.0, -static_cast<double>(range) * kCentsPerRange / 1200));
        // At size 4096, range 0 keeps partials 1..2047. Range 3, an octave lower in harmonics
        // (cull 0.5), keeps partials 1..1024.
        const auto partials = static_cast<std::size_t>(cull * static_cast<float>(half));
        const std::size_t end = std::min(half, partials + 1);
        std::fill(bins.begin(), bins.end(), 0);
        // Bin n holds −i·b_n. The unscaled inverse transform's real part is then Σ
        // b_n·sin(2πnk/size), and the imaginary part is discarded.
        for (std::size_t n = 1; n < end; ++n) bins[n] = {0, -partial(wave, n)};
        fft(bins, true);
        float* table = &data_[range * size_];
        // The scale comes only from range 0, the fullest table, and is applied to every range, so
        // the ranges keep their levels relative to each other. A zero peak leaves the scale at 1.
        if (range == 0) {
            double peak = 0;
            for (const auto& bin : bins) peak = std::max(peak, std::fabs(bin.real()));
            if (peak > 0) scale = 1 / peak;
        }
        for (std::size_t i = 0; i < size_; ++i) table[i] = static_cast<float>(bins[i].real() * scale);
    }
}

// At 48000 Hz, 440 Hz gives ratio ≈ 37.5 and range ≈ 1 + 3 × 5.23 ≈ 16.69. Tables 16 (fuller) and
// 17 (fewer) are read, with 0.69 toward 17. Zero frequency uses ratio 0.5 and clamps to range 0.
void WaveTables::select(double frequency, const float*& fewer, const float*& fuller, float& towardFewer) const {
    const auto f = static_cast<float>(std::fabs(frequency));
    const float ratio = f > 0 ? f / static_cast<float>(lowestFundamental_) : 0.5F;
    // One range up: partials are culled just before they would alias.
    float range = 1 + std::log2(ratio) * 1200 / static_cast<float>(kCentsPerRange);
    // The clamp keeps both indices inside the tables; at the top, both point at the last table.
    range = std::clamp(range, 0.0F, static_cast<float>(ranges_ - 1));
    const auto lower = static_cast<std::size_t>(range);
    const std::size_t upper = lower < ranges_ - 1 ? lower + 1 : lower;
    fuller = &data_[lower * size_];
    fewer = &data_[upper * size_];
    towardFewer = range - static_cast<float>(lower);
}

// Q is treated as dB for lowpass and highpass, so q = 0 dB gives a resonance factor of 1. Bandpass
// uses Q plainly, with a floor that avoids dividing by zero. All coefficients are divided by a0,
// so process() needs no a0.
void Biquad::set(FilterType type, double frequency, double q, double sampleRate) {
    const double cutoff = std::clamp(frequency / (sampleRate / 2), 0.0, 1.0);
    double b0 = 0, b1 = 0, b2 = 0, a0 = 1, a1 = 0, a2 = 0;
    if (cutoff <= 0 || cutoff >= 1) {
        // The ends: a lowpass passes all or nothing, a highpass the reverse, a bandpass nothing.
        const bool pass = (type == FilterType::lowpass && cutoff >= 1) || (type == FilterType::highpass && cutoff <= 0);
        b0 = pass ? 1 : 0;
    } else {
        const double w0 = kPi * cutoff;
        const double cosw = std::cos(w0);
        const double sinw = std::sin(w0);
        switch (type) {
            case FilterType::lowpass:
            case FilterType::highpass: {
                const double alpha = sinw / (2 * std::pow(10.0, q / 20));
                const bool low = type == FilterType::lowpass;
                b0 = low ? (1 - cosw) / 2 : (1 + cosw) / 2;
                b1 = low ? 1 - cosw : -(1 + cosw);
                b2 = b0;
                a0 = 1 + alpha;
                a1 = -2 * cosw;
                a2 = 1 - alpha;
                break;
            }
            case FilterType::bandpass: {
                const double alpha = sinw / (2 * std::max(q, 1e-9));
                b0 = alpha;
                b2 = -alpha;
                a0 = 1 + alpha;
                a1 = -2 * cosw;
                a2 = 1 - alpha;
                break;
            }
        }
    }
    b0_ = b0 / a0;
    b1_ = b1 / a0;
    b2_ = b2 / a0;
    a1_ = a1 / a0;
    a2_ = a2 / a0;
}

// Members initialize in declaration order, so sampleRate_ exists before the frame counts that use
// it. At 48000 Hz, attack is 144 frames and look-ahead is 288 frames, capped at 1023. writeIndex_
// starts preDelay_ ahead of readIndex_, so the first outputs come from the zeroed delay line.
Compressor::Compressor(double sampleRate, float threshold, float knee, float ratio, float attack, float release)
    : sampleRate_(static_cast<float>(sampleRate)),
      linearThreshold_(dbToLinear(threshold)),
      dbThreshold_(threshold),
      dbKnee_(knee),
      slope_(1 / ratio),
      kneeThreshold_(0),
      kneeThresholdDb_(threshold + knee),
      ykneeThresholdDb_(0),
      k_(0),
      masterGain_(1),
      attackFrames_(std::max(0.001F, attack) * sampleRate_),
      satReleaseFrames_(0.0025F * sampleRate_),
      preDelay_(std::min(kMaxPreDelay - 1, static_cast<std::size_t>(0.006F * sampleRate_))),
      writeIndex_(preDelay_) {
    quietReleaseRate_ = dbToLinear(2.0F / satReleaseFrames_) - 1;
    // The order matters: k_ first, then the knee threshold, then its output in dB; saturate()
    // below needs all three.
    k_ = kAtSlope(slope_);
    kneeThreshold_ = dbToLinear(kneeThresholdDb_);
    ykneeThresholdDb_ = linearToDb(kneeCurve(kneeThreshold_, k_));
    // Makeup gain, tuned by ear in the original: the full-scale gain's inverse to the 0.6.
    masterGain_ = std::pow(1 / saturate(1, k_), 0.6F);
    // The release polynomial through four zones of the release time (at 15, 10, 5, 0 dB).
    const float frames = sampleRate_ * release;
    // release_ holds coefficients in ascending powers; startDivision evaluates them at an x
    // between 0 and 3.
    const float y1 = frames * 0.09F, y2 = frames * 0.16F, y3 = frames * 0.42F, y4 = frames * 0.98F;
    release_ = {
        0.9999999999999998F * y1 + 1.8432219684323923e-16F * y2 - 1.9373394351676423e-16F * y3 +
            8.824516011816245e-18F * y4,
        -1.5788320352845888F * y1 + 2.3305837032074286F * y2 - 0.9141194204840429F * y3 + 0.1623677525612032F * y4,
        0.5334142869106424F * y1 - 1.272736789213631F * y2 + 0.9258856042207512F * y3 - 0.18656310191776226F * y4,
        0.08783463138207234F * y1 - 0.1694162967925622F * y2 + 0.08588057951595272F * y3 - 0.00429891410546283F * y4,
        -0.042416883008123074F * y1 + 0.1115693827987602F * y2 - 0.09764676325265872F * y3 + 0.028494263462021576F * y4,
    };
}

// Identity below the threshold. Above it, the curve rises toward threshold + 1/k with slope 1
// where it starts, so it joins the identity smoothly.
float Compressor::kneeCurve(float x, float k) const {
    if (x < linearThreshold_) return x;
    return linearThreshold_ + (1 - std::exp(-k * (x - linearThreshold_))) / k;
}

// With the defaults, the knee ends at −10 + 30 = +20 dB. Past that point, output follows a line in
// dB of slope 1/ratio, starting from the knee curve's level there.
float Compressor::saturate(float x, float k) const {
    if (x < kneeThreshold_) return kneeCurve(x, k);
    const float yDb = ykneeThresholdDb_ + slope_ * (linearToDb(x) - kneeThresholdDb_);
    return dbToLinear(yDb);
}

// The dB-per-dB slope of the knee curve, by finite difference between x and x × 1.001; it is 1
// below the threshold.
float Compressor::slopeAt(float x, float k) const {
    if (x < linearThreshold_) return 1;
    const float x2 = x * 1.001F;
    const float xDb = linearToDb(x);
    const float x2Db = linearToDb(x2);
    const float yDb = linearToDb(kneeCurve(x, k));
    const float y2Db = linearToDb(kneeCurve(x2, k));
    return (y2Db - yDb) / (x2Db - xDb);
}

// A geometric bisection over 15 steps between 0.1 and 10000, starting at 5. It finds the k whose
// slope at the knee's end matches desiredSlope, assuming the slope falls as k grows.
float Compressor::kAtSlope(float desiredSlope) const {
    const float x = dbToLinear(dbThreshold_ + dbKnee_);
    float minK = 0.1F;
    float maxK = 10000;
    float k = 5;
    for (int i = 0; i < 15; ++i) {
        if (slopeAt(x, k) < desiredSlope) {
            maxK = k;
        } else {
            minK = k;
        }
        k = std::sqrt(minK * maxK);
    }
    return k;
}

// Every 32 frames: how fast the gain moves toward what the detector asks for.
void Compressor::startDivision() {
    // A non-finite detector is reset to 1, meaning no reduction.
    if (!std::isfinite(detectorAverage_)) detectorAverage_ = 1;
    const float desired = detectorAverage_;
    // asin undoes the sin applied in process(): a desired 1 stays 1, and 0.5 becomes 1/3.
    scaledDesiredGain_ = std::asin(desired) / (0.5F * static_cast<float>(kPi));
    // Positive when the gain is above the desired gain (attack), negative when below it (release).
    float diffDb = linearToDb(compressorGain_ / scaledDesiredGain_);
    if (scaledDesiredGain_ > compressorGain_) {
        // Releasing: the more compression there is, the faster.
        maxAttackDiffDb_ = -1;
        if (!std::isfinite(diffDb)) diffDb = -1;
        // A gap of 12 dB or more gives x = 0, and no gap gives x = 3.
        const float x = 0.25F * (std::clamp(diffDb, -12.0F, 0.0F) + 12);
        const float x2 = x * x;
        const float frames =
            release_[0] + release_[1] * x + release_[2] * x2 + release_[3] * x2 * x + release_[4] * x2 * x2;
        // Above 1, this is a per-sample multiplier that raises the gain 5 dB over `frames`
        // samples.
        envelopeRate_ = dbToLinear(5 / frames);
    } else {
        if (!std::isfinite(diffDb)) diffDb = 1;
        // The largest gap seen since the last release sets the attack rate; −1 marks that a
        // release came in between.
        if (maxAttackDiffDb_ == -1 || maxAttackDiffDb_ < diffDb) maxAttackDiffDb_ = diffDb;
        const float effective = std::max(0.5F, maxAttackDiffDb_);
        // After attackFrames samples, (0.25 / effective) of the gap remains: half of it when
        // effective is 0.5, a quarter when it is 1.
        envelopeRate_ = 1 - std::pow(0.25F / effective, 1 / attackFrames_);
    }
}

// The gain is computed from the incoming sample, but it is applied to the sample preDelay_ frames
// older, so the gain moves before a peak reaches the output.
float Compressor::process(float x) {
    if (divisionLeft_ == 0) {
        startDivision();
        divisionLeft_ = kDivision;
    }
    --divisionLeft_;
    delay_[writeIndex_] = x;
    const float in = std::fabs(x);
    const float shaped = saturate(in, k_);
    // Near-silent input counts as no attenuation, which avoids dividing by almost zero.
    const float attenuation = in <= 0.0001F ? 1 : shaped / in;
    // Below the threshold (most of the time) the detector's release rate is a constant.
    const float attenuationDb = attenuation >= 1 ? 2.0F : std::max(2.0F, -linearToDb(attenuation));
    const float satReleaseRate =
        attenuationDb == 2.0F ? quietReleaseRate_ : dbToLinear(attenuationDb / satReleaseFrames_) - 1;
    // The detector drops at once toward more attenuation and recovers toward less at
    // satReleaseRate, never above 1.
    const float rate = attenuation > detectorAverage_ ? satReleaseRate : 1;
    detectorAverage_ = std::min(1.0F, detectorAverage_ + (attenuation - detectorAverage_) * rate);
    if (!std::isfinite(detectorAverage_)) detectorAverage_ = 1;
    // Below 1 the gain approaches its target exponentially (attack); at or above 1 it is
    // multiplied up and capped at 1 (release).
    if (envelopeRate_ < 1) {
        compressorGain_ += (scaledDesiredGain_ - compressorGain_) * envelopeRate_;
    } else {
        compressorGain_ = std::min(1.0F, compressorGain_ * envelopeRate_);
    }
    // The sin is recomputed only when the gain changes, which mostly it does not while idle.
    if (compressorGain_ != warpedFrom_) {
        warpedFrom_ = compressorGain_;
        warped_ = std::sin(0.5F * static_cast<float>(kPi) * compressorGain_);
    }
    const float gain = masterGain_ * warped_;
    const float out = delay_[readIndex_] * gain;
    // The masks wrap correctly because kMaxPreDelay is a power of two: index 1023 steps to 0.
    readIndex_ = (readIndex_ + 1) & (kMaxPreDelay - 1);
    writeIndex_ = (writeIndex_ + 1) & (kMaxPreDelay - 1);
    if (divisionLeft_ == 0) {
        // WebKit flushes its state's denormals between divisions.
        if (std::fabs(detectorAverage_) < 1e-30F) detectorAverage_ = 0;
        if (std::fabs(compressorGain_) < 1e-30F) compressorGain_ = 0;
    }
    return out;
}

}  // namespace tonavirk::sound::dsp
