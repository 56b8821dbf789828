/* The host port keeps the arm64 kernel-mode NEON interface over its register model. */
#include "../../../arm64/include/asm/neon.h"
