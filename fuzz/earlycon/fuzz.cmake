ombri_fuzz_target(earlycon COVER drivers/tty/serial/earlycon.cpp drivers/tty/serial/serial_core_console.cpp drivers/tty/serial/amba-pl011_earlycon.cpp)
