# IPv4 addresses and routes through Debian's iproute2 and python3 in the guest, on four CPUs.
ombri_python3_test(NAME peer.python3.ipv4 SCRIPT net/ipv4/tests/ipv4_peer.py FILES net/core/tests/iproute2_run.py TIMEOUT 300 ARGS --smp 4 --timeout 240)
