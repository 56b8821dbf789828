#!/usr/bin/env python3
"""A session on the first program's console, typed as a user would: the production image
boots with the test initramfs and "shell" under qemu-run --interactive on a pseudo-terminal;
a command runs, Ctrl-C ends a waiting program with SIGINT, "poweroff" ends the machine, and
QEMU must exit with status 0.

usage: console_session.py <qemu-run> <Image> <initramfs> <log> [--ctrl-c]

--ctrl-c adds the step that needs the terminal's job control (the line's foreground process
group)."""
import os
import pty
import re
import select
import sys
import time

qemu_run, image, initramfs, log = sys.argv[1:5]
ctrl_c = "--ctrl-c" in sys.argv[5:]
pid, fd = pty.fork()
if pid == 0:
    os.execvp("python3", ["python3", qemu_run, "--image", image, "--initramfs", initramfs,
                          "--smp", "2", "--interactive", "--bootargs", "shell"])

seen = b""
pos = 0


def read_some(deadline):
    global seen
    left = deadline - time.monotonic()
    if left <= 0:
        return False
    r, _, _ = select.select([fd], [], [], left)
    if not r:
        return False
    try:
        data = os.read(fd, 4096)
    except OSError:
        return False
    if not data:
        return False
    seen += data
    return True


def expect(pattern, timeout=60):
    global pos
    deadline = time.monotonic() + timeout
    rx = re.compile(pattern.encode())
    while True:
        m = rx.search(seen, pos)
        if m:
            pos = m.end()
            return
        if not read_some(deadline):
            finish(f"missing output matching {pattern!r}")


def send(text):
    os.write(fd, text.encode())


def finish(problem=None):
    with open(log, "wb") as f:
        f.write(seen)
    if problem:
        try:
            os.kill(pid, 9)
        except OSError:
            pass
        sys.stdout.write(seen.decode("utf-8", "replace"))
        print(f"console_session: FAIL: {problem}")
        sys.exit(1)


expect(r"init: commands from /dev/ttyAMA0")
expect(r"init# ")
send("echo hello\r")
expect(r"\nhello")
expect(r"init# ")
if ctrl_c:
    send("/init wait\r")
    expect(r"init child: waiting, pid [0-9]+")
    time.sleep(0.5)
    send("\x03")
    expect(r"init: signal 2")
    expect(r"init# ")
send("/init\r")
expect(r"init: exit status 7")
expect(r"init# ")
send("poweroff\r")
expect(r"reboot: Power down")
deadline = time.monotonic() + 30
while read_some(deadline):
    pass
_, status = os.waitpid(pid, 0)
if not os.WIFEXITED(status) or os.WEXITSTATUS(status) != 0:
    finish(f"QEMU ended with wait status {status:#x}")
finish()
print("console_session: ok")
