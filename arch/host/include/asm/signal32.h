/* The 32-bit signal frames: the arm64 code itself runs in the host tests. */
#include "../../../arm64/include/asm/signal32.h"
