/* The results area of usr/vdso_calls.c, shared with its in-kernel suite: one 64-bit slot
 * each. */
#ifndef USR_VDSO_CALLS_SLOTS_H
#define USR_VDSO_CALLS_SLOTS_H

/* The clocks the program compares with their system calls, in slot order. */
#define VDSO_COMPARED_CLOCKS {0, 1, 4, 5, 6, 7, 11}
#define VDSO_NR_COMPARED 7

/* The program's modes (argv[1]): the checks; a write to the data page; the
 * benchmark's loops, each (count << 4) | kind. */
enum vdso_calls_mode {
	VDSO_MODE_CHECKS = 0,
	VDSO_MODE_WRITE_VVAR = 1,
	VDSO_MODE_LOOP_VDSO_GETTIME = 2,
	VDSO_MODE_LOOP_CALL_GETTIME = 3,
	VDSO_MODE_LOOP_VDSO_GTOD = 4,
	VDSO_MODE_LOOP_CALL_GTOD = 5,
};

enum vdso_calls_slot {
	R_DONE,               /* 0x600d once every check ran */
	R_EHDR,               /* AT_SYSINFO_EHDR */
	R_PARSED,             /* 1: an ELF shared object of the program's ABI with its tables */
	R_SONAME_OK,          /* 1: the soname is "ombri-vdso.so.1" */
	R_NSYMS,              /* dynamic symbols, the null one included */
	R_FOUND,              /* bit i: the i-th expected name is there under the version */
	R_UNVERSIONED,        /* 1: a name under another version is not found */
	R_VVAR_SEQ,           /* the data page's first sequence count, read by the program */
	R_VVAR_MODE,          /* its clock mode */
	R_VVAR_RES,           /* its hrtimer resolution */
	R_ORDER,              /* VDSO_NR_COMPARED slots: 1 when call <= vDSO <= call */
	R_ORDER_END = R_ORDER + VDSO_NR_COMPARED,
	R_GETTIME_RET = R_ORDER_END, /* VDSO_NR_COMPARED slots: the vDSO's answers */
	R_GETTIME_RET_END = R_GETTIME_RET + VDSO_NR_COMPARED,
	R_GETTIME64_ORDER = R_GETTIME_RET_END, /* 32-bit: the 64-bit-time form agrees too */
	R_GTOD_ORDER,         /* 1 when gettimeofday's call <= vDSO <= call, in microseconds */
	R_GTOD_RET,
	R_TZ_SET,             /* settimeofday's answers for the two zones the program sets */
	R_TZ_MINUTES,         /* the zone as the vDSO gave it */
	R_TZ_DST,
	R_GETRES_AGREE,       /* bit id (0..16): vDSO and call agree on answer and resolution */
	R_RES_MONO,           /* the vDSO's resolution of CLOCK_MONOTONIC */
	R_RES_COARSE,         /* ... of CLOCK_MONOTONIC_COARSE */
	R_RES_NULL,           /* the vDSO's getres of CLOCK_MONOTONIC with no result pointer */
	R_ID16,               /* the vDSO's clock_gettime(16) */
	R_CPUCLOCK_RET,       /* the vDSO's read of this process's CPU clock (id -6) */
	R_CPUCLOCK_NS,
	R_TIME_AGREES,        /* 1: time() is the coarse realtime second of that moment */
	R_TIME_STORED,        /* 1: time(&t) stored what it returned */
	R_KUSER_VERSION,      /* 32-bit: the word at 0xffff0ffc */
	R_SET_TLS,            /* 32-bit: set_tls's answer */
	R_GET_TLS,            /* 32-bit: what the routine at 0xffff0fe0 returned */
	R_CMPXCHG_HIT,        /* 32-bit: (answer << 32) | the word after a matching exchange */
	R_CMPXCHG_MISS,       /* 32-bit: (answer != 0) << 32 | the word after a failed one */
	R_CMPXCHG64_HIT,      /* 32-bit: answer of the matching 64-bit exchange */
	R_CMPXCHG64_WORD,     /* 32-bit: the doubleword after it */
	R_CMPXCHG64_MISS,     /* 32-bit: answer != 0 of the failed 64-bit exchange */
	R_SLOTS,
};

#endif
