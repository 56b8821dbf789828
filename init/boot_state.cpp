// What boot hands on: where it has got to, the command line the boot loader gave, and the
// initial RAM disk's place in the linear map.
#include <ombri/init.h>
#include <ombri/kernel.h>

enum system_states system_state = SYSTEM_BOOTING;
char boot_command_line[COMMAND_LINE_SIZE];
unsigned long initrd_start, initrd_end;
