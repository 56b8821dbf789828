/* The cpu and cpuacct controllers on a legacy hierarchy, seen by a program: a spinner
 * pinned to CPU 2 charges the third CPU's count alone; a spinner's time is user time and a
 * task reading /dev/zero a mebibyte at a time spends its time in the kernel; the 32-bit
 * form of this program, run by the 64-bit one in a group, spins and counts as user time
 * too; "cpuacct.stat" in hundredths of a second; the cpu controller's clamp files as on the
 * default hierarchy. Every answer goes into a result slot of cpuacct_legacy_slots.h. */
#include "lib/user.h"
#include "cpuacct_legacy_slots.h"

#if USER_ABI_64
#define NR_MKNODAT 33
#define NR_MKDIRAT 34
#define NR_UNLINKAT 35
#define NR_UMOUNT2 39
#define NR_MOUNT 40
#define NR_OPENAT 56
#define NR_CLOSE 57
#define NR_READ 63
#define NR_NANOSLEEP 101
#define NR_CLOCK_GETTIME 113
#define NR_SCHED_SETAFFINITY 122
#define NR_EXECVE 221
#else
#define NR_CLOCK_GETTIME 263
#endif

static long now_ms(void)
{
	long ts[2];
#if USER_ABI_64
	user_syscall(NR_CLOCK_GETTIME, 1 /* CLOCK_MONOTONIC */, (long)ts, 0);
#else
	user_syscall(NR_CLOCK_GETTIME, 1, (long)ts, 0);
#endif
	return ts[0] * 1000 + ts[1] / 1000000;
}

/* User time: the clock is asked only once every million turns. */
static void spin_for(long ms)
{
	long start = now_ms();
	volatile long turns = 0;
	do {
		for (long i = 0; i < 1000000; i++)
			turns++;
	} while (now_ms() - start < ms);
}

#if !USER_ABI_64
/* Run by the 64-bit program inside a group: a second of spinning. */
int user_main(s64 *results, const unsigned long *start_sp, unsigned long mode)
{
	(void)results;
	(void)start_sp;
	(void)mode;
	spin_for(1000);
	return 0;
}
#else

#define AT_FDCWD (-100)
#define AT_REMOVEDIR 0x200
#define CA "/ca/"

static const char *const groups[] = {CA "s", CA "u", CA "k", CA "t"};

static long sys(long nr, long a, long b, long c) { return user_syscall(nr, a, b, c); }

static void sleep_ms(long ms)
{
	long ts[2] = {ms / 1000, (ms % 1000) * 1000 * 1000};
	sys(NR_NANOSLEEP, (long)ts, 0, 0);
}

/* The unsigned decimal numbers of a file, up to max of them; how many were read. */
static int numbers(const char *path, s64 *out, int max)
{
	char text[256];
	long n = user_read_file(text, sizeof(text) - 1, path);
	if (n <= 0)
		return 0;
	int count = 0;
	s64 v = 0;
	int in = 0;
	for (long i = 0; i <= n && count < max; i++) {
		char c = i < n ? text[i] : ' ';
		if (c >= '0' && c <= '9') {
			v = v * 10 + (c - '0');
			in = 1;
		} else if (in) {
			out[count++] = v;
			v = 0;
			in = 0;
		}
	}
	return count;
}

static s64 number(const char *path)
{
	s64 v = -1;
	return numbers(path, &v, 1) == 1 ? v : -1;
}

/* A child that moves itself into the group and runs body; its wait status. */
static long in_group(const char *procs, void (*body)(volatile s64 *), volatile s64 *r)
{
	long child = user_fork();
	if (child == 0) {
		if (user_write_file(procs, "0") != 1)
			user_exit_group(1);
		body(r);
		user_exit_group(0);
	}
	return user_reap(child);
}

static void pinned(volatile s64 *r)
{
	unsigned long cpu2 = 4;
	if (sys(NR_SCHED_SETAFFINITY, 0, sizeof(cpu2), (long)&cpu2) != 0)
		user_exit_group(2);
	r[CA_FLAGS] = 1;
	while (!r[CA_FLAGS + 1])
		;
	spin_for(1000);
}

static void spinner(volatile s64 *r)
{
	(void)r;
	spin_for(1000);
}

static void zero_reader(volatile s64 *r)
{
	(void)r;
	char *buf = (char *)user_syscall6(USER_NR_MMAP, 0, 1 << 20, 3 /* RW */, 0x22 /* PRIVATE | ANONYMOUS */, -1, 0);
	long fd = sys(NR_OPENAT, AT_FDCWD, (long)"/dev/zero", 0);
	if (fd < 0)
		user_exit_group(3);
	long start = now_ms();
	do {
		if (sys(NR_READ, fd, (long)buf, 1 << 20) != 1 << 20)
			user_exit_group(4);
	} while (now_ms() - start < 1000);
}

static void a32_spinner(volatile s64 *r)
{
	(void)r;
	/* The results area stays open across the exec, as the harness gave it. */
	char *argv[] = {(char *)"/cpuacct_legacy.a32", 0};
	char *envp[] = {0};
	sys(NR_EXECVE, (long)argv[0], (long)argv, (long)envp);
	user_exit_group(5);
}

int user_main(s64 *results, const unsigned long *start_sp, unsigned long mode)
{
	(void)start_sp;
	(void)mode;
	volatile s64 *r = results;
	sys(NR_MKDIRAT, AT_FDCWD, (long)"/dev", 0755);
	user_syscall6(NR_MKNODAT, AT_FDCWD, (long)"/dev/zero", 0020000 | 0666, (1 << 8) | 5, 0, 0);
	sys(NR_MKDIRAT, AT_FDCWD, (long)"/ca", 0755);
	r[CA_MOUNT] = user_syscall6(NR_MOUNT, (long)"cgroup", (long)"/ca", (long)"cgroup", 0, (long)"cpu,cpuacct", 0);
	for (int i = 0; i < 4; i++)
		r[CA_MKDIR] += sys(NR_MKDIRAT, AT_FDCWD, (long)groups[i], 0755) == 0;

	/* Pinned: the baseline is read once the child runs on CPU 2 alone. */
	long child = user_fork();
	if (child == 0) {
		if (user_write_file(CA "s/cgroup.procs", "0") != 1)
			user_exit_group(1);
		pinned(r);
		user_exit_group(0);
	}
	while (!r[CA_FLAGS])
		sleep_ms(1);
	s64 before[4] = {0}, after[4] = {0};
	int nb = numbers(CA "s/cpuacct.usage_percpu", before, 4);
	r[CA_FLAGS + 1] = 1;
	user_reap(child);
	int na = numbers(CA "s/cpuacct.usage_percpu", after, 4);
	for (int i = 0; i < 4; i++) {
		r[CA_BEFORE + i] = before[i];
		r[CA_AFTER + i] = after[i];
	}
	r[CA_PERCPU_GROWTH] = after[2] - before[2];
	r[CA_PERCPU_ONLY] = nb == 4 && na == 4 && before[0] == after[0] && before[1] == after[1] &&
			    before[3] == after[3] && after[2] > before[2];

	in_group(CA "u/cgroup.procs", spinner, r);
	r[CA_USER] = number(CA "u/cpuacct.usage_user");
	r[CA_USER_SYS] = number(CA "u/cpuacct.usage_sys");
	char stat[64];
	long n = user_read_file(stat, sizeof(stat) - 1, CA "u/cpuacct.stat");
	stat[n > 0 ? n : 0] = 0;
	s64 st[2] = {-1, -1};
	int parsed = numbers(CA "u/cpuacct.stat", st, 2);
	int form = n > 12 && stat[0] == 'u' && stat[1] == 's' && stat[2] == 'e' && stat[3] == 'r' && stat[4] == ' ';
	for (long i = 5; form && i < n; i++) {
		if (stat[i] == '\n') {
			const char *sys_word = "system ";
			for (int j = 0; form && sys_word[j]; j++)
				form = stat[i + 1 + j] == sys_word[j];
			break;
		}
	}
	r[CA_STAT_FORM] = form && parsed == 2 && stat[n - 1] == '\n';
	r[CA_STAT_USER] = st[0];
	r[CA_STAT_SYSTEM] = st[1];

	in_group(CA "k/cgroup.procs", zero_reader, r);
	r[CA_KERNEL_USER] = number(CA "k/cpuacct.usage_user");
	r[CA_KERNEL_SYS] = number(CA "k/cpuacct.usage_sys");

	r[CA_A32_STATUS] = in_group(CA "t/cgroup.procs", a32_spinner, r);
	r[CA_A32_USER] = number(CA "t/cpuacct.usage_user");
	r[CA_A32_SYS] = number(CA "t/cpuacct.usage_sys");

	const char *clamps[] = {"cpu.uclamp.min", "cpu.uclamp.max", "cpu.uclamp.latency_sensitive",
				"cpu.uclamp.sched_boost_no_override", "cpu.uclamp.colocate"};
	for (int k = 0; k < 5; k++) {
		const char *f = clamps[k];
		char path[64];
		char *e = path;
		for (const char *c = CA; *c; c++)
			*e++ = *c;
		for (const char *c = f; *c; c++)
			*e++ = *c;
		*e = 0;
		char text[16];
		r[CA_ROOT_NONE] += user_read_file(text, sizeof(text), path) < 0;
	}
	r[CA_FILES] = user_file_is(CA "u/cpu.uclamp.min", "0.00\n") + user_file_is(CA "u/cpu.uclamp.max", "max\n") +
		      user_file_is(CA "u/cpu.uclamp.latency_sensitive", "0\n");
	r[CA_SET] = user_write_file(CA "u/cpu.uclamp.max", "33.33") == 5 && user_file_is(CA "u/cpu.uclamp.max", "33.33\n") == 1;
	r[CA_BAD_RANGE] = user_write_file(CA "u/cpu.uclamp.min", "101");
	r[CA_BAD_WORD] = user_write_file(CA "u/cpu.uclamp.min", "abc");
	r[CA_BAD_USAGE] = user_write_file(CA "u/cpuacct.usage", "5");

	int clean = 1;
	for (int i = 0; i < 4; i++)
		clean &= sys(NR_UNLINKAT, AT_FDCWD, (long)groups[i], AT_REMOVEDIR) == 0;
	sleep_ms(300);
	clean &= sys(NR_UMOUNT2, (long)"/ca", 0, 0) == 0;
	r[CA_CLEAN] = clean;
	r[CA_DONE] = 0x600d;
	return 0;
}
#endif
