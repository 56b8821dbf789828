# Volumes mkfs.erofs packs in each variant, read under QEMU from four CPUs off a read-only
# host-file disk and held to the source tree (erofs_qemu_check.py).
add_test(NAME ktest.erofs.peer COMMAND python3 ${CMAKE_SOURCE_DIR}/fs/erofs/tests/erofs_qemu_check.py
  --qemu-run ${CMAKE_SOURCE_DIR}/tools/qemu-run --image ${OMBRI_IMAGE_DIR}/Image-test
  --work ${CMAKE_BINARY_DIR}/erofs-files --log ${CMAKE_BINARY_DIR}/qemu-logs/ktest.erofs.peer.log)
set_tests_properties(ktest.erofs.peer PROPERTIES LABELS qemu TIMEOUT 1500)
