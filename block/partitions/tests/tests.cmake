# The partition tables the parser tests read: made by sgdisk, sfdisk and fdisk at build time,
# a few damaged afterwards on purpose.
set(partition_table_dir ${CMAKE_BINARY_DIR}/partition-tables)
add_custom_command(OUTPUT ${partition_table_dir}/gpt3.img
  COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/block/partitions/tests/make_tables.py ${partition_table_dir}
  DEPENDS ${CMAKE_SOURCE_DIR}/block/partitions/tests/make_tables.py
  COMMENT "Writing partition tables with sgdisk, sfdisk and fdisk")
add_custom_target(partition_tables DEPENDS ${partition_table_dir}/gpt3.img)
ombri_host_test(block/partitions/tests/partitions_test.cpp DEPENDS partition_tables)
list(APPEND OMBRI_CUSTOM_TESTS block/partitions/tests/partitions_test.cpp)
# The same images on host-file disks under QEMU: what the kernel finds against sfdisk's
# reading, PARTUUID= root names, writes through a partition and through one BLKPG added;
# then the ioctl programs of both ABIs on a disk the host checks afterwards.
foreach(mode tables ioctls)
  add_test(NAME ktest.partitions.${mode} COMMAND python3 ${CMAKE_SOURCE_DIR}/block/partitions/tests/partitions_check.py
    ${mode} --qemu-run ${CMAKE_SOURCE_DIR}/tools/qemu-run --image ${OMBRI_IMAGE_DIR}/Image-test
    --tables ${partition_table_dir} --work ${CMAKE_BINARY_DIR}/partition-files
    --log ${CMAKE_BINARY_DIR}/qemu-logs/ktest.partitions.${mode}.log)
  set_tests_properties(ktest.partitions.${mode} PROPERTIES LABELS qemu TIMEOUT 300)
endforeach()
