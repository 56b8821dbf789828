ombri_fuzz_target(netif_rx_frames FLAGS -max_len=4096 COVER net/core/dev_rx.cpp net/core/gro.cpp net/ethernet/eth.cpp net/core/skbuff_vlan.cpp LIBS GTest::gtest DEPENDS dev_frame_fixtures)
