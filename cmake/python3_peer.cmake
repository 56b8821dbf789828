# The python3 peer: Debian's arm64 python3 with its C library and standard library (unpacked
# by tools/install-deps into build/python3/root), busybox for its /init, packed once into
# python3-peer/base.cpio.gz. Each test appends a small archive holding its script as
# /peer/test.py; the kernel unpacks the two one after the other.
#
# ombri_python3_test(NAME <name> SCRIPT <file in the tree> [FILES <more files>...]
#                    [TIMEOUT <s>] [IMAGE <image>] ARGS <runner arguments...>)
# boots the production image (or IMAGE, such as the test variant Image-test) on that pair; the run passes when /init reports python3's exit
# status 0 (the script fails itself, with a non-zero status, on any check it does not pass).
# FILES go into /peer beside the script (modules it imports), with usr/python3-peer/
# peer_check.py, the check helpers every script uses.
set(OMBRI_PYTHON3_ROOT ${CMAKE_SOURCE_DIR}/build/python3/root)
set(python3_peer_dir ${CMAKE_BINARY_DIR}/python3-peer)
set(python3_peer_base ${python3_peer_dir}/base.cpio.gz)
set(python3_peer_busybox ${CMAKE_SOURCE_DIR}/build/busybox/arm64/bin/busybox)
file(MAKE_DIRECTORY ${python3_peer_dir})
add_custom_command(OUTPUT ${python3_peer_base}
  COMMAND python3 ${CMAKE_SOURCE_DIR}/tools/python3-peer-list --root ${OMBRI_PYTHON3_ROOT}
    --busybox ${python3_peer_busybox} --init ${CMAKE_SOURCE_DIR}/usr/python3-peer/init
    -o ${python3_peer_dir}/base.list
  COMMAND python3 ${CMAKE_SOURCE_DIR}/tools/mkinitramfs -o ${python3_peer_base} ${python3_peer_dir}/base.list
  DEPENDS ${CMAKE_SOURCE_DIR}/tools/python3-peer-list ${CMAKE_SOURCE_DIR}/tools/mkinitramfs
    ${CMAKE_SOURCE_DIR}/usr/python3-peer/init ${CMAKE_SOURCE_DIR}/build/python3/.stamp
    ${CMAKE_SOURCE_DIR}/build/python3/root/.stamp-netlink ${CMAKE_SOURCE_DIR}/build/python3/root/.stamp-liburing
    ${CMAKE_SOURCE_DIR}/build/python3/root/.stamp-ethtool
    ${python3_peer_busybox}
  COMMENT "Packing the python3 peer's initramfs")
add_custom_target(python3_peer_base ALL DEPENDS ${python3_peer_base})

function(ombri_python3_test)
  cmake_parse_arguments(T "" "NAME;SCRIPT;TIMEOUT;IMAGE" "FILES;ARGS" ${ARGN})
  if(NOT T_IMAGE)
    set(T_IMAGE Image)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 240)
  endif()
  set(own ${python3_peer_dir}/${T_NAME}-own.cpio.gz)
  set(both ${python3_peer_dir}/${T_NAME}.cpio.gz)
  set(lines "dir /peer 0755\nfile /peer/test.py ${CMAKE_SOURCE_DIR}/${T_SCRIPT} 0644\n")
  set(deps ${CMAKE_SOURCE_DIR}/${T_SCRIPT})
  foreach(f usr/python3-peer/peer_check.py ${T_FILES})
    get_filename_component(n ${f} NAME)
    string(APPEND lines "file /peer/${n} ${CMAKE_SOURCE_DIR}/${f} 0644\n")
    list(APPEND deps ${CMAKE_SOURCE_DIR}/${f})
  endforeach()
  file(GENERATE OUTPUT ${python3_peer_dir}/${T_NAME}.list CONTENT "${lines}")
  add_custom_command(OUTPUT ${both}
    COMMAND python3 ${CMAKE_SOURCE_DIR}/tools/mkinitramfs -o ${own} ${python3_peer_dir}/${T_NAME}.list
    COMMAND cat ${python3_peer_base} ${own} > ${both}
    DEPENDS ${python3_peer_base} ${python3_peer_dir}/${T_NAME}.list ${deps}
    COMMENT "Packing ${T_NAME}'s python3 initramfs")
  add_custom_target(python3_peer_${T_NAME} ALL DEPENDS ${both})
  # Python starts slowly in a guest on a loaded host (pyroute2's import alone takes tens of
  # seconds then): the runner's own limit is three minutes unless the test names one.
  set(limit)
  if(NOT "--timeout" IN_LIST T_ARGS)
    set(limit --timeout 180)
  endif()
  ombri_qemu_run(${T_NAME} ${T_IMAGE} ${T_TIMEOUT} --initramfs ${both} --expect "python3-peer: exit 0" ${limit} ${T_ARGS})
endfunction()
