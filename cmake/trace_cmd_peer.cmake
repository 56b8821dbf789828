# Debian's arm64 trace-cmd as a real peer of the tracing code: tools/install-deps unpacks it
# with its libraries into build/trace-cmd/root (never installed), and PAPI's tools beside it
# (with PAPI's preset table from usr/share/papi); the tree is packed once with
# busybox and its /init (usr/trace-cmd-peer/init).
#
# ombri_trace_cmd_test(NAME <name> COMMANDS <line>... [FILES <path>...] [TIMEOUT <s>] ARGS <runner arguments...>)
# appends an archive holding the command lines as /peer/commands and the FILES (programs, by
# their names up to the first dot) in /peer; /init runs each, echoing it
# and its status ("trace-cmd-peer: status N"), and the runner's --expect patterns (in ARGS)
# judge the output.
set(OMBRI_TRACE_CMD_ROOT ${CMAKE_SOURCE_DIR}/build/trace-cmd/root)
set(trace_cmd_peer_dir ${CMAKE_BINARY_DIR}/trace-cmd-peer)
set(trace_cmd_peer_base ${trace_cmd_peer_dir}/base.cpio.gz)
file(MAKE_DIRECTORY ${trace_cmd_peer_dir})
add_custom_command(OUTPUT ${trace_cmd_peer_base}
  COMMAND python3 ${CMAKE_SOURCE_DIR}/tools/python3-peer-list --root ${OMBRI_TRACE_CMD_ROOT}
    --program usr/bin/trace-cmd --keep usr/share/papi --busybox ${python3_peer_busybox}
    --init ${CMAKE_SOURCE_DIR}/usr/trace-cmd-peer/init -o ${trace_cmd_peer_dir}/base.list
  COMMAND python3 ${CMAKE_SOURCE_DIR}/tools/mkinitramfs -o ${trace_cmd_peer_base} ${trace_cmd_peer_dir}/base.list
  DEPENDS ${CMAKE_SOURCE_DIR}/tools/python3-peer-list ${CMAKE_SOURCE_DIR}/tools/mkinitramfs
    ${CMAKE_SOURCE_DIR}/usr/trace-cmd-peer/init ${CMAKE_SOURCE_DIR}/build/trace-cmd/.stamp
    ${OMBRI_TRACE_CMD_ROOT}/.stamp-papi ${python3_peer_busybox}
  COMMENT "Packing the trace-cmd peer's initramfs")
add_custom_target(trace_cmd_peer_base ALL DEPENDS ${trace_cmd_peer_base})

function(ombri_trace_cmd_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "COMMANDS;FILES;ARGS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 180)
  endif()
  set(own ${trace_cmd_peer_dir}/${T_NAME}-own.cpio.gz)
  set(both ${trace_cmd_peer_dir}/${T_NAME}.cpio.gz)
  string(REPLACE ";" "\n" commands "${T_COMMANDS}")
  file(GENERATE OUTPUT ${trace_cmd_peer_dir}/${T_NAME}.commands CONTENT "${commands}\n")
  set(lines "dir /peer 0755\nfile /peer/commands ${trace_cmd_peer_dir}/${T_NAME}.commands 0644\n")
  foreach(f ${T_FILES})
    get_filename_component(fname ${f} NAME_WE)
    string(APPEND lines "file /peer/${fname} ${f} 0755\n")
  endforeach()
  file(GENERATE OUTPUT ${trace_cmd_peer_dir}/${T_NAME}.list CONTENT "${lines}")
  add_custom_command(OUTPUT ${both}
    COMMAND python3 ${CMAKE_SOURCE_DIR}/tools/mkinitramfs -o ${own} ${trace_cmd_peer_dir}/${T_NAME}.list
    COMMAND cat ${trace_cmd_peer_base} ${own} > ${both}
    DEPENDS ${trace_cmd_peer_base} ${trace_cmd_peer_dir}/${T_NAME}.list ${trace_cmd_peer_dir}/${T_NAME}.commands
      ${T_FILES}
    COMMENT "Packing ${T_NAME}'s trace-cmd initramfs")
  add_custom_target(trace_cmd_peer_${T_NAME} ALL DEPENDS ${both})
  ombri_qemu_run(${T_NAME} Image ${T_TIMEOUT} --initramfs ${both} ${T_ARGS} --expect "trace-cmd-peer: done")
endfunction()
