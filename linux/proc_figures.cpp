// SPDX-License-Identifier: GPL-3.0-or-later
#include "linux/proc_figures.h"

#include "linux/system_stats.h"

namespace tonavirk {

namespace {
// The aggregate line comes first; the rest of /proc/stat is not needed.
constexpr std::size_t kStatLimit = 4096;
constexpr std::size_t kBufferSize = 64 * 1024;
}  // namespace

LinuxProcFigures::LinuxProcFigures(const SystemRoot& root)
    : buffer_(new char[kBufferSize]), stat_(root.at("/proc/stat")), meminfo_(root.at("/proc/meminfo")) {}

std::optional<CpuTicks> LinuxProcFigures::cpuTicks() {
    auto text = stat_.read(buffer_.get(), kStatLimit);
    if (!text) return std::nullopt;
    return parseProcStat(*text);
}

std::optional<double> LinuxProcFigures::memoryLevel() {
    auto text = meminfo_.read(buffer_.get(), kBufferSize);
    if (!text) return std::nullopt;
    return parseMeminfoLevel(*text);
}

}  // namespace tonavirk
