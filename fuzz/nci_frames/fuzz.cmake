ombri_fuzz_target(nci_frames FLAGS -max_len=4096 COVER drivers/nfc/pn553.cpp LIBS GTest::gtest fdt)
