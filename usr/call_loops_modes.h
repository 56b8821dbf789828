/* The loops of usr/call_loops.c, chosen by the mode's low byte; the rest is the count. */
#ifndef USR_CALL_LOOPS_MODES_H
#define USR_CALL_LOOPS_MODES_H

#include "lib/routine_mode.h"

enum {
	L_EMPTY = 1,  /* a call of a number no table holds */
	L_GETPID,
	L_GETPPID,
	L_GETTIME,    /* clock_gettime(CLOCK_MONOTONIC) into the results area */
	L_PROC_STAT,  /* pread of /proc/self/stat at offset 0, mounting proc first */
};

#endif
