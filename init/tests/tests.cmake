# What boot sets up, checked once the initcalls have run; the line printed from a
# printk-safe section must reach the serial console too.
ombri_qemu_test(NAME ktest.boot_state ARGS --ktest boot_state --param log_buf_len=4M
  --expect "printk: log_buf_len: 4194304 bytes"
  --expect "boot_state: printed from a printk-safe section")
# A "log_buf_len=" with no size is refused, and the log keeps its static size.
ombri_qemu_test(NAME boot.log_buf_len_empty IMAGE Image ARGS --param log_buf_len=
  --expect "Malformed early option 'log_buf_len'")

# Archives of one tree made by the real tools (cpio in three formats, each compressor),
# which the unpacker's host test reads from the build folder.
set(initramfs_fixture_dir ${CMAKE_BINARY_DIR}/initramfs-fixtures)
set(initramfs_fixtures)
foreach(kind newc:none newc:gzip newc:lz4 newc:lz4-frame newc:xz newc:zstd odc:none crc:none)
  string(REPLACE ":" ";" parts ${kind})
  list(GET parts 0 format)
  list(GET parts 1 method)
  set(out ${initramfs_fixture_dir}/tree.${format}.${method})
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${initramfs_fixture_dir}
    COMMAND python3 ${CMAKE_SOURCE_DIR}/tools/mkinitramfs --format ${format} --compress ${method}
      --src ${CMAKE_SOURCE_DIR}/init/tests -o ${out} ${CMAKE_SOURCE_DIR}/init/tests/initramfs_tree.list
    DEPENDS ${CMAKE_SOURCE_DIR}/tools/mkinitramfs ${CMAKE_SOURCE_DIR}/init/tests/initramfs_tree.list
      ${CMAKE_SOURCE_DIR}/init/tests/initramfs_body.txt
    COMMENT "Packing tree.${format}.${method}")
  list(APPEND initramfs_fixtures ${out})
endforeach()
add_custom_target(initramfs_fixtures DEPENDS ${initramfs_fixtures})
ombri_host_test(init/tests/initramfs_test.cpp DEPENDS initramfs_fixtures)
list(APPEND OMBRI_CUSTOM_TESTS init/tests/initramfs_test.cpp)
