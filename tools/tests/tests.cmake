# Export version values from the debugging information of small files compiled as the
# kernel's exporting files are (tools/symbol_versions.py).
add_test(NAME tools.symbol_versions COMMAND python3 ${CMAKE_SOURCE_DIR}/tools/tests/symbol_versions_test.py)
set_tests_properties(tools.symbol_versions PROPERTIES LABELS host)
# The runner's verdict on warnings outside the cases that declared them (tools/qemu-run).
add_test(NAME tools.qemu_run_checks COMMAND python3 ${CMAKE_SOURCE_DIR}/tools/tests/qemu_run_checks_test.py)
set_tests_properties(tools.qemu_run_checks PROPERTIES LABELS host)
# Every QEMU test's ctest limit above the runner's own, so the runner ends a slow run itself.
add_test(NAME tools.qemu_timeouts COMMAND python3 ${CMAKE_SOURCE_DIR}/tools/tests/qemu_timeouts_test.py ${CMAKE_BINARY_DIR})
set_tests_properties(tools.qemu_timeouts PROPERTIES LABELS host)
