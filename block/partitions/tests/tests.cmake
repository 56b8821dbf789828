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
