ombri_fuzz_target(rtnl_neigh COVER net/core/neighbour.cpp net/core/neighbour_state.cpp net/core/neighbour_proxy.cpp
  net/core/neighbour_parms.cpp net/core/neighbour_netlink.cpp
  LIBS GTest::gtest)
