/* The routines of usr/process_calls.c, chosen by the mode's low byte; the rest of the mode
 * is the routine's argument. */
#ifndef USR_PROCESS_CALLS_MODES_H
#define USR_PROCESS_CALLS_MODES_H

#include "lib/routine_mode.h"

enum {
	P_WAIT = 1,    /* a child that exits with 3 (argument 0) or runs an undefined instruction */
	P_VFORK,
	P_THREADS,
	P_ORPHAN,
	P_CYCLES,      /* argument: the cycles */
	P_NPROC,       /* argument: the uid */
	P_IDS,
	P_EXIT0,
	P_BENCH_VFORK, /* argument: the loops, for each benchmark routine */
	P_BENCH_THREAD,
	P_EXIT3,       /* 32-bit only */
	P_UDF,
};


#endif
