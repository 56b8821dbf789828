ombri_fuzz_target(rtnl_link COVER net/core/rtnetlink.cpp net/core/rtnetlink_link.cpp net/core/rtnetlink_fdb.cpp
  drivers/net/dummy.cpp drivers/net/veth.cpp
  LIBS GTest::gtest)
