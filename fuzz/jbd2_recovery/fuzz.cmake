# Journal areas of up to 64 KiB of input (records filling 63 log blocks).
ombri_fuzz_target(jbd2_recovery FLAGS -max_len=16384
  COVER fs/jbd2/recovery.cpp fs/jbd2/journal.cpp fs/jbd2/revoke.cpp LIBS GTest::gtest)
