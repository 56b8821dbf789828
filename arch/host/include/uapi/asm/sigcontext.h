/* The 64-bit signal handler's machine context: the arm64 records unchanged, so that the frame
 * code the host tests sees the user layout. */
#include "../../../../arm64/include/uapi/asm/sigcontext.h"
