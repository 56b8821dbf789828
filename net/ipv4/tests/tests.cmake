# IPv4 addresses and routes through Debian's iproute2 and python3 in the guest, on four CPUs.
ombri_python3_test(NAME peer.python3.ipv4 SCRIPT net/ipv4/tests/ipv4_peer.py FILES net/core/tests/iproute2_run.py TIMEOUT 300 ARGS --smp 4 --timeout 240)
# IPv4 routes: route queries and rules through Debian's iproute2 and python3's own strict
# requests over two veth pairs, on four CPUs.
ombri_python3_test(NAME peer.python3.ipv4_routes SCRIPT net/ipv4/tests/route_peer.py FILES net/core/tests/iproute2_run.py TIMEOUT 300 ARGS --smp 4 --timeout 240)
# The routing trie on four CPUs: three readers of fixed routes beside a writer's churn.
ombri_qemu_test(NAME ktest.fib_trie ARGS --ktest fib_trie --smp 4 --timeout 240)
