# The vDSO images: user code of our own, one shared object per ABI, linked by lld with no
# relocations so that the kernel maps its pages as they are. Each image is built, checked
# and stripped (tools in gen_vdso.py), and its exported offsets are written to
# generated/asm/vdso_offsets.h, where the signal frames find the return trampolines.
# Included by both builds: the host build uses the offsets in its tests of the frame code.
set(OMBRI_VDSO_DIR ${CMAKE_BINARY_DIR}/vdso)
set(OMBRI_VDSO_GENERATED ${CMAKE_BINARY_DIR}/generated)
set(vdso_tool ${CMAKE_SOURCE_DIR}/arch/arm64/kernel/vdso/gen_vdso.py)
set(vdso_flags -O2 -ffreestanding -nostdlib -fno-builtin -fno-stack-protector -fPIC
  -fno-asynchronous-unwind-tables -fno-unwind-tables -Wall -Wextra -Werror
  -I${CMAKE_SOURCE_DIR}/include)
set(vdso_headers ${CMAKE_SOURCE_DIR}/arch/arm64/kernel/vdso/vdso_clock.h
  ${CMAKE_SOURCE_DIR}/include/ombri/vdso_datapage.h ${CMAKE_SOURCE_DIR}/include/uapi/ombri/time_types.h
  ${vdso_tool})

# ombri_vdso(<abi name> <source folder> <target flags...>): builds <abi name>.so
function(ombri_vdso name dir)
  set(src_dir ${CMAKE_SOURCE_DIR}/arch/arm64/kernel/${dir})
  set(objs)
  foreach(src vgettimeofday.c sigreturn.S)
    set(obj ${OMBRI_VDSO_DIR}/${name}-${src}.o)
    add_custom_command(OUTPUT ${obj}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${OMBRI_VDSO_DIR}
      COMMAND clang-14 ${ARGN} ${vdso_flags} -c ${src_dir}/${src} -o ${obj}
      DEPENDS ${src_dir}/${src} ${vdso_headers}
      COMMENT "Compiling ${src} of the ${name} image")
    list(APPEND objs ${obj})
  endforeach()
  set(dbg ${OMBRI_VDSO_DIR}/${name}.so.dbg)
  add_custom_command(OUTPUT ${OMBRI_VDSO_DIR}/${name}.so ${dbg}
    COMMAND ld.lld-14 -shared -soname ombri-vdso.so.1 --hash-style=both --build-id=none
      -z max-page-size=4096 -z noexecstack -T ${src_dir}/vdso.lds ${objs} -o ${dbg}
    COMMAND llvm-objcopy-14 --strip-all ${dbg} ${OMBRI_VDSO_DIR}/${name}.so
    COMMAND python3 ${vdso_tool} check ${OMBRI_VDSO_DIR}/${name}.so
    DEPENDS ${objs} ${src_dir}/vdso.lds ${vdso_tool}
    COMMENT "Linking the ${name} image")
endfunction()

ombri_vdso(vdso vdso --target=aarch64-none-elf -mgeneral-regs-only -ffixed-x18)
ombri_vdso(vdso32 vdso32 --target=armv7a-none-eabi -marm -mfloat-abi=soft)

# The 32-bit fixed-address routines: raw A32 code of exactly 160 bytes.
set(kuser_src ${CMAKE_SOURCE_DIR}/arch/arm64/kernel/vdso32/kuser32.S)
add_custom_command(OUTPUT ${OMBRI_VDSO_DIR}/kuser32.bin
  COMMAND ${CMAKE_COMMAND} -E make_directory ${OMBRI_VDSO_DIR}
  COMMAND clang-14 --target=armv7a-none-eabi -c ${kuser_src} -o ${OMBRI_VDSO_DIR}/kuser32.o
  COMMAND llvm-objcopy-14 -O binary -j .text ${OMBRI_VDSO_DIR}/kuser32.o ${OMBRI_VDSO_DIR}/kuser32.bin
  COMMAND python3 ${vdso_tool} size ${OMBRI_VDSO_DIR}/kuser32.bin 160
  DEPENDS ${kuser_src} ${vdso_tool}
  COMMENT "Assembling the 32-bit fixed-address routines")

set(OMBRI_VDSO_IMAGES ${OMBRI_VDSO_DIR}/vdso.so ${OMBRI_VDSO_DIR}/vdso32.so ${OMBRI_VDSO_DIR}/kuser32.bin)
set(vdso_offsets ${OMBRI_VDSO_GENERATED}/asm/vdso_offsets.h)
add_custom_command(OUTPUT ${vdso_offsets}
  COMMAND python3 ${vdso_tool} offsets ${vdso_offsets} vdso=${OMBRI_VDSO_DIR}/vdso.so
    vdso32=${OMBRI_VDSO_DIR}/vdso32.so
  DEPENDS ${OMBRI_VDSO_IMAGES} ${vdso_tool}
  COMMENT "Writing the vDSO symbol offsets")
add_custom_target(vdso_images DEPENDS ${OMBRI_VDSO_IMAGES} ${vdso_offsets})
