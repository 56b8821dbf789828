/* The host port keeps the arm64 FP/SIMD interface; its register bank is a model per
 * simulated CPU (arch/host/kernel/host_fpsimd.cpp). */
#include "../../../arm64/include/asm/fpsimd.h"
