/* A process's shared state as a program sees it: the file-creation mask and the modes new
 * files get (both ABIs), the fs context two threads share until one of them unshares it,
 * and process-group signals that arrive while the process forks (64-bit), which must reach
 * the child as well as the parent. The mode picks the part; answers go into result slots. */
#include "lib/user.h"
#include "process_state_slots.h"

#if USER_ABI_64
#define NR_GETCWD 17
#define NR_MKDIRAT 34
#define NR_CHDIR 49
#define NR_OPENAT 56
#define NR_CLOSE 57
#define NR_FSTAT 80
#define NR_UNSHARE 97
#define NR_CLOCK_GETTIME 113
#define NR_SCHED_YIELD 124
#define NR_KILL 129
#define NR_RT_SIGACTION 134
#define NR_SETPGID 154
#define NR_UMASK 166
#define NR_GETPID 172
#define ABI ".a64"
#else
#define NR_CLOSE 6
#define NR_CHDIR 12
#define NR_GETPID 20
#define NR_UMASK 60
#define NR_SCHED_YIELD 158
#define NR_GETCWD 183
#define NR_FSTAT 197 /* fstat64 */
#define NR_OPENAT 322
#define NR_MKDIRAT 323
#define NR_UNSHARE 337
#define ABI ".a32"
#endif

#define AT_FDCWD (-100)
#define O_RDONLY 0
#define O_WRONLY 1
#define O_CREAT 0x40
#define O_EXCL 0x80
#define CLONE_VM 0x100
#define CLONE_FS 0x200
#define CLONE_FILES 0x400
#define CLONE_SIGHAND 0x800
#define CLONE_THREAD 0x10000
#define SIGUSR1 10
#define SA_SIGINFO 4
#define SA_RESTART 0x10000000
#define SA_RESTORER 0x04000000

static long sys(long nr, long a, long b, long c) { return user_syscall(nr, a, b, c); }
static long sys4(long nr, long a, long b, long c, long d) { return user_syscall6(nr, a, b, c, d, 0, 0); }

static s64 *results(void) { return (s64 *)USER_RESULTS_ADDR; }

/* The permission bits of what path names (opened read-only), or an error. */
static long mode_of(const char *path)
{
	long fd = sys4(NR_OPENAT, AT_FDCWD, (long)path, O_RDONLY, 0);
	if (fd < 0)
		return fd;
	u64 st[32];
	long err = sys(NR_FSTAT, fd, (long)st, 0);
	sys(NR_CLOSE, fd, 0, 0);
	/* st_mode sits 16 bytes in, in both ABIs' records. */
	return err < 0 ? err : (long)(((u32 *)st)[4] & 07777);
}

static long make_file(const char *path, long mode)
{
	long fd = sys4(NR_OPENAT, AT_FDCWD, (long)path, O_CREAT | O_EXCL | O_WRONLY, mode);
	if (fd < 0)
		return fd;
	sys(NR_CLOSE, fd, 0, 0);
	return mode_of(path);
}

static void umask_calls(s64 *r)
{
	r[PS_UMASK_FIRST] = sys(NR_UMASK, 022, 0, 0);
	r[PS_UMASK_077] = sys(NR_UMASK, 077, 0, 0);
	r[PS_UMASK_MASKED] = sys(NR_UMASK, 01777, 0, 0);
	r[PS_UMASK_BACK] = sys(NR_UMASK, 022, 0, 0);
	r[PS_FILE_MODE] = make_file("/umask_file" ABI, 0666);
	long made = sys(NR_MKDIRAT, AT_FDCWD, (long)"/umask_dir" ABI, 0777);
	r[PS_DIR_MODE] = made < 0 ? made : mode_of("/umask_dir" ABI);
	sys(NR_UMASK, 077, 0, 0);
	r[PS_FILE_MODE_077] = make_file("/umask_file077" ABI, 0666);
	/* The mask the program came with goes back: its fs context may be its creator's. */
	sys(NR_UMASK, r[PS_UMASK_FIRST], 0, 0);
}

/* 1 when the calling thread's working directory is path. */
static int cwd_is(const char *path)
{
	char buf[64];
	long n = sys(NR_GETCWD, (long)buf, sizeof(buf), 0);
	if (n <= 0)
		return 0;
	for (long i = 0; i < n; i++)
		if (buf[i] != path[i])
			return 0;
	return path[n - 1] == 0;
}

#define THREAD_DIR "/fs_thread_dir" ABI
#define DONE_SHARED 0x51
#define DONE_UNSHARED 0x52
#define STACKS_SIZE 0x10000

/* Shares the fs context: its chdir and umask are the main thread's too. */
static void sharing_thread(long arg)
{
	(void)arg;
	s64 *r = results();
	r[PS_SHARED_CHDIR] = sys(NR_CHDIR, (long)THREAD_DIR, 0, 0);
	sys(NR_UMASK, 077, 0, 0);
	__atomic_store_n(&r[PS_DONE], DONE_SHARED, __ATOMIC_RELEASE);
}

/* Takes a copy of its own first: nothing it changes reaches the main thread. */
static void unsharing_thread(long arg)
{
	(void)arg;
	s64 *r = results();
	r[PS_UNSHARE] = sys(NR_UNSHARE, CLONE_FS, 0, 0);
	r[PS_UNSHARED_CHDIR] = sys(NR_CHDIR, (long)THREAD_DIR, 0, 0);
	r[PS_UNSHARED_CWD] = cwd_is(THREAD_DIR);
	sys(NR_UMASK, 077, 0, 0);
	__atomic_store_n(&r[PS_DONE], DONE_UNSHARED, __ATOMIC_RELEASE);
}

static void wait_done(s64 *r, s64 value)
{
	while (__atomic_load_n(&r[PS_DONE], __ATOMIC_ACQUIRE) != value)
		sys(NR_SCHED_YIELD, 0, 0, 0);
}

static void unshare_fs_calls(s64 *r)
{
	const unsigned long thread = CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND | CLONE_THREAD;
	long stacks = user_syscall6(USER_NR_MMAP, 0, STACKS_SIZE, 3, 0x22 /* private, anonymous */, -1, 0);
	if ((unsigned long)stacks > -4096UL)
		return;
	long old = sys(NR_UMASK, 022, 0, 0);
	r[PS_MKDIR] = sys(NR_MKDIRAT, AT_FDCWD, (long)THREAD_DIR, 0755);
	user_spawn(thread, (unsigned long)stacks + STACKS_SIZE / 2, sharing_thread, 0);
	wait_done(r, DONE_SHARED);
	r[PS_SHARED_SEEN] = cwd_is(THREAD_DIR);
	r[PS_SHARED_UMASK] = sys(NR_UMASK, 022, 0, 0);
	sys(NR_CHDIR, (long)"/", 0, 0);
	user_spawn(thread, (unsigned long)stacks + STACKS_SIZE, unsharing_thread, 0);
	wait_done(r, DONE_UNSHARED);
	r[PS_MAIN_CWD_ROOT] = cwd_is("/");
	r[PS_MAIN_UMASK] = sys(NR_UMASK, old, 0, 0);
}

#if USER_ABI_64
typedef unsigned char u8;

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
/* What a handler's third argument points at: the interrupted registers come after the
 * flags, the link, the stack and the mask. */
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

__attribute__((naked)) static void sig_restorer(void)
{
	__asm__ __volatile__("mov x8, #139\n"
			     "svc #0\n");
}

#define SVC_0 0xd4000001u

/* In the parent: a signal taken on the way out of a fork that completed (the instruction
 * before the interrupted one is the call itself, and x0 the child's id) notes the child;
 * one taken where the call is to be made again is a restart. In a child: it got one. */
static void on_usr1(int sig, void *info, void *ucv)
{
	(void)sig;
	(void)info;
	s64 *r = results();
	long me = sys(NR_GETPID, 0, 0, 0);
	if (me != r[PS_PARENT]) {
		r[PS_CHILD_GOT] = me;
		return;
	}
	if (!__atomic_load_n(&r[PS_IN_FORK], __ATOMIC_RELAXED))
		return;
	struct user_ucontext *uc = (struct user_ucontext *)ucv;
	const u32 *pc = (const u32 *)uc->uc_mcontext.pc;
	if (pc[-1] == SVC_0)
		r[PS_HIT_PID] = (s64)uc->uc_mcontext.regs[0];
	else
		r[PS_RESTARTS]++;
}

static s64 now_ns(void)
{
	long ts[2] = {0, 0};
	sys(NR_CLOCK_GETTIME, 1, (long)ts, 0);
	return (s64)ts[0] * 1000000000LL + ts[1];
}

/* Signals the group of pgid at uneven intervals of up to 3 ms until told to stop. */
static __attribute__((noreturn)) void sender(s64 *r, long pgid)
{
	sys(NR_SETPGID, 0, 0, 0);
	u64 seed = 0x9e3779b97f4a7c15ULL;
	s64 sent = 0;
	while (!__atomic_load_n(&r[PS_STOP], __ATOMIC_ACQUIRE)) {
		__atomic_store_n(&r[PS_SEND_START], sent + 1, __ATOMIC_RELEASE);
		sys(NR_KILL, -pgid, SIGUSR1, 0);
		sent++;
		__atomic_store_n(&r[PS_SEND_DONE], sent, __ATOMIC_RELEASE);
		seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
		s64 end = now_ns() + (s64)((seed >> 33) % 3000000);
		while (now_ns() < end)
			;
	}
	r[PS_SENDS] = sent;
	user_exit_group(0);
}

#define FORKS 150
#define BALLAST (32UL << 20) /* memory that makes each fork's copy take a while */

static void fork_signal_calls(s64 *r)
{
	long me = sys(NR_GETPID, 0, 0, 0);
	r[PS_PARENT] = me;
	sys(NR_SETPGID, 0, 0, 0);
	/* The handler first: the sender starts at once. */
	struct user_sigaction sa = {(void *)on_usr1, SA_SIGINFO | SA_RESTART | SA_RESTORER, (void *)sig_restorer, {0, 0}};
	user_syscall6(NR_RT_SIGACTION, SIGUSR1, (long)&sa, 0, 8, 0, 0);
	long send_pid = user_fork();
	if (send_pid == 0)
		sender(r, me);
	long ballast = user_syscall6(USER_NR_MMAP, 0, BALLAST, 3, 0x22, -1, 0);
	if ((unsigned long)ballast > -4096UL) {
		r[PS_FORK_ERROR] = ballast;
		return;
	}
	for (unsigned long off = 0; off < BALLAST; off += 4096)
		((volatile char *)ballast)[off] = 1;

	for (int i = 0; i < FORKS; i++) {
		r[PS_HIT_PID] = 0;
		r[PS_CHILD_GOT] = 0;
		__atomic_store_n(&r[PS_RELEASE], 0, __ATOMIC_RELEASE);
		__atomic_store_n(&r[PS_IN_FORK], 1, __ATOMIC_RELAXED);
		long pid = user_fork();
		if (pid == 0) {
			long self = sys(NR_GETPID, 0, 0, 0);
			while (__atomic_load_n(&r[PS_RELEASE], __ATOMIC_ACQUIRE) != self)
				sys(NR_SCHED_YIELD, 0, 0, 0);
			/* One more way out of the kernel: a signal sent before the release is
			 * taken here at the latest. */
			sys(NR_GETPID, 0, 0, 0);
			user_exit_group(0);
		}
		__atomic_store_n(&r[PS_IN_FORK], 0, __ATOMIC_RELAXED);
		if (pid < 0) {
			r[PS_FORK_ERROR] = pid;
			break;
		}
		r[PS_FORKS]++;
		int hit = r[PS_HIT_PID] == pid;
		/* The send that reached the parent has reached every member of the group once
		 * the sender is between sends. */
		if (hit)
			while (__atomic_load_n(&r[PS_SEND_DONE], __ATOMIC_ACQUIRE) !=
			       __atomic_load_n(&r[PS_SEND_START], __ATOMIC_ACQUIRE))
				sys(NR_SCHED_YIELD, 0, 0, 0);
		__atomic_store_n(&r[PS_RELEASE], pid, __ATOMIC_RELEASE);
		long status = user_reap(pid);
		if (status)
			r[PS_CHILD_STATUS] = status;
		if (hit) {
			r[PS_HITS]++;
			if (r[PS_CHILD_GOT] != pid)
				r[PS_MISSES]++;
		}
	}
	__atomic_store_n(&r[PS_STOP], 1, __ATOMIC_RELEASE);
	user_reap(send_pid);
}
#else
static void fork_signal_calls(s64 *r) { r[PS_FORK_ERROR] = -38; }
#endif

int user_main(s64 *r, const unsigned long *start_sp, unsigned long mode)
{
	(void)start_sp;
	switch (mode) {
	case PS_MODE_UMASK:
		umask_calls(r);
		break;
	case PS_MODE_UNSHARE_FS:
		unshare_fs_calls(r);
		break;
	case PS_MODE_FORK_SIGNALS:
		fork_signal_calls(r);
		break;
	default:
		return 125;
	}
	r[PS_DONE] = 0x600d;
	return 0;
}
