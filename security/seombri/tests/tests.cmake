# The hook tests boot SEOmbri beside the capability module over the policies the policy
# tool writes (security/seombri/ss/tests/tests.cmake).
foreach(t hooks_test labels_test seombrifs_test)
  list(APPEND OMBRI_CUSTOM_TESTS security/seombri/tests/${t}.cpp)
  ombri_host_test(security/seombri/tests/${t}.cpp DEPENDS seombri_policies)
endforeach()
