/* The routines of usr/fpsimd_calls.c, chosen by the mode's low byte. */
#ifndef USR_FPSIMD_CALLS_MODES_H
#define USR_FPSIMD_CALLS_MODES_H

#include "lib/routine_mode.h"

enum {
	FP_KEEP = 1,  /* argument 1 or 2: the pattern and the rounding mode */
	FP_SVE_PROBE,
	FP_SVE_KEEP,
};

#endif
