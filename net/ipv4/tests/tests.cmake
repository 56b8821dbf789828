# IPv4 addresses and routes through Debian's iproute2 and python3 in the guest, on four CPUs.
ombri_python3_test(NAME peer.python3.ipv4 SCRIPT net/ipv4/tests/ipv4_peer.py FILES net/core/tests/iproute2_run.py TIMEOUT 300 ARGS --smp 4 --timeout 240)
# IPv4 routes: route queries and rules through Debian's iproute2 and python3's own strict
# requests over two veth pairs, on four CPUs.
ombri_python3_test(NAME peer.python3.ipv4_routes SCRIPT net/ipv4/tests/route_peer.py FILES net/core/tests/iproute2_run.py TIMEOUT 300 ARGS --smp 4 --timeout 240)
# The routing trie on four CPUs: three readers of fixed routes beside a writer's churn.
ombri_qemu_test(NAME ktest.fib_trie ARGS --ktest fib_trie --smp 4 --timeout 240)
# Reassembly against scapy's own: fragment sets that scapy writes and rebuilds.
set(ipv4_fixture_dir ${CMAKE_BINARY_DIR}/ipv4-fixtures)
add_custom_command(OUTPUT ${ipv4_fixture_dir}/defrag.txt
  COMMAND ${CMAKE_COMMAND} -E make_directory ${ipv4_fixture_dir}
  COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/net/ipv4/tests/defrag_packets.py ${ipv4_fixture_dir}/defrag.txt
  DEPENDS ${CMAKE_SOURCE_DIR}/net/ipv4/tests/defrag_packets.py
  COMMENT "Writing the fragment sets with scapy")
add_custom_target(ipv4_defrag_fixtures DEPENDS ${ipv4_fixture_dir}/defrag.txt)
ombri_host_test(net/ipv4/tests/ip_defrag_scapy_test.cpp DEPENDS ipv4_defrag_fixtures)
list(APPEND OMBRI_CUSTOM_TESTS net/ipv4/tests/ip_defrag_scapy_test.cpp)
# Three namespaces on veth pairs (R to B at MTU 1280) with python3 on a TUN device in A and
# the test image's protocol-253 echo in B: TTLs, both ways of fragmenting, FragFails and
# InHdrErrors in R, B's reassembly queue timing out, and R's reverse-path drop in nstat.
ombri_python3_test(NAME peer.python3.ipv4_path SCRIPT net/ipv4/tests/ipv4_path_peer.py FILES net/core/tests/iproute2_run.py
  IMAGE Image-test TIMEOUT 300 ARGS --smp 4 --timeout 240 --param ipv4.echo=1)
# Reassembly fed from four CPUs at once: every datagram delivered once, every queue freed.
ombri_qemu_test(NAME ktest.ip_defrag ARGS --ktest ip_defrag --smp 4 --timeout 240)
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
# lwIP as the far end of a test device: Debian's liblwip with the test's glue, which sees only
# lwIP's headers and is built without the sanitizers, loaded into a link namespace of its
# own (dlmopen) so that none of lwIP's names meets the kernel's.
add_library(ipv4_lwip_glue SHARED ${CMAKE_SOURCE_DIR}/net/ipv4/tests/lwip_glue.c)
target_include_directories(ipv4_lwip_glue PRIVATE /usr/include/lwip)
target_compile_options(ipv4_lwip_glue PRIVATE -fno-sanitize=all)
target_link_options(ipv4_lwip_glue PRIVATE -fno-sanitize=all)
target_link_libraries(ipv4_lwip_glue PRIVATE lwip)
ombri_host_test(net/ipv4/tests/ip_lwip_test.cpp DEPENDS ipv4_lwip_glue LIBS dl)
target_compile_definitions(net_ipv4_tests_ip_lwip_test PRIVATE OMBRI_LWIP_GLUE="$<TARGET_FILE:ipv4_lwip_glue>")
list(APPEND OMBRI_CUSTOM_TESTS net/ipv4/tests/ip_lwip_test.cpp)
# UDP from Debian's python3 over a TUN device: peeking, corking, sums and lengths with nstat,
# the receive buffer's drops as SO_RXQ_OVFL and /proc/net/udp show them, the proc lines.
ombri_python3_test(NAME peer.python3.udp SCRIPT net/ipv4/tests/udp_peer.py FILES net/core/tests/iproute2_run.py
  TIMEOUT 300 ARGS --smp 4 --timeout 240)
# UDP's and UDP-Lite's tables: one slot per 2 MiB (1024 at 2 GiB); "uhash_entries=" below the
# minimum of 256 is raised to it.
ombri_qemu_test(NAME boot.udp_tables IMAGE Image ARGS --smp 4 --mem 2G
  --expect "UDP hash table entries: 1024 " --expect "UDP-Lite hash table entries: 1024 ")
ombri_qemu_test(NAME boot.udp_tables.uhash IMAGE Image ARGS --smp 4 --mem 2G --param uhash_entries=100
  --expect "UDP hash table entries: 256 ")
# ICMP over loopback from Debian's python3: a raw ICMP socket's request and the kernel's
# reply, the ping sockets' group range, four ping sockets' replies, /proc/net/raw and icmp.
ombri_python3_test(NAME peer.python3.ping SCRIPT net/ipv4/tests/ping_peer.py FILES net/core/tests/iproute2_run.py TIMEOUT 300 ARGS --smp 4 --timeout 240)
# Routes learning from ICMP over a TAP device driven by python3 in the guest: a
# fragmentation-needed of 1400 quoting the guest's echo reply shows as "mtu 1400" in
# `ip route get`, and packets forwarded back out of the TAP draw nine redirects with
# "redirect_load" 1.
ombri_python3_test(NAME peer.python3.route_tap SCRIPT net/ipv4/tests/route_tap_peer.py FILES net/core/tests/iproute2_run.py
  TIMEOUT 300 ARGS --smp 4 --timeout 240)
