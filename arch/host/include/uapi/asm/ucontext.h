/* The 64-bit handler's context: the arm64 record unchanged. */
#include "../../../../arm64/include/uapi/asm/ucontext.h"
