# The test initramfs: usr/initramfs.list and every usr/ executable (the 64-bit ones in /bin,
# the 32-bit ones in /bin/a32), packed by tools/mkinitramfs with cpio and gzip.
set(usr_initramfs ${OMBRI_USR_DIR}/initramfs.cpio.gz)
set(usr_initramfs_list ${OMBRI_USR_DIR}/initramfs-programs.list)
set(usr_initramfs_lines "")
set(usr_initramfs_execs)
foreach(src ${usr_programs})
  get_filename_component(name ${src} NAME_WE)
  string(APPEND usr_initramfs_lines "file /bin/${name} ${OMBRI_USR_DIR}/${name}.a64.exec 0755\n")
  string(APPEND usr_initramfs_lines "file /bin/a32/${name} ${OMBRI_USR_DIR}/${name}.a32.exec 0755\n")
  list(APPEND usr_initramfs_execs ${OMBRI_USR_DIR}/${name}.a64.exec ${OMBRI_USR_DIR}/${name}.a32.exec)
endforeach()
file(GENERATE OUTPUT ${usr_initramfs_list} CONTENT "${usr_initramfs_lines}")
add_custom_command(OUTPUT ${usr_initramfs}
  COMMAND python3 ${CMAKE_SOURCE_DIR}/tools/mkinitramfs -o ${usr_initramfs}
    ${CMAKE_SOURCE_DIR}/usr/initramfs.list ${usr_initramfs_list}
  DEPENDS ${CMAKE_SOURCE_DIR}/tools/mkinitramfs ${CMAKE_SOURCE_DIR}/usr/initramfs.list ${usr_initramfs_execs}
  COMMENT "Packing the test initramfs")
add_custom_target(usr_initramfs ALL DEPENDS ${usr_initramfs})
