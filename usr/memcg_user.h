/* What the memory-controller programs share: system-call numbers, naps, the numbers of
 * the controller's files, anonymous memory made and touched, and the mounts. */
#ifndef USR_MEMCG_USER_H
#define USR_MEMCG_USER_H

#include "lib/user.h"
#include "memcg_calls_slots.h"

#if USER_ABI_64
/* The two ABIs number the same calls differently, so a call added for these programs needs its
   number in both branches. */
#define NR_EVENTFD2 19
#define NR_KILL 129
#define NR_MKDIRAT 34
#define NR_MOUNT 40
#define NR_OPENAT 56
#define NR_CLOSE 57
#define NR_WRITE 64
#define NR_NANOSLEEP 101
#define NR_PRCTL 167
#else
#define NR_EVENTFD2 356
#define NR_KILL 37
#define NR_PRCTL 172
#define NR_WRITE 4
#define NR_CLOSE 6
#define NR_MOUNT 21
#define NR_NANOSLEEP 162
#define NR_OPENAT 322
#define NR_MKDIRAT 323
#endif

#define AT_FDCWD (-100)
#define CG "/sys/fs/cgroup/"
#define SIGKILL 9

static inline long sys(long nr, long a, long b, long c) { return user_syscall(nr, a, b, c); }

static inline void nap(void)
{
	/* Zero seconds and 5,000,000 ns, a 5 ms sleep; the count also fits a 32-bit long. */
	long ts[2] = {0, 5 * 1000 * 1000};
	sys(NR_NANOSLEEP, (long)ts, 0, 0);
}

/* There is no timeout: if the other process ends before storing the value, this never returns. The
   flag must lie in memory both processes share. */
static inline void wait_for(volatile s64 *flag, s64 value)
{
	while (*flag != value)
		nap();
}

/* The number after "name " at the start of a line of text, or -1. */
static inline long long value_of(const char *text, const char *name)
{
	long n = user_text_length(name);
	for (const char *line = text; *line;) {
		long i = 0;
		while (i < n && line[i] == name[i])
			i++;
		/* The space must follow at once, so "anon" passes over "anon_thp 0" and "oom" passes over
		   "oom_kill 1". */
		if (i == n && line[n] == ' ') {
			long long v = 0;
			for (const char *d = line + n + 1; *d >= '0' && *d <= '9'; d++)
				v = v * 10 + (*d - '0');
			return v;
		}
		while (*line && *line != '\n')
			line++;
		if (*line)
			line++;
	}
	return -1;
}

/* The number a one-number file starts with, or -1. */
static inline long long number_in(const char *path)
{
	char text[64];
	if (user_read_file(text, sizeof(text), path) < 0 || text[0] < '0' || text[0] > '9')
		return -1;
	long long v = 0;
	for (const char *d = text; *d >= '0' && *d <= '9'; d++)
		v = v * 10 + (*d - '0');
	return v;
}

static inline long long stat_of(const char *path, const char *name)
{
	char text[2048];
	if (user_read_file(text, sizeof(text), path) < 0)
		return -1;
	return value_of(text, name);
}

static inline char *map_anon(unsigned long size)
{
	long a = user_syscall6(USER_NR_MMAP, 0, (long)size, 3 /* read, write */, 0x22 /* private, anonymous */, -1, 0);
	/* Only -4095 to -1 are errors. On a 32-bit ABI an address from 0x80000000 up is also negative
	   as a long, so testing the sign alone would reject good mappings. */
	return a < 0 && a > -4096 ? 0 : (char *)a;
}

static inline void touch(char *p, unsigned long size)
{
	/* One write per 4096-byte step faults each page in: 8 MiB takes 2048 writes. The volatile
	   access keeps the compiler from dropping them. */
	for (unsigned long off = 0; off < size; off += 4096)
		((volatile char *)p)[off] = 1;
}

static inline void mount_all(s64 *results)
{
	sys(NR_MKDIRAT, AT_FDCWD, (long)"/proc", 0555);
	user_syscall6(NR_MOUNT, (long)"proc", (long)"/proc", (long)"proc", 0, 0, 0);
	sys(NR_MKDIRAT, AT_FDCWD, (long)"/sys", 0555);
	user_syscall6(NR_MOUNT, (long)"sysfs", (long)"/sys", (long)"sysfs", 0, 0, 0);
	/* This comes after the sysfs mount, which provides the /sys/fs/cgroup directory it mounts on. */
	results[MC_MOUNT] = user_syscall6(NR_MOUNT, (long)"cgroup2", (long)"/sys/fs/cgroup", (long)"cgroup2", 0, 0, 0);
}

#endif
