/* System-call filtering as a program of either ABI meets it. Every case runs in a child of
 * its own, since a mode or a filter can never be taken back: strict mode lets read, write
 * and exit through and kills on anything else; filters answer getppid with an error, a
 * SIGSYS whose siginfo the handler keeps, -ENOSYS for a trace without a tracer, a logged
 * run or a kill; chains keep the most restrictive answer and their instruction budget; a
 * supervisor answers a filtered call through the notification file. Every answer goes into
 * a result slot (the results area is shared with the children). */
#include "lib/user.h"
#include "seccomp_calls_slots.h"

#if USER_ABI_64
#define NR_GETPID 172
#define NR_GETPPID 173
#define NR_GETTID 178
#define NR_PRCTL 167
#define NR_SECCOMP 277
#define NR_SETUID 146
#define NR_RT_SIGACTION 134
#define NR_IOCTL 29
#define NR_PRLIMIT64 261
#define ARCH_NOW 0xc00000b7
#define NR_MKDIRAT 34
#define NR_MOUNT 40
#define NR_UNAME 160
#define NR_FSTATAT 79
#define NR_KILL 129
#define NR_PAUSE_LIKE 101 /* nanosleep */
#define NR_PTRACE 117
#define NR_PPOLL 73
#define NR_SCHED_SETSCHEDULER 119
#define NR_SCHED_SETAFFINITY 122
#else
#define NR_GETPID 20
#define NR_GETPPID 64
#define NR_GETTID 224
#define NR_PRCTL 172
#define NR_SECCOMP 383
#define NR_SETUID 213
#define NR_RT_SIGACTION 174
#define NR_IOCTL 54
#define NR_PRLIMIT64 369
#define ARCH_NOW 0x40000028
#define NR_MKDIRAT 323
#define NR_MOUNT 21
#define NR_UNAME 122
#define NR_FSTATAT 327
#define NR_KILL 37
#define NR_PAUSE_LIKE 162 /* nanosleep */
#define NR_PTRACE 26
#define NR_PPOLL 336
#define NR_SCHED_SETSCHEDULER 156
#define NR_SCHED_SETAFFINITY 241
#endif
#define AT_FDCWD -100
#define O_WRONLY 1

#define PR_SET_NO_NEW_PRIVS 38
#define PR_GET_SECCOMP 21
#define SIGSYS 31
#define SA_SIGINFO 4
#define SA_RESTORER 0x04000000
#define RLIMIT_CORE 4

#define RET_KILL_PROCESS 0x80000000u
#define RET_KILL_THREAD 0x00000000u
#define RET_TRAP 0x00030000u
#define RET_ERRNO 0x00050000u
#define RET_USER_NOTIF 0x7fc00000u
#define RET_TRACE 0x7ff00000u
#define RET_LOG 0x7ffc0000u
#define RET_ALLOW 0x7fff0000u

#define IOCTL_RECV 0xc0502100u
#define IOCTL_SEND 0xc0182101u
#define IOCTL_ID_VALID 0x40082102u

#define CLONE_VM 0x100
#define CLONE_FS 0x200
#define CLONE_FILES 0x400
#define CLONE_SIGHAND 0x800
#define CLONE_THREAD 0x10000

struct sock_filter {
	unsigned short code;
	unsigned char jt, jf;
	unsigned int k;
};
struct sock_fprog {
	unsigned short len;
	struct sock_filter *filter;
};
struct user_sigaction {
	void *handler;
	unsigned long flags;
	void *restorer;
	u32 mask[2];
};
struct seccomp_data {
	int nr;
	u32 arch;
	u64 ip;
	u64 args[6];
};
struct notif {
	u64 id;
	u32 pid;
	u32 flags;
	struct seccomp_data data;
};
struct notif_resp {
	u64 id;
	s64 val;
	s32 error;
	u32 flags;
};

/* The program keeps no writable data: the results area and one shared mapping at a fixed
 * address hold everything. */
#define R ((s64 *)USER_RESULTS_ADDR)
struct state {
	unsigned long trap_after; /* the address right after the svc of the trapped call */
	unsigned long trap_slot;
	volatile long sibling_tid;
	volatile long sibling_go;
	char thread_stack[16384] __attribute__((aligned(16)));
	struct sock_filter big[4097];
};
#define ST ((struct state *)0x10000000UL)

static long sc(long op, long flags, const void *p) { return user_syscall(NR_SECCOMP, op, flags, (long)p); }

static long no_new_privs(void) { return user_syscall6(NR_PRCTL, PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0, 0); }

/* "getppid gets action; everything else is allowed." */
static long filter_getppid(u32 action, long flags)
{
	struct sock_filter f[4] = {
		{0x20, 0, 0, 0},			/* A = nr */
		{0x15, 0, 1, NR_GETPPID},		/* if A == getppid */
		{0x06, 0, 0, action},
		{0x06, 0, 0, RET_ALLOW},
	};
	struct sock_fprog prog = {4, f};
	return sc(1, flags, &prog);
}

/* The status of a child running fn, which ends it with exit 0 unless something kills it. */
static long in_child(void (*fn)(void))
{
	long pid = user_fork();
	if (pid == 0) {
		fn();
		user_exit_group(0);
	}
	return user_reap(pid);
}

static void strict_child(void)
{
	R[SC_STRICT] = sc(0, 0, 0);
	R[SC_STRICT_WRITE] = user_syscall(USER_NR_WRITE, 1, (long)"ok\n", 3);
	user_syscall(NR_GETPID, 0, 0, 0);
	R[SC_STRICT_AFTER] = 1;
}

static void strict_refusals_child(void)
{
	R[SC_STRICT_FLAGS] = sc(0, 1, 0);
	R[SC_STRICT_PTR] = sc(0, 0, R);
	no_new_privs();
	filter_getppid(RET_ALLOW, 0);
	R[SC_FILTER_THEN_STRICT] = sc(0, 0, 0);
}

#if !USER_ABI_64
static void sigreturn_child(void)
{
	sc(0, 0, 0);
	user_syscall(119, 0, 0, 0);
}
static void rt_sigreturn_child(void)
{
	sc(0, 0, 0);
	user_syscall(173, 0, 0, 0);
}
#endif

static void errno_child(void)
{
	no_new_privs();
	filter_getppid(RET_ERRNO | 5000, 0);
	R[SC_ERRNO_5000] = user_syscall(NR_GETPPID, 0, 0, 0);
}

static void errno1_child(void)
{
	no_new_privs();
	filter_getppid(RET_ERRNO | 1, 0);
	R[SC_ERRNO_1] = user_syscall(NR_GETPPID, 0, 0, 0);
	R[SC_PRCTL_MODE] = user_syscall6(NR_PRCTL, PR_GET_SECCOMP, 0, 0, 0, 0, 0);
}


static void on_sigsys(int sig, void *info, void *uctx)
{
	(void)uctx;
	const int *i = (const int *)info;
	R[ST->trap_slot] = sig;
	if (ST->trap_slot != SC_TRAP_SIGNO)
		user_exit_group(0);
	R[SC_TRAP_CODE] = i[2];
	R[SC_TRAP_ERRNO] = i[1];
#if USER_ABI_64
	const char *f = (const char *)info + 16;
	unsigned long addr = *(const unsigned long *)f;
	R[SC_TRAP_SYSCALL] = *(const int *)(f + 8);
	R[SC_TRAP_ARCH] = *(const u32 *)(f + 12);
#else
	const char *f = (const char *)info + 12;
	unsigned long addr = *(const u32 *)f;
	R[SC_TRAP_SYSCALL] = *(const int *)(f + 4);
	R[SC_TRAP_ARCH] = *(const u32 *)(f + 8);
#endif
	R[SC_TRAP_ADDR_OK] = addr == ST->trap_after;
	user_exit_group(0);
}

#if USER_ABI_64
__attribute__((naked)) static void sig_restorer(void) { __asm__ __volatile__("mov x8, #139\nsvc #0\n"); }
#else
__attribute__((naked)) static void sig_restorer(void) { __asm__ __volatile__("mov r7, #173\nsvc #0\n"); }
#endif

static void catch_sigsys(unsigned slot)
{
	ST->trap_slot = slot;
	struct user_sigaction sa = {(void *)on_sigsys, SA_SIGINFO | SA_RESTORER, (void *)sig_restorer, {0, 0}};
	user_syscall6(NR_RT_SIGACTION, SIGSYS, (long)&sa, 0, 8, 0, 0);
}

/* getppid with the address after its svc noted. */
static long getppid_noted(void)
{
#if USER_ABI_64
	register long x8 __asm__("x8") = NR_GETPPID;
	register long x0 __asm__("x0") = 0;
	register long x1 __asm__("x1") = (long)&ST->trap_after;
	__asm__ __volatile__("adr x2, 1f\n"
			     "str x2, [x1]\n"
			     "svc #0\n"
			     "1:\n"
			     : "+r"(x0)
			     : "r"(x8), "r"(x1)
			     : "x2", "memory");
	return x0;
#else
	register long r7 __asm__("r7") = NR_GETPPID;
	register long r0 __asm__("r0") = 0;
	register long r1 __asm__("r1") = (long)&ST->trap_after;
	__asm__ __volatile__("adr r2, 1f\n"
			     "str r2, [r1]\n"
			     "svc #0\n"
			     "1:\n"
			     : "+r"(r0)
			     : "r"(r7), "r"(r1)
			     : "r2", "memory");
	return r0;
#endif
}

static void trap_child(void)
{
	catch_sigsys(SC_TRAP_SIGNO);
	no_new_privs();
	filter_getppid(RET_TRAP | 77, 0);
	getppid_noted();
	R[SC_TRAP_RAN] = 1;
}

/* A trap of a filter installed with SECCOMP_FILTER_FLAG_LOG: the console shows its record. */
static void trap_log_child(void)
{
	catch_sigsys(SC_TRAP_LOG_SIGNO);
	no_new_privs();
	filter_getppid(RET_TRAP, 2);
	user_syscall(NR_GETPPID, 0, 0, 0);
}

static void trace_child(void)
{
	no_new_privs();
	filter_getppid(RET_TRACE | 3, 0);
	R[SC_TRACE_NO_TRACER] = user_syscall(NR_GETPPID, 0, 0, 0);
}

static void log_child(void)
{
	no_new_privs();
	filter_getppid(RET_LOG, 0);
	R[SC_LOG_RUNS] = user_syscall(NR_GETPPID, 0, 0, 0);
}

static void core_limit_on(void)
{
	u64 lim[2] = {~0ull, ~0ull};
	user_syscall6(NR_PRLIMIT64, 0, RLIMIT_CORE, (long)lim, 0, 0, 0);
}

static void kill_process_child(void)
{
	core_limit_on();
	no_new_privs();
	filter_getppid(RET_KILL_PROCESS, 0);
	user_syscall(NR_GETPPID, 0, 0, 0);
}

static void unknown_child(void)
{
	no_new_privs();
	filter_getppid(0x10000000u, 0);
	user_syscall(NR_GETPPID, 0, 0, 0);
}

static void two_filters_child(void)
{
	catch_sigsys(SC_TWO_FILTERS_SIGNO);
	no_new_privs();
	filter_getppid(RET_TRAP, 0);
	filter_getppid(RET_ERRNO | 1, 0);
	user_syscall(NR_GETPPID, 0, 0, 0);
	R[SC_TWO_FILTERS_SIGNO] = -1;
}

#define big ST->big

static void budget_child(void)
{
	no_new_privs();
	for (int i = 0; i < 4096; i++)
		big[i] = (struct sock_filter){0x00, 0, 0, 1};
	big[4095] = (struct sock_filter){0x06, 0, 0, RET_ALLOW};
	struct sock_fprog prog = {4096, big};
	long n = 0;
	for (; n < 7; n++)
		if (sc(1, 0, &prog) != 0)
			break;
	R[SC_BIG_ACCEPTED] = n;
	R[SC_BIG_EIGHTH] = sc(1, 0, &prog);
	prog.len = 0;
	R[SC_LEN_0] = sc(1, 0, &prog);
	big[4096] = (struct sock_filter){0x06, 0, 0, RET_ALLOW};
	prog.len = 4097;
	/* The length field is 16 bits: 4097 fits and is refused for itself. */
	R[SC_LEN_4097] = sc(1, 0, &prog);
	R[SC_BAD_FLAGS] = filter_getppid(RET_ALLOW, 16);
	R[SC_TSYNC_LISTENER] = filter_getppid(RET_ALLOW, 1 | 8);
	u32 action = RET_USER_NOTIF;
	R[SC_AVAIL_NOTIF] = sc(2, 0, &action);
	action = 0x12340000u;
	R[SC_AVAIL_BAD] = sc(2, 0, &action);
	unsigned short sizes[3] = {0, 0, 0};
	if (sc(3, 0, sizes) == 0)
		R[SC_SIZES] = (s64)sizes[0] | (s64)sizes[1] << 16 | (s64)sizes[2] << 32;
}

static void no_privs_child(void)
{
	user_syscall(NR_SETUID, 1000, 0, 0);
	R[SC_NO_PRIVS] = filter_getppid(RET_ALLOW, 0);
}

/* Two threads: the killed one is the one that calls getppid. */

static void killed_thread(long arg)
{
	(void)arg;
	user_syscall(NR_GETPPID, 0, 0, 0);
}

static void kill_thread_child(void)
{
	no_new_privs();
	filter_getppid(RET_KILL_THREAD, 0);
	user_spawn(CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND | CLONE_THREAD,
		   (unsigned long)(ST->thread_stack + sizeof(ST->thread_stack)), killed_thread, 0);
	/* The main thread goes on; give the other time to die first. */
	for (int i = 0; i < 200; i++)
		user_syscall(NR_GETPID, 0, 0, 0);
	R[SC_KILL_THREAD_OTHER] = 1;
	user_exit_group(7);
}


static void sibling_thread(long arg)
{
	(void)arg;
	filter_getppid(RET_ERRNO | 2, 0);
	ST->sibling_tid = user_syscall(NR_GETTID, 0, 0, 0);
	while (!ST->sibling_go)
		user_syscall(NR_GETPID, 0, 0, 0);
}

static void tsync_child(void)
{
	no_new_privs();
	user_spawn(CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND | CLONE_THREAD,
		   (unsigned long)(ST->thread_stack + sizeof(ST->thread_stack)), sibling_thread, 0);
	while (!ST->sibling_tid)
		user_syscall(NR_GETPID, 0, 0, 0);
	long r = filter_getppid(RET_ERRNO | 3, 1);
	R[SC_TSYNC_SIBLING] = r - ST->sibling_tid;
	ST->sibling_go = 1;
	user_exit_group(0);
}

/* The filtered call of the notification cases, in a grandchild. */
static void on_sigusr1(int sig, void *info, void *uctx)
{
	(void)sig;
	(void)info;
	(void)uctx;
	R[SC_NOTIF_HANDLER] = 1;
}

static void notified_calls(long fd)
{
	/* Only the supervisor holds the listener, so that its close is the last. */
	user_syscall(USER_NR_CLOSE, fd, 0, 0);
	struct user_sigaction sa = {(void *)on_sigusr1, SA_SIGINFO | SA_RESTORER | 0x10000000 /* SA_RESTART */,
				    (void *)sig_restorer, {0, 0}};
	user_syscall6(NR_RT_SIGACTION, 10 /* SIGUSR1 */, (long)&sa, 0, 8, 0, 0);
	/* On the supervisor's CPU and below it, so that a woken call cannot take its request
	 * off the list before the supervisor's second reply. */
	int param = 0;
	user_syscall(NR_SCHED_SETSCHEDULER, 0, 5 /* SCHED_IDLE */, (long)&param);
	R[SC_NOTIF_RESULT] = user_syscall(NR_GETPPID, 0, 0, 0);
	R[SC_NOTIF_EPERM] = user_syscall(NR_GETPPID, 0, 0, 0);
	R[SC_NOTIF_CLOSED] = user_syscall(NR_GETPPID, 0, 0, 0);
}

static void notif_child(void)
{
	no_new_privs();
	long fd = filter_getppid(RET_USER_NOTIF, 8);
	if (fd < 0) {
		R[SC_NOTIF_RECV] = fd;
		return;
	}
	R[SC_NOTIF_BUSY] = filter_getppid(RET_USER_NOTIF, 8);
	unsigned long cpu0 = 1;
	user_syscall(NR_SCHED_SETAFFINITY, 0, sizeof(cpu0), (long)&cpu0);
	long pid = user_fork();
	if (pid == 0) {
		notified_calls(fd);
		user_exit_group(0);
	}
	struct notif n;
	memset(&n, 0, sizeof(n));
	n.flags = 1;
	R[SC_NOTIF_DIRTY] = user_syscall(NR_IOCTL, fd, IOCTL_RECV, (long)&n);
	struct {
		int fd;
		short events, revents;
	} pfd = {(int)fd, 1 /* POLLIN */ | 4 /* POLLOUT */, 0};
	long ts[2] = {10, 0};
	user_syscall6(NR_PPOLL, (long)&pfd, 1, (long)ts, 0, 8, 0);
	R[SC_NOTIF_POLL_IN] = pfd.revents;
	memset(&n, 0, sizeof(n));
	R[SC_NOTIF_RECV] = user_syscall(NR_IOCTL, fd, IOCTL_RECV, (long)&n);
	R[SC_NOTIF_NR] = n.data.nr;
	R[SC_NOTIF_ARCH] = n.data.arch;
	R[SC_NOTIF_ARG0] = (s64)n.data.args[0];
	R[SC_NOTIF_PID_OK] = n.pid == (u32)pid;
	pfd.revents = 0;
	ts[0] = 0;
	user_syscall6(NR_PPOLL, (long)&pfd, 1, (long)ts, 0, 8, 0);
	R[SC_NOTIF_POLL_OUT] = pfd.revents;
	u64 id = n.id;
	R[SC_NOTIF_VALID] = user_syscall(NR_IOCTL, fd, IOCTL_ID_VALID, (long)&id);
	/* A signal ends the wait; the call comes again as a new request. */
	user_syscall(NR_KILL, pid, 10 /* SIGUSR1 */, 0);
	memset(&n, 0, sizeof(n));
	user_syscall(NR_IOCTL, fd, IOCTL_RECV, (long)&n);
	R[SC_NOTIF_RESTARTED] = n.id != id && n.data.nr == NR_GETPPID;
	R[SC_NOTIF_OLD_ID] = user_syscall(NR_IOCTL, fd, IOCTL_ID_VALID, (long)&id);
	struct notif_resp resp = {n.id, 42, 0, 0};
	R[SC_NOTIF_SEND] = user_syscall(NR_IOCTL, fd, IOCTL_SEND, (long)&resp);
	R[SC_NOTIF_SEND_AGAIN] = user_syscall(NR_IOCTL, fd, IOCTL_SEND, (long)&resp);
	memset(&n, 0, sizeof(n));
	user_syscall(NR_IOCTL, fd, IOCTL_RECV, (long)&n);
	struct notif_resp eperm = {n.id, 0, -1, 0};
	user_syscall(NR_IOCTL, fd, IOCTL_SEND, (long)&eperm);
	/* The third call waits: the supervisor goes away without an answer. */
	memset(&n, 0, sizeof(n));
	user_syscall(NR_IOCTL, fd, IOCTL_RECV, (long)&n);
	user_syscall(USER_NR_CLOSE, fd, 0, 0);
	user_reap(pid);
}

/* The tracee: its getppid stops for the tracer, which skips the first and renumbers the
 * second to gettid, which the filter answers with -9 when it judges the call again. */
static void tracee(void)
{
	user_syscall6(NR_PTRACE, 0 /* PTRACE_TRACEME */, 0, 0, 0, 0, 0);
	user_syscall(NR_KILL, user_syscall(NR_GETPID, 0, 0, 0), 19 /* SIGSTOP */, 0);
	no_new_privs();
	struct sock_filter f[6] = {
		{0x20, 0, 0, 0},
		{0x15, 0, 1, NR_GETPPID},
		{0x06, 0, 0, RET_TRACE | 55},
		{0x15, 0, 1, NR_GETTID},
		{0x06, 0, 0, RET_ERRNO | 9},
		{0x06, 0, 0, RET_ALLOW},
	};
	struct sock_fprog prog = {6, f};
	sc(1, 0, &prog);
	R[SC_TRACE_SKIPPED] = user_syscall(NR_GETPPID, 777, 0, 0);
	R[SC_TRACE_CHANGED] = user_syscall(NR_GETPPID, 0, 0, 0);
}

static long set_syscall(long pid, int nr)
{
#if USER_ABI_64
	struct {
		void *base;
		unsigned long len;
	} iov = {&nr, 4};
	return user_syscall6(NR_PTRACE, 0x4205 /* PTRACE_SETREGSET */, pid, 0x404 /* NT_ARM_SYSTEM_CALL */, (long)&iov, 0,
			     0);
#else
	return user_syscall6(NR_PTRACE, 23 /* PTRACE_SET_SYSCALL */, pid, 0, nr, 0, 0);
#endif
}

static long wait_status(long pid)
{
	int status = -1;
	user_syscall6(USER_NR_WAIT4, pid, (long)&status, 0x40000000 /* __WALL */, 0, 0, 0);
	return status;
}

static void tracer_child(void)
{
	long pid = user_fork();
	if (pid == 0) {
		tracee();
		user_exit_group(0);
	}
	wait_status(pid); /* the SIGSTOP */
	user_syscall6(NR_PTRACE, 0x4200 /* PTRACE_SETOPTIONS */, pid, 0, 0x80 /* PTRACE_O_TRACESECCOMP */, 0, 0);
	user_syscall6(NR_PTRACE, 7 /* PTRACE_CONT */, pid, 0, 0, 0, 0);
	R[SC_TRACE_STOP] = wait_status(pid) >> 8;
	unsigned long msg = 0;
	user_syscall6(NR_PTRACE, 0x4201 /* PTRACE_GETEVENTMSG */, pid, 0, (long)&msg, 0, 0);
	R[SC_TRACE_MSG] = (s64)msg;
	set_syscall(pid, -1);
	user_syscall6(NR_PTRACE, 7, pid, 0, 0, 0, 0);
	wait_status(pid);
	set_syscall(pid, NR_GETTID);
	user_syscall6(NR_PTRACE, 7, pid, 0, 0, 0, 0);
	R[SC_TRACE_EXIT] = wait_status(pid);
}

static long open_file(const char *path, long flags) { return user_syscall6(USER_NR_OPENAT, AT_FDCWD, (long)path, flags, 0, 0, 0); }

static long write_text(long fd, const char *text) { return user_syscall(USER_NR_WRITE, fd, (long)text, user_text_length(text)); }

static long write_file_now(const char *path, const char *text)
{
	long fd = open_file(path, O_WRONLY);
	if (fd < 0)
		return fd;
	long r = write_text(fd, text);
	user_syscall(USER_NR_CLOSE, fd, 0, 0);
	return r;
}

#define LOGGED "/proc/sys/kernel/seccomp/actions_logged"

static void uid_write_child(void)
{
	long fd = open_file(LOGGED, O_WRONLY);
	user_syscall(NR_SETUID, 1000, 0, 0);
	R[SC_LOGGED_UID] = write_text(fd, "trap");
}

static long proc_nlink(void)
{
	u32 st[64];
	if (user_syscall6(NR_FSTATAT, AT_FDCWD, (long)"/proc", (long)st, 0, 0, 0) < 0)
		return -1;
	return st[5]; /* the link count sits at byte 20 in both layouts */
}

static void sleeper(void)
{
	long ts[2] = {100, 0};
	user_syscall(NR_PAUSE_LIKE, (long)ts, 0, 0);
}

static void sysctls(void)
{
	user_syscall(NR_MKDIRAT, AT_FDCWD, (long)"/proc", 0555);
	user_syscall6(NR_MOUNT, (long)"proc", (long)"/proc", (long)"proc", 0, 0, 0);
	R[SC_AVAIL_TEXT] = user_file_is("/proc/sys/kernel/seccomp/actions_avail",
					"kill_process kill_thread trap errno user_notif trace log allow\n");
	R[SC_LOGGED_TEXT] = user_file_is(LOGGED, "kill_process kill_thread trap errno user_notif trace log\n");
	R[SC_LOGGED_ALLOW] = write_file_now(LOGGED, "log allow");
	R[SC_LOGGED_TRAP] = write_file_now(LOGGED, "trap");
	R[SC_LOGGED_TRAP_TEXT] = user_file_is(LOGGED, "trap\n");
	in_child(uid_write_child);
	write_file_now(LOGGED, "kill_process kill_thread trap errno user_notif trace log");
	R[SC_HOSTNAME] = write_file_now("/proc/sys/kernel/hostname", "phone");
	char uts[6 * 65];
	memset(uts, 0, sizeof(uts));
	user_syscall(NR_UNAME, (long)uts, 0, 0);
	const char *want = "phone";
	long same = 1;
	for (int i = 0; i < 6; i++)
		if (uts[65 + i] != want[i])
			same = 0;
	R[SC_HOSTNAME_UNAME] = same;
	R[SC_OSTYPE_OPEN] = open_file("/proc/sys/kernel/ostype", O_WRONLY);
	/* Processes of others may come and go meanwhile: a try whose count did not come back
	 * is tried again. */
	for (int round = 0; round < 5; round++) {
		long before = proc_nlink();
		long pids[3];
		for (int i = 0; i < 3; i++) {
			pids[i] = user_fork();
			if (pids[i] == 0) {
				sleeper();
				user_exit_group(0);
			}
		}
		long with = proc_nlink();
		for (int i = 0; i < 3; i++) {
			user_syscall(NR_KILL, pids[i], 9, 0);
			user_reap(pids[i]);
		}
		long after = proc_nlink();
		R[SC_NLINK_DELTA] = with - before;
		R[SC_NLINK_BACK] = after == before;
		if (after == before)
			break;
	}
}

int user_main(s64 *results, const unsigned long *start_sp, unsigned long mode)
{
	(void)start_sp;
	(void)mode;
	(void)results;
	/* MAP_SHARED | MAP_ANONYMOUS | MAP_FIXED, read and write. */
	if (user_syscall6(USER_NR_MMAP, (long)ST, sizeof(struct state), 3, 0x31, -1, 0) != (long)ST)
		return 1;
	R[SC_STRICT_AFTER] = 0;
	R[SC_TRAP_RAN] = 0;
	R[SC_STRICT_STATUS] = in_child(strict_child);
	in_child(strict_refusals_child);
#if !USER_ABI_64
	R[SC_SIGRETURN_STATUS] = in_child(sigreturn_child);
	R[SC_RT_SIGRETURN_STATUS] = in_child(rt_sigreturn_child);
#endif
	in_child(errno_child);
	in_child(errno1_child);
	in_child(trap_child);
	in_child(trap_log_child);
	in_child(trace_child);
	in_child(log_child);
	R[SC_KILL_PROCESS_STATUS] = in_child(kill_process_child);
	R[SC_UNKNOWN_STATUS] = in_child(unknown_child);
	in_child(two_filters_child);
	in_child(budget_child);
	in_child(no_privs_child);
	R[SC_KILL_THREAD_STATUS] = in_child(kill_thread_child);
	in_child(tsync_child);
	in_child(notif_child);
	in_child(tracer_child);
	sysctls();
	R[SC_DONE] = 0x600d;
	return 0;
}
