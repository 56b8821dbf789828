/* The 64-bit signal frame's records: the arm64 code itself runs in the host tests. */
#include "../../../arm64/include/asm/signal_frame.h"
