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

# The PL011 driver over register models, on PrimeCells a tree made by dtc describes.
set(pl011_fixture ${CMAKE_BINARY_DIR}/of-fixtures/pl011.dtb)
add_custom_command(OUTPUT ${pl011_fixture}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/of-fixtures
  COMMAND dtc -q -I dts -O dtb -o ${pl011_fixture} ${CMAKE_SOURCE_DIR}/drivers/tty/serial/tests/pl011.dts
  DEPENDS ${CMAKE_SOURCE_DIR}/drivers/tty/serial/tests/pl011.dts COMMENT "dtc pl011.dts")
add_custom_target(pl011_fixtures DEPENDS ${pl011_fixture})
set(t drivers/tty/serial/tests/pl011_test.cpp)
ombri_host_test(${t} LIBS fdt DEPENDS pl011_fixtures)
list(APPEND OMBRI_CUSTOM_TESTS ${t})

# The console's hand-over and its line under QEMU, at EL1 and EL2: the runner types a line
# and sends a break followed by SysRq 'h'.
set(pl011_boot_lines --expect "Serial: AMBA PL011 UART driver"
  --expect "ttyAMA0 at MMIO 0x9000000 \\(irq = [0-9]+, base_baud = 1500000\\) is a PL011 rev1"
  --expect "printk: console \\[ttyAMA0\\] enabled" --expect "printk: bootconsole \\[pl11\\] disabled"
  --expect "uart-pl011 9000000.pl011: no DMA platform data")
set(pl011_line_args --ktest pl011 ${pl011_boot_lines}
  --send "pl011: type a line::hel\\x7flo\\r" --send "pl011: send a break::\\x01bh"
  --expect "\\na\\nb\\n" --expect "hel\\x08 \\x08lo\\n" --expect "sysrq: HELP : ")
ombri_qemu_test(NAME ktest.pl011 IMAGE Image-test ARGS ${pl011_line_args})
ombri_qemu_test(NAME ktest.pl011.el2 IMAGE Image-test ARGS ${pl011_line_args} --el2)
