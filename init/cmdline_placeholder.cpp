// PLACEHOLDER for the boot command-line buffer, until the architecture set-up that owns it
// lands (that work defines it in its own file and deletes this one). The device-tree
// "/chosen" scan fills it; it is empty until then.
#include <ombri/init.h>

char boot_command_line[COMMAND_LINE_SIZE];
