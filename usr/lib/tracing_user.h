/* What the tracing test programs share: text output and search, the perf_event_open
 * attribute record, and ping-pong with a child through two pipes, so that the program
 * switches away every round. */
#ifndef USR_LIB_TRACING_USER_H
#define USR_LIB_TRACING_USER_H

#include "user.h"

#if USER_ABI_64

#define NR_PIPE2 59
#define NR_GETPID 172
#define NR_PERF_EVENT_OPEN 241
#define NR_MMAP 222
#define NR_IOCTL 29
#define IOC_ENABLE 0x2400
#define IOC_DISABLE 0x2401

struct attr {
	unsigned int type, size;
	unsigned long long config, sample_period, sample_type, read_format, flags;
	unsigned int wakeup_events, bp_type;
	unsigned long long bp_addr, bp_len, branch_sample_type, sample_regs_user;
	unsigned int sample_stack_user;
	int clockid;
	unsigned long long sample_regs_intr;
	unsigned int aux_watermark;
	unsigned short sample_max_stack, reserved;
};

static inline void put(const char *s) { user_syscall(USER_NR_WRITE, 1, (long)s, user_text_length(s)); }

static inline void put_number(long v)
{
	char buf[24];
	if (v < 0) {
		put("-");
		v = -v;
	}
	user_decimal(buf, v);
	put(buf);
}

static inline long parse_number(const char *s)
{
	long v = 0;
	while (*s >= '0' && *s <= '9')
		v = v * 10 + (*s++ - '0');
	return v;
}

static inline const char *find(const char *hay, const char *needle)
{
	long n = user_text_length(needle);
	for (; *hay; hay++) {
		long i = 0;
		while (i < n && hay[i] == needle[i])
			i++;
		if (i == n)
			return hay;
	}
	return 0;
}

/* An anonymous mapping of size bytes: test programs keep no data of their own. */
static inline void *map_anonymous(unsigned long size)
{
	long m = user_syscall6(NR_MMAP, 0, (long)size, 3, 0x22 /* private, anonymous */, -1, 0);
	return m < 0 && m > -4096 ? 0 : (void *)m;
}

static inline void relay(int in, int out, int rounds, int first)
{
	char c = 'x';
	for (int i = 0; i < rounds; i++) {
		if (!first || i)
			if (user_syscall(USER_NR_READ, in, (long)&c, 1) != 1)
				user_exit_group(3);
		if (user_syscall(USER_NR_WRITE, out, (long)&c, 1) != 1)
			user_exit_group(4);
	}
}

/* Plays rounds with a new child, calling before(child, arg) (if given) once the child
 * exists and before the first round; the child's pid. */
static inline long ping_pong(int rounds, void (*before)(long child, void *arg), void *arg)
{
	int to_child[2], to_parent[2];
	if (user_syscall(NR_PIPE2, (long)to_child, 0, 0) || user_syscall(NR_PIPE2, (long)to_parent, 0, 0))
		user_exit_group(1);
	long child = user_fork();
	if (child == 0) {
		relay(to_child[0], to_parent[1], rounds, 0);
		user_exit_group(0);
	}
	if (before)
		before(child, arg);
	relay(to_parent[0], to_child[1], rounds, 1);
	char c;
	user_syscall(USER_NR_READ, to_parent[0], (long)&c, 1);
	user_reap(child);
	for (int i = 0; i < 2; i++) {
		user_syscall(USER_NR_CLOSE, to_child[i], 0, 0);
		user_syscall(USER_NR_CLOSE, to_parent[i], 0, 0);
	}
	return child;
}

#endif

#endif
