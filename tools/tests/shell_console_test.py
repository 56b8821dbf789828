#!/usr/bin/env python3
"""`make run` as a person uses it: the busybox shell on the console, driven through a
terminal with pexpect.

  shell_console_test.py SRC BUILD LOGS arm64|armhf   boot the shell of that ABI and use it
  shell_console_test.py SRC BUILD LOGS bad-input     a missing archive and two broken ones
  shell_console_test.py SRC BUILD LOGS rtc           busybox's hwclock on the arm64 shell

SRC is the tree whose Makefile runs, BUILD its BUILD folder (the image is BUILD/image) and
LOGS the folder that keeps each run's console as shell_console.<run>.log.

Each check prints one line; the first failure ends the run with the console's output.
"""
import gzip
import os
import re
import sys
import tempfile
import time

import pexpect

PROMPT = r"root@ombri:[^\r\n#]*# "
# The line editor asks the terminal where its cursor is; a person's terminal answers and
# shows nothing, pexpect's keeps the question in the text.
ESCAPES = re.compile(r"\x1b\[[0-9;?]*[A-Za-z]")
KERNEL_LINE = re.compile(r"^\[\s*\d+\.\d+\]\[\s*[TC]\d+\] \S", re.M)
BOOT_S = 180
LOGS = "."


def fail(console, what):
    print("FAIL: " + what)
    if console is not None:
        print("---- console ----")
        print(ESCAPES.sub("", console.before if isinstance(console.before, str) else ""))
    sys.exit(1)


def make_run(src, build, label, *words):
    cmd = ["make", "--no-print-directory", "-C", src, "run", "BUILD=" + build, "CPU=cortex-a76", "SMP=4"] + list(words)
    # As a person types it: not a sub-make of a `make test` that started this test.
    env = {k: v for k, v in os.environ.items() if k not in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL", "MAKEOVERRIDES")}
    c = pexpect.spawn(cmd[0], cmd[1:], env=env, encoding="utf-8", codec_errors="replace", timeout=BOOT_S,
                      dimensions=(24, 120))
    os.makedirs(LOGS, exist_ok=True)
    c.logfile_read = open(os.path.join(LOGS, f"shell_console.{label}.log"), "w")
    return c


class Shell:
    def __init__(self, console):
        self.c = console

    def run(self, line, timeout=30, kernel_lines=False):
        """Types line, waits for the next prompt and returns what the command printed
        (kernel_lines: the command prints kernel messages itself)."""
        self.c.sendline(line)
        try:
            self.c.expect(PROMPT, timeout=timeout)
        except (pexpect.TIMEOUT, pexpect.EOF):
            fail(self.c, f"no prompt after {line!r}")
        text = ESCAPES.sub("", self.c.before).replace("\r\n", "\n").replace("\r", "")
        # A kernel message (a loaded host makes some) can land among the command's lines:
        # it is the console's, not the command's output.
        lines = [l for l in text.split("\n") if kernel_lines or not KERNEL_LINE.match(l)]
        # The terminal echoes the line first.
        if lines and lines[0].strip().endswith(line.strip()):
            lines = lines[1:]
        return "\n".join(lines)


def check(ok, console, what):
    if not ok:
        fail(console, what)
    print("ok: " + what)


def shell_session(src, build, abi):
    c = make_run(src, build, abi, "ABI=" + abi)
    try:
        c.expect("Booting Ombri on physical CPU")
        c.expect(PROMPT)
    except (pexpect.TIMEOUT, pexpect.EOF):
        fail(c, "no shell prompt after boot")
    print("ok: the prompt appears")
    sh = Shell(c)

    # The shell really is the ABI's busybox: the ELF class byte of the program.
    elf_class = sh.run("od -An -tx1 -j4 -N1 /bin/busybox").split()
    check(elf_class == (["01"] if abi == "armhf" else ["02"]), c, f"/bin/busybox is the {abi} program ({elf_class})")
    machine = sh.run("uname -m").strip()
    check(machine == "aarch64", c, f"uname -m prints aarch64 ({machine!r})")

    names = sh.run("ls /proc").split()
    check("self" in names and "meminfo" in names and "1" in names, c, "ls /proc lists self, meminfo and 1")
    first = sh.run("cat /proc/meminfo | head -1").strip()
    check(first.startswith("MemTotal:"), c, f"/proc/meminfo starts with MemTotal: ({first!r})")
    shell_pid = sh.run("echo $$").strip()
    check(shell_pid.isdigit(), c, f"the shell's pid is {shell_pid}")

    ps = {}
    for row in sh.run("ps").split("\n")[1:]:
        words = row.split(None, 2)
        if len(words) == 3 and words[0].isdigit():
            ps[words[0]] = words[2].strip()
    check(ps.get("1") == "init", c, f"ps lists init as pid 1 ({ps.get('1')!r})")
    check(ps.get(shell_pid, "").endswith("sh"), c, f"ps lists the shell ({ps.get(shell_pid)!r})")
    # The shell's controlling terminal, as ps reads it from /proc/<pid>/stat: busybox shows
    # the device's major and minor number, ttyAMA0's 204 and 64.
    ttys = {}
    for row in sh.run("ps -o pid,tty").split("\n")[1:]:
        words = row.split()
        if len(words) == 2:
            ttys[words[0]] = words[1]
    check(ttys.get(shell_pid) == "204,64", c, f"ps shows the shell on ttyAMA0 ({ttys.get(shell_pid)!r})")

    # pidof reads every process's executable link; the shell, and a child it forks without
    # an exec, still run /bin/busybox afterwards.
    sh.run("pidof nothing; pidof nothing")
    exe = sh.run("ls -l /proc/$$/exe").strip()
    check(exe.endswith("-> /bin/busybox"), c, f"the shell's /proc/<pid>/exe names /bin/busybox ({exe!r})")
    exe = sh.run("(readlink /proc/self/exe)").strip()
    check(exe == "/bin/busybox", c, f"a forked subshell's executable is /bin/busybox ({exe!r})")

    last = sh.run("dmesg | tail -n 1", kernel_lines=True).strip()
    check(KERNEL_LINE.match(last) is not None, c, f"dmesg | tail -n 1 prints a kernel line ({last!r})")
    check(sh.run("echo $((6*7))").strip() == "42", c, "echo $((6*7)) prints 42")

    c.sendline("sleep 100")
    time.sleep(1)
    start = time.monotonic()
    c.sendcontrol("c")
    try:
        c.expect(PROMPT, timeout=2)
    except (pexpect.TIMEOUT, pexpect.EOF):
        fail(c, "Ctrl-C did not bring the prompt back within 2 s")
    print(f"ok: Ctrl-C ends sleep 100 in {time.monotonic() - start:.2f} s")
    check(sh.run("echo $$").strip() == shell_pid, c, "the same shell runs on after Ctrl-C")

    # Job control: a stopped job, listed, resumed in the foreground and interrupted.
    c.sendline("sleep 100")
    time.sleep(1)
    c.sendcontrol("z")
    try:
        c.expect(r"Stopped\s+sleep 100", timeout=5)
        c.expect(PROMPT, timeout=5)
    except (pexpect.TIMEOUT, pexpect.EOF):
        fail(c, "Ctrl-Z did not stop sleep 100")
    check("sleep 100" in sh.run("jobs"), c, "Ctrl-Z stops the job and jobs lists it")
    c.sendline("fg")
    time.sleep(1)
    c.sendcontrol("c")
    try:
        c.expect(PROMPT, timeout=5)
    except (pexpect.TIMEOUT, pexpect.EOF):
        fail(c, "Ctrl-C did not end the job brought back with fg")
    check(sh.run("jobs").strip() == "", c, "fg and Ctrl-C end the job")

    hi = sh.run("mkdir /tmp/d && echo hi > /tmp/d/f && cat /tmp/d/f").strip()
    check(hi == "hi", c, f"a file on the tmpfs at /tmp reads back ({hi!r})")
    df = sh.run("df /tmp")
    check(re.search(r"^tmpfs\s+\d+\s+\d+\s+\d+\s+\d+% /tmp$", df, re.M) is not None, c, "df reports the tmpfs at /tmp")
    mounts = sh.run("cat /proc/mounts")
    for kind, where in (("proc", "/proc"), ("sysfs", "/sys"), ("devpts", "/dev/pts"), ("tmpfs", "/tmp")):
        check(re.search(rf"^\S+ {where} {kind} ", mounts, re.M) is not None, c, f"{kind} is mounted on {where}")
    check(sh.run("hostname").strip() == "ombri", c, "the hostname is ombri")

    c.sendline("poweroff")
    try:
        c.expect(r"qemu-run: the machine powered off cleanly", timeout=60)
        c.expect(pexpect.EOF, timeout=30)
    except (pexpect.TIMEOUT, pexpect.EOF):
        fail(c, "poweroff did not end the run cleanly")
    c.close()
    check(c.exitstatus == 0, c, f"poweroff ends make run with status 0 ({c.exitstatus})")


def bad_input(src, build):
    with tempfile.TemporaryDirectory(prefix="shell-console-") as tmp:
        missing = os.path.join(tmp, "no-such.cpio.gz")
        c = make_run(src, build, "missing", "INITRAMFS=" + missing)
        c.expect(pexpect.EOF, timeout=BOOT_S)
        c.close()
        out = c.before
        runner = [l for l in out.splitlines() if l.startswith("qemu-run:")]
        check(runner == [f"qemu-run: {missing}: no such initramfs file"], None,
              f"a missing archive is named in one line ({runner})")
        check("Booting Ombri" not in out and c.exitstatus != 0, None, "and QEMU never starts")

        # Bytes that are neither a compressed stream nor a cpio archive, and a gzip stream
        # holding no archive: the kernel says so, finds no first program and powers off.
        noise = os.path.join(tmp, "noise.bin")
        with open(noise, "wb") as f:
            f.write(bytes((i * 37 + 11) % 251 + 1 for i in range(4096)))
        text = os.path.join(tmp, "text.gz")
        with gzip.open(text, "wb") as f:
            f.write(b"this is no archive\n" * 200)
        for path, why in ((noise, "invalid magic at start of compressed archive"),
                          (text, "no cpio magic")):
            c = make_run(src, build, os.path.basename(path), "INITRAMFS=" + path)
            try:
                c.expect(re.escape(f"rootfs image is not initramfs ({why}); looks like an initrd"))
                c.expect("Kernel panic - not syncing")
                c.expect(r"qemu-run: the kernel printed 'Kernel panic - not syncing'; the machine powered off")
                c.expect(pexpect.EOF, timeout=30)
            except (pexpect.TIMEOUT, pexpect.EOF):
                fail(c, f"{os.path.basename(path)}: no unpacking message, panic and power-off")
            c.close()
            check(c.exitstatus != 0, c, f"{os.path.basename(path)}: the kernel reports {why!r}, panics and powers off")


def hwclock_session(src, build):
    """busybox's hwclock against /dev/rtc0, the node made from the class device's "dev"."""
    c = make_run(src, build, "rtc", "ABI=arm64")
    try:
        c.expect(PROMPT)
    except (pexpect.TIMEOUT, pexpect.EOF):
        fail(c, "no shell prompt after boot")
    sh = Shell(c)
    sh.run("mknod /dev/rtc0 c $(tr : ' ' < /sys/class/rtc/rtc0/dev)")
    # -r waits for the second's edge (RTC_UIE_ON) and prints RTC_RD_TIME's second: the
    # class device's time read just after is that second or the next.
    sh.run("cd /sys/class/rtc/rtc0")
    out = sh.run("hwclock -r -u -f /dev/rtc0; cat date time").strip().split("\n")[-3:]
    m = re.search(r"(\d\d):(\d\d):(\d\d) (\d{4})", out[0]) if out else None
    check(m is not None and len(out) >= 3, c, f"hwclock -r prints a date and time ({out!r})")
    shown = int(m.group(1)) * 3600 + int(m.group(2)) * 60 + int(m.group(3))
    hh, mm, ss = (int(x) for x in out[2].split(":"))
    check((hh * 3600 + mm * 60 + ss - shown) % 86400 in (0, 1) and out[1].startswith(m.group(4)), c,
          f"hwclock -r shows the RTC's own second ({out[0]!r} against {out[1]} {out[2]})")
    # -w writes the system time: the RTC then reads the system second.
    out = sh.run("date -u -s '2031-06-15 12:00:00' >/dev/null; hwclock -w -u -f /dev/rtc0; "
                 "cat since_epoch; date -u +%s").split()[-2:]
    check(len(out) == 2 and 0 <= int(out[1]) - int(out[0]) <= 1, c, f"hwclock -w leaves the RTC at the system second ({out})")
    # -s sets the system clock from the RTC, which RTC_SET_TIME (hwclock -w) left in 2031.
    out = sh.run("date -u -s '2001-01-01 00:00:00' >/dev/null; hwclock -s -u -f /dev/rtc0; date -u +%F").split()[-1]
    check(out == "2031-06-15", c, f"hwclock -s moves the system clock to the RTC's date ({out!r})")
    c.sendline("poweroff")
    c.expect(pexpect.EOF, timeout=60)


def main():
    global LOGS
    src, build, LOGS, what = sys.argv[1:5]
    if what == "bad-input":
        bad_input(src, build)
    elif what == "rtc":
        hwclock_session(src, build)
    else:
        shell_session(src, build, what)
    print("shell console: all checks passed")


if __name__ == "__main__":
    main()
