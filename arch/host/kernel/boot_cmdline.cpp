// The boot command-line buffer. In the image start_kernel's file defines it; the host build
// has no start_kernel, so the port provides the buffer the device-tree scan fills in tests.
#include <ombri/init.h>

char boot_command_line[COMMAND_LINE_SIZE];
