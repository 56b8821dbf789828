# IPv4 addresses and routes through Debian's iproute2 and python3 in the guest, on four CPUs.
ombri_python3_test(NAME peer.python3.ipv4 SCRIPT net/ipv4/tests/ipv4_peer.py FILES net/core/tests/iproute2_run.py TIMEOUT 300 ARGS --smp 4 --timeout 240)
# IPv4 routes: route queries and rules through Debian's iproute2 and python3's own strict
# requests over two veth pairs, on four CPUs.
ombri_python3_test(NAME peer.python3.ipv4_routes SCRIPT net/ipv4/tests/route_peer.py FILES net/core/tests/iproute2_run.py TIMEOUT 300 ARGS --smp 4 --timeout 240)
# TCP's tables are sized from the memory at boot: 2 GiB gives 16384 established and bind
# buckets; "thash_entries=" sets the established table's size.
ombri_qemu_test(NAME boot.tcp_tables IMAGE Image ARGS --smp 4 --mem 2G
  --expect "TCP: Hash tables configured \\(established 16384 bind 16384\\)")
ombri_qemu_test(NAME boot.tcp_tables.thash IMAGE Image ARGS --smp 4 --mem 2G --param thash_entries=4096
  --expect "TCP: Hash tables configured \\(established 4096 bind 4096\\)")
# Inet sockets from Debian's python3 over the test image's connection protocol 254.
ombri_python3_test(NAME peer.python3.inet_sock SCRIPT net/ipv4/tests/inet_sock_peer.py FILES net/core/tests/iproute2_run.py
  IMAGE Image-test TIMEOUT 300 ARGS --smp 4 --timeout 240 --param inet.test_stream=1)
# The inet tables on four CPUs at once: 2,000 automatic binds and 2,000 connects without a
# shared port, and lookups of a four-tuple that moves request -> socket -> time-wait.
ombri_qemu_test(NAME ktest.inet_sock ARGS --ktest inet_sock --smp 4 --timeout 240)
