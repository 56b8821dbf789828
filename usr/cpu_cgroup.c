/* The cpu controller and "cpu.stat" seen by a program on the default hierarchy: the
 * controller's files in the groups below one that enables it and none at the root, the
 * controller in a thread root, two user-space spinners in a/b and a/c whose time adds up in
 * a, the debug listing naming the spinner's group, a removal that keeps the parent's time,
 * and the refused clamp texts. Every answer goes into a result slot of cpu_cgroup_slots.h. */
#include "lib/user.h"
#include "cpu_cgroup_slots.h"

#if !USER_ABI_64
USER_MAIN_64_ONLY
#else

#define NR_MKDIRAT 34
#define NR_UNLINKAT 35
#define NR_MOUNT 40
#define NR_NANOSLEEP 101
#define NR_CLOCK_GETTIME 113

#define AT_FDCWD (-100)
#define CG "/sys/fs/cgroup/"

static long sys(long nr, long a, long b, long c) { return user_syscall(nr, a, b, c); }

static void sleep_ms(long ms)
{
	long ts[2] = {ms / 1000, (ms % 1000) * 1000 * 1000};
	sys(NR_NANOSLEEP, (long)ts, 0, 0);
}

/* CPU time of the calling thread, ms: the spinner spins for CPU time, not wall time, so a
 * host that stalls the guest does not shorten it. */
static long thread_cpu_ms(void)
{
	long ts[2];
	sys(NR_CLOCK_GETTIME, 3 /* CLOCK_THREAD_CPUTIME_ID */, (long)ts, 0);
	return ts[0] * 1000 + ts[1] / 1000000;
}

static int mkdir_cg(const char *path) { return (int)sys(NR_MKDIRAT, AT_FDCWD, (long)path, 0755); }
static long rmdir_cg(const char *path) { return sys(NR_UNLINKAT, AT_FDCWD, (long)path, 0x200 /* AT_REMOVEDIR */); }

/* Joins the group, then spins in user space for a second of its own CPU time. */
static long spinner(const char *procs)
{
	long pid = user_fork();
	if (pid == 0) {
		user_write_file(procs, "0");
		long start = thread_cpu_ms();
		volatile unsigned long n = 0;
		while (thread_cpu_ms() - start < 1000)
			for (int i = 0; i < 200000; i++)
				n++;
		user_exit_group(0);
	}
	return pid;
}

/* The three numbers of a "cpu.stat"; 0 when it reads as expected. */
static int read_stat(const char *path, long v[3])
{
	char text[256];
	long n = user_read_file(text, sizeof(text), path);
	if (n <= 0)
		return -1;
	text[n] = 0;
	static const char *const keys[3] = {"usage_usec ", "user_usec ", "system_usec "};
	const char *p = text;
	for (int k = 0; k < 3; k++) {
		for (const char *c = keys[k]; *c; c++, p++)
			if (*p != *c)
				return -1;
		v[k] = 0;
		while (*p >= '0' && *p <= '9')
			v[k] = v[k] * 10 + (*p++ - '0');
		if (*p++ != '\n')
			return -1;
	}
	return *p ? -1 : 0;
}

static long near(long a, long b) { return a - b <= 1 && b - a <= 1; }





/* Whether the file holds needle (shorter than 16 bytes), read a page at a time with the
 * tail of the last page kept, so a match across two reads counts. */
static int file_contains(const char *path, const char *needle)
{
	long len = user_text_length(needle);
	long fd = sys(USER_NR_OPENAT, AT_FDCWD, (long)path, 0);
	if (fd < 0)
		return 0;
	char buf[16 + 4096];
	long kept = 0, n;
	int found = 0;
	while (!found && (n = sys(USER_NR_READ, fd, (long)(buf + kept), 4096)) > 0) {
		long total = kept + n;
		for (long i = 0; i + len <= total && !found; i++) {
			long j = 0;
			while (j < len && buf[i + j] == needle[j])
				j++;
			found = j == len;
		}
		kept = total < len - 1 ? total : len - 1;
		for (long i = 0; i < kept; i++)
			buf[i] = buf[total - kept + i];
	}
	sys(USER_NR_CLOSE, fd, 0, 0);
	return found;
}

int user_main(s64 *results, const unsigned long *start_sp, unsigned long mode)
{
	(void)start_sp;
	(void)mode;
	volatile s64 *r = results;
	sys(NR_MKDIRAT, AT_FDCWD, (long)"/proc", 0555);
	user_syscall6(NR_MOUNT, (long)"proc", (long)"/proc", (long)"proc", 0, 0, 0);
	sys(NR_MKDIRAT, AT_FDCWD, (long)"/sys", 0555);
	user_syscall6(NR_MOUNT, (long)"sysfs", (long)"/sys", (long)"sysfs", 0, 0, 0);
	long m = user_syscall6(NR_MOUNT, (long)"cgroup2", (long)"/sys/fs/cgroup", (long)"cgroup2", 0, 0, 0);
	r[CC_MOUNT] = m == -16 ? 0 : m;

	mkdir_cg(CG "a");
	mkdir_cg(CG "a/b");
	mkdir_cg(CG "a/c");
	long e1 = user_write_file(CG "cgroup.subtree_control", "+cpu");
	long e2 = user_write_file(CG "a/cgroup.subtree_control", "+cpu");
	r[CC_ENABLE] = e1 == 4 && e2 == 4 ? 4 : (e1 != 4 ? e1 : e2);
	static const char *const root_files[5] = {
		CG "cpu.uclamp.min", CG "cpu.uclamp.max", CG "cpu.uclamp.latency_sensitive",
		CG "cpu.uclamp.sched_boost_no_override", CG "cpu.uclamp.colocate"};
	char text[64];
	for (int i = 0; i < 5; i++)
		r[CC_ROOT_NONE] += user_read_file(text, sizeof(text), root_files[i]) == -2;
	r[CC_CHILD_FILES] = (user_file_is(CG "a/b/cpu.uclamp.min", "0.00\n") == 1) +
			    (user_file_is(CG "a/b/cpu.uclamp.max", "max\n") == 1) +
			    (user_file_is(CG "a/b/cpu.uclamp.latency_sensitive", "0\n") == 1);

	mkdir_cg(CG "t");
	mkdir_cg(CG "t/u");
	user_write_file(CG "t/u/cgroup.type", "threaded");
	r[CC_THREAD_ROOT] = user_write_file(CG "t/cgroup.subtree_control", "+cpu");
	user_write_file(CG "t/cgroup.subtree_control", "-cpu");
	rmdir_cg(CG "t/u");
	rmdir_cg(CG "t");

	long b = spinner(CG "a/b/cgroup.procs");
	long c = spinner(CG "a/c/cgroup.procs");
	for (int i = 0; i < 200 && !r[CC_DEBUG_PATH]; i++) {
		sleep_ms(10);
		r[CC_DEBUG_PATH] = file_contains("/proc/sched_debug", " /a/b\n");
	}
	r[CC_SPINNERS] = (user_reap(b) == 0) + (user_reap(c) == 0);

	long va[3], vb[3], vc[3];
	int ok = read_stat(CG "a/cpu.stat", va) == 0 && read_stat(CG "a/b/cpu.stat", vb) == 0 &&
		 read_stat(CG "a/c/cpu.stat", vc) == 0;
	if (ok) {
		r[CC_USAGE_A] = va[0];
		r[CC_USAGE_B] = vb[0];
		r[CC_USAGE_C] = vc[0];
		r[CC_SUM] = near(va[0], vb[0] + vc[0]);
		r[CC_SPLIT] = near(va[1] + va[2], va[0]) + near(vb[1] + vb[2], vb[0]) + near(vc[1] + vc[2], vc[0]);
	}
	r[CC_RMDIR] = rmdir_cg(CG "a/b");
	long after[3];
	r[CC_RMDIR_KEPT] = ok && read_stat(CG "a/cpu.stat", after) == 0 && after[0] == va[0];

	static const struct {
		const char *file, *text;
	} bad[CC_BAD_COUNT] = {
		{CG "a/c/cpu.uclamp.min", "101"},	  {CG "a/c/cpu.uclamp.min", "100.01"},
		{CG "a/c/cpu.uclamp.min", "abc"},	  {CG "a/c/cpu.uclamp.min", "1.2.3"},
		{CG "a/c/cpu.uclamp.min", "-1"},	  {CG "a/c/cpu.uclamp.max", "-0.5"},
		{CG "a/c/cpu.uclamp.latency_sensitive", "2"}, {CG "a/c/cpu.uclamp.colocate", "x"},
	};
	for (int i = 0; i < CC_BAD_COUNT; i++)
		r[CC_BAD + i] = user_write_file(bad[i].file, bad[i].text);
	r[CC_BAD_KEPT] = (user_file_is(CG "a/c/cpu.uclamp.min", "0.00\n") == 1) +
			 (user_file_is(CG "a/c/cpu.uclamp.latency_sensitive", "0\n") == 1);
	r[CC_SET] = user_write_file(CG "a/c/cpu.uclamp.max", "33.33") == 5 &&
		    user_file_is(CG "a/c/cpu.uclamp.max", "33.33\n") == 1;
	rmdir_cg(CG "a/c");
	user_write_file(CG "a/cgroup.subtree_control", "-cpu");
	rmdir_cg(CG "a");
	r[CC_DONE] = 0x600d;
	return 0;
}
#endif
