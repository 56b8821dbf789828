# Test programs: each usr/<name>.c is built for both ABIs, as a 64-bit and as a 32-bit (A32
# EABI) Arm program: a static ELF executable that the in-kernel suites write into a file and
# run through execve (build/image/usr/<name>.a64.exec and <name>.a32.exec). The suites
# include the files with .incbin; target usr_programs builds them all.
file(GLOB usr_programs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/usr/*.c)
file(GLOB usr_headers CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/usr/lib/*.h ${CMAKE_SOURCE_DIR}/usr/*.h)
set(OMBRI_USR_DIR ${CMAKE_BINARY_DIR}/usr)
set(usr_lds ${CMAKE_SOURCE_DIR}/usr/user.lds)
set(usr_flags -O2 -ffreestanding -nostdlib -fno-builtin -fno-stack-protector -fno-pic
  -fno-asynchronous-unwind-tables -fno-unwind-tables -Wall -Wextra -Werror)
# A program with a usr/<name>_fixtures.py includes <name>_fixtures.h, which the script writes
# at build time into usr/generated/ (with whatever it keeps beside it for the host's checks).
set(OMBRI_USR_GENERATED ${OMBRI_USR_DIR}/generated)
list(APPEND usr_flags -I${OMBRI_USR_GENERATED})
set(usr_outputs)
foreach(src ${usr_programs})
  get_filename_component(name ${src} NAME_WE)
  set(fixtures)
  if(EXISTS ${CMAKE_SOURCE_DIR}/usr/${name}_fixtures.py)
    set(fixtures ${OMBRI_USR_GENERATED}/${name}_fixtures.h)
    add_custom_command(OUTPUT ${fixtures} ${OMBRI_USR_GENERATED}/${name}_fixtures.key
      COMMAND ${CMAKE_COMMAND} -E make_directory ${OMBRI_USR_GENERATED}
      COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/usr/${name}_fixtures.py ${fixtures}
        ${OMBRI_USR_GENERATED}/${name}_fixtures.key
      DEPENDS ${CMAKE_SOURCE_DIR}/usr/${name}_fixtures.py
      COMMENT "Writing the fixtures of ${name}")
  endif()
  foreach(abi a64 a32)
    if(abi STREQUAL "a64")
      set(target_flags --target=aarch64-none-elf -mgeneral-regs-only)
    else()
      set(target_flags --target=armv7a-none-eabi -marm -mfloat-abi=soft)
    endif()
    set(exe ${OMBRI_USR_DIR}/${name}.${abi}.exec)
    add_custom_command(OUTPUT ${exe}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${OMBRI_USR_DIR}
      COMMAND ${CMAKE_C_COMPILER} ${target_flags} ${usr_flags} -fuse-ld=lld -static
        -Wl,-T,${usr_lds} -Wl,--build-id=none -Wl,-z,max-page-size=4096 ${src} -o ${exe}
      DEPENDS ${src} ${usr_headers} ${usr_lds} ${fixtures}
      COMMENT "Building the ${abi} test executable ${name}")
    list(APPEND usr_outputs ${exe})
  endforeach()
endforeach()
# Programs built a second time as 64-bit ones whose header asks for an executable stack
# (<name>.execstack.a64.exec): such a process may run code from any memory it can read.
foreach(name data_exec)
  set(src ${CMAKE_SOURCE_DIR}/usr/${name}.c)
  set(exe ${OMBRI_USR_DIR}/${name}.execstack.a64.exec)
  add_custom_command(OUTPUT ${exe}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${OMBRI_USR_DIR}
    COMMAND ${CMAKE_C_COMPILER} --target=aarch64-none-elf -mgeneral-regs-only ${usr_flags} -fuse-ld=lld -static
      -Wl,-T,${usr_lds} -Wl,--build-id=none -Wl,-z,max-page-size=4096 -Wl,-z,execstack ${src} -o ${exe}
    DEPENDS ${src} ${usr_headers} ${usr_lds}
    COMMENT "Building the a64 test executable ${name} with an executable stack")
  list(APPEND usr_outputs ${exe})
endforeach()
# The probe suite's places: every up_ label of the probed program with its address, as
# llvm-nm reads them from the built executable (the suite turns them into file offsets).
set(usr_uprobe_syms ${OMBRI_USR_DIR}/uprobe_target_syms.h)
add_custom_command(OUTPUT ${usr_uprobe_syms}
  COMMAND python3 ${CMAKE_SOURCE_DIR}/usr/uprobe_places.py ${OMBRI_USR_DIR}/uprobe_target.a64.exec ${usr_uprobe_syms}
  DEPENDS ${OMBRI_USR_DIR}/uprobe_target.a64.exec ${CMAKE_SOURCE_DIR}/usr/uprobe_places.py
  COMMENT "Reading the probed program's places with llvm-nm")
list(APPEND usr_outputs ${usr_uprobe_syms})
# The build-id suite's program once more with a build-id note, and that id as llvm-readelf
# prints it (build_id_spin.buildid.hex).
set(exe ${OMBRI_USR_DIR}/build_id_spin.buildid.a64.exec)
add_custom_command(OUTPUT ${exe}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${OMBRI_USR_DIR}
  COMMAND ${CMAKE_C_COMPILER} --target=aarch64-none-elf -mgeneral-regs-only ${usr_flags} -fuse-ld=lld -static
    -Wl,-T,${CMAKE_SOURCE_DIR}/usr/user_build_id.lds -Wl,--build-id=sha1 -Wl,-z,max-page-size=4096
    ${CMAKE_SOURCE_DIR}/usr/build_id_spin.c -o ${exe}
  DEPENDS ${CMAKE_SOURCE_DIR}/usr/build_id_spin.c ${usr_headers} ${CMAKE_SOURCE_DIR}/usr/user_build_id.lds
  COMMENT "Building the a64 test executable build_id_spin with a build-id note")
set(hex ${OMBRI_USR_DIR}/build_id_spin.buildid.hex)
add_custom_command(OUTPUT ${hex}
  COMMAND python3 ${CMAKE_SOURCE_DIR}/usr/read_build_id.py ${exe} ${hex}
  DEPENDS ${exe} ${CMAKE_SOURCE_DIR}/usr/read_build_id.py
  COMMENT "Reading the build id of build_id_spin with llvm-readelf")
list(APPEND usr_outputs ${exe} ${hex})
add_custom_target(usr_programs DEPENDS ${usr_outputs})
