# Host build: the portable kernel sources on the host port (arch/host), unit-tested with
# GoogleTest under AddressSanitizer and UndefinedBehaviorSanitizer. ctest runs from here,
# including the tests that boot the image build under QEMU.
find_package(GTest REQUIRED)
enable_testing()

set(OMBRI_IMAGE_DIR "${CMAKE_SOURCE_DIR}/build/image" CACHE PATH "the image build tree")
set(OMBRI_SANITIZE -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
add_compile_options(${OMBRI_SANITIZE} -Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers
  -Werror=return-type -Werror=implicit-function-declaration)
add_link_options(${OMBRI_SANITIZE})
# Every host test is its own executable holding the whole kernel library (some 650 of them),
# so what each copies is most of the build folder's size. The debugging information stays in
# one .dwo file beside each object (gdb and the sanitizers' symbolizer find it there), and the
# executables are not position-independent, which spares each its table of load-time
# relocations. What is left of the debugging information is kept compressed.
add_compile_options(-gsplit-dwarf)
add_link_options(-no-pie -Wl,--compress-debug-sections=zlib)

ombri_arch_sources(host host_src host_ktest host_tests)
set(kernel_src ${OMBRI_PORTABLE_SOURCES} ${OMBRI_ARM64_HOST_TESTED})
list(REMOVE_ITEM kernel_src ${OMBRI_IMAGE_ONLY})

add_library(ombri_kernel STATIC ${kernel_src} ${host_src})
target_include_directories(ombri_kernel PUBLIC ${CMAKE_SOURCE_DIR}/include ${CMAKE_SOURCE_DIR}/arch/host/include)
target_compile_definitions(ombri_kernel PUBLIC OMBRI_HOST=1)
target_compile_options(ombri_kernel PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti -fno-threadsafe-statics>)
# Kernel code sees no host C library: only the compiler's freestanding headers, and the
# C-library names it defines itself are renamed so that they do not collide with the host's.
set_source_files_properties(${kernel_src} PROPERTIES COMPILE_OPTIONS
  "-ffreestanding;-nostdlibinc;-fno-builtin;-include;${CMAKE_SOURCE_DIR}/arch/host/include/asm/host_names.h;-isystem;${CMAKE_SOURCE_DIR}/include/libc;-isystem;${CMAKE_SOURCE_DIR}/build/sysroot-arm64/usr/include")
set_source_files_properties(${host_src} PROPERTIES COMPILE_DEFINITIONS OMBRI_HOST_PORT=1)
target_link_libraries(ombri_kernel PUBLIC fdt ${CMAKE_DL_LIBS})
# The vDSO images and their symbol offsets, which the signal-frame tests read.
include(${CMAKE_SOURCE_DIR}/arch/arm64/kernel/vdso/vdso.cmake)
add_dependencies(ombri_kernel vdso_images)
target_include_directories(ombri_kernel PUBLIC ${OMBRI_VDSO_GENERATED})
add_dependencies(ombri_kernel asn1_grammars)
target_include_directories(ombri_kernel PUBLIC ${OMBRI_ASN1_GENERATED})

# The Dependencies that kernel code calls (through its adapters): their headers alone, not
# the rest of the host's include directory, and the host's shared libraries.
set(OMBRI_DEPS_INCLUDE ${CMAKE_BINARY_DIR}/deps-include)
file(MAKE_DIRECTORY ${OMBRI_DEPS_INCLUDE})
foreach(h zlib.h zconf.h lz4.h zstd.h zstd_errors.h lzo)
  file(CREATE_LINK /usr/include/${h} ${OMBRI_DEPS_INCLUDE}/${h} SYMBOLIC)
endforeach()
target_include_directories(ombri_kernel PRIVATE ${OMBRI_DEPS_INCLUDE})
target_link_libraries(ombri_kernel PUBLIC z lz4 zstd lzo2)

# ombri_host_test(<source> [LIBS ...]): one GoogleTest executable and one ctest entry.
function(ombri_host_test src)
  cmake_parse_arguments(T "" "" "LIBS;DEPENDS" ${ARGN})
  string(REGEX REPLACE "\\.cpp$" "" name ${src})
  string(REPLACE "/" "." test_name ${name})
  string(REPLACE "/" "_" exe ${name})
  add_executable(${exe} ${CMAKE_SOURCE_DIR}/${src})
  target_link_libraries(${exe} PRIVATE ombri_kernel GTest::gtest GTest::gtest_main ${T_LIBS})
  if(T_DEPENDS)
    add_dependencies(${exe} ${T_DEPENDS})
  endif()
  add_test(NAME ${test_name} COMMAND ${exe})
  set_tests_properties(${test_name} PROPERTIES
    ENVIRONMENT "OMBRI_SOURCE_DIR=${CMAKE_SOURCE_DIR};OMBRI_BINARY_DIR=${CMAKE_BINARY_DIR};OMBRI_IMAGE_DIR=${OMBRI_IMAGE_DIR};LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tools/lsan-peers.supp"
    LABELS host TIMEOUT 300)
endfunction()

# ombri_qemu_test(NAME <name> [IMAGE Image-test] ARGS <runner arguments...>): boots the image
# under QEMU with tools/qemu-run; the runner's exit status is the result.
#
# The runner's default CPU is cortex-a76, and suites that care about a missing feature also
# run on cortex-a57 (no PAN, no LSE atomics). Every in-kernel suite run that names no CPU of
# its own runs once more, as <name>.<cpu>, on each CPU of OMBRI_QEMU_MATRIX_CPUS: "max" has
# every feature QEMU models (pointer authentication, BTI, SVE, SME, 4 KiB pages with 52-bit
# addresses), so code that takes a feature that is there for one that is not shows up.
# Runs that end in a panic on purpose say nothing about the CPU and are left out.
set(OMBRI_QEMU_MATRIX_CPUS max)
# The production image boots to its first program: a run that names no archive of its own
# and does not end in a panic on purpose gets the test initramfs, whose /init reports and
# powers the machine off (through the firmware's initrd= under UEFI).
function(ombri_qemu_run name image timeout)
  set(first_program)
  if(image STREQUAL "Image" AND NOT "--initramfs" IN_LIST ARGN AND NOT "--uefi-initrd" IN_LIST ARGN
     AND NOT "--allow-panic" IN_LIST ARGN)
    if("--uefi" IN_LIST ARGN)
      set(first_program --uefi-initrd ${OMBRI_IMAGE_DIR}/usr/initramfs.cpio.gz)
    else()
      set(first_program --initramfs ${OMBRI_IMAGE_DIR}/usr/initramfs.cpio.gz)
    endif()
  endif()
  add_test(NAME ${name} COMMAND python3 ${CMAKE_SOURCE_DIR}/tools/qemu-run
    --image ${OMBRI_IMAGE_DIR}/${image} --log ${CMAKE_BINARY_DIR}/qemu-logs/${name}.log ${first_program} ${ARGN})
  # ctest's limit stays a minute past the runner's own (its --timeout, 60 s unless given), so a
  # slow run ends with the runner's diagnosis and the log it keeps, not with ctest's kill.
  set(runner_limit 60)
  list(FIND ARGN --timeout at)
  if(NOT at EQUAL -1)
    math(EXPR at "${at} + 1")
    list(GET ARGN ${at} runner_limit)
  endif()
  math(EXPR least "${runner_limit} + 60")
  if(timeout LESS least)
    set(timeout ${least})
  endif()
  set_tests_properties(${name} PROPERTIES LABELS qemu TIMEOUT ${timeout})
endfunction()
function(ombri_qemu_test)
  cmake_parse_arguments(T "" "NAME;IMAGE;TIMEOUT" "ARGS" ${ARGN})
  if(NOT T_IMAGE)
    set(T_IMAGE Image-test)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  ombri_qemu_run(${T_NAME} ${T_IMAGE} ${T_TIMEOUT} ${T_ARGS})
  if(T_NAME MATCHES "^ktest\\." AND NOT "--cpu" IN_LIST T_ARGS AND NOT "--allow-panic" IN_LIST T_ARGS)
    foreach(cpu ${OMBRI_QEMU_MATRIX_CPUS})
      ombri_qemu_run(${T_NAME}.${cpu} ${T_IMAGE} ${T_TIMEOUT} ${T_ARGS} --cpu ${cpu})
    endforeach()
  endif()
endfunction()

# ombri_dtc_fixture(<target> <dts>...): compiles each tree source (relative to the source
# tree) with dtc into of-fixtures/<name>.dtb, all under one target for the tests' DEPENDS.
function(ombri_dtc_fixture target)
  set(dir ${CMAKE_BINARY_DIR}/of-fixtures)
  file(MAKE_DIRECTORY ${dir})
  set(dtbs)
  foreach(dts ${ARGN})
    get_filename_component(name ${dts} NAME_WE)
    add_custom_command(OUTPUT ${dir}/${name}.dtb
      COMMAND dtc -q -I dts -O dtb -o ${dir}/${name}.dtb ${CMAKE_SOURCE_DIR}/${dts}
      DEPENDS ${CMAKE_SOURCE_DIR}/${dts} COMMENT "dtc ${name}.dts")
    list(APPEND dtbs ${dir}/${name}.dtb)
  endforeach()
  add_custom_target(${target} DEPENDS ${dtbs})
endfunction()

include(${CMAKE_SOURCE_DIR}/cmake/python3_peer.cmake)
include(${CMAKE_SOURCE_DIR}/cmake/trace_cmd_peer.cmake)
include(${CMAKE_SOURCE_DIR}/cmake/libcap_peer.cmake)
include(${CMAKE_SOURCE_DIR}/cmake/cgroup_peer.cmake)
include(${CMAKE_SOURCE_DIR}/cmake/keyutils_peer.cmake)
include(${CMAKE_SOURCE_DIR}/cmake/auditctl_peer.cmake)

# Host tests whose folder has no rules of its own are registered one per file. A folder's
# rules may name registered suites in OMBRI_SLOW_HOST_TESTS: those that make and check
# volumes with outside tools get fifteen minutes on a loaded host instead of five.
set(OMBRI_CUSTOM_TESTS)
set(OMBRI_SLOW_HOST_TESTS)
foreach(cm ${OMBRI_TEST_CMAKE})
  include(${cm})
endforeach()
foreach(t ${OMBRI_HOST_TESTS} ${host_tests})
  list(FIND OMBRI_CUSTOM_TESTS ${t} idx)
  if(idx EQUAL -1)
    ombri_host_test(${t})
  endif()
endforeach()
foreach(t ${OMBRI_SLOW_HOST_TESTS})
  set_tests_properties(${t} PROPERTIES TIMEOUT 900)
endforeach()

# Fuzz targets: built with the tests; ctest replays their corpora, `make fuzz` fuzzes them.
include(${CMAKE_SOURCE_DIR}/fuzz/fuzz.cmake)

# Benchmarks: built, never part of the ctest run.
include(${CMAKE_SOURCE_DIR}/bench/bench.cmake OPTIONAL)
