/* The program the user-space probe suite probes. Each routine below holds one probed
 * instruction of a class at its up_<class> label; the suite finds the labels with llvm-nm
 * and places its probes there. UT_RUN calls every routine once from the same registers and
 * stores the registers each leaves (x0-x17, NZCV, x21, x22) in its block of the results
 * area, so a probed run can be held to an unprobed one. The other modes drive the hit
 * paths: the slot page, a foreign breakpoint, fork, return probes (nesting, longjmp, a tail
 * call), many threads at once and the reference counter. */
#include "lib/user.h"
#include "lib/routine_mode.h"
#include "uprobe_target_slots.h"

#if USER_ABI_64

__asm__(".text\n"
	".balign 16\n"
	// x0 the routine, x1 the block: the routine runs from the fixed pattern.
	".globl up_call\n"
	"up_call:\n"
	"stp x29, x30, [sp, #-96]!\n"
	"stp x19, x20, [sp, #16]\n"
	"stp x21, x22, [sp, #32]\n"
	"stp x23, x24, [sp, #48]\n"
	"stp x25, x26, [sp, #64]\n"
	"stp x27, x28, [sp, #80]\n"
	"mov x19, x1\n"
	"mov x20, x0\n"
	"adr x16, up_pattern\n"
	"ldp x0, x1, [x16, #0]\n"
	"ldp x2, x3, [x16, #16]\n"
	"ldp x4, x5, [x16, #32]\n"
	"ldp x6, x7, [x16, #48]\n"
	"ldp x8, x9, [x16, #64]\n"
	"ldp x10, x11, [x16, #80]\n"
	"ldp x12, x13, [x16, #96]\n"
	"ldp x14, x15, [x16, #112]\n"
	"ldp x21, x22, [x16, #144]\n"
	"ldp x16, x17, [x16, #128]\n"
	"msr nzcv, xzr\n"
	"blr x20\n"
	"stp x0, x1, [x19, #0]\n"
	"stp x2, x3, [x19, #16]\n"
	"stp x4, x5, [x19, #32]\n"
	"stp x6, x7, [x19, #48]\n"
	"stp x8, x9, [x19, #64]\n"
	"stp x10, x11, [x19, #80]\n"
	"stp x12, x13, [x19, #96]\n"
	"stp x14, x15, [x19, #112]\n"
	"stp x16, x17, [x19, #128]\n"
	"mrs x0, nzcv\n"
	"str x0, [x19, #144]\n"
	"stp x21, x22, [x19, #152]\n"
	"ldp x21, x22, [sp, #32]\n"
	"ldp x23, x24, [sp, #48]\n"
	"ldp x25, x26, [sp, #64]\n"
	"ldp x27, x28, [sp, #80]\n"
	"ldp x19, x20, [sp, #16]\n"
	"ldp x29, x30, [sp], #96\n"
	"ret\n"
	".balign 8\n"
	"up_pattern:\n"
	".quad 0x1111111111111100, 0x2222222222222201, 0x3333333333333302, 0x4444444444444403\n"
	".quad 0x5555555555555504, 0x6666666666666605, 0x7777777777777706, 0x0000000100000000\n"
	".quad 0x0808080808080808, 0x0000000200000000, 0x0a0a0a0a0a0a0a0a, 0x0b0b0b0b0b0b0b0b\n"
	".quad 0x0c0c0c0c0c0c0c0c, 0x0d0d0d0d0d0d0d0d, 0x0e0e0e0e0e0e0e0e, 0x0f0f0f0f0f0f0f0f\n"
	".quad 0x1010101010101010, 0x1717171717171717, 0x2121212121212121, 0x2222222222222222\n"

	// The probed routines, one class each.
	"r_adrp:\n"
	"up_adrp: adrp x0, up_far\n"
	"ret\n"
	"r_adr:\n"
	"up_adr: adr x1, up_adr\n"
	"ret\n"
	"r_b:\n"
	"up_b: b 1f\n"
	"mov x2, #1\n"
	"1: ret\n"
	"r_bl:\n"
	"mov x21, x30\n"
	"up_bl: bl 1f\n"
	"1: mov x22, x30\n"
	"mov x30, x21\n"
	"ret\n"
	"r_bcond:\n"
	"cmp x3, x3\n"
	"up_bcond: b.eq 1f\n"
	"mov x3, #7\n"
	"1: ret\n"
	"r_cbz_w:\n"
	"up_cbz_w: cbz w7, 1f\n"
	"mov x8, #1\n"
	"1: ret\n"
	"r_cbz_x:\n"
	"up_cbz_x: cbz x7, 1f\n"
	"mov x8, #2\n"
	"1: ret\n"
	"r_cbnz_w:\n"
	"up_cbnz_w: cbnz w7, 1f\n"
	"mov x8, #3\n"
	"1: ret\n"
	"r_cbnz_x:\n"
	"up_cbnz_x: cbnz x7, 1f\n"
	"mov x8, #4\n"
	"1: ret\n"
	"r_tbz:\n"
	"up_tbz: tbz x9, #33, 1f\n"
	"mov x10, #1\n"
	"1: ret\n"
	"r_tbnz:\n"
	"up_tbnz: tbnz x9, #33, 1f\n"
	"mov x10, #2\n"
	"1: ret\n"
	"r_br:\n"
	"adr x11, 1f\n"
	"up_br: br x11\n"
	"mov x12, #1\n"
	"1: ret\n"
	"r_blr:\n"
	"mov x21, x30\n"
	"adr x11, 1f\n"
	"up_blr: blr x11\n"
	"1: mov x22, x30\n"
	"mov x30, x21\n"
	"ret\n"
	"r_ret:\n"
	"up_ret: ret\n"
	"r_ldr_w:\n"
	"up_ldr_w: ldr w15, up_lit\n"
	"ret\n"
	"r_ldr_x:\n"
	"up_ldr_x: ldr x16, up_lit\n"
	"ret\n"
	"r_ldrsw:\n"
	"up_ldrsw: ldrsw x17, up_lit\n"
	"ret\n"
	"r_nop:\n"
	"up_nop: nop\n"
	"ret\n"
	"r_add:\n"
	"up_add: add x0, x1, x2\n"
	"ret\n"
	"r_ldxr:\n"
	"up_ldxr: ldxr x3, [x19]\n"
	"clrex\n"
	"ret\n"
	"r_daif:\n"
	"up_daif: mrs x4, daif\n"
	"ret\n"
	"r_tpidr:\n"
	"up_tpidr: mrs x5, tpidr_el0\n"
	"ret\n"
	".balign 8\n"
	"up_lit: .quad 0x123456788badf00d\n"

	// A literal in the page UT_SEGV takes away first.
	"r_ldr_far:\n"
	"up_ldr_far: ldr x6, up_far\n"
	"ret\n"

	// A breakpoint of the probes' kind that no probe owns.
	"r_foreign:\n"
	"up_foreign: brk #5\n"
	"ret\n"

	// up_func(x0): returns x0 + 0x1000; its entry is probed.
	".globl up_func\n"
	"up_func:\n"
	"add x0, x0, #0x1000\n"
	"ret\n"

	// up_recurse(n): n nested calls, each probed at entry; returns n.
	".globl up_recurse\n"
	"up_recurse:\n"
	"stp x29, x30, [sp, #-32]!\n"
	"str x0, [sp, #16]\n"
	"cbz x0, 1f\n"
	"sub x0, x0, #1\n"
	"bl up_recurse\n"
	"1: ldr x0, [sp, #16]\n"
	"ldp x29, x30, [sp], #32\n"
	"ret\n"

	// up_tail_a(x0) tail-calls up_tail_b, which returns x0 + 1: both entries probed.
	".globl up_tail_a\n"
	"up_tail_a:\n"
	"add x0, x0, #2\n"
	"b up_tail_b\n"
	".globl up_tail_b\n"
	"up_tail_b:\n"
	"add x0, x0, #1\n"
	"ret\n"

	// up_jump(x0 = saved sp, x1 = target): what a longjmp does, from any depth.
	".globl up_jump\n"
	"up_jump:\n"
	"mov sp, x0\n"
	"br x1\n"
	// up_deep(x0 = depth, x1 = sp, x2 = target): nested probed calls, the innermost
	// jumping out past all of them.
	".globl up_deep\n"
	"up_deep:\n"
	"stp x29, x30, [sp, #-16]!\n"
	"cbz x0, 1f\n"
	"sub x0, x0, #1\n"
	"bl up_deep\n"
	"ldp x29, x30, [sp], #16\n"
	"ret\n"
	"1: mov x0, x1\n"
	"mov x1, x2\n"
	"b up_jump\n"
	// up_longjmp_run(): calls up_deep(3) with a way back here, then up_func(5).
	".globl up_longjmp_run\n"
	"up_longjmp_run:\n"
	"stp x29, x30, [sp, #-16]!\n"
	"mov x0, #3\n"
	"mov x1, sp\n"
	"adr x2, 2f\n"
	"bl up_deep\n"
	"2: mov x0, #5\n"
	"bl up_func\n"
	"ldp x29, x30, [sp], #16\n"
	"ret\n"

	// up_vfork_fn(): a vfork inside a function with a return probe pending; both the
	// child and the parent return from it. up_vfork_run() ends the child at once.
	".globl up_vfork_fn\n"
	"up_vfork_fn:\n"
	"mov x8, #220\n"
	"mov x0, #0x4111\n" // CLONE_VM | CLONE_VFORK | SIGCHLD
	"mov x1, #0\n"
	"mov x2, #0\n"
	"mov x3, #0\n"
	"mov x4, #0\n"
	"svc #0\n"
	"ret\n"
	".globl up_vfork_run\n"
	"up_vfork_run:\n"
	"stp x29, x30, [sp, #-16]!\n"
	"bl up_vfork_fn\n"
	"cbnz x0, 1f\n"
	"mov x8, #93\n" // the child's exit
	"mov x0, #0\n"
	"svc #0\n"
	"1: ldp x29, x30, [sp], #16\n"
	"ret\n"

	// The reference counter: 16 bits in a page of its own, mapped writable by the
	// program itself (UT_COUNTER).
	".section .rodata\n"
	".balign 4096\n"
	".globl up_counter\n"
	"up_counter: .hword 0\n"
	".balign 4096\n"
	"up_far: .quad 0\n"
	".text\n");

extern void up_call(void (*routine)(void), s64 *block);
extern long up_func(long);
extern long up_recurse(long);
extern long up_tail_a(long);
extern long up_longjmp_run(void);
extern long up_vfork_run(void);
extern void r_adrp(void), r_adr(void), r_b(void), r_bl(void), r_bcond(void), r_cbz_w(void), r_cbz_x(void),
	r_cbnz_w(void), r_cbnz_x(void), r_tbz(void), r_tbnz(void), r_br(void), r_blr(void), r_ret(void),
	r_ldr_w(void), r_ldr_x(void), r_ldrsw(void), r_nop(void), r_add(void), r_ldxr(void), r_daif(void),
	r_tpidr(void), r_foreign(void), r_ldr_far(void);

static void (*const routines[UT_ROUTINES])(void) = {
	r_adrp, r_adr,   r_b,    r_bl,     r_bcond, r_cbz_w, r_cbz_x, r_cbnz_w, r_cbnz_x, r_tbz, r_tbnz,
	r_br,   r_blr,   r_ret,  r_ldr_w,  r_ldr_x, r_ldrsw, r_nop,   r_add,    r_ldxr,   r_daif, r_tpidr,
};

static void nop_n(long n)
{
	s64 scratch[UT_BLOCK_WORDS];
	for (long i = 0; i < n; i++)
		up_call(r_nop, scratch);
}


static void thread_body(long n) { nop_n(n); }

/* A signal's view of where it interrupted the program. */
struct ut_sigaction {
	void *handler;
	unsigned long flags;
	void *restorer;
	unsigned int mask[2];
};
struct ut_sigcontext {
	u64 fault_address;
	u64 regs[31];
	u64 sp, pc, pstate;
};
struct ut_ucontext {
	u64 uc_flags;
	u64 uc_link;
	struct {
		void *ss_sp;
		int ss_flags;
		unsigned long ss_size;
	} uc_stack;
	unsigned char uc_sigmask[128];
	struct ut_sigcontext uc_mcontext __attribute__((aligned(16)));
};

__attribute__((naked)) static void ut_restorer(void)
{
	__asm__ __volatile__("mov x8, #139\n"
			     "svc #0\n");
}

static void on_usr1(int sig, void *info, void *ucv)
{
	(void)sig;
	(void)info;
	s64 *r = (s64 *)USER_RESULTS_ADDR;
	struct ut_ucontext *uc = (struct ut_ucontext *)ucv;
	r[UT_S_SIG_PC] = (s64)uc->uc_mcontext.pc;
	r[UT_S_SIG_X0] = (s64)uc->uc_mcontext.regs[0];
	r[UT_S_SIGNALS]++;
}

/* Where a SIGSEGV hit and what it named; the program ends there. */
static void on_segv(int sig, void *info, void *ucv)
{
	(void)sig;
	s64 *r = (s64 *)USER_RESULTS_ADDR;
	struct ut_ucontext *uc = (struct ut_ucontext *)ucv;
	r[UT_S_SIG_PC] = (s64)uc->uc_mcontext.pc;
	r[UT_S_SIG_X0] = (s64)uc->uc_mcontext.regs[6];
	r[UT_S_SIG_ADDR] = *(const s64 *)((const char *)info + 16);
	r[UT_S_SIG_CODE] = *(const int *)((const char *)info + 8);
	r[UT_S_SIGNALS]++;
	user_exit_group(0);
}

extern char up_far[];

int user_main(s64 *results, const unsigned long *start_sp, unsigned long mode)
{
	unsigned long arg = USER_ROUTINE_ARG(mode);
	switch (USER_ROUTINE(mode)) {
	case UT_RUN:
		/* DAIF is not readable at EL0: that routine is only ever probed, never run. */
		for (unsigned i = 0; i < UT_ROUTINES; i++)
			if (i != UT_DAIF)
				up_call(routines[i], results + i * UT_BLOCK_WORDS);
		return 0;
	case UT_MAPS: {
		/* proc where it belongs, if no one put it there yet (-EEXIST, -EBUSY) */
		user_syscall(34 /* mkdirat */, -100, (long)"/proc", 0555);
		user_syscall6(40 /* mount */, (long)"proc", (long)"/proc", (long)"proc", 0, 0, 0);
		nop_n(1);
		results[0] = user_read_file((char *)(results + 1), 4096 - 9, "/proc/self/maps");
		return 0;
	}
	case UT_FOREIGN:
		up_call(r_foreign, results);
		return 0;
	case UT_NOPS:
		nop_n((long)arg);
		results[UT_S_DONE] = 1;
		return 0;
	case UT_FORK: {
		long pid = user_fork();
		if (pid == 0) {
			nop_n(1);
			user_exit_group(0);
		}
		results[UT_S_CHILD] = user_reap(pid);
		nop_n(1);
		return 0;
	}
	case UT_FUNC:
		results[UT_S_VALUE] = up_func((long)arg);
		return 0;
	case UT_RECURSE:
		results[UT_S_VALUE] = up_recurse((long)arg);
		return 0;
	case UT_TAIL:
		results[UT_S_VALUE] = up_tail_a((long)arg);
		return 0;
	case UT_LONGJMP:
		results[UT_S_VALUE] = up_longjmp_run();
		return 0;
	case UT_THREADS: {
		/* Each child shares the address space and gets a stack of 16 KiB. */
		char *stacks = (char *)user_syscall6(USER_NR_MMAP, 0, UT_THREAD_COUNT * 16384, 3, 0x22, -1, 0);
		if ((long)stacks < 0 && (long)stacks > -4096)
			return 2;
		long pids[UT_THREAD_COUNT];
		for (int i = 0; i < UT_THREAD_COUNT; i++)
			pids[i] = user_spawn(0x100 /* CLONE_VM */ | 17 /* SIGCHLD */, (unsigned long)stacks + (i + 1) * 16384,
					     thread_body, (long)arg);
		long bad = 0;
		for (int i = 0; i < UT_THREAD_COUNT; i++)
			if (pids[i] <= 0 || user_reap(pids[i]) != 0)
				bad++;
		results[UT_S_VALUE] = bad;
		return 0;
	}
	case UT_COUNTER: {
		/* The counter's page of our own file, as private writable data. */
		const char *path = (const char *)start_sp[1];
		long fd = user_syscall(USER_NR_OPENAT, -100, (long)path, 0);
		if (fd < 0)
			return 3;
		volatile short *page = (volatile short *)user_syscall6(USER_NR_MMAP, 0, 4096, 3, 2 /* private */, fd,
								  (long)arg / USER_MMAP_OFFSET_UNIT);
		if ((long)page < 0 && (long)page > -4096)
			return 4;
		results[UT_S_VALUE] = page[0];
		nop_n(1);
		return 0;
	}
	case UT_SIGNAL: {
		struct ut_sigaction sa = {(void *)on_usr1, 4 /* SA_SIGINFO */ | 0x04000000 /* SA_RESTORER */,
					  (void *)ut_restorer, {0, 0}};
		user_syscall6(134 /* rt_sigaction */, 10 /* SIGUSR1 */, (long)&sa, 0, 8, 0, 0);
		s64 block[UT_BLOCK_WORDS];
		up_call(r_add, block);
		results[UT_S_DONE] = 1;
		return 0;
	}
	case UT_SEGV: {
		struct ut_sigaction sa = {(void *)on_segv, 4 /* SA_SIGINFO */ | 0x04000000 /* SA_RESTORER */,
					  (void *)ut_restorer, {0, 0}};
		user_syscall6(134 /* rt_sigaction */, 11 /* SIGSEGV */, (long)&sa, 0, 8, 0, 0);
		results[UT_S_VALUE] = user_syscall(215 /* munmap */, (long)up_far, 4096, 0);
		s64 block[UT_BLOCK_WORDS];
		up_call(r_ldr_far, block);
		results[UT_S_DONE] = 1; /* never: the load faults */
		return 0;
	}
	case UT_VFORK: {
		long pid = up_vfork_run();
		results[UT_S_VALUE] = pid > 0;
		results[UT_S_CHILD] = pid > 0 ? user_reap(pid) : pid;
		return 0;
	}
	case UT_BENCH: {
		unsigned long which = arg & 0xff, n = arg >> 8;
		if (which >= UT_ROUTINES || which == UT_DAIF)
			return 125;
		s64 block[UT_BLOCK_WORDS];
		for (unsigned long i = 0; i < n; i++)
			up_call(routines[which], block);
		results[UT_S_VALUE] = (s64)n;
		return 0;
	}
	case UT_WAIT:
		while (!((volatile s64 *)results)[UT_S_DONE])
			nop_n(1);
		return 0;
	default:
		return 125;
	}
}

#else
/* A 32-bit process only holds its file mapped until told to stop: its probes are refused. */
int user_main(s64 *results, const unsigned long *start_sp, unsigned long mode)
{
	(void)start_sp;
	if (USER_ROUTINE(mode) != UT_WAIT)
		return 125;
	((volatile s64 *)results)[UT_S_VALUE] = 1;
	while (!((volatile s64 *)results)[UT_S_DONE])
		;
	return 0;
}
#endif
