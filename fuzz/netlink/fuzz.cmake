ombri_fuzz_target(netlink COVER net/netlink/af_netlink.cpp net/netlink/af_netlink_deliver.cpp
  net/netlink/af_netlink_kernel.cpp net/netlink/genetlink.cpp net/core/netns_ids.cpp lib/kobject_uevent.cpp
  net/core/sock_diag.cpp
  LIBS GTest::gtest)
