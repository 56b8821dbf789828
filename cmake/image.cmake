# Image build: the freestanding AArch64 kernel, linked position-independently by our own
# linker script with RELR relocations. Produces ombri.elf (the unstripped kernel) and Image,
# and the test variant ombri-test.elf and Image-test that also carries the in-kernel test suites.
set(OMBRI_SYSROOT "${CMAKE_SOURCE_DIR}/build/sysroot-arm64" CACHE PATH "unpacked arm64 libraries")
# Debian's multiarch folder for arm64, as dpkg names it on this machine.
execute_process(COMMAND dpkg-architecture -aarm64 -qDEB_HOST_MULTIARCH
  OUTPUT_VARIABLE OMBRI_ARM64_MULTIARCH OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE multiarch_rc)
if(NOT multiarch_rc EQUAL 0 OR OMBRI_ARM64_MULTIARCH STREQUAL "")
  message(FATAL_ERROR "dpkg-architecture could not name the arm64 library folder: run tools/install-deps")
endif()
set(OMBRI_LIBDIR "${OMBRI_SYSROOT}/usr/lib/${OMBRI_ARM64_MULTIARCH}")

set(image_flags
  -ffreestanding -nostdlibinc -fno-builtin -fno-common -fno-strict-aliasing
  -mgeneral-regs-only -ffixed-x18 -fsanitize=shadow-call-stack
  -fpie -fno-plt -fdirect-access-external-data
  -fno-asynchronous-unwind-tables -fno-unwind-tables -fstack-protector-strong
  -march=armv8-a -mbranch-protection=none
  -Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers
  -Werror=return-type -Werror=implicit-function-declaration)
set(image_c_cxx_flags -include ${CMAKE_SOURCE_DIR}/arch/arm64/include/asm/image_visibility.h)
set(image_cxx_flags -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-use-cxa-atexit)

ombri_arch_sources(arm64 arm_src arm_ktest arm_tests)

function(ombri_image_objects target)
  add_library(${target} OBJECT ${ARGN})
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/include
    ${CMAKE_SOURCE_DIR}/arch/arm64/include)
  # The headers of the linked libraries, and our C-library headers that they include.
  target_include_directories(${target} SYSTEM PRIVATE ${CMAKE_SOURCE_DIR}/include/libc ${OMBRI_SYSROOT}/usr/include)
  target_compile_definitions(${target} PRIVATE OMBRI_IMAGE=1 $<$<COMPILE_LANGUAGE:ASM>:__ASSEMBLY__>)
  target_compile_options(${target} PRIVATE ${image_flags}
    $<$<COMPILE_LANGUAGE:C,CXX>:${image_c_cxx_flags}> $<$<COMPILE_LANGUAGE:CXX>:${image_cxx_flags}>)
endfunction()

ombri_image_objects(ombri_image_objs ${OMBRI_PORTABLE_SOURCES} ${arm_src})

# The version values of the kernel's exports come from the types each exporting file's
# debugging information records (tools/symbol_versions.py): those files get the full
# description of every type they see. tools/gen-symvers reads every object, again only
# those that changed, and writes one value section per export, linked beside the export
# tables, and the list that modules built against this kernel take their values from.
foreach(f ${OMBRI_PORTABLE_SOURCES} ${arm_src})
  file(READ ${CMAKE_SOURCE_DIR}/${f} text)
  if(text MATCHES "EXPORT_SYMBOL")
    set_property(SOURCE ${f} APPEND PROPERTY COMPILE_OPTIONS -g -fstandalone-debug -fno-eliminate-unused-debug-types)
  endif()
endforeach()
set(OMBRI_KERNEL_SYMVERS ${CMAKE_BINARY_DIR}/kernel.symvers)
set(OMBRI_KCRCTAB ${CMAKE_BINARY_DIR}/kcrctab.S)
set(symvers_gen ${CMAKE_SOURCE_DIR}/tools/gen-symvers)
add_custom_command(OUTPUT ${OMBRI_KCRCTAB} ${OMBRI_KERNEL_SYMVERS}
  COMMAND python3 ${symvers_gen} --cache ${CMAKE_BINARY_DIR}/symvers-cache.json --kcrctab ${OMBRI_KCRCTAB}
    --symvers ${OMBRI_KERNEL_SYMVERS} $<TARGET_OBJECTS:ombri_image_objs>
  DEPENDS $<TARGET_OBJECTS:ombri_image_objs> ${symvers_gen} ${CMAKE_SOURCE_DIR}/tools/symbol_versions.py
  COMMAND_EXPAND_LISTS
  COMMENT "Version values of the kernel's exports")
add_custom_target(kernel_symvers DEPENDS ${OMBRI_KCRCTAB} ${OMBRI_KERNEL_SYMVERS})

# The vDSO images, embedded by vdso_images.S; their symbol offsets are a generated header.
include(${CMAKE_SOURCE_DIR}/arch/arm64/kernel/vdso/vdso.cmake)
add_dependencies(ombri_image_objs vdso_images)
target_include_directories(ombri_image_objs PRIVATE ${OMBRI_VDSO_GENERATED})
add_dependencies(ombri_image_objs asn1_grammars)
target_include_directories(ombri_image_objs PRIVATE ${OMBRI_ASN1_GENERATED})
set_source_files_properties(arch/arm64/kernel/vdso_images.S PROPERTIES
  COMPILE_DEFINITIONS "OMBRI_VDSO_IMAGE=\"${OMBRI_VDSO_DIR}/vdso.so\";OMBRI_VDSO32_IMAGE=\"${OMBRI_VDSO_DIR}/vdso32.so\";OMBRI_KUSER32_IMAGE=\"${OMBRI_VDSO_DIR}/kuser32.bin\""
  OBJECT_DEPENDS "${OMBRI_VDSO_IMAGES}")
# The build configuration (gzip) and the headers archive (xz tar of include/), carried in
# the image by kernel/configs_data.S and shown as /proc/config.gz and kheaders.tar.xz.
file(READ ${CMAKE_SOURCE_DIR}/include/ombri/version.h version_h)
string(REGEX MATCH "OMBRI_VERSION \"([^\"]*)\"" _ "${version_h}")
set(OMBRI_VERSION_TEXT "${CMAKE_MATCH_1}")
set(OMBRI_BUILD_CONFIG ${CMAKE_BINARY_DIR}/generated/build.config)
configure_file(${CMAKE_SOURCE_DIR}/cmake/build.config.in ${OMBRI_BUILD_CONFIG} @ONLY)
set(OMBRI_CONFIG_GZ ${CMAKE_BINARY_DIR}/generated/config.gz)
set(OMBRI_KHEADERS_XZ ${CMAKE_BINARY_DIR}/generated/kheaders.tar.xz)
file(GLOB_RECURSE kheaders_inputs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/include/*)
add_custom_command(OUTPUT ${OMBRI_CONFIG_GZ}
  COMMAND python3 ${CMAKE_SOURCE_DIR}/tools/gzip-file ${OMBRI_BUILD_CONFIG} ${OMBRI_CONFIG_GZ}
  DEPENDS ${OMBRI_BUILD_CONFIG} ${CMAKE_SOURCE_DIR}/tools/gzip-file
  COMMENT "Compressing the build configuration")
add_custom_command(OUTPUT ${OMBRI_KHEADERS_XZ}
  COMMAND tar --sort=name --mtime=@0 --owner=0 --group=0 --numeric-owner -C ${CMAKE_SOURCE_DIR}
    -cJf ${OMBRI_KHEADERS_XZ} include
  DEPENDS ${kheaders_inputs}
  COMMENT "Archiving the kernel headers")
add_custom_target(build_archives DEPENDS ${OMBRI_CONFIG_GZ} ${OMBRI_KHEADERS_XZ})
add_dependencies(ombri_image_objs build_archives)
set_source_files_properties(kernel/configs_data.S PROPERTIES
  COMPILE_DEFINITIONS "OMBRI_CONFIG_GZ=\"${OMBRI_CONFIG_GZ}\";OMBRI_KHEADERS_XZ=\"${OMBRI_KHEADERS_XZ}\""
  OBJECT_DEPENDS "${OMBRI_CONFIG_GZ};${OMBRI_KHEADERS_XZ}")
ombri_image_objects(ombri_ktest_objs ${OMBRI_KTEST_SOURCES} ${arm_ktest})
add_dependencies(ombri_ktest_objs vdso_images)
target_include_directories(ombri_ktest_objs PRIVATE ${OMBRI_VDSO_GENERATED})

# The user test programs the in-kernel suites run; a suite that includes them names
# OMBRI_USR_DIR and is rebuilt when they change.
include(${CMAKE_SOURCE_DIR}/usr/usr.cmake)
include(${CMAKE_SOURCE_DIR}/usr/initramfs.cmake)
add_dependencies(ombri_ktest_objs usr_programs)
# The test modules, which the module suites carry with .incbin.
include(${CMAKE_SOURCE_DIR}/kernel/tests/modules/modules.cmake)
add_dependencies(ombri_ktest_objs test_modules)
target_compile_definitions(ombri_ktest_objs PRIVATE OMBRI_TEST_MODULES_DIR="${OMBRI_TEST_MODULES_DIR}")
target_compile_definitions(ombri_ktest_objs PRIVATE OMBRI_USR_DIR="${OMBRI_USR_DIR}")
target_include_directories(ombri_ktest_objs PRIVATE ${OMBRI_USR_DIR})
# The loader's bad-executable table: one mutation of usr/elf_marker.c per row, for both
# ABIs, made by tools/elf_fixtures.py with a header that lists the rows.
set(OMBRI_ELF_FIXTURES ${OMBRI_USR_DIR}/elf_fixtures)
set(elf_fixture_headers)
foreach(abi a64 a32)
  set(hdr ${OMBRI_ELF_FIXTURES}/elf_fixtures_${abi}.h)
  add_custom_command(OUTPUT ${hdr}
    COMMAND python3 ${CMAKE_SOURCE_DIR}/tools/elf_fixtures.py ${OMBRI_USR_DIR}/elf_marker.${abi}.exec
      ${OMBRI_ELF_FIXTURES} ${hdr} --prefix ${abi} --interp /rel_interp_${abi} --overlap-marker "Overlap marker"
    DEPENDS ${OMBRI_USR_DIR}/elf_marker.${abi}.exec ${CMAKE_SOURCE_DIR}/tools/elf_fixtures.py
    COMMENT "Making the ${abi} bad-executable fixtures")
  list(APPEND elf_fixture_headers ${hdr})
endforeach()
# A Thumb build of the exec chain's link: its entry address is odd, and it only runs when
# exec starts it in Thumb state.
set(chain_t32 ${OMBRI_USR_DIR}/exec_chain.t32.exec)
add_custom_command(OUTPUT ${chain_t32}
  COMMAND ${CMAKE_C_COMPILER} --target=armv7a-none-eabi -mthumb -fomit-frame-pointer -mfloat-abi=soft
    ${usr_flags} -DUSER_EXEC -fuse-ld=lld -static -Wl,-T,${usr_lds} -Wl,--build-id=none
    -Wl,-z,max-page-size=4096 ${CMAKE_SOURCE_DIR}/usr/exec_chain.c -o ${chain_t32}
  DEPENDS ${CMAKE_SOURCE_DIR}/usr/exec_chain.c ${usr_headers} ${usr_lds}
  COMMENT "Building the Thumb test executable exec_chain")
add_custom_target(elf_fixtures DEPENDS ${elf_fixture_headers} ${chain_t32})
add_dependencies(elf_fixtures usr_programs)
add_dependencies(ombri_ktest_objs elf_fixtures)
target_compile_definitions(ombri_ktest_objs PRIVATE OMBRI_ELF_FIXTURES="${OMBRI_ELF_FIXTURES}"
  OMBRI_ELF_FIXTURES_A64="${OMBRI_ELF_FIXTURES}/elf_fixtures_a64.h"
  OMBRI_ELF_FIXTURES_A32="${OMBRI_ELF_FIXTURES}/elf_fixtures_a32.h")
# The compressor suite's fixtures, made by the real tools on the build machine.
set(OMBRI_COMPRESS_FIXTURES ${CMAKE_BINARY_DIR}/compress_fixtures/compress_fixtures.h)
add_custom_command(OUTPUT ${OMBRI_COMPRESS_FIXTURES}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/compress_fixtures
  COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/crypto/tests/compress_fixtures.py ${OMBRI_COMPRESS_FIXTURES}
  DEPENDS ${CMAKE_SOURCE_DIR}/crypto/tests/compress_fixtures.py
  COMMENT "Compressing the compressor fixtures with the real tools")
add_custom_target(compress_fixtures DEPENDS ${OMBRI_COMPRESS_FIXTURES})
add_dependencies(ombri_ktest_objs compress_fixtures)
target_compile_definitions(ombri_ktest_objs PRIVATE OMBRI_COMPRESS_FIXTURES="${OMBRI_COMPRESS_FIXTURES}")
# The swap suites' headers, written by Debian's mkswap over files of the areas' sizes.
set(OMBRI_SWAP_FIXTURES ${CMAKE_BINARY_DIR}/swap_fixtures)
add_custom_command(OUTPUT ${OMBRI_SWAP_FIXTURES}/mkswap_64m.page
  COMMAND ${CMAKE_COMMAND} -E make_directory ${OMBRI_SWAP_FIXTURES}
  COMMAND ${CMAKE_COMMAND} -E rm -f mkswap_64m.img
  COMMAND truncate -s 64M mkswap_64m.img
  COMMAND /usr/sbin/mkswap -q -L ombri-swap mkswap_64m.img
  COMMAND dd if=mkswap_64m.img of=mkswap_64m.page bs=4096 count=1 status=none
  COMMAND ${CMAKE_COMMAND} -E rm -f mkswap_64m.img
  WORKING_DIRECTORY ${OMBRI_SWAP_FIXTURES}
  COMMENT "Writing a swap header with mkswap")
add_custom_target(swap_fixtures DEPENDS ${OMBRI_SWAP_FIXTURES}/mkswap_64m.page)
add_dependencies(ombri_ktest_objs swap_fixtures)
target_compile_definitions(ombri_ktest_objs PRIVATE OMBRI_SWAP_FIXTURES="${OMBRI_SWAP_FIXTURES}")
# The classic-filter benchmark's program (compiled by the host's libpcap) and frames (scapy's).
set(OMBRI_CLASSIC_BENCH_DATA ${CMAKE_BINARY_DIR}/classic_bench/classic_bpf_bench_data.h)
add_custom_command(OUTPUT ${OMBRI_CLASSIC_BENCH_DATA}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/classic_bench
  COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/bench/classic_bpf_bench_data.py ${OMBRI_CLASSIC_BENCH_DATA}
  DEPENDS ${CMAKE_SOURCE_DIR}/bench/classic_bpf_bench_data.py
  COMMENT "Compiling the classic-filter benchmark's program with libpcap and its frames with scapy")
add_custom_target(classic_bench_data DEPENDS ${OMBRI_CLASSIC_BENCH_DATA})
add_dependencies(ombri_ktest_objs classic_bench_data)
target_compile_definitions(ombri_ktest_objs PRIVATE OMBRI_CLASSIC_BENCH_DATA="${OMBRI_CLASSIC_BENCH_DATA}")
# System-call filters made by the host's libseccomp for the peer suite, one per architecture.
set(OMBRI_SECCOMP_PEER_DIR ${CMAKE_BINARY_DIR}/seccomp_peer)
add_custom_command(OUTPUT ${OMBRI_SECCOMP_PEER_DIR}/aarch64.bpf ${OMBRI_SECCOMP_PEER_DIR}/arm.bpf
    ${OMBRI_SECCOMP_PEER_DIR}/bench_aarch64.bpf
  COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/kernel/tests/seccomp_peer_filters.py ${OMBRI_SECCOMP_PEER_DIR}
  DEPENDS ${CMAKE_SOURCE_DIR}/kernel/tests/seccomp_peer_filters.py
  COMMENT "Making the peer suite's system-call filters with libseccomp")
add_custom_target(seccomp_peer_filters DEPENDS ${OMBRI_SECCOMP_PEER_DIR}/aarch64.bpf ${OMBRI_SECCOMP_PEER_DIR}/arm.bpf
  ${OMBRI_SECCOMP_PEER_DIR}/bench_aarch64.bpf)
add_dependencies(ombri_ktest_objs seccomp_peer_filters)
target_compile_definitions(ombri_ktest_objs PRIVATE OMBRI_SECCOMP_PEER_DIR="${OMBRI_SECCOMP_PEER_DIR}")
set_source_files_properties(kernel/tests/seccomp_peer_ktest.cpp bench/seccomp_bench_ktest.cpp PROPERTIES OBJECT_DEPENDS
  "${OMBRI_SECCOMP_PEER_DIR}/aarch64.bpf;${OMBRI_SECCOMP_PEER_DIR}/arm.bpf;${OMBRI_SECCOMP_PEER_DIR}/bench_aarch64.bpf")
# The SEOmbri policies of the user-space suite, written by the policy tool.
set(OMBRI_SEOMBRI_POLICY_DIR ${CMAKE_BINARY_DIR}/seombri-policies)
add_custom_command(OUTPUT ${OMBRI_SEOMBRI_POLICY_DIR}/.stamp
  COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tools/seombri_policy.py fixtures ${OMBRI_SEOMBRI_POLICY_DIR}
  COMMAND ${CMAKE_COMMAND} -E touch ${OMBRI_SEOMBRI_POLICY_DIR}/.stamp
  DEPENDS ${CMAKE_SOURCE_DIR}/tools/seombri_policy.py
  COMMENT "Writing the SEOmbri test policies")
add_custom_target(seombri_image_policies DEPENDS ${OMBRI_SEOMBRI_POLICY_DIR}/.stamp)
add_dependencies(ombri_ktest_objs seombri_image_policies)
target_compile_definitions(ombri_ktest_objs PRIVATE OMBRI_SEOMBRI_POLICY_DIR="${OMBRI_SEOMBRI_POLICY_DIR}")
foreach(f ${OMBRI_KTEST_SOURCES} ${arm_ktest})
  file(READ ${CMAKE_SOURCE_DIR}/${f} text)
  if(text MATCHES "OMBRI_USR_DIR")
    set_source_files_properties(${f} PROPERTIES OBJECT_DEPENDS "${usr_outputs}")
  endif()
  if(text MATCHES "OMBRI_TEST_MODULES_DIR")
    set_source_files_properties(${f} PROPERTIES OBJECT_DEPENDS "${OMBRI_TEST_MODULES}")
  endif()
endforeach()
set_property(SOURCE security/seombri/tests/seombri_calls_ktest.cpp security/seombri/tests/seombri_net_ktest.cpp
  bench/seombri_net_bench_ktest.cpp APPEND PROPERTY OBJECT_DEPENDS "${OMBRI_SEOMBRI_POLICY_DIR}/.stamp")

# The linker script is run through the preprocessor so that it shares the layout constants.
set(lds_in ${CMAKE_SOURCE_DIR}/arch/arm64/kernel/image.lds.S)
set(lds ${CMAKE_BINARY_DIR}/image.lds)
add_custom_command(OUTPUT ${lds}
  COMMAND ${CMAKE_C_COMPILER} --target=aarch64-none-elf -E -P -x c -D__ASSEMBLY__
    -I${CMAKE_SOURCE_DIR}/include -I${CMAKE_SOURCE_DIR}/arch/arm64/include ${lds_in} -o ${lds}
  DEPENDS ${lds_in} IMPLICIT_DEPENDS C ${lds_in}
  COMMENT "Preprocessing the linker script")
add_custom_target(image_lds DEPENDS ${lds})

set(image_libs ${OMBRI_LIBDIR}/libfdt.a ${OMBRI_LIBDIR}/libz.a ${OMBRI_LIBDIR}/liblzo2.a ${OMBRI_LIBDIR}/libzstd.a)

# The kernel defines some entry points under a library's own names (its adapters, which
# save x18 around the call): the library's copies are renamed so that the adapters reach them.
set(renamed_lz4 ${CMAKE_BINARY_DIR}/deps/liblz4.a)
add_custom_command(OUTPUT ${renamed_lz4}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/deps
  COMMAND ${CMAKE_OBJCOPY} --redefine-sym LZ4_decompress_safe=__lib_LZ4_decompress_safe
    --redefine-sym LZ4_decompress_safe_partial=__lib_LZ4_decompress_safe_partial
    --redefine-sym LZ4_compress_fast_extState=__lib_LZ4_compress_fast_extState
    ${OMBRI_LIBDIR}/liblz4.a ${renamed_lz4}
  DEPENDS ${OMBRI_LIBDIR}/liblz4.a
  COMMENT "Renaming the LZ4 library's entry points")
# OpenSSL's SHA-256 object: its scalar entry is global, its Advanced SIMD transform a local
# symbol, made reachable under the kernel's name for it.
set(sha256_armv8 ${CMAKE_BINARY_DIR}/deps/sha256-armv8.o)
add_custom_command(OUTPUT ${sha256_armv8}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/deps/libcrypto
  COMMAND ${CMAKE_COMMAND} -E chdir ${CMAKE_BINARY_DIR}/deps/libcrypto
    ${CMAKE_AR} x ${OMBRI_LIBDIR}/libcrypto.a libcrypto-lib-sha256-armv8.o
  COMMAND ${CMAKE_OBJCOPY} --globalize-symbol=sha256_block_neon
    --redefine-sym sha256_block_neon=sha256_neon_block_transform
    ${CMAKE_BINARY_DIR}/deps/libcrypto/libcrypto-lib-sha256-armv8.o ${sha256_armv8}
  DEPENDS ${OMBRI_LIBDIR}/libcrypto.a
  COMMENT "Taking OpenSSL's SHA-256 transforms")
add_custom_target(renamed_libs DEPENDS ${renamed_lz4} ${sha256_armv8})
list(APPEND image_libs ${renamed_lz4} ${sha256_armv8})

# The link options every image link shares.
function(ombri_image_link_setup elf)
  set_target_properties(${elf} PROPERTIES LINKER_LANGUAGE CXX LINK_DEPENDS ${lds} SUFFIX "")
  add_dependencies(${elf} image_lds renamed_libs)
  target_link_options(${elf} PRIVATE -nostdlib -fuse-ld=lld
    -Wl,-pie -Wl,--no-dynamic-linker -Wl,-z,norelro -Wl,-z,notext -Wl,--pack-dyn-relocs=relr
    -Wl,--build-id=sha1 -Wl,-z,max-page-size=4096 -Wl,--no-undefined -Wl,--gc-sections
    -Wl,-T,${lds} -Wl,-Map,${CMAKE_BINARY_DIR}/${elf}.map)
  target_link_libraries(${elf} PRIVATE ${image_libs})
endfunction()

# The image carries its own symbol table, which only a link can tell: a first link without
# one, a second with the first's symbols, and the last with the second's (the same size, so
# nothing moves again; tools/gen-kallsyms --check holds the last link to that).
function(ombri_link_image elf raw)
  set(ks ${CMAKE_BINARY_DIR}/kallsyms)
  set(gen ${CMAKE_SOURCE_DIR}/tools/gen-kallsyms)
  add_custom_command(OUTPUT ${ks}/${elf}.0.S
    COMMAND ${CMAKE_COMMAND} -E make_directory ${ks}
    COMMAND python3 ${gen} --empty ${ks}/${elf}.0.S
    DEPENDS ${gen} COMMENT "The empty symbol table of ${elf}")
  set(prev ${ks}/${elf}.0.S)
  foreach(stage 1 2)
    add_executable(${elf}.stage${stage} ${ARGN} ${prev})
    ombri_image_link_setup(${elf}.stage${stage})
    add_custom_command(OUTPUT ${ks}/${elf}.${stage}.S
      COMMAND python3 ${gen} $<TARGET_FILE:${elf}.stage${stage}> ${ks}/${elf}.${stage}.S
      DEPENDS ${elf}.stage${stage} ${gen} COMMENT "The symbol table of ${elf}, link ${stage}")
    set(prev ${ks}/${elf}.${stage}.S)
  endforeach()
  add_executable(${elf} ${ARGN} ${prev})
  ombri_image_link_setup(${elf})
  add_custom_command(TARGET ${elf} POST_BUILD
    COMMAND python3 ${gen} --check $<TARGET_FILE:${elf}> ${prev}
    COMMAND python3 ${symvers_gen} --check $<TARGET_FILE:${elf}> --symvers ${OMBRI_KERNEL_SYMVERS}
    COMMAND ${CMAKE_OBJCOPY} -O binary $<TARGET_FILE:${elf}> ${CMAKE_BINARY_DIR}/${raw}
    COMMAND python3 ${CMAKE_SOURCE_DIR}/tools/check-image ${CMAKE_BINARY_DIR}/${raw} $<TARGET_FILE:${elf}>
    COMMAND python3 ${CMAKE_SOURCE_DIR}/tools/check-barriers $<TARGET_FILE:${elf}>
      ${CMAKE_SOURCE_DIR}/include/ombri/task_offsets.h
    COMMENT "Making ${raw}")
endfunction()

ombri_link_image(ombri.elf Image $<TARGET_OBJECTS:ombri_image_objs> ${OMBRI_KCRCTAB})
# The test image also carries libpcap's interpreter, one object of Debian's arm64 libpcap.a,
# which the classic-filter benchmark holds the compiled filters to.
set(pcap_filter_obj ${CMAKE_BINARY_DIR}/deps/pcap/bpf_filter.o)
add_custom_command(OUTPUT ${pcap_filter_obj}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/deps/pcap
  COMMAND ${CMAKE_COMMAND} -E chdir ${CMAKE_BINARY_DIR}/deps/pcap ${CMAKE_AR} x ${OMBRI_LIBDIR}/libpcap.a bpf_filter.o
  DEPENDS ${OMBRI_LIBDIR}/libpcap.a
  COMMENT "Taking libpcap's interpreter out of its static library")
ombri_link_image(ombri-test.elf Image-test $<TARGET_OBJECTS:ombri_image_objs> $<TARGET_OBJECTS:ombri_ktest_objs>
  ${pcap_filter_obj} ${OMBRI_KCRCTAB})
