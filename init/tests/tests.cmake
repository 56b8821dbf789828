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
# For the boots: the gzip archive, 512 zero bytes and a plain archive of one more file in
# one region; and the gzip archive cut in half.
set(initramfs_extra ${initramfs_fixture_dir}/extra.newc.none)
set(initramfs_combo ${initramfs_fixture_dir}/combo.bin)
set(initramfs_cut ${initramfs_fixture_dir}/cut.newc.gzip)
add_custom_command(OUTPUT ${initramfs_combo} ${initramfs_cut}
  COMMAND python3 ${CMAKE_SOURCE_DIR}/tools/mkinitramfs --format newc --compress none
    --src ${CMAKE_SOURCE_DIR}/init/tests -o ${initramfs_extra} ${CMAKE_SOURCE_DIR}/init/tests/initramfs_extra.list
  COMMAND python3 ${CMAKE_SOURCE_DIR}/init/tests/initramfs_regions.py ${initramfs_fixture_dir}/tree.newc.gzip ${initramfs_extra} ${initramfs_combo} ${initramfs_cut}
  DEPENDS ${initramfs_fixture_dir}/tree.newc.gzip ${CMAKE_SOURCE_DIR}/tools/mkinitramfs
    ${CMAKE_SOURCE_DIR}/init/tests/initramfs_regions.py
    ${CMAKE_SOURCE_DIR}/init/tests/initramfs_extra.list
  COMMENT "Packing the combined and the cut initramfs")
list(APPEND initramfs_fixtures ${initramfs_combo} ${initramfs_cut})
add_custom_target(initramfs_fixtures DEPENDS ${initramfs_fixtures})
ombri_host_test(init/tests/initramfs_test.cpp DEPENDS initramfs_fixtures)
list(APPEND OMBRI_CUSTOM_TESTS init/tests/initramfs_test.cpp)

# Booting to the first program: the test initramfs's /init (usr/init.c) as pid 1, with words
# of the command line as its arguments and environment. Its child runs it again as a second
# program and is reaped; with no more input it powers the machine off.
set(boot_initramfs ${OMBRI_IMAGE_DIR}/usr/initramfs.cpio.gz)
# /etc/linked and its two other names hold usr/lib/user.h, body and all.
file(SIZE ${CMAKE_SOURCE_DIR}/usr/lib/user.h linked_size)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/usr/lib/user.h)
set(boot_init_expect
  --expect "Trying to unpack rootfs image as initramfs\\.\\.\\."
  --expect "Run /init as init process"
  --expect "init: pid 1"
  --expect "init: argv /init" --expect "init: argv baz" --expect "init: argv x" --expect "init: argv y=1"
  --expect "init: envp HOME=/" --expect "init: envp TERM=ombri" --expect "init: envp foo=bar"
  --expect "init: mount proc 0"
  --expect "init: /proc/self/stat 1 \\(init\\) R 0"
  --expect "init child: parent 1"
  --expect "init: exit status 7"
  --expect "/dev/console"
  --expect "init:  ino ([0-9]+) nlink 3 size ${linked_size} sum ([0-9]+)[\\s\\S]*?init:  ino \\1 nlink 3 size ${linked_size} sum \\2[\\s\\S]*?init:  ino \\1 nlink 3 size ${linked_size} sum \\2"
  --expect "reboot: Power down"
  --reject "init: envp baz" --reject "init: argv foo=bar" --reject "init: envp y=1")
foreach(el el1 el2)
  set(el_args)
  if(el STREQUAL el2)
    set(el_args --el2)
  endif()
  ombri_qemu_test(NAME boot.init.${el} IMAGE Image ARGS --initramfs ${boot_initramfs} --smp 2 ${el_args}
    --bootargs "foo=bar baz -- x y=1" ${boot_init_expect})
endforeach()
# Through the UEFI firmware, the archive loaded by the stub from "initrd=" (which the runner
# puts last, so no "--" here).
ombri_qemu_test(NAME uefi.boot.init IMAGE Image ARGS --uefi --uefi-initrd ${boot_initramfs} --smp 2
  --param foo=bar --param baz
  --expect "Trying to unpack rootfs image as initramfs\\.\\.\\." --expect "Run /init as init process"
  --expect "init: pid 1" --expect "init: argv baz" --expect "init: envp foo=bar"
  --expect "init: exit status 7" --expect "reboot: Power down")
# "rdinit=" naming a file no loader takes: the fall-back list runs /bin/sh (the same program).
ombri_qemu_test(NAME boot.rdinit_not_a_program IMAGE Image ARGS --initramfs ${boot_initramfs}
  --param rdinit=/etc/not-a-program
  --expect "Run /etc/not-a-program as init process"
  --expect "Failed to execute /etc/not-a-program \\(error -8\\)"
  --expect "Run /sbin/init as init process" --expect "Run /bin/sh as init process"
  --expect "init: pid 1" --expect "init: argv /bin/sh" --expect "reboot: Power down")
# "init=" is never followed by the fall-back list.
ombri_qemu_test(NAME boot.init_missing IMAGE Image ARGS --initramfs ${boot_initramfs} --allow-panic
  --param rdinit=/etc/not-a-program --param init=/x
  --expect "Failed to execute /etc/not-a-program \\(error -8\\)"
  --expect "Kernel panic - not syncing: Requested init /x failed \\(error -2\\)\\."
  --reject "Run /bin/sh as init process")
# No initramfs: no /init, and no disk to mount a root from. The block file systems (ext4
# and its two older names) fail to open device 0:0 before any would be tried.
ombri_qemu_test(NAME boot.no_root IMAGE Image ARGS --allow-panic
  --expect "VFS: Cannot open root device \"\" or 0:0: error -6"
  --expect "Kernel panic - not syncing: VFS: Unable to mount root fs on 0:0"
  --reject "Run /init as init process")

# The rootfs step over archives of the real tools, as the boot loader placed them: each is
# unpacked, or refused with the unpacker's reason and kept as /initrd.image (one CPU model:
# nothing here depends on it).
set(unpack_line "Trying to unpack rootfs image as initramfs\\.\\.\\.")
set(not_initramfs "rootfs image is not initramfs")
foreach(kind newc.gzip newc.lz4 newc.none)
  ombri_qemu_test(NAME qemu.initramfs.${kind} ARGS --ktest initramfs --param ktest.initramfs=tree
    --initramfs ${initramfs_fixture_dir}/tree.${kind} --expect ${unpack_line} --reject ${not_initramfs})
endforeach()
ombri_qemu_test(NAME qemu.initramfs.combined ARGS --ktest initramfs --param ktest.initramfs=tree+extra
  --initramfs ${initramfs_combo} --expect ${unpack_line} --reject ${not_initramfs})
foreach(c "odc.none|incorrect cpio method used: use -H newc option"
          "crc.none|no cpio magic"
          "newc.xz|compression method xz not configured"
          "newc.zstd|invalid magic at start of compressed archive"
          "newc.lz4-frame|invalid magic at start of compressed archive")
  string(REPLACE "|" ";" parts "${c}")
  list(GET parts 0 kind)
  list(GET parts 1 reason)
  ombri_qemu_test(NAME qemu.initramfs.${kind} ARGS --ktest initramfs --param ktest.initramfs=initrd
    --param retain_initrd --initramfs ${initramfs_fixture_dir}/tree.${kind}
    --expect ${unpack_line} --expect "${not_initramfs} \\(${reason}\\)[;] looks like an initrd")
endforeach()
ombri_qemu_test(NAME qemu.initramfs.cut-gzip ARGS --ktest initramfs --param ktest.initramfs=initrd
  --param retain_initrd --initramfs ${initramfs_cut}
  --expect ${unpack_line} --expect "${not_initramfs} \\(read error\\)[;] looks like an initrd")
# Typed on the console through a pseudo-terminal: commands, Ctrl-C ending the foreground
# program with SIGINT, "poweroff".
add_test(NAME boot.console_session COMMAND python3 ${CMAKE_SOURCE_DIR}/init/tests/console_session.py
  ${CMAKE_SOURCE_DIR}/tools/qemu-run ${OMBRI_IMAGE_DIR}/Image ${boot_initramfs}
  ${CMAKE_BINARY_DIR}/qemu-logs/boot.console_session.log --ctrl-c)
set_tests_properties(boot.console_session PROPERTIES LABELS qemu TIMEOUT 150)
