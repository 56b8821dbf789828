/* The register indices of a sample: the arm64 list unchanged. */
#include "../../../../arm64/include/uapi/asm/perf_regs.h"
