/* The result slots of the performance-event program and the kernel suite that reads them. */
#ifndef USR_PERF_CALLS_SLOTS_H
#define USR_PERF_CALLS_SLOTS_H

enum {
	PC_DONE = 0,
	PC_OPEN = 1,	    /* a counting breakpoint event on the program's own variable: >= 0 */
	PC_COUNT = 2,	    /* its count after 7 stores (7) */
	PC_SAMPLING = 3,    /* a sampling one, period 1: >= 0 */
	PC_MMAP = 4,	    /* mapping 1 + 8 pages: 0 when it worked */
	PC_SAMPLES = 5,	    /* sample records after 7 stores (7) */
	PC_ADDR_OK = 6,	    /* samples whose addr is the variable (7) */
	PC_MISC = 7,	    /* the misc of the first sample (2, user) */
	PC_READ = 8,	    /* the read value of the last sample (7) */
	PC_CHAIN = 9,	    /* 64-bit: 0 when the user chain names the three callers */
	PC_INHERIT = 10,    /* parent's read after 5 stores of a forked child and 7 of its own (12) */
	PC_MAP_BAD = 13,    /* mapping 1 + 3 pages */
	PC_BAD_SIZE = 17,   /* an attribute of size 63 */
	PC_FIRST_TID = 18,  /* 0 when the first sample's pid and tid are the program's */
	PC_COUNT_SLOTS,
};

#endif
