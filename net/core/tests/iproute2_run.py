# Running Debian's iproute2 tools in the guest: each command is echoed with its exit status
# and combined output, so a failing check's log shows what the tool said.
import subprocess

IP = "/sbin/ip"
BRIDGE = "/sbin/bridge"


def run(*args):
    p = subprocess.run(list(args), stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    print("$ " + " ".join(args) + f"  [{p.returncode}]\n" + p.stdout, flush=True)
    return p.returncode, p.stdout


def ip(*args):
    return run(IP, *args)
