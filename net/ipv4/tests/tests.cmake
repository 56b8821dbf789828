# IPv4 addresses and routes through Debian's iproute2 and python3 in the guest, on four CPUs.
ombri_python3_test(NAME peer.python3.ipv4 SCRIPT net/ipv4/tests/ipv4_peer.py FILES net/core/tests/iproute2_run.py TIMEOUT 300 ARGS --smp 4 --timeout 240)
# IPv4 routes: route queries and rules through Debian's iproute2 and python3's own strict
# requests over two veth pairs, on four CPUs.
ombri_python3_test(NAME peer.python3.ipv4_routes SCRIPT net/ipv4/tests/route_peer.py FILES net/core/tests/iproute2_run.py TIMEOUT 300 ARGS --smp 4 --timeout 240)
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
