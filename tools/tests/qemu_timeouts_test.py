#!/usr/bin/env python3
"""Every ctest entry that boots QEMU through tools/qemu-run gives the runner time to end the run
itself: ctest's TIMEOUT must exceed the runner's own limit (its --timeout, 60 s unless given),
or a slow run is killed before the runner can say what it was waiting for and keep its log."""
import json
import re
import subprocess
import sys

RUNNER_DEFAULT = 60


def runner_limit(command):
    text = " ".join(command)
    if "tools/qemu-run" not in text:
        return None
    m = re.findall(r"--timeout[ =](\d+)", text)
    return int(m[-1]) if m else RUNNER_DEFAULT


def main():
    build = sys.argv[1]
    r = subprocess.run(["ctest", "--test-dir", build, "--show-only=json-v1"], capture_output=True, text=True, check=True)
    bad, seen = [], 0
    for t in json.loads(r.stdout)["tests"]:
        limit = runner_limit(t.get("command", []))
        if limit is None:
            continue
        seen += 1
        props = {p["name"]: p["value"] for p in t.get("properties", [])}
        timeout = float(props.get("TIMEOUT", 1500))
        if timeout <= limit:
            bad.append(f"{t['name']}: ctest TIMEOUT {timeout:g} s does not exceed the runner's {limit} s")
    for b in bad:
        print("FAIL: " + b)
    if not seen:
        print("FAIL: no QEMU test found")
        bad.append("none")
    print(f"{seen} QEMU tests, {len(bad)} with a ctest limit at or below the runner's")
    sys.exit(1 if bad else 0)


if __name__ == "__main__":
    main()
