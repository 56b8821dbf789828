# Debian's arm64 setcap and getcap as a real peer of the capability module: tools/install-deps
# unpacks them with their libraries into build/libcap/root (never installed); the tree is
# packed with busybox, usr/cap_peer.c (from the image build) as /bin/cap_peer and the run's
# /init (usr/setcap-peer/init), which runs the steps and echoes each one's status.
set(OMBRI_LIBCAP_ROOT ${CMAKE_SOURCE_DIR}/build/libcap/root)
set(libcap_peer_dir ${CMAKE_BINARY_DIR}/libcap-peer)
set(libcap_peer_archive ${libcap_peer_dir}/setcap-peer.cpio.gz)
file(MAKE_DIRECTORY ${libcap_peer_dir})
file(GENERATE OUTPUT ${libcap_peer_dir}/programs.list
  CONTENT "file /bin/cap_peer ${OMBRI_IMAGE_DIR}/usr/cap_peer.a64.exec 0755\n")
add_custom_command(OUTPUT ${libcap_peer_archive}
  COMMAND python3 ${CMAKE_SOURCE_DIR}/tools/python3-peer-list --root ${OMBRI_LIBCAP_ROOT}
    --program sbin/setcap --busybox ${python3_peer_busybox}
    --init ${CMAKE_SOURCE_DIR}/usr/setcap-peer/init -o ${libcap_peer_dir}/base.list
  COMMAND python3 ${CMAKE_SOURCE_DIR}/tools/mkinitramfs -o ${libcap_peer_archive} ${libcap_peer_dir}/base.list
    ${libcap_peer_dir}/programs.list
  DEPENDS ${CMAKE_SOURCE_DIR}/tools/python3-peer-list ${CMAKE_SOURCE_DIR}/tools/mkinitramfs
    ${CMAKE_SOURCE_DIR}/usr/setcap-peer/init ${CMAKE_SOURCE_DIR}/build/libcap/.stamp ${python3_peer_busybox}
    ${libcap_peer_dir}/programs.list ${OMBRI_IMAGE_DIR}/usr/cap_peer.a64.exec
  COMMENT "Packing the setcap peer's initramfs")
add_custom_target(libcap_peer ALL DEPENDS ${libcap_peer_archive})
