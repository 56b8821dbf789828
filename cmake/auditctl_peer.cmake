# Debian's arm64 auditctl as a real peer of the audit socket: tools/install-deps unpacks it
# with its libraries into build/auditd/root (never installed); the tree is packed with
# busybox and the run's /init (usr/auditctl-peer/init), which runs the steps and echoes each
# one's status.
set(OMBRI_AUDITD_ROOT ${CMAKE_SOURCE_DIR}/build/auditd/root)
set(auditctl_peer_dir ${CMAKE_BINARY_DIR}/auditctl-peer)
set(auditctl_peer_archive ${auditctl_peer_dir}/auditctl-peer.cpio.gz)
file(MAKE_DIRECTORY ${auditctl_peer_dir})
add_custom_command(OUTPUT ${auditctl_peer_archive}
  COMMAND python3 ${CMAKE_SOURCE_DIR}/tools/python3-peer-list --root ${OMBRI_AUDITD_ROOT}
    --program sbin/auditctl --busybox ${python3_peer_busybox}
    --init ${CMAKE_SOURCE_DIR}/usr/auditctl-peer/init -o ${auditctl_peer_dir}/base.list
  COMMAND python3 ${CMAKE_SOURCE_DIR}/tools/mkinitramfs -o ${auditctl_peer_archive} ${auditctl_peer_dir}/base.list
  DEPENDS ${CMAKE_SOURCE_DIR}/tools/python3-peer-list ${CMAKE_SOURCE_DIR}/tools/mkinitramfs
    ${CMAKE_SOURCE_DIR}/usr/auditctl-peer/init ${CMAKE_SOURCE_DIR}/build/auditd/.stamp ${python3_peer_busybox}
  COMMENT "Packing the auditctl peer's initramfs")
add_custom_target(auditctl_peer ALL DEPENDS ${auditctl_peer_archive})
