ombri_fuzz_target(keyctl_ops COVER security/keys/keyctl.cpp security/keys/key.cpp security/keys/keyring.cpp
  security/keys/process_keys.cpp LIBS GTest::gtest)
