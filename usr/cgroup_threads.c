/* Threaded control groups as a program sees them, for both ABIs: in a group Q whose child t
 * is threaded, one thread of a process in Q moves alone into t through "cgroup.threads" (its
 * "cgroup" file then names Q/t, its leader's still Q), and t lists no processes. Every answer
 * goes into a result slot of cgroup_calls_slots.h. */
#include "lib/user.h"
#include "cgroup_calls_slots.h"

#if USER_ABI_64
#define NR_MKDIRAT 34
#define NR_MOUNT 40
#define NR_CLOSE 57
#define NR_NANOSLEEP 101
#define NR_GETTID 178
#else
#define NR_CLOSE 6
#define NR_MOUNT 21
#define NR_NANOSLEEP 162
#define NR_GETTID 224
#define NR_MKDIRAT 323
#endif

#define AT_FDCWD (-100)
#define CG "/sys/fs/cgroup/"

static long sys(long nr, long a, long b, long c) { return user_syscall(nr, a, b, c); }

static void nap(void)
{
	long ts[2] = {0, 5 * 1000 * 1000};
	sys(NR_NANOSLEEP, (long)ts, 0, 0);
}

/* A thread of the process in Q: notes its id, then waits to be let go. */
static void thread_fn(long arg)
{
	volatile s64 *results = (volatile s64 *)arg;
	results[CG_TID] = sys(NR_GETTID, 0, 0, 0);
	while (results[CG_SLOTS] != 5)
		nap();
}

int user_main(s64 *results, const unsigned long *start_sp, unsigned long mode)
{
	(void)start_sp;
	(void)mode;
	char line[24], path[48];
	sys(NR_MKDIRAT, AT_FDCWD, (long)"/proc", 0555);
	user_syscall6(NR_MOUNT, (long)"proc", (long)"/proc", (long)"proc", 0, 0, 0);
	sys(NR_MKDIRAT, AT_FDCWD, (long)"/sys", 0555);
	user_syscall6(NR_MOUNT, (long)"sysfs", (long)"/sys", (long)"sysfs", 0, 0, 0);
	long m = user_syscall6(NR_MOUNT, (long)"cgroup2", (long)"/sys/fs/cgroup", (long)"cgroup2", 0, 0, 0);
	results[CG_MOUNT] = m == -16 ? 0 : m;
	sys(NR_MKDIRAT, AT_FDCWD, (long)(CG "Q"), 0755);
	sys(NR_MKDIRAT, AT_FDCWD, (long)(CG "Q/t"), 0755);
	results[CG_THREADED] = user_write_file(CG "Q/t/cgroup.type", "threaded");
	results[CG_MOVE] = user_write_file(CG "Q/cgroup.procs", "0");
	/* The thread's stack is the upper half of the results page. */
	user_spawn(0x100 | 0x200 | 0x400 | 0x800 | 0x10000 | 0x40000 /* VM FS FILES SIGHAND THREAD SYSVSEM */,
		   (unsigned long)(results + 512), thread_fn, (long)results);
	while (!((volatile s64 *)results)[CG_TID])
		nap();
	*user_decimal(line, (long)results[CG_TID]) = 0;
	results[CG_TID_MOVE] = user_write_file(CG "Q/t/cgroup.threads", line);
	char *e = path;
	for (const char *c = "/proc/"; *c; c++)
		*e++ = *c;
	e = user_decimal(e, (long)results[CG_TID]);
	for (const char *c = "/cgroup"; *c; c++)
		*e++ = *c;
	*e = 0;
	results[CG_TID_PATH] = user_file_is(path, "0::/Q/t\n");
	results[CG_LEADER_PATH] = user_file_is("/proc/self/cgroup", "0::/Q\n");
	char text[64];
	results[CG_THREADED_PROCS] = user_read_file(text, sizeof(text), CG "Q/t/cgroup.procs");
	results[CG_SLOTS] = 5;
	nap();

	/* A process in Q2 whose leader exits while its thread lives is still listed. */
	sys(NR_MKDIRAT, AT_FDCWD, (long)(CG "Q2"), 0755);
	results[CG_TID] = 0;
	results[CG_SLOTS] = 0;
	long child = user_fork();
	if (child == 0) {
		user_write_file(CG "Q2/cgroup.procs", "0");
		user_spawn(0x100 | 0x200 | 0x400 | 0x800 | 0x10000 | 0x40000, (unsigned long)(results + 512), thread_fn,
			   (long)results);
		while (!((volatile s64 *)results)[CG_TID])
			nap();
		for (;;)
			user_syscall(USER_NR_EXIT, 0, 0, 0); /* this task only */
	}
	char want[24];
	char *end = user_decimal(want, child);
	end[0] = '\n';
	end[1] = 0;
	for (int i = 0; i < 400 && !user_file_is(CG "Q2/cgroup.procs", want); i++)
		nap();
	for (int i = 0; i < 20; i++)
		nap();
	results[CG_DEAD_LEADER] = user_file_is(CG "Q2/cgroup.procs", want);
	results[CG_SLOTS] = 5;
	for (int i = 0; i < 400 && !user_file_is(CG "Q2/cgroup.procs", ""); i++)
		nap();
	results[CG_ALL_GONE] = user_file_is(CG "Q2/cgroup.procs", "");
	user_reap(child);
	/* A mount option the file system does not know, through the context's own log. */
	long fsfd = sys(430 /* fsopen */, (long)"cgroup2", 0, 0);
	results[CG_FSCONFIG] = user_syscall6(431 /* fsconfig */, fsfd, 0 /* FSCONFIG_SET_FLAG */, (long)"foo", 0, 0, 0);
	char log[96];
	long n = user_syscall(3 + (USER_ABI_64 ? 60 : 0) /* read */, fsfd, (long)log, sizeof(log) - 1);
	if (n >= 0)
		log[n] = 0;
	const char *logged = "e cgroup2: Unknown parameter 'foo'";
	results[CG_FSCONFIG_LOG] = n == user_text_length(logged);
	for (long i = 0; n > 0 && i < n && results[CG_FSCONFIG_LOG]; i++)
		results[CG_FSCONFIG_LOG] = log[i] == logged[i];
	sys(NR_CLOSE, fsfd, 0, 0);
	results[CG_DONE] = 0x600d;
	return 0;
}
