ombri_fuzz_target(efi_cmdline COVER drivers/firmware/efi/stub/cmdline.cpp LIBS GTest::gtest)
