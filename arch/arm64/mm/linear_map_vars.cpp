// The linear map's placement, fixed by memory initialisation once the RAM is known.
#include <asm/memory.h>

s64 memstart_addr = -1;
s64 physvirt_offset;
