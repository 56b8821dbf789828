# What every python3 peer script shares: one "ok"/"not ok" line per check, and the exit
# status /init reports (non-zero when any check failed). Each archive carries it beside the
# test's script, so `from peer_check import check, finish` works from /peer.
import sys

failed = 0


def check(name, got, want):
    global failed
    ok = got == want
    failed += not ok
    print(f"{'ok' if ok else 'not ok'} - {name}: {got!r}" + ("" if ok else f" (expected {want!r})"), flush=True)


def finish(what):
    print(f"{what}: {failed} failed", flush=True)
    sys.exit(1 if failed else 0)
