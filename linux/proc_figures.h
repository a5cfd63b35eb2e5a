// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "linux/sysfs.h"
#include "linux/system_root.h"
#include "readers/system_source.h"

namespace tonavirk {

// CPU time and available memory from /proc/stat and /proc/meminfo under a root,
// through files kept open between ticks. One thread at a time.
class LinuxProcFigures {
public:
    explicit LinuxProcFigures(const SystemRoot& root = {});

    std::optional<CpuTicks> cpuTicks();
    // Memory still available, in percent.
    std::optional<double> memoryLevel();

private:
    std::unique_ptr<char[]> buffer_;
    sysfs::KeptFile stat_;
    sysfs::KeptFile meminfo_;
};

}  // namespace tonavirk
