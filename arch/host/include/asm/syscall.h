/* The arm64 interface unchanged: the host port runs its portable part. */
#include "../../../arm64/include/asm/syscall.h"
