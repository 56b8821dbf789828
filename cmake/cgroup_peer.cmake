# Debian's arm64 procps and cgroup-tools as real peers of the control groups: tools/install-deps
# unpacks them with their libraries and the C library's loader into build/cgroup-peer/root
# (never installed); the tree is packed with our own first program (usr/cgroup_peer.c), which
# runs them from children it places in groups and namespaces (fork, execve, wait; no shell).
set(OMBRI_CGROUP_PEER_ROOT ${CMAKE_SOURCE_DIR}/build/cgroup-peer/root)
set(cgroup_peer_dir ${CMAKE_BINARY_DIR}/cgroup-peer)
set(cgroup_peer_cpio ${cgroup_peer_dir}/cgroup-peer.cpio.gz)
file(MAKE_DIRECTORY ${cgroup_peer_dir})
add_custom_command(OUTPUT ${cgroup_peer_cpio}
  COMMAND python3 ${CMAKE_SOURCE_DIR}/tools/python3-peer-list --root ${OMBRI_CGROUP_PEER_ROOT}
    --program bin/ps --busybox ${python3_peer_busybox}
    --init ${OMBRI_IMAGE_DIR}/usr/cgroup_peer.a64.exec -o ${cgroup_peer_dir}/cgroup-peer.list
  COMMAND python3 ${CMAKE_SOURCE_DIR}/tools/mkinitramfs -o ${cgroup_peer_cpio} ${cgroup_peer_dir}/cgroup-peer.list
  DEPENDS ${CMAKE_SOURCE_DIR}/tools/python3-peer-list ${CMAKE_SOURCE_DIR}/tools/mkinitramfs
    ${OMBRI_IMAGE_DIR}/usr/cgroup_peer.a64.exec ${CMAKE_SOURCE_DIR}/build/cgroup-peer/.stamp ${python3_peer_busybox}
  COMMENT "Packing the cgroup peer's initramfs")
add_custom_target(cgroup_peer_initramfs ALL DEPENDS ${cgroup_peer_cpio})
