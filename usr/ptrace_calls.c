/* A tracer and its tracee in one program, for both ABIs: the tracer forks, the child asks
 * to be traced and runs this program again in tracee mode (mode 1), and the tracer takes it
 * through system-call stops, single steps, a hardware breakpoint and a watchpoint, register
 * writes the kernel must refuse, an emulated call and the requests that must fail. The two
 * share the results page. */
#include "lib/user.h"
#include "ptrace_calls_slots.h"

#if USER_ABI_64
#define NR_EXECVE 221
#define NR_CLONE 220
#define NR_WAIT4 260
#define NR_KILL 129
#define NR_GETPID 172
#define NR_PTRACE 117
#define SELF_PATH "/ptrace_calls.a64"
#define MARK_REG 7
#define NREGS 34
#define PC_REG 32
#define PSTATE_REG 33
#else
#define NR_FORK 2
#define NR_CLONE 120
#define NR_EXECVE 11
#define NR_WAIT4 114
#define NR_KILL 37
#define NR_GETPID 20
#define NR_PTRACE 26
#define SELF_PATH "/ptrace_calls.a32"
#define MARK_REG 12
#define NREGS 18
#define PC_REG 15
#define PSTATE_REG 16
#endif

#define SIGTRAP 5
#define SIGSTOP 19
#define SIGCHLD 17
#define TRAP_HWBKPT 4

#define PTRACE_TRACEME 0
#define PTRACE_PEEKUSR 3
#define PTRACE_CONT 7
#define PTRACE_SINGLESTEP 9
#define PTRACE_ATTACH 16
#define PTRACE_DETACH 17
#define PTRACE_SYSCALL 24
#define PTRACE_SYSEMU 31
#define PTRACE_SETOPTIONS 0x4200
#define PTRACE_GETEVENTMSG 0x4201
#define PTRACE_GETSIGINFO 0x4202
#define PTRACE_GETREGSET 0x4204
#define PTRACE_SETREGSET 0x4205
#define PTRACE_SEIZE 0x4206
#define PTRACE_INTERRUPT 0x4207
#define PTRACE_GET_SYSCALL_INFO 0x420e
#define COMPAT_PTRACE_GETHBPREGS 29
#define COMPAT_PTRACE_SETHBPREGS 30
#define NT_PRSTATUS 1
#define NT_PRFPREG 2
#define NT_ARM_VFP 0x400
#define NT_ARM_HW_BREAK 0x402
#define NT_ARM_HW_WATCH 0x403
#define NT_ARM_SVE 0x405
#define NT_ARM_PAC_MASK 0x406
#define PTRACE_O_TRACEFORK 0x2
#define PTRACE_O_TRACEVFORK 0x4
#define PTRACE_O_TRACECLONE 0x8
#define PTRACE_O_TRACEVFORKDONE 0x20
#define PTRACE_O_TRACEEXIT 0x40
#define CLONE_VM 0x100
#define CLONE_VFORK 0x4000
#define CLONE_UNTRACED 0x00800000
#define WALL 0x40000000

typedef unsigned long ureg;

struct iov {
	void *base;
	unsigned long len;
};

static long sys(long nr, long a, long b, long c) { return user_syscall(nr, a, b, c); }
static long sys4(long nr, long a, long b, long c, long d) { return user_syscall6(nr, a, b, c, d, 0, 0); }
static long ptrace(long req, long pid, long addr, long data) { return sys4(NR_PTRACE, req, pid, addr, data); }

// The results page, shared by the tracer and the tracee (the program has no data of its own).
#define res ((volatile s64 *)USER_RESULTS_ADDR)

// ---- The tracee. ----

__attribute__((noinline)) static void bp_target(void)
{
	__asm__ __volatile__("nop" ::: "memory");
}

static void traced_getpid_marked(void)
{
#if USER_ABI_64
	register long x0 __asm__("x0") = 0x99;
	register long x7 __asm__("x7") = 0x77;
	register long x8 __asm__("x8") = NR_GETPID;
	__asm__ __volatile__("svc #0" : "+r"(x0), "+r"(x7) : "r"(x8) : "memory");
	res[PT_CHILD_X7] = x7;
#else
	register long r0 __asm__("r0") = 0x99;
	register long r12 __asm__("r12") = 0x77;
	register long r7 __asm__("r7") = NR_GETPID;
	__asm__ __volatile__("svc #0" : "+r"(r0), "+r"(r12) : "r"(r7) : "memory");
	res[PT_CHILD_X7] = r12;
#endif
}

// Stops itself with SIGSTOP; the tracer resumes it after the kill's return, on three nops
// it can step through.
static void stop_then_nops(long pid)
{
#if USER_ABI_64
	register long x0 __asm__("x0") = pid;
	register long x1 __asm__("x1") = SIGSTOP;
	register long x8 __asm__("x8") = NR_KILL;
	__asm__ __volatile__("svc #0\n\tnop\n\tnop\n\tnop" : "+r"(x0) : "r"(x1), "r"(x8) : "memory");
#else
	register long r0 __asm__("r0") = pid;
	register long r1 __asm__("r1") = SIGSTOP;
	register long r7 __asm__("r7") = NR_KILL;
	__asm__ __volatile__("svc #0\n\tnop\n\tnop\n\tnop" : "+r"(r0) : "r"(r1), "r"(r7) : "memory");
#endif
}

// clone with flags and no stack of its own: the child exits with 3 at once, inside the
// same instructions, so a vfork child never touches its parent's stack.
static long spawn(unsigned long flags)
{
#if USER_ABI_64
	register long x0 __asm__("x0") = (long)flags;
	register long x1 __asm__("x1") = 0;
	register long x2 __asm__("x2") = 0;
	register long x3 __asm__("x3") = 0;
	register long x4 __asm__("x4") = 0;
	register long x8 __asm__("x8") = NR_CLONE;
	__asm__ __volatile__("svc #0\n\tcbnz x0, 1f\n\tmov x0, #3\n\tmov x8, #93\n\tsvc #0\n1:"
			     : "+r"(x0) : "r"(x1), "r"(x2), "r"(x3), "r"(x4), "r"(x8) : "memory");
	return x0;
#else
	register long r0 __asm__("r0") = (long)flags;
	register long r1 __asm__("r1") = 0;
	register long r2 __asm__("r2") = 0;
	register long r3 __asm__("r3") = 0;
	register long r4 __asm__("r4") = 0;
	register long r7 __asm__("r7") = NR_CLONE;
	__asm__ __volatile__("svc #0\n\tcmp r0, #0\n\tbne 1f\n\tmov r0, #3\n\tmov r7, #1\n\tsvc #0\n1:"
			     : "+r"(r0) : "r"(r1), "r"(r2), "r"(r3), "r"(r4), "r"(r7) : "memory");
	return r0;
#endif
}

// The child's pid goes to pid_slot.
static void spawn_and_reap(unsigned long flags, unsigned pid_slot)
{
	long child = spawn(flags);
	res[pid_slot] = child;
	int status = 0;
	sys4(NR_WAIT4, child, (long)&status, WALL, 0);
}

static int tracee(void)
{
	long pid = sys(NR_GETPID, 0, 0, 0);
	traced_getpid_marked();          // system-call stops
	stop_then_nops(pid);             // single steps
	bp_target();                     // the breakpoint
	res[PT_WATCHED] = 0x5a;          // the watchpoint
	stop_then_nops(pid);             // register sets and errors
	stop_then_nops(pid);             // the emulated call follows
	res[PT_SYSEMU_RESULT] = sys(NR_GETPID, 0, 0, 0);
#if USER_ABI_64
	__asm__ __volatile__("brk #0x7" ::: "memory");
#else
	__asm__ __volatile__(".inst 0xe7f001f0" ::: "memory");
#endif
	spawn_and_reap(SIGCHLD, PT_FORK_EVENT + PT_EV_PID);
	spawn_and_reap(CLONE_UNTRACED | SIGCHLD, PT_UNTRACED_PID); // no event
	spawn_and_reap(0, PT_CLONE_EVENT + PT_EV_PID);
	spawn_and_reap(CLONE_VM | CLONE_VFORK | SIGCHLD, PT_VFORK_EVENT + PT_EV_PID);
	while (!res[PT_GO])
		;
	return 3;
}

// ---- The tracer. ----

static long wait_stop(long pid)
{
	int status = 0;
	long r = sys4(NR_WAIT4, pid, (long)&status, 0x40000000 /* __WALL */, 0);
	if (r != pid)
		return r < 0 ? r : -1000;
	return status;
}

static int stop_sig(long status) { return (status & 0xff) == 0x7f ? (int)((status >> 8) & 0xff) : -1; }

static long get_regs(long pid, ureg *regs)
{
	struct iov v = {regs, NREGS * sizeof(ureg)};
	return ptrace(PTRACE_GETREGSET, pid, NT_PRSTATUS, (long)&v);
}

static long set_regs(long pid, ureg *regs)
{
	struct iov v = {regs, NREGS * sizeof(ureg)};
	return ptrace(PTRACE_SETREGSET, pid, NT_PRSTATUS, (long)&v);
}

struct hwdebug {
	u32 dbg_info;
	u32 pad;
	struct {
		u64 addr;
		u32 ctrl;
		u32 pad;
	} regs[16];
};

// Slot 0 of the breakpoints or watchpoints: addr and the control word.
static long set_hw_slot0(long pid, int note, u64 addr, u32 ctrl)
{
#if USER_ABI_64
	struct hwdebug d;
	memset(&d, 0, sizeof(d));
	d.regs[0].addr = addr;
	d.regs[0].ctrl = ctrl;
	struct iov v = {&d, 8 + 16};
	return ptrace(PTRACE_SETREGSET, pid, note, (long)&v);
#else
	// Breakpoint slot 0 is numbers 1 (address) and 2 (control), watchpoint slot 0 -1 and -2.
	long n = note == NT_ARM_HW_BREAK ? 1 : -1;
	u32 a = (u32)addr;
	long r = ptrace(COMPAT_PTRACE_SETHBPREGS, pid, n, (long)&a);
	if (r)
		return r;
	return ptrace(COMPAT_PTRACE_SETHBPREGS, pid, 2 * n, (long)&ctrl);
#endif
}

static long dbg_info(long pid)
{
#if USER_ABI_64
	struct hwdebug d;
	struct iov v = {&d, sizeof(d)};
	long r = ptrace(PTRACE_GETREGSET, pid, NT_ARM_HW_BREAK, (long)&v);
	return r ? r : (long)d.dbg_info;
#else
	u32 info = 0;
	long r = ptrace(COMPAT_PTRACE_GETHBPREGS, pid, 0, (long)&info);
	return r ? r : (long)info;
#endif
}

struct siginfo_head {
	int signo, err, code;
#if USER_ABI_64
	int pad;
#endif
	ureg addr;
	char rest[128];
};

// Runs to the next stop, which must be a SIGTRAP; its si_code, and its si_addr in *addr.
static long cont_to_trap(long pid, ureg *addr)
{
	ptrace(PTRACE_CONT, pid, 0, 0);
	if (stop_sig(wait_stop(pid)) != SIGTRAP)
		return -1;
	struct siginfo_head si;
	memset(&si, 0, sizeof(si));
	if (ptrace(PTRACE_GETSIGINFO, pid, 0, (long)&si))
		return -2;
	*addr = si.addr;
	return si.code;
}

static int fp_round_trip(long pid)
{
#if USER_ABI_64
	u32 fp[132], back[132];
	int note = NT_PRFPREG;
#else
	u32 fp[65], back[65];
	int note = NT_ARM_VFP;
#endif
	struct iov v = {fp, sizeof(fp)};
	if (ptrace(PTRACE_GETREGSET, pid, note, (long)&v))
		return 0;
	for (unsigned i = 0; i < 64; i++)
		fp[i] = 0x01010101u * (i + 1);
#if USER_ABI_64
	fp[128] = 0x08000000; // FPSR: QC
	fp[129] = 0x00c00000; // FPCR: round towards zero
#else
	fp[64] = 0x08c00000;  // FPSCR: QC and round towards zero
#endif
	if (ptrace(PTRACE_SETREGSET, pid, note, (long)&v))
		return 0;
	memset(back, 0, sizeof(back));
	struct iov b = {back, sizeof(back)};
	if (ptrace(PTRACE_GETREGSET, pid, note, (long)&b) || b.len != sizeof(back))
		return 0;
	for (unsigned i = 0; i < sizeof(fp) / 4; i++)
		if (back[i] != fp[i])
			return 0;
	return 1;
}

// An event stop of the tracee: its event number (status bits 16 and up of a SIGTRAP stop).
static long wait_event(long pid, ureg *msg)
{
	long status = wait_stop(pid);
	if (stop_sig(status) != SIGTRAP)
		return -1;
	*msg = 0;
	ptrace(PTRACE_GETEVENTMSG, pid, 0, (long)msg);
	return status >> 16;
}

// The tracee made a child its tracer now traces too: the child's first stop, then its end.
static void follow_child(long pid, unsigned slot)
{
	ureg child = 0;
	res[slot] = wait_event(pid, &child);
	res[slot + PT_EV_MSG] = (s64)child;
	res[slot + PT_EV_CHILD_STOP] = stop_sig(wait_stop((long)child));
	ptrace(PTRACE_CONT, (long)child, 0, 0);
	res[slot + PT_EV_CHILD_EXIT] = wait_stop((long)child);
	ptrace(PTRACE_CONT, pid, 0, 0);
}

// The SVE header (a task that never ran SVE code shows its FP/SIMD view) and the pointer
// authentication masks, where the system has them.
static void sve_and_pac(long pid)
{
	struct {
		u32 size, max_size;
		unsigned short vl, max_vl, flags, reserved;
		unsigned char regs[528];
	} sve;
	memset(&sve, 0, sizeof(sve));
	struct iov v = {&sve, sizeof(sve)};
	res[PT_SVE_RESULT] = ptrace(PTRACE_GETREGSET, pid, NT_ARM_SVE, (long)&v);
	res[PT_SVE_VL] = sve.vl;
	res[PT_SVE_FLAGS] = sve.flags;
	res[PT_SVE_SIZE] = sve.size;
	res[PT_SVE_LEN] = (s64)v.len;
	u64 pac[2] = {0, 0};
	struct iov p = {pac, sizeof(pac)};
	res[PT_PAC_RESULT] = ptrace(PTRACE_GETREGSET, pid, NT_ARM_PAC_MASK, (long)&p);
	res[PT_PAC_DATA] = (s64)pac[0];
}

static int tracer(const unsigned long *start_sp)
{
	(void)start_sp;
#if USER_ABI_64
	long pid = user_syscall6(NR_CLONE, SIGCHLD, 0, 0, 0, 0, 0);
#else
	long pid = sys(NR_FORK, 0, 0, 0);
#endif
	if (pid == 0) {
		ptrace(PTRACE_TRACEME, 0, 0, 0);
		const char *argv[] = {SELF_PATH, "1", 0};
		const char *envp[] = {0};
		sys(NR_EXECVE, (long)SELF_PATH, (long)argv, (long)envp);
		for (;;)
			sys(USER_NR_EXIT, 127, 0, 0);
	}
	ureg regs[NREGS], before[NREGS];
	ureg addr;
	res[PT_EXEC_STOP] = stop_sig(wait_stop(pid));

	// System-call stops: x7 (r12) tells entry from exit; the tracee keeps its own value.
	// The start code's calls come first: the marked getpid is the one with 0x99 in x0.
	for (int i = 0; i < 8; i++) {
		ptrace(PTRACE_SYSCALL, pid, 0, 0);
		wait_stop(pid);          // an entry
		get_regs(pid, regs);
		if (regs[0] == 0x99)
			break;
		ptrace(PTRACE_SYSCALL, pid, 0, 0);
		wait_stop(pid);          // its exit
	}
	res[PT_ENTRY_X7] = (s64)regs[MARK_REG];
#if USER_ABI_64
	res[PT_SYSCALL_NR] = (s64)regs[8];
#else
	res[PT_SYSCALL_NR] = (s64)regs[7];
#endif
	res[PT_INFO_SIZE] = ptrace(PTRACE_GET_SYSCALL_INFO, pid, 0, (long)regs);
	ptrace(PTRACE_SYSCALL, pid, 0, 0);
	wait_stop(pid);
	get_regs(pid, regs);
	res[PT_EXIT_X7] = (s64)regs[MARK_REG];

	// Single steps through the nops after the tracee's SIGSTOP.
	ptrace(PTRACE_CONT, pid, 0, 0);
	wait_stop(pid);                  // SIGSTOP, delivered on the kill's return
	get_regs(pid, regs);
	ureg pc0 = regs[PC_REG];
	ptrace(PTRACE_SINGLESTEP, pid, 0, 0);
	wait_stop(pid);
	get_regs(pid, regs);
	ureg pc1 = regs[PC_REG];
	ptrace(PTRACE_SINGLESTEP, pid, 0, 0);
	wait_stop(pid);
	get_regs(pid, regs);
	res[PT_STEP1] = (s64)(pc1 - pc0);
	res[PT_STEP2] = (s64)(regs[PC_REG] - pc1);

	// A hardware breakpoint on bp_target, enabled for EL0, 4 bytes.
	res[PT_DBG_INFO] = dbg_info(pid);
	set_hw_slot0(pid, NT_ARM_HW_BREAK, (ureg)bp_target, 0x1e5);
	res[PT_BP_CODE] = cont_to_trap(pid, &addr);
	get_regs(pid, regs);
	res[PT_BP_AT] = addr == (ureg)bp_target && regs[PC_REG] == (ureg)bp_target;
	set_hw_slot0(pid, NT_ARM_HW_BREAK, (ureg)bp_target, 0);

	// A watchpoint on the tracee's store, 8 bytes, stores only.
	ureg watched = (ureg)&res[PT_WATCHED];
	set_hw_slot0(pid, NT_ARM_HW_WATCH, watched, 0x1ff5);
	res[PT_WP_CODE] = cont_to_trap(pid, &addr);
	res[PT_WP_AT] = addr == watched;
	set_hw_slot0(pid, NT_ARM_HW_WATCH, watched, 0);

	// At the next SIGSTOP: register sets and the requests that must fail.
	ptrace(PTRACE_CONT, pid, 0, 0);
	wait_stop(pid);
	res[PT_FP_ROUND] = fp_round_trip(pid);
	sve_and_pac(pid);
	get_regs(pid, before);
	for (unsigned i = 0; i < NREGS; i++)
		regs[i] = before[i];
	regs[PSTATE_REG] |= 0x80; // I: interrupts masked
	res[PT_PSTATE_I] = set_regs(pid, regs);
	get_regs(pid, regs);
	res[PT_PSTATE_KEPT] = regs[PSTATE_REG] == before[PSTATE_REG];
#if USER_ABI_64
	res[PT_PEEKUSR] = ptrace(PTRACE_PEEKUSR, pid, 0, (long)regs);
#else
	u32 word = 0;
	res[PT_PEEKUSR] = ptrace(PTRACE_PEEKUSR, pid, 2, (long)&word);
	ptrace(PTRACE_PEEKUSR, pid, 0x10004, (long)&word);
	res[PT_PEEK_DATA] = word;
	ptrace(PTRACE_PEEKUSR, pid, 0x10000, (long)&word);
	res[PT_PEEK_CODE] = word;
	word = 0x1234;
	ptrace(PTRACE_PEEKUSR, pid, 0x100, (long)&word);
	res[PT_PEEK_100] = word;
#endif
	res[PT_DETACH_65] = ptrace(PTRACE_DETACH, pid, 0, 65);
	res[PT_INTERRUPT] = ptrace(PTRACE_INTERRUPT, pid, 0, 0);
	res[PT_SEIZE_ADDR] = ptrace(PTRACE_SEIZE, pid, 1, 0);
	res[PT_SEIZE_OPT] = ptrace(PTRACE_SEIZE, pid, 0, 0x200000);
	res[PT_ATTACH_SELF] = ptrace(PTRACE_ATTACH, sys(NR_GETPID, 0, 0, 0), 0, 0);
	res[PT_ATTACH_KTHREAD] = ptrace(PTRACE_ATTACH, 2, 0, 0);

	// The emulated call: reported at its entry, then skipped, x0 as the tracer left it.
	ptrace(PTRACE_CONT, pid, 0, 0);
	wait_stop(pid);                  // the third SIGSTOP
	ptrace(PTRACE_SYSEMU, pid, 0, 0);
	wait_stop(pid);                  // getpid's entry
	get_regs(pid, regs);
	regs[0] = 0x1234;
	set_regs(pid, regs);
	// The breakpoint instruction no hook claims: SIGTRAP with TRAP_BRKPT at its address.
	res[PT_BRK_CODE] = cont_to_trap(pid, &addr);
	get_regs(pid, regs);
	res[PT_BRK_AT] = addr == regs[PC_REG];
	regs[PC_REG] += 4;
	set_regs(pid, regs);

	// Its fork, clone and vfork stop it, and their children start traced and stopped.
	ptrace(PTRACE_SETOPTIONS, pid, 0,
	       PTRACE_O_TRACEFORK | PTRACE_O_TRACECLONE | PTRACE_O_TRACEVFORK | PTRACE_O_TRACEVFORKDONE);
	ptrace(PTRACE_CONT, pid, 0, 0);
	follow_child(pid, PT_FORK_EVENT);
	follow_child(pid, PT_CLONE_EVENT);
	follow_child(pid, PT_VFORK_EVENT);
	ureg msg = 0;
	res[PT_VFORK_DONE_EVENT] = wait_event(pid, &msg);
	res[PT_VFORK_DONE_MSG] = (s64)msg;
	ptrace(PTRACE_SETOPTIONS, pid, 0, PTRACE_O_TRACEEXIT);
	ptrace(PTRACE_CONT, pid, 0, 0);

	// Running now: a request finds no stopped tracee.
	res[PT_RUNNING] = get_regs(pid, regs);
	res[PT_GO] = 1;
	res[PT_EXIT_EVENT] = wait_event(pid, &msg);
	res[PT_EXIT_MSG] = (s64)msg;
	ptrace(PTRACE_CONT, pid, 0, 0);
	res[PT_EXIT_STATUS] = wait_stop(pid);
	return 0;
}

int user_main(s64 *results, const unsigned long *start_sp, unsigned long mode)
{
	(void)results;
	if (mode == 1)
		return tracee();
	tracer(start_sp);
	res[PT_DONE] = 0x600d;
	return 0;
}
