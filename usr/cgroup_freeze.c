/* The default hierarchy's freezer seen by a program: a child process of 16 threads spinning
 * in user space (and one more sleeping in a loop) in group fz is frozen through "cgroup.freeze", reported frozen in
 * "cgroup.events", uses no CPU time while frozen, runs again once thawed, and dies of SIGKILL
 * while frozen. Every answer goes into a result slot of cgroup_freeze_slots.h. */
#include "lib/user.h"
#include "cgroup_freeze_slots.h"

#if !USER_ABI_64
USER_MAIN_64_ONLY
#else

#define NR_MKDIRAT 34
#define NR_UNLINKAT 35
#define NR_MOUNT 40
#define NR_NANOSLEEP 101
#define NR_CLOCK_GETTIME 113
#define NR_KILL 129

#define AT_FDCWD (-100)
#define CG "/sys/fs/cgroup/"
#define STACK_SIZE 16384

static long sys(long nr, long a, long b, long c) { return user_syscall(nr, a, b, c); }

static void sleep_ms(long ms)
{
	long ts[2] = {ms / 1000, (ms % 1000) * 1000 * 1000};
	sys(NR_NANOSLEEP, (long)ts, 0, 0);
}

static long now_ms(void)
{
	long ts[2];
	sys(NR_CLOCK_GETTIME, 1 /* CLOCK_MONOTONIC */, (long)ts, 0);
	return ts[0] * 1000 + ts[1] / 1000000;
}

/* A thread that never enters the kernel by itself: only an interrupt's return brings it to
 * the freezer trap. */
static void spin(long arg)
{
	volatile s64 *turns = (volatile s64 *)arg;
	for (;;)
		(*turns)++;
}

/* A thread that mostly sleeps: the freeze interrupts its sleep, the thaw lets it restart. */
static void nap_loop(long arg)
{
	volatile s64 *turns = (volatile s64 *)arg;
	for (;;) {
		sleep_ms(2);
		(*turns)++;
	}
}

/* utime + stime of the process (fields 14 and 15 of its stat file), -1 when unreadable. */
static long cpu_ticks(long pid)
{
	char path[32], text[512];
	char *e = path;
	for (const char *c = "/proc/"; *c; c++)
		*e++ = *c;
	e = user_decimal(e, pid);
	for (const char *c = "/stat"; *c; c++)
		*e++ = *c;
	*e = 0;
	long n = user_read_file(text, sizeof(text) - 1, path);
	if (n <= 0)
		return -1;
	text[n] = 0;
	long i = n - 1;
	while (i >= 0 && text[i] != ')')
		i--;
	if (i < 0)
		return -1;
	/* After ") " comes field 3; utime is the 12th field from there. */
	int field = 2;
	long sum = 0, v = 0;
	for (i++; i < n; i++) {
		if (text[i] == ' ') {
			if (field == 14 || field == 15)
				sum += v;
			field++;
			v = 0;
		} else if (text[i] >= '0' && text[i] <= '9') {
			v = v * 10 + (text[i] - '0');
		}
	}
	return sum;
}

static long turned(volatile s64 *turns, const s64 *before)
{
	long count = 0;
	for (int i = 0; i < FZ_NR_THREADS; i++)
		count += turns[i] != before[i];
	return count;
}

static void snapshot(volatile s64 *turns, s64 *into)
{
	for (int i = 0; i < FZ_NR_THREADS; i++)
		into[i] = turns[i];
}

/* Writes "1" and waits for "frozen 1": the guest milliseconds it took, or -1 after 10 s. */
static long freeze_and_wait(volatile s64 *results)
{
	long start = now_ms();
	results[FZ_FREEZE] = user_write_file(CG "fz/cgroup.freeze", "1");
	while (now_ms() - start < 10000) {
		if (user_file_is(CG "fz/cgroup.events", "populated 1\nfrozen 1\n") == 1)
			return now_ms() - start;
		sleep_ms(2);
	}
	return -1;
}

int user_main(s64 *results, const unsigned long *start_sp, unsigned long mode)
{
	(void)start_sp;
	(void)mode;
	volatile s64 *r = results;
	volatile s64 *turns = results + FZ_THREADS;
	sys(NR_MKDIRAT, AT_FDCWD, (long)"/proc", 0555);
	user_syscall6(NR_MOUNT, (long)"proc", (long)"/proc", (long)"proc", 0, 0, 0);
	sys(NR_MKDIRAT, AT_FDCWD, (long)"/sys", 0555);
	user_syscall6(NR_MOUNT, (long)"sysfs", (long)"/sys", (long)"sysfs", 0, 0, 0);
	long m = user_syscall6(NR_MOUNT, (long)"cgroup2", (long)"/sys/fs/cgroup", (long)"cgroup2", 0, 0, 0);
	r[FZ_MOUNT] = m == -16 ? 0 : m;
	r[FZ_MKDIR] = sys(NR_MKDIRAT, AT_FDCWD, (long)(CG "fz"), 0755);

	long child = user_fork();
	if (child == 0) {
		user_write_file(CG "fz/cgroup.procs", "0");
		char *stacks = (char *)user_syscall6(USER_NR_MMAP, 0, STACK_SIZE * (FZ_NR_THREADS + 1), 3 /* RW */,
						     0x22 /* PRIVATE | ANONYMOUS */, -1, 0);
		for (int i = 1; i < FZ_NR_THREADS; i++)
			user_spawn(0x100 | 0x200 | 0x400 | 0x800 | 0x10000 | 0x40000 /* VM FS FILES SIGHAND THREAD SYSVSEM */,
				   (unsigned long)(stacks + STACK_SIZE * (i + 1)), spin, (long)(turns + i));
		user_spawn(0x100 | 0x200 | 0x400 | 0x800 | 0x10000 | 0x40000,
			   (unsigned long)(stacks + STACK_SIZE * (FZ_NR_THREADS + 1)), nap_loop, (long)(r + FZ_SLEEPER));
		spin((long)turns);
	}
	s64 before[FZ_NR_THREADS] = {0};
	for (int i = 0; i < 2000 && turned(turns, before) < FZ_NR_THREADS; i++)
		sleep_ms(5);
	r[FZ_RUNNING] = turned(turns, before);

	/* A host that stalls the guest may make one try slow: a second one tells. */
	long ms = freeze_and_wait(r);
	if (ms < 0 || ms > 1000) {
		user_write_file(CG "fz/cgroup.freeze", "0");
		sleep_ms(100);
		long again = freeze_and_wait(r);
		if (again >= 0 && (ms < 0 || again < ms))
			ms = again;
	}
	r[FZ_FROZEN_MS] = ms;
	r[FZ_FROZEN] = user_file_is(CG "fz/cgroup.events", "populated 1\nfrozen 1\n");
	long ticks = cpu_ticks(child);
	snapshot(turns, before);
	s64 naps = r[FZ_SLEEPER];
	sleep_ms(1000);
	r[FZ_SLEEPER_KEPT] = r[FZ_SLEEPER] == naps;
	r[FZ_TIMES_KEPT] = ticks >= 0 && cpu_ticks(child) == ticks;
	r[FZ_TURNS_KEPT] = turned(turns, before) == 0;

	r[FZ_BAD_RANGE] = user_write_file(CG "fz/cgroup.freeze", "2");
	r[FZ_BAD_WORD] = user_write_file(CG "fz/cgroup.freeze", "x");
	r[FZ_BAD_KEPT] = user_file_is(CG "fz/cgroup.freeze", "1\n");

	r[FZ_THAW] = user_write_file(CG "fz/cgroup.freeze", "0");
	r[FZ_THAWED] = user_file_is(CG "fz/cgroup.events", "populated 1\nfrozen 0\n");
	snapshot(turns, before);
	for (int i = 0; i < 2000 && turned(turns, before) < FZ_NR_THREADS; i++)
		sleep_ms(5);
	r[FZ_TURNS_AGAIN] = turned(turns, before);
	naps = r[FZ_SLEEPER];
	for (int i = 0; i < 2000 && r[FZ_SLEEPER] == naps; i++)
		sleep_ms(5);
	r[FZ_SLEEPER_AGAIN] = r[FZ_SLEEPER] != naps;

	freeze_and_wait(r);
	r[FZ_KILL] = sys(NR_KILL, child, 9, 0);
	r[FZ_KILL_STATUS] = user_reap(child);
	r[FZ_EMPTY] = user_file_is(CG "fz/cgroup.events", "populated 0\nfrozen 1\n");
	r[FZ_RMDIR] = sys(NR_UNLINKAT, AT_FDCWD, (long)(CG "fz"), 0x200 /* AT_REMOVEDIR */);
	r[FZ_DONE] = 0x600d;
	return 0;
}
#endif
