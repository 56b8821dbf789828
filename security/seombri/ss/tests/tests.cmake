# The test policies: written at build time by the policy tool from its own model.
set(seombri_policy_dir ${CMAKE_BINARY_DIR}/seombri-policies)
add_custom_command(OUTPUT ${seombri_policy_dir}/.stamp
  COMMAND python3 ${CMAKE_SOURCE_DIR}/tools/seombri_policy.py fixtures ${seombri_policy_dir}
  COMMAND ${CMAKE_COMMAND} -E touch ${seombri_policy_dir}/.stamp
  DEPENDS ${CMAKE_SOURCE_DIR}/tools/seombri_policy.py
  COMMENT "Writing the SEOmbri test policies")
add_custom_target(seombri_policies DEPENDS ${seombri_policy_dir}/.stamp)

foreach(t policydb_test services_test sidtab_test avc_test)
  list(APPEND OMBRI_CUSTOM_TESTS security/seombri/ss/tests/${t}.cpp)
  ombri_host_test(security/seombri/ss/tests/${t}.cpp DEPENDS seombri_policies)
endforeach()
