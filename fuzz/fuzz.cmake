# Fuzz targets: one libFuzzer executable per parser of outside input, fuzz/<name>/<name>_fuzz.cpp
# with its seed corpus in fuzz/<name>/corpus/. Each links the host build's kernel library
# under ASan and UBSan; the kernel sources a target names with COVER get libFuzzer's coverage
# instrumentation, so the search is guided by the parser's own branches.
#
# `make fuzz` runs every target for a bounded time (tools/fuzz-run); ctest replays each
# corpus and runs 10,000 fresh inputs (label "fuzz").
set(OMBRI_FUZZ_DIR ${CMAKE_SOURCE_DIR}/fuzz)
set(OMBRI_FUZZ_TARGETS)

add_library(ombri_fuzz_harness STATIC ${OMBRI_FUZZ_DIR}/harness/fuzz_kernel.cpp)
target_link_libraries(ombri_fuzz_harness PUBLIC ombri_kernel)
target_include_directories(ombri_fuzz_harness PUBLIC ${OMBRI_FUZZ_DIR}/harness)

# ombri_fuzz_target(<name> COVER <kernel sources...> [LIBS ...] [DEPENDS ...] [LINK_OPTIONS ...]
#                   [FLAGS <libFuzzer flags>...])
function(ombri_fuzz_target name)
  cmake_parse_arguments(F "" "" "COVER;LIBS;DEPENDS;LINK_OPTIONS;FLAGS" ${ARGN})
  set(exe fuzz_${name})
  add_executable(${exe} ${OMBRI_FUZZ_DIR}/${name}/${name}_fuzz.cpp)
  target_compile_options(${exe} PRIVATE -fsanitize=fuzzer)
  target_link_options(${exe} PRIVATE -fsanitize=fuzzer ${F_LINK_OPTIONS})
  target_link_libraries(${exe} PRIVATE ombri_fuzz_harness ${F_LIBS})
  if(F_DEPENDS)
    add_dependencies(${exe} ${F_DEPENDS})
  endif()
  # Only the kernel library's copy: other libraries built from the same sources (the
  # benchmarks') link without the fuzzer runtime.
  foreach(src ${F_COVER})
    set_property(SOURCE ${src} APPEND PROPERTY COMPILE_OPTIONS
      $<$<STREQUAL:$<TARGET_PROPERTY:NAME>,ombri_kernel>:-fsanitize=fuzzer-no-link>)
  endforeach()
  add_test(NAME fuzz.${name} COMMAND python3 ${CMAKE_SOURCE_DIR}/tools/fuzz-run --replay
    --build ${CMAKE_BINARY_DIR} ${name})
  # 10,000 fresh inputs take a heavy target half a minute alone and minutes beside a full
  # parallel run; a hang is caught per input by the runner (HANG_S), so the whole run gets room.
  set_tests_properties(fuzz.${name} PROPERTIES LABELS "host;fuzz" TIMEOUT 900
    ENVIRONMENT "OMBRI_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
  string(REPLACE ";" " " flags "${F_FLAGS}")
  set(OMBRI_FUZZ_TARGETS ${OMBRI_FUZZ_TARGETS} "${name} ${flags}" PARENT_SCOPE)
endfunction()

file(GLOB fuzz_rules CONFIGURE_DEPENDS ${OMBRI_FUZZ_DIR}/*/fuzz.cmake)
foreach(rules ${fuzz_rules})
  include(${rules})
endforeach()

# tools/fuzz-run finds the targets, each with its own libFuzzer flags, from this list.
string(REPLACE ";" "\n" fuzz_list "${OMBRI_FUZZ_TARGETS}")
file(WRITE ${CMAKE_BINARY_DIR}/fuzz-targets.txt "${fuzz_list}\n")
