# SPDX-License-Identifier: GPL-3.0-or-later
"""The peer of the system reader benchmark: psutil reading the same figures
(CPU times, memory, network counters) that one reader tick reads.

Prints one line per measurement: "<name> <microseconds per call>".
"""
import statistics
import sys
import time

import psutil


def per_call(fn, batch=2000, batches=5):
    for _ in range(200):
        fn()
    samples = []
    for _ in range(batches):
        start = time.perf_counter()
        for _ in range(batch):
            fn()
        samples.append((time.perf_counter() - start) / batch * 1e6)
    return statistics.median(samples)


def tick():
    psutil.cpu_times()
    psutil.virtual_memory()
    psutil.net_io_counters()


def main():
    batch = int(sys.argv[1]) if len(sys.argv) > 1 else 2000
    print("tick", per_call(tick, batch))
    print("cpu_times", per_call(psutil.cpu_times, batch))
    print("virtual_memory", per_call(psutil.virtual_memory, batch))
    print("net_io_counters", per_call(psutil.net_io_counters, batch))


if __name__ == "__main__":
    main()
