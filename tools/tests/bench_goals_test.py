#!/usr/bin/env python3
"""`make bench` marks each row against its hot-path goal (tools/bench-run): instruction counts
at or below their bound, ratios at or above theirs, each bound met on its own value and
missed one step past it; a row without its figure is neither met nor missed."""
import importlib.machinery
import importlib.util
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
loader = importlib.machinery.SourceFileLoader("bench_run", os.path.join(HERE, "..", "bench-run"))
spec = importlib.util.spec_from_loader("bench_run", loader)
bench_run = importlib.util.module_from_spec(spec)
loader.exec_module(bench_run)

# (path, ours, ratio, goal text, mark)
CASES = [
    ("empty system call 437 (bare SVC/ERET), cortex-a76", "100 insns", "0.11", "<= 100", "yes"),
    ("empty system call 437 (bare SVC/ERET), cortex-a57", "101 insns", "0.10", "<= 100", "no"),
    ("scheduler switch, two FIFO tasks waking each other, cortex-a76", "900 insns", "-", "<= 900", "yes"),
    ("scheduler switch, two FIFO tasks waking each other, cortex-a76", "901 insns", "-", "<= 900", "no"),
    ("scheduler switch, two FIFO tasks waking each other, cortex-a76", "-", "-", "<= 900", "?"),
    ("kmalloc+kfree 32 B, in-kernel (the two pair swaps alone), cortex-a57", "60 insns", "0.40", "<= 60", "yes"),
    ("kmalloc+kfree 32 B, in-kernel (the two pair swaps alone), cortex-a76", "61 insns", "0.39", "<= 60", "no"),
    ("kmalloc+kfree 256 B, 4 threads (glibc malloc+free)", "6.0 ns", "2.00", ">= 2", "yes"),
    ("kmalloc+kfree 256 B, 4 threads (glibc malloc+free)", "6.1 ns", "1.99", ">= 2", "no"),
    ("tty canonical input (memcpy in and out)", "1900.0 ns", "0.05", ">= 0.05", "yes"),
    ("tty canonical input (memcpy in and out)", "2000.0 ns", "0.04", ">= 0.05", "no"),
    ("XArray load, dense indices (std::unordered_map find)", "5.0 ns", "1.00", ">= 1", "yes"),
    ("XArray load (std::unordered_map find)", "5.0 ns", "0.99", ">= 1", "no"),
    ("get_random_bytes 4 KiB (OpenSSL RAND_bytes)", "1.0 ns", "?", ">= 0.7", "?"),
    # Rows the goals do not name: the ordinary pair, other sizes, other paths.
    ("scheduler switch, two ordinary tasks waking each other, cortex-a76", "2640 insns", "-", "", ""),
    ("kmalloc+kfree 256 B, 1 thread (glibc malloc+free)", "10.0 ns", "1.05", "", ""),
    ("get_random_u32 (OpenSSL RAND_bytes 4)", "17.0 ns", "67.26", "", ""),
]


def main():
    bad = 0
    for path, ours, ratio, goal, mark in CASES:
        got = bench_run.goal_of(path, ours, ratio)
        if got != (goal, mark):
            print("FAIL: %s (ours %s, ratio %s): %r, not %r" % (path, ours, ratio, got, (goal, mark)))
            bad += 1
    print("%d passed, %d failed" % (len(CASES) - bad, bad))
    sys.exit(1 if bad else 0)


if __name__ == "__main__":
    main()
