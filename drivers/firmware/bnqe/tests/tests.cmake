# The transport learns the firmware's convention once: one process per convention.
ombri_host_test(drivers/firmware/bnqe/tests/scm_call_test.cpp)
list(APPEND OMBRI_CUSTOM_TESTS drivers/firmware/bnqe/tests/scm_call_test.cpp)
foreach(conv 1 2)
  add_test(NAME drivers.firmware.bnqe.tests.scm_call_test.conv${conv} COMMAND drivers_firmware_bnqe_tests_scm_call_test)
  set_tests_properties(drivers.firmware.bnqe.tests.scm_call_test.conv${conv} PROPERTIES
    ENVIRONMENT "SCM_CONVENTION=${conv}" LABELS host TIMEOUT 300)
endforeach()
