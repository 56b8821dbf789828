/* Signal frames as a user program sees them, built for both ABIs. The 64-bit build checks
 * what a handler gets in its registers, that every register comes back over a handler that
 * clobbers them all, that a handler's edits of its context take effect, that a forged frame
 * is refused, the restart of an interrupted wait and the alternate stack. The 32-bit build
 * checks its frames' flags and records. Answers go into the results area; the kernel suite
 * that starts the program judges them. */
#include "lib/user.h"
#include "signal_frames_slots.h"

typedef unsigned char u8;
#define UNUSED_IN_A32 __attribute__((unused))

/* The results area is the page mapped after the code; handlers reach it by its
 * fixed address, since they cannot rely on any register the interrupted code held. */
#define RESULTS_ADDR 0x404000
#define STR_(x) #x
#define STR(x) STR_(x)
#define SLOT(n) STR(n) "*8"

#define SIGUSR1 10
#define SIGSEGV 11
#define SIGUSR2 12
#define SIGKILL 9
#define SIGSTOP 19
#define SA_SIGINFO 4
#define SA_ONSTACK 0x08000000
#define SA_RESTART 0x10000000
#define SA_RESTORER 0x04000000
#define EINTR 4
#define AT_SYSINFO_EHDR 33
#define CLONE_VM 0x100

#define PROT_READ 1
#define PROT_WRITE 2
#define MAP_PRIVATE 2
#define MAP_FIXED 0x10
#define MAP_ANONYMOUS 0x20

/* Memory of the program's own, above its image: the stacks (a signal frame is larger than
 * a page) and the register images. */
#define AREA 0x80000000UL
#define AREA_SIZE 0x40000UL
#define MAIN_STACK_TOP (AREA + 0x10000)
#define CHILD_STACK_TOP (AREA + 0x20000)
#define ALT_STACK (AREA + 0x20000)
#define ALT_STACK_SIZE 0x4000UL
#define REG_IMAGES (AREA + 0x30000)

#if USER_ABI_64
#define NR_SIGALTSTACK 132
#define NR_KILL 129
#define NR_RT_SIGACTION 134
#define NR_RT_SIGPROCMASK 135
#define NR_RT_SIGRETURN 139
#define NR_GETPID 172
#define NR_CLOCK_GETTIME 113
#define NR_CLONE 220
#define NR_MMAP 222
#define NR_WAIT4 260
#define NR_EXIT 93
#define NR_MKDIRAT 34
#define NR_MOUNT 40
#else
#define NR_SIGALTSTACK 186
#define NR_KILL 37
#define NR_RT_SIGACTION 174
#define NR_SIGACTION 67
#define NR_RT_SIGPROCMASK 175
#define NR_SIGRETURN 119
#define NR_RT_SIGRETURN 173
#define NR_GETPID 20
#define NR_CLOCK_GETTIME 263
#define NR_CLONE 120
#define NR_MMAP2 192
#define NR_WAIT4 114
#define NR_EXIT 1
#endif

struct user_sigaction {
	void *handler;
	unsigned long flags;
	void *restorer;
	u32 mask[2];
};

struct user_stack {
	void *ss_sp;
	int ss_flags;
	unsigned long ss_size;
};

UNUSED_IN_A32 static s64 *results(void) { return (s64 *)RESULTS_ADDR; }

UNUSED_IN_A32 static long set_action(int sig, void *handler, unsigned long flags, void *restorer)
{
	struct user_sigaction sa = {handler, flags | SA_RESTORER, restorer, {0, 0}};
	return user_syscall6(NR_RT_SIGACTION, sig, (long)&sa, 0, 8, 0, 0);
}

UNUSED_IN_A32 /* Without SA_RESTORER: the handler returns through the vDSO's trampoline. */
UNUSED_IN_A32 static long set_action_vdso(int sig, void *handler, unsigned long flags)
{
	struct user_sigaction sa = {handler, flags, 0, {0, 0}};
	return user_syscall6(NR_RT_SIGACTION, sig, (long)&sa, 0, 8, 0, 0);
}

static long self_kill(int sig) { return user_syscall6(NR_KILL, user_syscall6(NR_GETPID, 0, 0, 0, 0, 0, 0), sig, 0, 0, 0, 0); }

static s64 now_ns(void)
{
	long ts[2] = {0, 0};
	user_syscall6(NR_CLOCK_GETTIME, 1, (long)ts, 0, 0, 0, 0);
	return (s64)ts[0] * 1000000000LL + ts[1];
}

UNUSED_IN_A32 static void spin_ms(int ms)
{
	s64 end = now_ns() + (s64)ms * 1000000;
	while (now_ns() < end)
		;
}

/* Runs fn(arg) in a child that shares the address space, on its own stack; its pid. */
UNUSED_IN_A32 static long spawn(void (*fn)(long), long arg, unsigned long stack_top)
{
	return user_spawn(CLONE_VM | 17, stack_top, fn, arg);
}
/* wait4 for pid; the result, the status in *status. */
UNUSED_IN_A32 static long wait_for(long pid, int *status) { return user_syscall6(NR_WAIT4, pid, (long)status, 0, 0, 0, 0); }

#if USER_ABI_64

/* The restorer every handler returns through. */
__attribute__((naked)) static void sig_restorer(void)
{
	__asm__ __volatile__("mov x8, #139\n"
			     "svc #0\n");
}


/* SA_SIGINFO handler: records its registers at entry and the frame they point at. */
__attribute__((naked)) static void h_entry(void)
{
	__asm__ __volatile__("movz x9, #0x40, lsl #16\n"
			     "movk x9, #0x4000\n"
			     "str x0, [x9, #" SLOT(R_H_X0) "]\n"
			     "str x1, [x9, #" SLOT(R_H_X1) "]\n"
			     "str x2, [x9, #" SLOT(R_H_X2) "]\n"
			     "str x29, [x9, #" SLOT(R_H_X29) "]\n"
			     "str x30, [x9, #" SLOT(R_H_X30) "]\n"
			     "mov x10, sp\n"
			     "str x10, [x9, #" SLOT(R_H_SP) "]\n"
			     "ldr w10, [x1]\n"
			     "str x10, [x9, #" SLOT(R_INFO_SIGNO) "]\n"
			     "ldp x10, x11, [x29]\n"
			     "str x10, [x9, #" SLOT(R_FRAME_FP) "]\n"
			     "str x11, [x9, #" SLOT(R_FRAME_LR) "]\n"
			     "ldr x10, [x2]\n"
			     "str x10, [x9, #" SLOT(R_UC_FLAGS) "]\n"
			     "ret\n");
}

/* Records the return address it was given. */
__attribute__((naked)) static void h_lr(void)
{
	__asm__ __volatile__("movz x9, #0x40, lsl #16\n"
			     "movk x9, #0x4000\n"
			     "str x30, [x9, #" SLOT(R_VDSO_LR) "]\n"
			     "ret\n");
}

/* Clobbers every general, V and FP status register, then returns through the restorer. */
__attribute__((naked)) static void h_clobber(void)
{
	__asm__ __volatile__(".arch_extension simd\n"
			     ".irp n,0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31\n"
			     "movi v\\n\\().16b, #0xee\n"
			     ".endr\n"
			     "mov x9, #1\n"
			     "msr fpsr, x9\n"
			     "mov x9, #0x00400000\n"
			     "msr fpcr, x9\n"
			     ".irp n,0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30\n"
			     "mov x\\n, #0xdead\n"
			     ".endr\n"
			     "b sig_restorer_b\n"
			     "sig_restorer_b:\n"
			     "mov x8, #139\n"
			     "svc #0\n");
}

/* An image of the registers: x0-x30, v0-v31, FPSR, FPCR, and the caller's stack pointer. */
#define IMG_V 256
#define IMG_FPSR 768
#define IMG_FPCR 776
#define IMG_OLD_SP 784
#define IMG_SIZE 800

/* Loads every register from in, makes the call in x8 with x0/x1 from in, and stores every
 * register into out. out is also the stack pointer meanwhile, so a signal frame goes below. */
__attribute__((naked, noinline)) static void regs_roundtrip(const u64 *in, u64 *out)
{
	__asm__ __volatile__(".arch_extension simd\n"
			     "stp x29, x30, [sp, #-96]!\n"
			     "stp x19, x20, [sp, #16]\n"
			     "stp x21, x22, [sp, #32]\n"
			     "stp x23, x24, [sp, #48]\n"
			     "stp x25, x26, [sp, #64]\n"
			     "stp x27, x28, [sp, #80]\n"
			     "mov x9, sp\n"
			     "str x9, [x1, #784]\n"
			     "mov sp, x1\n"
			     "ldr x9, [x0, #768]\n"
			     "msr fpsr, x9\n"
			     "ldr x9, [x0, #776]\n"
			     "msr fpcr, x9\n"
			     "ldp q0, q1, [x0, #256]\n"
			     "ldp q2, q3, [x0, #288]\n"
			     "ldp q4, q5, [x0, #320]\n"
			     "ldp q6, q7, [x0, #352]\n"
			     "ldp q8, q9, [x0, #384]\n"
			     "ldp q10, q11, [x0, #416]\n"
			     "ldp q12, q13, [x0, #448]\n"
			     "ldp q14, q15, [x0, #480]\n"
			     "ldp q16, q17, [x0, #512]\n"
			     "ldp q18, q19, [x0, #544]\n"
			     "ldp q20, q21, [x0, #576]\n"
			     "ldp q22, q23, [x0, #608]\n"
			     "ldp q24, q25, [x0, #640]\n"
			     "ldp q26, q27, [x0, #672]\n"
			     "ldp q28, q29, [x0, #704]\n"
			     "ldp q30, q31, [x0, #736]\n"
			     "mov x30, x0\n"
			     "ldp x0, x1, [x30, #0]\n"
			     "ldp x2, x3, [x30, #16]\n"
			     "ldp x4, x5, [x30, #32]\n"
			     "ldp x6, x7, [x30, #48]\n"
			     "ldp x8, x9, [x30, #64]\n"
			     "ldp x10, x11, [x30, #80]\n"
			     "ldp x12, x13, [x30, #96]\n"
			     "ldp x14, x15, [x30, #112]\n"
			     "ldp x16, x17, [x30, #128]\n"
			     "ldp x18, x19, [x30, #144]\n"
			     "ldp x20, x21, [x30, #160]\n"
			     "ldp x22, x23, [x30, #176]\n"
			     "ldp x24, x25, [x30, #192]\n"
			     "ldp x26, x27, [x30, #208]\n"
			     "ldp x28, x29, [x30, #224]\n"
			     "ldr x30, [x30, #240]\n"
			     "svc #0\n"
			     "stp x0, x1, [sp, #0]\n"
			     "stp x2, x3, [sp, #16]\n"
			     "stp x4, x5, [sp, #32]\n"
			     "stp x6, x7, [sp, #48]\n"
			     "stp x8, x9, [sp, #64]\n"
			     "stp x10, x11, [sp, #80]\n"
			     "stp x12, x13, [sp, #96]\n"
			     "stp x14, x15, [sp, #112]\n"
			     "stp x16, x17, [sp, #128]\n"
			     "stp x18, x19, [sp, #144]\n"
			     "stp x20, x21, [sp, #160]\n"
			     "stp x22, x23, [sp, #176]\n"
			     "stp x24, x25, [sp, #192]\n"
			     "stp x26, x27, [sp, #208]\n"
			     "stp x28, x29, [sp, #224]\n"
			     "str x30, [sp, #240]\n"
			     "stp q0, q1, [sp, #256]\n"
			     "stp q2, q3, [sp, #288]\n"
			     "stp q4, q5, [sp, #320]\n"
			     "stp q6, q7, [sp, #352]\n"
			     "stp q8, q9, [sp, #384]\n"
			     "stp q10, q11, [sp, #416]\n"
			     "stp q12, q13, [sp, #448]\n"
			     "stp q14, q15, [sp, #480]\n"
			     "stp q16, q17, [sp, #512]\n"
			     "stp q18, q19, [sp, #544]\n"
			     "stp q20, q21, [sp, #576]\n"
			     "stp q22, q23, [sp, #608]\n"
			     "stp q24, q25, [sp, #640]\n"
			     "stp q26, q27, [sp, #672]\n"
			     "stp q28, q29, [sp, #704]\n"
			     "stp q30, q31, [sp, #736]\n"
			     "mrs x9, fpsr\n"
			     "str x9, [sp, #768]\n"
			     "mrs x9, fpcr\n"
			     "str x9, [sp, #776]\n"
			     "ldr x9, [sp, #784]\n"
			     "mov sp, x9\n"
			     "ldp x19, x20, [sp, #16]\n"
			     "ldp x21, x22, [sp, #32]\n"
			     "ldp x23, x24, [sp, #48]\n"
			     "ldp x25, x26, [sp, #64]\n"
			     "ldp x27, x28, [sp, #80]\n"
			     "ldp x29, x30, [sp], #96\n"
			     "ret\n");
}

/* The context a handler sees: the general registers, then the records. */
struct user_sigcontext {
	u64 fault_address;
	u64 regs[31];
	u64 sp, pc, pstate;
	u8 reserved[4096] __attribute__((aligned(16)));
};
struct user_ucontext {
	u64 uc_flags;
	u64 uc_link;
	struct user_stack uc_stack;
	u8 uc_sigmask[128];
	struct user_sigcontext uc_mcontext;
};
#define FPSIMD_MAGIC 0x46508001u
#define UC_MCONTEXT_OFFSET 176

/* Changes the interrupted x19 and v5 through the context. */
static void h_edit(int sig, void *info, void *ucv)
{
	(void)sig;
	(void)info;
	struct user_ucontext *uc = (struct user_ucontext *)ucv;
	uc->uc_mcontext.regs[19] = 0x1919191919191919ULL;
	u32 *fp = (u32 *)uc->uc_mcontext.reserved;
	if (fp[0] == FPSIMD_MAGIC) {
		u64 *v5 = (u64 *)(uc->uc_mcontext.reserved + 16 + 16 * 5);
		v5[0] = 0x5555aaaa5555aaaaULL;
		v5[1] = 0x0505050505050505ULL;
	}
}

/* Hides the fpsimd record: the return must refuse the frame. */
static void h_hide_fpsimd(int sig, void *info, void *ucv)
{
	(void)sig;
	(void)info;
	struct user_ucontext *uc = (struct user_ucontext *)ucv;
	u32 *fp = (u32 *)uc->uc_mcontext.reserved;
	fp[0] = 0x12345678;
}

/* Asks the return to block every signal, SIGKILL and SIGSTOP included. */
static void h_block_all(int sig, void *info, void *ucv)
{
	(void)sig;
	(void)info;
	struct user_ucontext *uc = (struct user_ucontext *)ucv;
	memset(uc->uc_sigmask, 0xff, 8);
}

static void child_no_fpsimd(long arg)
{
	(void)arg;
	set_action(SIGUSR1, (void *)h_hide_fpsimd, SA_SIGINFO, (void *)sig_restorer);
	self_kill(SIGUSR1);
	/* Not reached: the refused return ends the child with SIGSEGV. */
	user_syscall6(NR_EXIT, 1, 0, 0, 0, 0, 0);
}

static void child_block_all(long arg)
{
	(void)arg;
	set_action(SIGUSR1, (void *)h_block_all, SA_SIGINFO, (void *)sig_restorer);
	self_kill(SIGUSR1);
	u64 mask = 0;
	user_syscall6(NR_RT_SIGPROCMASK, 0, 0, (long)&mask, 8, 0, 0);
	results()[R_MASK_AFTER] = (s64)mask;
	user_syscall6(NR_EXIT, 0, 0, 0, 0, 0, 0);
}

static void h_count(int sig)
{
	(void)sig;
	results()[R_RESTART_HANDLED]++;
}

/* Whether task pid sleeps now: the state after the command in its /proc stat line. */
static int task_sleeps(long pid)
{
	char path[40] = "/proc/", text[512];
	char *end = user_decimal(path + 6, pid);
	memcpy(end, "/stat", 6);
	if (user_read_file(text, sizeof(text), path) <= 0)
		return 0;
	char *close = 0;
	for (char *p = text; *p; p++)
		if (*p == ')')
			close = p;
	return close && close[1] == ' ' && close[2] == 'S';
}

/* The signal must find the parent inside wait4, not on its way there (a loaded host can
 * hold it that long): it is sent once the parent sleeps, or after two seconds. */
static void child_signal_parent(long parent)
{
	for (int tries = 0; tries < 2000 && !task_sleeps(parent); tries++)
		spin_ms(1);
	user_syscall6(NR_KILL, parent, SIGUSR1, 0, 0, 0, 0);
	spin_ms(40);
	user_syscall6(NR_EXIT, 7, 0, 0, 0, 0, 0);
}

/* Where the handler on the alternate stack ran, and what its context says of the stack. */
static void h_alt(int sig, void *info, void *ucv)
{
	(void)sig;
	(void)info;
	struct user_ucontext *uc = (struct user_ucontext *)ucv;
	s64 *r = results();
	r[R_ALT_SP] = (s64)(unsigned long)__builtin_frame_address(0);
	r[R_ALT_SS_FLAGS] = uc->uc_stack.ss_flags;
	r[R_ALT_SS_SP] = (s64)(unsigned long)uc->uc_stack.ss_sp;
	r[R_ALT_SS_SIZE] = (s64)uc->uc_stack.ss_size;
	/* The frame's address: the handler's context sits 128 bytes into it. */
	r[R_ALT_BASE] = (s64)(unsigned long)ucv - 128;
}

static void frames64(s64 *r)
{
	/* Registers at a handler's entry. */
	r[R_RESTORER] = (s64)(unsigned long)sig_restorer;
	r[R_SIGACTION_RET] = set_action(SIGUSR1, (void *)h_entry, SA_SIGINFO, (void *)sig_restorer);
	r[R_INTERRUPTED_FP] = (s64)(unsigned long)__builtin_frame_address(0);
	self_kill(SIGUSR1);
	/* Without a restorer of its own the handler returns through the vDSO. */
	if (r[R_VDSO_BASE]) {
		set_action_vdso(SIGUSR1, (void *)h_lr, SA_SIGINFO);
		self_kill(SIGUSR1);
	}

	/* Every register over a handler that clobbers them all. */
	/* out is the stack pointer during the call: the signal frame lands below it, clear of in. */
	u64 *in = (u64 *)REG_IMAGES, *out = (u64 *)(REG_IMAGES + 0x4000);
	for (int i = 0; i < 31; i++)
		in[i] = 0xa5a5000000000000ULL | ((u64)i << 8) | (u64)i;
	for (int i = 0; i < 64; i++)
		in[IMG_V / 8 + i] = 0x5a00000000000000ULL | ((u64)i << 16) | (u64)i;
	in[IMG_FPSR / 8] = 0x0800009f;
	in[IMG_FPCR / 8] = 0x03c00000;
	in[0] = (u64)user_syscall6(NR_GETPID, 0, 0, 0, 0, 0, 0);
	in[1] = SIGUSR2;
	in[8] = NR_KILL;
	set_action(SIGUSR2, (void *)h_clobber, 0, (void *)sig_restorer);
	regs_roundtrip(in, out);
	u64 xmask = 0, vmask = 0;
	for (int i = 1; i < 31; i++)
		if (out[i] != in[i])
			xmask |= 1ULL << i;
	for (int i = 0; i < 32; i++)
		if (out[IMG_V / 8 + 2 * i] != in[IMG_V / 8 + 2 * i] || out[IMG_V / 8 + 2 * i + 1] != in[IMG_V / 8 + 2 * i + 1])
			vmask |= 1ULL << i;
	r[R_KILL_RET] = (s64)out[0];
	r[R_X_MISMATCH] = (s64)xmask;
	r[R_V_MISMATCH] = (s64)vmask;
	r[R_FPSR] = (s64)out[IMG_FPSR / 8];
	r[R_FPCR] = (s64)out[IMG_FPCR / 8];

	/* A handler's edits of x19 and v5 take effect. */
	in[19] = 0;
	in[IMG_V / 8 + 10] = in[IMG_V / 8 + 11] = 0;
	set_action(SIGUSR2, (void *)h_edit, SA_SIGINFO, (void *)sig_restorer);
	regs_roundtrip(in, out);
	r[R_EDIT_X19] = (s64)out[19];
	r[R_EDIT_V5_LO] = (s64)out[IMG_V / 8 + 10];
	r[R_EDIT_V5_HI] = (s64)out[IMG_V / 8 + 11];
}

#else /* 32-bit */

/* The restorers of the two frames: sigreturn and rt_sigreturn. */
__attribute__((naked)) static void sig_restorer(void)
{
	__asm__ __volatile__("mov r7, #119\n"
			     "svc #0\n");
}
__attribute__((naked)) static void rt_restorer(void)
{
	__asm__ __volatile__("mov r7, #173\n"
			     "svc #0\n");
}


/* A plain frame's handler: the frame starts with its context, uc_flags first. */
__attribute__((naked)) static void h32_plain(void)
{
	__asm__ __volatile__("movw r3, #0x4000\n"
			     "movt r3, #0x40\n"
			     "ldr r1, [sp]\n"
			     "str r1, [r3, #" SLOT(R_PLAIN_UC_FLAGS) "]\n"
			     "bx lr\n");
}

/* An rt frame's handler: r2 is its context. */
__attribute__((naked)) static void h32_rt(void)
{
	__asm__ __volatile__("movw r3, #0x4000\n"
			     "movt r3, #0x40\n"
			     "ldr r1, [r2]\n"
			     "str r1, [r3, #" SLOT(R_RT_UC_FLAGS) "]\n"
			     "bx lr\n");
}

/* A Thumb handler: records its return address and that it ran. */
__attribute__((target("thumb"), noinline)) static void h32_thumb(int sig)
{
	(void)sig;
	unsigned long lr;
	__asm__ __volatile__("mov %0, lr" : "=r"(lr));
	s64 *r = results();
	r[R_THUMB_LR] = (s64)lr;
	r[R_THUMB_RAN] = 1;
}

/* Clobbers r0-r12, r14, d0-d31 and FPSCR, then returns through sigreturn. */
__attribute__((naked)) static void h32_clobber(void)
{
	__asm__ __volatile__(".fpu neon\n"
			     ".irp n,0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15\n"
			     "vmov.i8 q\\n, #0xee\n"
			     ".endr\n"
			     "mov r0, #0\n"
			     "vmsr fpscr, r0\n"
			     ".irp n,0,1,2,3,4,5,6,8,9,10,11,12,14\n"
			     "mov r\\n, #0xde\n"
			     ".endr\n"
			     "mov r7, #119\n"
			     "svc #0\n");
}

/* The 32-bit image: r0-r14 as words, d0-d31 from byte 64, FPSCR at 320, the caller's stack
 * pointer at 324. */
#define IMG_D 64
#define IMG_FPSCR 320
#define IMG_OLD_SP 324

__attribute__((naked, noinline)) static void regs_roundtrip(const u32 *in, u32 *out)
{
	__asm__ __volatile__(".fpu neon\n"
			     "push {r4-r11, lr}\n"
			     "str sp, [r1, #324]\n"
			     "mov sp, r1\n"
			     "add r12, r0, #64\n"
			     "vldmia r12!, {d0-d15}\n"
			     "vldmia r12, {d16-d31}\n"
			     "ldr r12, [r0, #320]\n"
			     "vmsr fpscr, r12\n"
			     "ldr lr, [r0, #56]\n"
			     "ldm r0, {r0-r12}\n"
			     "svc #0\n"
			     "stm sp, {r0-r12}\n"
			     "str lr, [sp, #56]\n"
			     "add r12, sp, #64\n"
			     "vstmia r12!, {d0-d15}\n"
			     "vstmia r12, {d16-d31}\n"
			     "vmrs r12, fpscr\n"
			     "str r12, [sp, #320]\n"
			     "ldr sp, [sp, #324]\n"
			     "pop {r4-r11, pc}\n");
}

/* The 32-bit context: flags, link, stack, then the registers. */
#define UC32_ERROR_CODE 24
#define UC32_FAULT_ADDRESS 100
#define UC32_REGSPACE 232

static void h32_bad_vfp(int sig, void *info, void *ucv)
{
	(void)sig;
	(void)info;
	/* The record's size word: 280 instead of 288. */
	*(u32 *)((char *)ucv + UC32_REGSPACE + 4) = 280;
}

static void child_bad_vfp(long arg)
{
	(void)arg;
	set_action(SIGUSR1, (void *)h32_bad_vfp, SA_SIGINFO, (void *)rt_restorer);
	self_kill(SIGUSR1);
	user_syscall6(NR_EXIT, 1, 0, 0, 0, 0, 0);
}

/* sigreturn with a stack pointer 4 bytes off its 8-byte alignment. */
static void child_unaligned(long arg)
{
	(void)arg;
	__asm__ __volatile__("mov r0, sp\n"
			     "bic r0, r0, #7\n"
			     "sub r0, r0, #4\n"
			     "mov sp, r0\n"
			     "mov r7, #119\n"
			     "svc #0\n" ::: "r0", "r7", "memory");
	user_syscall6(NR_EXIT, 1, 0, 0, 0, 0, 0);
}

/* The fault's report, then the child ends: returning would fault again. */
static void h32_segv(int sig, void *info, void *ucv)
{
	(void)sig;
	(void)info;
	s64 *r = results();
	r[R_ERROR_CODE] = *(u32 *)((char *)ucv + UC32_ERROR_CODE);
	r[R_FAULT_ADDRESS] = *(u32 *)((char *)ucv + UC32_FAULT_ADDRESS);
	user_syscall6(NR_EXIT, 0, 0, 0, 0, 0, 0);
}

static void child_write_fault(long arg)
{
	(void)arg;
	set_action(SIGSEGV, (void *)h32_segv, SA_SIGINFO, (void *)rt_restorer);
	*(volatile u32 *)0x1000 = 1;
	user_syscall6(NR_EXIT, 1, 0, 0, 0, 0, 0);
}

static void frames32(s64 *r)
{
	r[R_SIGACTION_RET] = set_action(SIGUSR1, (void *)h32_plain, 0, (void *)sig_restorer);
	self_kill(SIGUSR1);
	set_action(SIGUSR1, (void *)h32_rt, SA_SIGINFO, (void *)rt_restorer);
	self_kill(SIGUSR1);

	/* A Thumb handler returns through the vDSO's Thumb trampoline. */
	if (r[R_VDSO_BASE]) {
		set_action_vdso(SIGUSR1, (void *)h32_thumb, 0);
		self_kill(SIGUSR1);
	}

	u32 *in = (u32 *)REG_IMAGES, *out = (u32 *)(REG_IMAGES + 0x4000);
	for (int i = 0; i < 15; i++)
		in[i] = 0xa5a50000u | ((u32)i << 8) | (u32)i;
	u64 *din = (u64 *)(in + IMG_D / 4), *dout = (u64 *)(out + IMG_D / 4);
	for (int i = 0; i < 32; i++)
		din[i] = 0x5a00000000000000ULL | ((u64)i << 16) | (u64)i;
	in[IMG_FPSCR / 4] = 0xf3c0009f;
	in[0] = (u32)user_syscall6(NR_GETPID, 0, 0, 0, 0, 0, 0);
	in[1] = SIGUSR2;
	in[7] = NR_KILL;
	set_action(SIGUSR2, (void *)h32_clobber, 0, (void *)sig_restorer);
	regs_roundtrip(in, out);
	u64 rmask = 0, dmask = 0;
	for (int i = 1; i < 15; i++)
		if (i != 13 && out[i] != in[i])
			rmask |= 1ULL << i;
	for (int i = 0; i < 32; i++)
		if (dout[i] != din[i])
			dmask |= 1ULL << i;
	r[R_KILL_RET] = (s32)out[0];
	r[R_X_MISMATCH] = (s64)rmask;
	r[R_V_MISMATCH] = (s64)dmask;
	r[R_FPSR] = out[IMG_FPSCR / 4];
}

#endif

/* Runs fn in a child on the child stack; its wait status. */
static s64 child_status(void (*fn)(long))
{
	int status = -1;
	wait_for(spawn(fn, 0, CHILD_STACK_TOP), &status);
	return status;
}

/* Frames that must be refused, in children that die of them. */
static void forged_frames(s64 *r)
{
#if USER_ABI_64
	r[R_NO_FPSIMD_STATUS] = child_status(child_no_fpsimd);
	r[R_MASK_STATUS] = child_status(child_block_all);
#else
	r[R_BAD_VFP_STATUS] = child_status(child_bad_vfp);
	r[R_UNALIGNED_STATUS] = child_status(child_unaligned);
	r[R_WRITE_FAULT_STATUS] = child_status(child_write_fault);
#endif
}

/* A wait4 interrupted by a handler: restarted with SA_RESTART, -EINTR without. */
static void interrupted_wait(s64 *r)
{
#if USER_ABI_64
	long self = user_syscall6(NR_GETPID, 0, 0, 0, 0, 0, 0);
	int status = 0;
	/* The child reads this process's state there. */
	user_syscall6(NR_MKDIRAT, -100, (long)"/proc", 0755, 0, 0, 0);
	user_syscall6(NR_MOUNT, (long)"proc", (long)"/proc", (long)"proc", 0, 0, 0);
	set_action(SIGUSR1, (void *)h_count, SA_RESTART, (void *)sig_restorer);
	long pid = spawn(child_signal_parent, self, CHILD_STACK_TOP);
	r[R_CHILD_PID] = pid;
	r[R_RESTART_WAIT] = wait_for(pid, &status);
	set_action(SIGUSR1, (void *)h_count, 0, (void *)sig_restorer);
	r[R_NORESTART_HANDLED] = r[R_RESTART_HANDLED];
	pid = spawn(child_signal_parent, self, CHILD_STACK_TOP);
	r[R_CHILD2_PID] = pid;
	r[R_NORESTART_WAIT] = wait_for(pid, &status);
	r[R_NORESTART_HANDLED] = r[R_RESTART_HANDLED] - r[R_NORESTART_HANDLED];
	r[R_NORESTART_REAP] = wait_for(pid, &status);
#else
	(void)r;
#endif
}

static void alternate_stack(s64 *r)
{
#if USER_ABI_64
	struct user_stack ss = {(void *)ALT_STACK, 0, ALT_STACK_SIZE};
	r[R_SIGALTSTACK_RET] = user_syscall6(NR_SIGALTSTACK, (long)&ss, 0, 0, 0, 0, 0);
	set_action(SIGUSR2, (void *)h_alt, SA_SIGINFO | SA_ONSTACK, (void *)sig_restorer);
	self_kill(SIGUSR2);
#else
	(void)r;
#endif
}

/* The program's body, on the stack of its own memory. */
__attribute__((used)) static int run(s64 *r)
{
#if USER_ABI_64
	frames64(r);
#else
	frames32(r);
#endif
	forged_frames(r);
	interrupted_wait(r);
	alternate_stack(r);
	r[R_DONE] = 0x600d;
	return 0;
}

int user_main(s64 *r, const unsigned long *start_sp, unsigned long mode)
{
	(void)mode;
	/* Children sharing the address space die of SIGSEGV here on purpose. A core dump would
	 * take every user of the space with it: the program is not dumpable. */
	user_syscall6(USER_ABI_64 ? 167 : 172, 4 /* PR_SET_DUMPABLE */, 0, 0, 0, 0, 0);
	r[R_VDSO_BASE] = (s64)user_getauxval(start_sp, AT_SYSINFO_EHDR);
#if USER_ABI_64
	r[R_MMAP] = (s64)(unsigned long)user_syscall6(NR_MMAP, AREA, AREA_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
#else
	r[R_MMAP] = (s64)(unsigned long)user_syscall6(NR_MMAP2, AREA, AREA_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
#endif
	if (r[R_MMAP] != (s64)AREA)
		return 1;
	/* Switch to the new stack for the rest: run's frames and every signal frame go there. */
	int ret;
#if USER_ABI_64
	register long x0 __asm__("x0") = (long)r;
	__asm__ __volatile__("mov x9, sp\n"
			     "mov sp, %1\n"
			     "str x9, [sp, #-16]!\n"
			     "bl run\n"
			     "ldr x9, [sp], #16\n"
			     "mov sp, x9\n"
			     : "+r"(x0)
			     : "r"(MAIN_STACK_TOP)
			     : "memory", "x1", "x2", "x3", "x4", "x5", "x6", "x7", "x8", "x9", "x10", "x11", "x12",
			       "x13", "x14", "x15", "x16", "x17", "x18", "x30");
	ret = (int)x0;
#else
	register long r0 __asm__("r0") = (long)r;
	__asm__ __volatile__("mov r1, sp\n"
			     "mov sp, %1\n"
			     "push {r1, r2}\n"
			     "bl run\n"
			     "pop {r1, r2}\n"
			     "mov sp, r1\n"
			     : "+r"(r0)
			     : "r"(MAIN_STACK_TOP)
			     : "memory", "r1", "r2", "r3", "r12", "lr");
	ret = (int)r0;
#endif
	return ret;
}
