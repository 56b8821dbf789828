# The test modules: relocatable AArch64 objects built as this kernel's modules are, in both
# builds (host tests load them into buffers; the test image carries them). Each is compiled
# without position-independent code, given its record file by tools/gen-module-record
# (which fails on relocation types the loader does not apply) and linked with ld -r.
# Each is compiled with the debugging information its exports' version values are read from
# (tools/symbol_versions.py), which the link then strips. In the image build the modules are
# built against the kernel's own version values (kernel.symvers); the host build has none.
# Outputs: ${OMBRI_TEST_MODULES_DIR}/<name>.ko, target test_modules.
set(OMBRI_TEST_MODULES_DIR ${CMAKE_BINARY_DIR}/modules)
set(tm_src ${CMAKE_SOURCE_DIR}/kernel/tests/modules)
set(tm_gen ${CMAKE_SOURCE_DIR}/tools/gen-module-record)
set(tm_versions ${CMAKE_SOURCE_DIR}/tools/symbol_versions.py)
set(tm_flags --target=aarch64-none-elf -O2 -ffreestanding -nostdlibinc -fno-builtin -fno-common
  -fno-strict-aliasing -mgeneral-regs-only -ffixed-x18 -fsanitize=shadow-call-stack -fno-pic -mcmodel=small
  -fno-asynchronous-unwind-tables -fno-unwind-tables -fno-stack-protector -march=armv8-a
  -mbranch-protection=none -g -fstandalone-debug -fno-eliminate-unused-debug-types -DOMBRI_IMAGE=1 -DMODULE=1 -I${CMAKE_SOURCE_DIR}/include
  -I${CMAKE_SOURCE_DIR}/arch/arm64/include -isystem ${CMAKE_SOURCE_DIR}/include/libc -Wall -Werror)
set(tm_cxx_flags -std=gnu++20 -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-use-cxa-atexit)
file(GLOB_RECURSE tm_headers CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/include/ombri/*.h ${tm_src}/*.h
  ${CMAKE_SOURCE_DIR}/arch/arm64/include/asm/*.h)
set(OMBRI_TEST_MODULES)

# ombri_test_module(<name> SOURCE <file> [MODNAME <module name>] [OUT_OF_TREE] [NO_VERSIONS]
#   [IMPORTS <module>...] [FLAGS <compiler flags>...]): <name>.ko (the module MODNAME, by
#   default <name>), and <name>.exports with its exports' values.
function(ombri_test_module name)
  cmake_parse_arguments(M "OUT_OF_TREE;NO_VERSIONS" "SOURCE;MODNAME" "IMPORTS;FLAGS" ${ARGN})
  if(NOT M_MODNAME)
    set(M_MODNAME ${name})
  endif()
  set(dir ${OMBRI_TEST_MODULES_DIR})
  set(src ${tm_src}/${M_SOURCE})
  set(obj ${dir}/${name}.o)
  set(rec ${dir}/${name}.mod.cpp)
  set(recobj ${dir}/${name}.mod.o)
  set(ko ${dir}/${name}.ko)
  set(lang_flags)
  if(M_SOURCE MATCHES "\\.cpp$")
    set(lang_flags ${tm_cxx_flags})
  endif()
  set(gen_args --name ${M_MODNAME} --exports-out ${dir}/${name}.exports)
  set(gen_deps ${tm_gen} ${tm_versions})
  if(OMBRI_KERNEL_SYMVERS)
    list(APPEND gen_args --imports ${OMBRI_KERNEL_SYMVERS})
    list(APPEND gen_deps ${OMBRI_KERNEL_SYMVERS})
  endif()
  if(M_OUT_OF_TREE)
    list(APPEND gen_args --out-of-tree)
  endif()
  if(M_NO_VERSIONS)
    list(APPEND gen_args --no-versions)
  endif()
  foreach(imp ${M_IMPORTS})
    list(APPEND gen_args --imports ${dir}/${imp}.exports)
    list(APPEND gen_deps ${dir}/${imp}.ko)
  endforeach()
  add_custom_command(OUTPUT ${ko} ${dir}/${name}.exports
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
    COMMAND clang-14 ${tm_flags} ${lang_flags} ${M_FLAGS} -c ${src} -o ${obj}
    COMMAND python3 ${tm_gen} ${gen_args} ${obj} ${rec}
    COMMAND clang-14 ${tm_flags} ${tm_cxx_flags} -c ${rec} -o ${recobj}
    COMMAND ld.lld-14 -r -T ${tm_src}/module.lds ${obj} ${recobj} -o ${ko}
    COMMAND llvm-objcopy-14 --strip-debug ${ko}
    DEPENDS ${src} ${tm_src}/module.lds ${tm_headers} ${gen_deps}
    COMMENT "Building the test module ${name}")
  set(OMBRI_TEST_MODULES ${OMBRI_TEST_MODULES} ${ko} PARENT_SCOPE)
endfunction()

ombri_test_module(ombri_test SOURCE ombri_test.cpp)
ombri_test_module(ombri_test_user SOURCE ombri_test_user.cpp IMPORTS ombri_test)
ombri_test_module(ombri_test_one SOURCE ombri_test_one.cpp IMPORTS ombri_test)
ombri_test_module(ombri_test_nons SOURCE ombri_test_user.cpp IMPORTS ombri_test FLAGS -DOMBRI_TEST_NO_IMPORT_NS)
# The exporter and an importer built against a changed header (a record the exporter's
# ombri_test_record_answer reaches through a pointer has one more field).
ombri_test_module(ombri_test_changed MODNAME ombri_test SOURCE ombri_test.cpp FLAGS -DOMBRI_TEST_RECORD_CHANGED)
ombri_test_module(ombri_test_user_changed MODNAME ombri_test_user SOURCE ombri_test_user.cpp
  IMPORTS ombri_test_changed FLAGS -DOMBRI_TEST_RECORD_CHANGED)
ombri_test_module(ombri_test_plain SOURCE ombri_test_plain.cpp)
ombri_test_module(ombri_test_oot SOURCE ombri_test_plain.cpp OUT_OF_TREE)
ombri_test_module(ombri_test_ret1 SOURCE ombri_test_ret1.cpp)
ombri_test_module(ombri_test_common SOURCE ombri_test_common.c FLAGS -fcommon)
ombri_test_module(ombri_test_adrp SOURCE ombri_test_adrp.S)
ombri_test_module(ombri_test_pcpu SOURCE ombri_test_pcpu.cpp)
add_custom_target(test_modules DEPENDS ${OMBRI_TEST_MODULES})
