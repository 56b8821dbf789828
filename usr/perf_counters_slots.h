/* The result slots of the hardware- and software-counter program and the kernel suite that
 * reads them. */
#ifndef USR_PERF_COUNTERS_SLOTS_H
#define USR_PERF_COUNTERS_SLOTS_H

enum {
	PK_DONE = 0,
	PK_INSN_OPEN = 1,     /* a per-task instructions event with exclude_kernel: >= 0, or its error */
	PK_INSN_SHORT = 2,    /* its count over the 1,000,000-pass loop */
	PK_INSN_LONG = 3,     /* its count over the 2,000,000-pass loop */
	PK_CYCLES = 4,        /* a cycles event's count over the long loop */
	PK_SAMPLES = 5,       /* sample records of a period-100,000 instructions event over the long loop */
	PK_IP_IN_LOOP = 6,    /* of those, samples whose ip lies in the loop */
	PK_MISC_USER = 7,     /* of those, samples whose misc is 2 (user) */
	PK_FAULTS = 8,        /* minor faults counted while touching 64 fresh pages */
	PK_TASK_CLOCK = 9,    /* task-clock count over a busy loop, in ns */
	PK_TASK_ENABLED = 10, /* its enabled time */
	PK_SAMPLING_OPEN = 11, /* the sampling event: >= 0, or its error */
	PK_SAMPLING_COUNT = 12, /* the sampling event's count over the long loop */
	PK_COUNT_SLOTS,
};

#endif
