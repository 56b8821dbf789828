# Netlink request buffers through SEOmbri's per-message check, packets through its parser and
# SCTP address lists through the bind and connect rules, against the decision policy the
# policy tool writes as an array
# (fuzz/seombri_context/fuzz.cmake).
ombri_fuzz_target(seombri_netlink_send FLAGS -max_len=2048 DEPENDS seombri_fuzz_policies
  COVER security/seombri/net_hooks.cpp security/seombri/netcache.cpp security/seombri/nlmsgtab.cpp net/ipv6_exthdr_placeholder.cpp)
target_include_directories(fuzz_seombri_netlink_send PRIVATE ${CMAKE_BINARY_DIR}/seombri-policies)
