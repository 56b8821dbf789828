# Export version values from the debugging information of small files compiled as the
# kernel's exporting files are (tools/symbol_versions.py).
add_test(NAME tools.symbol_versions COMMAND python3 ${CMAKE_SOURCE_DIR}/tools/tests/symbol_versions_test.py)
set_tests_properties(tools.symbol_versions PROPERTIES LABELS host)

# The applet table read from Debian's busybox programs without running them, and damaged ones.
add_test(NAME tools.busybox_applets COMMAND python3 ${CMAKE_SOURCE_DIR}/tools/tests/busybox_applets_test.py)
set_tests_properties(tools.busybox_applets PROPERTIES LABELS host)

# `make run` as a person uses it, through a terminal (pexpect): the busybox shell of each
# ABI, and the runner's and the kernel's answers to a missing or broken archive. The runs
# share the image build folder, whose no-op rebuild `make run` starts, so they take turns.
get_filename_component(shell_console_build ${OMBRI_IMAGE_DIR} DIRECTORY)
foreach(what arm64 armhf bad-input rtc)
  add_test(NAME tools.shell_console.${what} COMMAND python3 ${CMAKE_SOURCE_DIR}/tools/tests/shell_console_test.py
    ${CMAKE_SOURCE_DIR} ${shell_console_build} ${CMAKE_BINARY_DIR}/qemu-logs ${what})
  set_tests_properties(tools.shell_console.${what} PROPERTIES LABELS qemu TIMEOUT 400 RESOURCE_LOCK make_run)
endforeach()

# The runner's verdict on warnings outside the cases that declared them (tools/qemu-run).
add_test(NAME tools.qemu_run_checks COMMAND python3 ${CMAKE_SOURCE_DIR}/tools/tests/qemu_run_checks_test.py)
set_tests_properties(tools.qemu_run_checks PROPERTIES LABELS host)
# Every QEMU test's ctest limit above the runner's own, so the runner ends a slow run itself.
add_test(NAME tools.qemu_timeouts COMMAND python3 ${CMAKE_SOURCE_DIR}/tools/tests/qemu_timeouts_test.py ${CMAKE_BINARY_DIR})
set_tests_properties(tools.qemu_timeouts PROPERTIES LABELS host)

# Debian's python3 (the first dynamically linked C-library program the kernel runs) in its
# test initramfs, as the peer tests of other services use it (cmake/python3_peer.cmake).
ombri_python3_test(NAME peer.python3.smoke SCRIPT tools/tests/python3_peer_smoke.py ARGS --smp 4)
# `make bench` marks each row against its hot-path goal (tools/bench-run).
add_test(NAME tools.bench_goals COMMAND python3 ${CMAKE_SOURCE_DIR}/tools/tests/bench_goals_test.py)
set_tests_properties(tools.bench_goals PROPERTIES LABELS host)
