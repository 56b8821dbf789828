/* The result slots of the tracer program and the kernel suite that reads them. The tracer
 * and its tracee share the results page: the tracee's own slots are marked. */
#ifndef USR_PTRACE_CALLS_SLOTS_H
#define USR_PTRACE_CALLS_SLOTS_H

enum {
	PT_DONE = 0,
	PT_EXEC_STOP = 1,      /* WSTOPSIG after TRACEME and exec (5) */
	PT_ENTRY_X7 = 2,       /* x7 (r12) at the system-call entry stop */
	PT_EXIT_X7 = 3,	       /* x7 (r12) at the exit stop */
	PT_CHILD_X7 = 4,       /* tracee: its x7 (r12) after the traced call (0x77) */
	PT_INFO_SIZE = 5,      /* GET_SYSCALL_INFO of size 0 at the entry stop */
	PT_STEP1 = 6,	       /* pc moved by the first single step */
	PT_STEP2 = 7,	       /* and by the second */
	PT_DBG_INFO = 8,       /* dbg_info of NT_ARM_HW_BREAK, or the resource word (32-bit) */
	PT_BP_CODE = 9,	       /* si_code at the breakpoint (TRAP_HWBKPT 4) */
	PT_BP_AT = 10,	       /* 1 when si_addr and pc are the breakpoint's address */
	PT_WP_CODE = 11,       /* si_code at the watchpoint */
	PT_WP_AT = 12,	       /* 1 when si_addr is the watched address */
	PT_WATCHED = 13,       /* tracee: the word it stores to (0x5a) */
	PT_FP_ROUND = 14,      /* 1 when FP/SIMD (VFP) registers written read back */
	PT_PSTATE_I = 15,      /* setting PSTATE with I: the error */
	PT_PSTATE_KEPT = 16,   /* 1 when PSTATE is unchanged after it */
	PT_PEEKUSR = 17,       /* PEEKUSR at 0 (64-bit) or 2 (32-bit): -EIO */
	PT_DETACH_65 = 18,     /* DETACH with data 65 */
	PT_INTERRUPT = 19,     /* INTERRUPT on an attached tracee */
	PT_SEIZE_ADDR = 20,    /* SEIZE with addr 1 */
	PT_SEIZE_OPT = 21,     /* SEIZE with option 0x200000 */
	PT_ATTACH_SELF = 22,   /* ATTACH to the caller's own pid */
	PT_ATTACH_KTHREAD = 23, /* ATTACH to pid 2 */
	PT_SYSEMU_RESULT = 24, /* tracee: what its emulated call returned (0x1234) */
	PT_RUNNING = 25,       /* a request to the running tracee */
	PT_GO = 26,	       /* tracer: lets the tracee end its spin */
	PT_EXIT_STATUS = 27,   /* the tracee's wait status at the end (it exits with 3) */
	PT_PEEK_DATA = 28,     /* 32-bit: PEEKUSR 0x10004 equals start_data read otherwise (1) */
	PT_PEEK_100 = 29,      /* 32-bit: PEEKUSR 0x100 */
	PT_SYSCALL_NR = 30,    /* the call number the entry stop saw */
	PT_PEEK_CODE = 31,     /* 32-bit: PEEKUSR 0x10000 (start_code) */
	PT_BRK_CODE = 32,      /* si_code of the tracee's BRK (0xe7f001f0 for 32-bit): TRAP_BRKPT 1 */
	PT_BRK_AT = 33,        /* 1 when si_addr is the instruction's address */
	/* Events of the tracee's fork, clone (exit signal 0) and vfork, in that order (an
	 * untraced fork between the first two reports nothing): the
	 * event number of its stop, the event message, the tracee's own result of the call,
	 * the child's first stop (SIGSTOP 19) and its exit status (0x300). */
	PT_FORK_EVENT = 34,
	PT_CLONE_EVENT = 39,
	PT_VFORK_EVENT = 44,
	PT_EV_MSG = 1, PT_EV_PID = 2, PT_EV_CHILD_STOP = 3, PT_EV_CHILD_EXIT = 4,
	PT_VFORK_DONE_EVENT = 49, /* 5 */
	PT_VFORK_DONE_MSG = 50,   /* the vfork child's pid */
	PT_EXIT_EVENT = 51,       /* 6, the tracee's last stop */
	PT_EXIT_MSG = 52,         /* its exit code as a wait status (0x300) */
	/* NT_ARM_SVE and NT_ARM_PAC_MASK of the stopped tracee: the read's result, then the
	 * header's length, flags and size and the iov length (SVE), the data mask (PAC). */
	PT_SVE_RESULT = 53,
	PT_SVE_VL = 54,
	PT_SVE_FLAGS = 55,
	PT_SVE_SIZE = 56,
	PT_SVE_LEN = 57,
	PT_PAC_RESULT = 58,
	PT_PAC_DATA = 59,
	PT_UNTRACED_PID = 60,  /* tracee: its CLONE_UNTRACED child, which no event reports */
	PT_SLOTS
};

#endif
