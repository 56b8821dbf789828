# Context text against the decision policies, with MLS off and on; the policies come from
# the policy tool as arrays at build time.
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/seombri-policies/seombri_fuzz_policies.h
  COMMAND python3 ${CMAKE_SOURCE_DIR}/tools/seombri_policy.py cheader
    ${CMAKE_BINARY_DIR}/seombri-policies/seombri_fuzz_policies.h
  DEPENDS ${CMAKE_SOURCE_DIR}/tools/seombri_policy.py
  COMMENT "Writing the SEOmbri fuzzing policies")
add_custom_target(seombri_fuzz_policies DEPENDS ${CMAKE_BINARY_DIR}/seombri-policies/seombri_fuzz_policies.h)
ombri_fuzz_target(seombri_context FLAGS -max_len=512 DEPENDS seombri_fuzz_policies
  COVER security/seombri/ss/services_ctx.cpp security/seombri/ss/mls.cpp security/seombri/ss/sidtab.cpp)
target_include_directories(fuzz_seombri_context PRIVATE ${CMAKE_BINARY_DIR}/seombri-policies)
