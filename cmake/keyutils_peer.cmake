# Debian's arm64 keyctl and request-key as a real peer of the key service: tools/install-deps
# unpacks them with their libraries into build/keyutils/root (never installed); the tree is
# packed with busybox and the run's /init (usr/keyutils-peer/init), which runs the steps and
# echoes each one's status.
set(OMBRI_KEYUTILS_ROOT ${CMAKE_SOURCE_DIR}/build/keyutils/root)
set(keyutils_peer_dir ${CMAKE_BINARY_DIR}/keyutils-peer)
set(keyutils_peer_archive ${keyutils_peer_dir}/keyutils-peer.cpio.gz)
file(MAKE_DIRECTORY ${keyutils_peer_dir})
# The package's handler of "debug:" keys, which the tree walk leaves out with the rest of
# /usr/share.
file(GENERATE OUTPUT ${keyutils_peer_dir}/share.list
  CONTENT "dir /usr/share 0755\ndir /usr/share/keyutils 0755\nfile /usr/share/keyutils/request-key-debug.sh ${OMBRI_KEYUTILS_ROOT}/usr/share/keyutils/request-key-debug.sh 0755\n")
add_custom_command(OUTPUT ${keyutils_peer_archive}
  COMMAND python3 ${CMAKE_SOURCE_DIR}/tools/python3-peer-list --root ${OMBRI_KEYUTILS_ROOT}
    --program bin/keyctl --busybox ${python3_peer_busybox}
    --init ${CMAKE_SOURCE_DIR}/usr/keyutils-peer/init -o ${keyutils_peer_dir}/base.list
  COMMAND python3 ${CMAKE_SOURCE_DIR}/tools/mkinitramfs -o ${keyutils_peer_archive} ${keyutils_peer_dir}/base.list
    ${keyutils_peer_dir}/share.list
  DEPENDS ${CMAKE_SOURCE_DIR}/tools/python3-peer-list ${CMAKE_SOURCE_DIR}/tools/mkinitramfs
    ${CMAKE_SOURCE_DIR}/usr/keyutils-peer/init ${CMAKE_SOURCE_DIR}/build/keyutils/.stamp ${python3_peer_busybox}
    ${keyutils_peer_dir}/share.list
  COMMENT "Packing the keyutils peer's initramfs")
add_custom_target(keyutils_peer ALL DEPENDS ${keyutils_peer_archive})
