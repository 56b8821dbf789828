# Early console tests: option parsing and the device-tree path on the host, over a tree
# made by dtc; and boots that must show the early console's line under QEMU, found once
# from "stdout-path" (a bare "earlycon") and once from the option's value.
set(earlycon_fixture ${CMAKE_BINARY_DIR}/earlycon-fixtures/earlycon.dtb)
add_custom_command(OUTPUT ${earlycon_fixture}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/earlycon-fixtures
  COMMAND dtc -q -I dts -O dtb -o ${earlycon_fixture} ${CMAKE_SOURCE_DIR}/drivers/tty/serial/tests/earlycon.dts
  DEPENDS ${CMAKE_SOURCE_DIR}/drivers/tty/serial/tests/earlycon.dts COMMENT "dtc earlycon.dts")
add_custom_target(earlycon_fixtures DEPENDS ${earlycon_fixture})

set(t drivers/tty/serial/tests/earlycon_test.cpp)
ombri_host_test(${t} LIBS fdt DEPENDS earlycon_fixtures)
list(APPEND OMBRI_CUSTOM_TESTS ${t})

set(earlycon_line "earlycon: pl11 at MMIO 0x0000000009000000 \\(options ''\\)")
set(banner "Ombri version 5\\.4\\.233-wnxt-perf")
ombri_qemu_test(NAME boot.earlycon.stdout-path IMAGE Image ARGS --console earlycon
  --expect "Booting Ombri on physical CPU" --expect ${banner} --expect ${earlycon_line}
  --expect "printk: bootconsole \\[pl11\\] enabled")
ombri_qemu_test(NAME boot.earlycon.option IMAGE Image ARGS --console earlycon=pl011,0x9000000
  --expect "Booting Ombri on physical CPU" --expect ${banner} --expect ${earlycon_line}
  --expect "printk: bootconsole \\[pl11\\] enabled")
