#!/usr/bin/env python3
"""The runner's verdict on a log (tools/qemu-run's check) for warnings: with --allow-warning an
in-kernel suite may warn only inside the cases that declared it, so a warning at boot, between
cases or after the last one fails the run, and a log that holds just the declared ones passes.
A run killed on its --kill-on pattern is judged without its exit status and TAP plan, which a
kill cuts short; one whose pattern never showed fails. A run with resets is judged by its last
boot: the panic that reset an earlier boot is expected there, one in the last boot is not."""
import argparse
import importlib.machinery
import importlib.util
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
loader = importlib.machinery.SourceFileLoader("qemu_run", os.path.join(HERE, "..", "qemu-run"))
spec = importlib.util.spec_from_loader("qemu_run", loader)
qemu_run = importlib.util.module_from_spec(spec)
loader.exec_module(qemu_run)

WARN = "WARNING: CPU: 0 PID: 1 at kernel/x.cpp:10 x+0x10/0x20\n---[ end trace 2f5a6c3d1e0b7a49 ]---\n"


def log(before="", inside="", between="", after="", declared=1):
    return ("Booting Ombri\n" + before + "TAP version 13\n1..2\n" + inside + "ok 1 s.warns\n" +
            between + "ok 2 s.quiet\n" + f"# ktest: {declared} kernel warnings declared\n" +
            "# ktest: 2 passed, 0 failed, 0 skipped\n" + after)


def args(allow_warning=True, ktest="s"):
    return argparse.Namespace(allow_panic=False, allow_warning=allow_warning, expect=[], reject=[], ktest=ktest)


# (what, log, --allow-warning, fails)
CASES = [
    ("the declared warning inside its case", log(inside=WARN), True, False),
    ("a warning at boot besides the declared one", log(before=WARN, inside=WARN), True, True),
    ("a warning between cases besides the declared one", log(inside=WARN, between=WARN), True, True),
    ("a warning after the last case besides the declared one", log(inside=WARN, after=WARN), True, True),
    ("a warning at boot, none declared", log(before=WARN, declared=0), True, True),
    ("two declared, two inside", log(inside=WARN + WARN, declared=2), True, False),
    ("without --allow-warning any warning fails", log(inside=WARN), False, True),
    ("no warning at all", log(declared=0), False, False),
]

CUT = "Booting Ombri\nTAP version 13\n1..1\nhostdisk-ktest: block 500 done\n"
# (what, log, exit status, killed by the runner, fails)
KILL_CASES = [
    ("killed on the pattern: status and the unfinished plan do not count", CUT, -9, True, False),
    ("killed, but the kernel warned before", WARN + CUT, -9, True, True),
    ("never killed: the pattern did not show", "Booting Ombri\nTAP version 13\n1..1\nok 1 s.quiet\n", 0, False, True),
]

BANNER = "[    0.000000][    T0] Ombri version 5.4.233 (ombri@build)\n"
PANICKED = BANNER + "TAP version 13\n1..1\nKernel panic - not syncing: ktest pstore\n"
PASSED = BANNER + "TAP version 13\n1..1\nok 1 s.quiet\n# ktest: 0 kernel warnings declared\n"
# (what, whole log, fails)
REBOOT_CASES = [
    ("an earlier boot's panic, the last boot passes", PANICKED + PASSED, False),
    ("the last boot panics", PASSED + PANICKED, True),
    ("the last boot reports no case", PANICKED + BANNER, True),
]


def main():
    bad = 0
    for what, out, allow, fails in CASES:
        problems = qemu_run.check(args(allow), out, 0)
        if bool(problems) != fails:
            bad += 1
            print(f"FAIL: {what}: expected {'a failure' if fails else 'a pass'}, got {problems}")
        else:
            print(f"ok: {what}")
    for what, out, rc, killed, fails in KILL_CASES:
        a = args(False)
        a.kill_on = "block 500 done$"
        a.killed = killed
        problems = qemu_run.check(a, out, rc)
        if bool(problems) != fails:
            bad += 1
            print(f"FAIL: {what}: expected {'a failure' if fails else 'a pass'}, got {problems}")
        else:
            print(f"ok: {what}")
    for what, out, fails in REBOOT_CASES:
        a = args(False)
        problems = qemu_run.check(a, qemu_run.strip_log_prefixes(qemu_run.last_boot(out)), 0)
        if bool(problems) != fails:
            bad += 1
            print(f"FAIL: {what}: expected {'a failure' if fails else 'a pass'}, got {problems}")
        else:
            print(f"ok: {what}")
    sys.exit(1 if bad else 0)


if __name__ == "__main__":
    main()
