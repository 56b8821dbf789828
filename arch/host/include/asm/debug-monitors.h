/* User single-step: the arm64 interface unchanged (the host port runs its portable part). */
#include "../../../arm64/include/asm/debug-monitors.h"
