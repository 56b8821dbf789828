ombri_fuzz_target(rtnl_ipv4 COVER net/ipv4/devinet.cpp net/ipv4/devinet_netlink.cpp net/ipv4/devinet_conf.cpp
  net/ipv4/fib_trie.cpp net/ipv4/fib_semantics.cpp net/ipv4/fib_frontend.cpp
  LIBS GTest::gtest)
