// The architecture's part of a user-space probe: the arm64 one, tested on the host.
#include "../../../arm64/include/asm/uprobes.h"
