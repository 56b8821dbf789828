# Netlink with real peers in the guest: Debian's iproute2 and python3 (with pyroute2) on
# four CPUs.
ombri_python3_test(NAME peer.python3.netlink SCRIPT net/netlink/tests/netlink_peer.py FILES net/netlink/tests/nl_wire.py ARGS --smp 4)
