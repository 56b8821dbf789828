# Requests written to seombrifs's transaction files and "validatetrans", against the
# decision policy the policy tool writes as an array (fuzz/seombri_context/fuzz.cmake).
ombri_fuzz_target(seombrifs_writes FLAGS -max_len=4096 DEPENDS seombri_fuzz_policies
  COVER security/seombri/seombrifs.cpp)
target_include_directories(fuzz_seombrifs_writes PRIVATE ${CMAKE_BINARY_DIR}/seombri-policies)
