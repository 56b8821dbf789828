# The journal on the host-file disks (jbd2_qemu_check.py says what each mode checks): the
# four-CPU workload, then cuts of it at seeded points each recovered by a second boot. The
# cut count is small here; `--count 1000` runs more on request, `--seed N` one alone.
add_test(NAME ktest.jbd2.workload COMMAND python3 ${CMAKE_SOURCE_DIR}/fs/jbd2/tests/jbd2_qemu_check.py
  workload --qemu-run ${CMAKE_SOURCE_DIR}/tools/qemu-run --image ${OMBRI_IMAGE_DIR}/Image-test
  --work ${CMAKE_BINARY_DIR}/jbd2-files/workload --log ${CMAKE_BINARY_DIR}/qemu-logs/ktest.jbd2.workload.log)
set_tests_properties(ktest.jbd2.workload PROPERTIES LABELS qemu TIMEOUT 300)
add_test(NAME ktest.jbd2.cuts COMMAND python3 ${CMAKE_SOURCE_DIR}/fs/jbd2/tests/jbd2_qemu_check.py
  cuts --count 10 --qemu-run ${CMAKE_SOURCE_DIR}/tools/qemu-run --image ${OMBRI_IMAGE_DIR}/Image-test
  --work ${CMAKE_BINARY_DIR}/jbd2-files/cuts --log ${CMAKE_BINARY_DIR}/qemu-logs/ktest.jbd2.cuts.log)
set_tests_properties(ktest.jbd2.cuts PROPERTIES LABELS qemu TIMEOUT 1200)
# The journal's peer suite replays logs that debugfs and e2fsck made and judge.
list(APPEND OMBRI_SLOW_HOST_TESTS fs.jbd2.tests.jbd2_peer_test)
