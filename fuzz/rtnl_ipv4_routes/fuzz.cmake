ombri_fuzz_target(rtnl_ipv4_routes COVER net/ipv4/route.cpp net/ipv4/route_input.cpp net/ipv4/route_netlink.cpp
  net/ipv4/fib_rules.cpp net/ipv4/metrics.cpp net/ipv4/nexthop.cpp net/core/fib_rules.cpp
  LIBS GTest::gtest)
