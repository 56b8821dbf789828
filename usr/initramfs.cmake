# The test initramfs: usr/initramfs.list, the first program as /init, and every usr/
# executable (the 64-bit ones in /bin, the 32-bit ones in /bin/a32), packed by
# tools/mkinitramfs with cpio and gzip. `make run` boots it.
set(usr_initramfs ${OMBRI_USR_DIR}/initramfs.cpio.gz)
set(usr_initramfs_list ${OMBRI_USR_DIR}/initramfs-programs.list)
set(usr_initramfs_lines "")
set(usr_initramfs_execs)
foreach(src ${usr_programs})
  get_filename_component(name ${src} NAME_WE)
  # The first program is /init (and /bin/sh), never /bin/init: the fall-back list would
  # find it before /bin/sh.
  if(NOT name STREQUAL "init")
    string(APPEND usr_initramfs_lines "file /bin/${name} ${OMBRI_USR_DIR}/${name}.a64.exec 0755\n")
  endif()
  string(APPEND usr_initramfs_lines "file /bin/a32/${name} ${OMBRI_USR_DIR}/${name}.a32.exec 0755\n")
  list(APPEND usr_initramfs_execs ${OMBRI_USR_DIR}/${name}.a64.exec ${OMBRI_USR_DIR}/${name}.a32.exec)
endforeach()
# The first program, also the last of the kernel's fall-backs (/bin/sh), and a text file
# with execute rights, which no loader takes.
string(APPEND usr_initramfs_lines "file /init ${OMBRI_USR_DIR}/init.a64.exec 0755\n")
string(APPEND usr_initramfs_lines "file /bin/sh ${OMBRI_USR_DIR}/init.a64.exec 0755\n")
string(APPEND usr_initramfs_lines "file /etc/not-a-program ${CMAKE_SOURCE_DIR}/usr/initramfs.list 0755\n")
# One file under three names (cpio writes the body once, with the last of them).
string(APPEND usr_initramfs_lines "file /etc/linked ${CMAKE_SOURCE_DIR}/usr/lib/user.h 0644\n")
string(APPEND usr_initramfs_lines "hardlink /etc/linked-2 /etc/linked\nhardlink /etc/linked-3 /etc/linked\n")
file(GENERATE OUTPUT ${usr_initramfs_list} CONTENT "${usr_initramfs_lines}")
add_custom_command(OUTPUT ${usr_initramfs}
  COMMAND python3 ${CMAKE_SOURCE_DIR}/tools/mkinitramfs -o ${usr_initramfs}
    ${CMAKE_SOURCE_DIR}/usr/initramfs.list ${usr_initramfs_list}
  DEPENDS ${CMAKE_SOURCE_DIR}/tools/mkinitramfs ${CMAKE_SOURCE_DIR}/usr/initramfs.list ${usr_initramfs_list}
    ${CMAKE_SOURCE_DIR}/usr/lib/user.h ${usr_initramfs_execs}
  COMMENT "Packing the test initramfs")
add_custom_target(usr_initramfs ALL DEPENDS ${usr_initramfs})
