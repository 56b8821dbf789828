# The checksum and frame-editing tests read packets that scapy writes.
set(skb_fixture_dir ${CMAKE_BINARY_DIR}/skb-fixtures)
add_custom_command(OUTPUT ${skb_fixture_dir}/packets.txt
  COMMAND ${CMAKE_COMMAND} -E make_directory ${skb_fixture_dir}
  COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/net/core/tests/skb_packets.py ${skb_fixture_dir}/packets.txt
  DEPENDS ${CMAKE_SOURCE_DIR}/net/core/tests/skb_packets.py
  COMMENT "Writing the packet fixtures with scapy")
add_custom_target(skb_fixtures DEPENDS ${skb_fixture_dir}/packets.txt)
ombri_host_test(net/core/tests/skbuff_csum_test.cpp DEPENDS skb_fixtures)
list(APPEND OMBRI_CUSTOM_TESTS net/core/tests/skbuff_csum_test.cpp)
ombri_host_test(net/core/tests/skbuff_vlan_test.cpp DEPENDS skb_fixtures)
list(APPEND OMBRI_CUSTOM_TESTS net/core/tests/skbuff_vlan_test.cpp)
ombri_qemu_test(NAME ktest.skbuff ARGS --ktest skbuff --smp 4 --timeout 240)
# Network namespaces from a user program of both ABIs, on four CPUs.
ombri_qemu_test(NAME ktest.net_calls ARGS --ktest net_calls --smp 4)
# The same moves driven by Debian's python3 through the C library's unshare and setns.
ombri_python3_test(NAME peer.python3.net_namespaces SCRIPT net/core/tests/net_namespaces_peer.py ARGS --smp 4)
# Socks fed from softirq on four CPUs while a task owns them, and sockfs names in /proc.
ombri_qemu_test(NAME ktest.sock ARGS --ktest sock --smp 4 --timeout 240)
# Segmentation and GRO merging over streams that scapy writes.
add_custom_command(OUTPUT ${skb_fixture_dir}/gso.txt
  COMMAND ${CMAKE_COMMAND} -E make_directory ${skb_fixture_dir}
  COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/net/core/tests/gso_packets.py ${skb_fixture_dir}/gso.txt
  DEPENDS ${CMAKE_SOURCE_DIR}/net/core/tests/gso_packets.py
  COMMENT "Writing the segmentation streams with scapy")
add_custom_target(gso_fixtures DEPENDS ${skb_fixture_dir}/gso.txt)
ombri_host_test(net/core/tests/skbuff_gso_test.cpp DEPENDS gso_fixtures)
list(APPEND OMBRI_CUSTOM_TESTS net/core/tests/skbuff_gso_test.cpp)
# Classic BPF: its programs come from libpcap and its packets from scapy.
add_custom_command(OUTPUT ${skb_fixture_dir}/filter_packets.txt
  COMMAND ${CMAKE_COMMAND} -E make_directory ${skb_fixture_dir}
  COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/net/core/tests/filter_packets.py ${skb_fixture_dir}/filter_packets.txt
  DEPENDS ${CMAKE_SOURCE_DIR}/net/core/tests/filter_packets.py
  COMMENT "Writing the classic filter packets with scapy")
add_custom_target(filter_fixtures DEPENDS ${skb_fixture_dir}/filter_packets.txt)
ombri_host_test(net/core/tests/filter_test.cpp LIBS dl DEPENDS filter_fixtures)
list(APPEND OMBRI_CUSTOM_TESTS net/core/tests/filter_test.cpp)
# Classic socket filters run compiled, on both CPU models (the older one without PAN).
ombri_qemu_test(NAME ktest.sk_filter ARGS --ktest sk_filter --smp 4)
ombri_qemu_test(NAME ktest.sk_filter.cortex-a57 ARGS --ktest sk_filter --smp 4 --cpu cortex-a57)
# The same from a user program of both ABIs on a Unix datagram pair.
ombri_qemu_test(NAME ktest.filter_calls ARGS --ktest filter_calls --smp 4)
ombri_qemu_test(NAME ktest.filter_calls.cortex-a57 ARGS --ktest filter_calls --smp 4 --cpu cortex-a57)
# Device references and look-ups on four CPUs while devices are unregistered and renamed.
ombri_qemu_test(NAME ktest.netdev ARGS --ktest netdev --smp 4 --timeout 240)
# Neighbour entries made from every CPU while collected, and their states at the real tick.
ombri_qemu_test(NAME ktest.neigh ARGS --ktest neigh --smp 4 --timeout 240)
# The flow dissector and hashes over frames scapy writes to a pcap, with the keys it parses.
add_custom_command(OUTPUT ${skb_fixture_dir}/flow.pcap ${skb_fixture_dir}/flow_keys.txt
  COMMAND ${CMAKE_COMMAND} -E make_directory ${skb_fixture_dir}
  COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/net/core/tests/flow_packets.py ${skb_fixture_dir}/flow.pcap
    ${skb_fixture_dir}/flow_keys.txt
  DEPENDS ${CMAKE_SOURCE_DIR}/net/core/tests/flow_packets.py
  COMMENT "Writing the flow dissector frames with scapy")
add_custom_target(flow_fixtures DEPENDS ${skb_fixture_dir}/flow.pcap ${skb_fixture_dir}/flow_keys.txt)
ombri_host_test(net/core/tests/flow_dissector_test.cpp DEPENDS flow_fixtures)
list(APPEND OMBRI_CUSTOM_TESTS net/core/tests/flow_dissector_test.cpp)
# The dissectors as start-up builds them, and one flow hashed first on four CPUs at once.
ombri_qemu_test(NAME ktest.flow_dissector ARGS --ktest flow_dissector --smp 4)
ombri_qemu_test(NAME ktest.flow_dissector.cortex-a57 ARGS --ktest flow_dissector --smp 4 --cpu cortex-a57)
# The device data path: frames scapy writes and dissects, sent and received through
# devices of a scripted driver, "lo" and the blackhole device.
add_custom_command(OUTPUT ${skb_fixture_dir}/dev_frames.txt
  COMMAND ${CMAKE_COMMAND} -E make_directory ${skb_fixture_dir}
  COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/net/core/tests/dev_frames.py ${skb_fixture_dir}/dev_frames.txt
  DEPENDS ${CMAKE_SOURCE_DIR}/net/core/tests/dev_frames.py
  COMMENT "Writing the device data path's frames with scapy")
add_custom_target(dev_frame_fixtures DEPENDS ${skb_fixture_dir}/dev_frames.txt)
ombri_host_test(net/core/tests/dev_xmit_test.cpp DEPENDS dev_frame_fixtures)
list(APPEND OMBRI_CUSTOM_TESTS net/core/tests/dev_xmit_test.cpp)
ombri_host_test(net/core/tests/dev_rx_test.cpp DEPENDS dev_frame_fixtures)
list(APPEND OMBRI_CUSTOM_TESTS net/core/tests/dev_rx_test.cpp)
# The data path on four CPUs: "lo" from every CPU, and a dead CPU's backlog taken over.
ombri_qemu_test(NAME ktest.netdev_datapath ARGS --ktest netdev_datapath --smp 4 --timeout 240)
# Links through Debian's iproute2 (ip, bridge) and pyroute2 in the guest, on four CPUs.
ombri_python3_test(NAME peer.python3.rtnetlink SCRIPT net/core/tests/rtnetlink_peer.py FILES net/netlink/tests/nl_wire.py net/core/tests/iproute2_run.py TIMEOUT 300 ARGS --smp 4 --timeout 240)
# Named namespaces through Debian's iproute2 in the guest (ip netns add, list, exec,
# identify, pids, delete), on four CPUs.
ombri_python3_test(NAME peer.python3.ip_netns SCRIPT net/core/tests/ip_netns_peer.py FILES net/core/tests/iproute2_run.py TIMEOUT 300 ARGS --smp 4 --timeout 240)
# The neighbour interface from pyroute2, ip ntable and lnstat over the test image's table.
ombri_python3_test(NAME peer.python3.neighbour SCRIPT net/core/tests/neighbour_peer.py FILES net/core/tests/iproute2_run.py
  IMAGE Image-test TIMEOUT 300 ARGS --smp 4 --timeout 240 --param neigh.peer=1)
# The device views from Debian's python3, iproute2 and pyroute2 in the guest: class "net"
# files, /proc/net/dev against IFLA_STATS64, dev_mcast, the interface and device control
# ioctls, on four CPUs.
ombri_python3_test(NAME peer.python3.net_views SCRIPT net/core/tests/net_views_peer.py FILES net/core/tests/iproute2_run.py TIMEOUT 300 ARGS --smp 4 --timeout 240)
# The packet helpers' checksum updates against the checksums scapy computes.
add_custom_command(OUTPUT ${skb_fixture_dir}/bpf_csum.txt
  COMMAND ${CMAKE_COMMAND} -E make_directory ${skb_fixture_dir}
  COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/net/core/tests/bpf_csum_packets.py ${skb_fixture_dir}/bpf_csum.txt
  DEPENDS ${CMAKE_SOURCE_DIR}/net/core/tests/bpf_csum_packets.py
  COMMENT "Writing the packet helpers' checksum cases with scapy")
add_custom_target(bpf_csum_fixtures DEPENDS ${skb_fixture_dir}/bpf_csum.txt)
ombri_host_test(net/core/tests/filter_ctx_test.cpp DEPENDS bpf_csum_fixtures)
list(APPEND OMBRI_CUSTOM_TESTS net/core/tests/filter_ctx_test.cpp)
# Debian's ethtool(8) in the guest against TUN, veth, dummy and loopback devices and the test
# image's scripted device "etht0" ("ethtool.peer"), on four CPUs.
ombri_python3_test(NAME peer.python3.ethtool SCRIPT net/core/tests/ethtool_peer.py FILES net/core/tests/iproute2_run.py
  IMAGE Image-test TIMEOUT 300 ARGS --smp 4 --timeout 240 --param ethtool.peer=1)
