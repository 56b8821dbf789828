/* More of the memory controller as a program sees it. With mode 0, on a legacy hierarchy of
 * the controller: a process's charges follow it into a group that asks for them
 * (move_charge_at_immigrate 1), and a usage threshold signals its eventfd as usage crosses
 * it, rising and falling. With mode 1 swap is on: a toucher over its group's memory swaps
 * no more than the group's swap.max before it is killed. Every answer goes into a result
 * slot of memcg_calls_slots.h. */
#include "memcg_user.h"

/* The text of a number, ended. */
static void decimal_text(char *out, long v) { *user_decimal(out, v) = 0; }

/* A process of m1 that touched 8 MiB moves into m2, which takes anonymous charges along
 * (move_charge_at_immigrate 1): m2's usage grows and m1's falls by at least the 8 MiB. */
static void legacy_move(s64 *results)
{
	volatile s64 *r = results;
	sys(NR_MKDIRAT, AT_FDCWD, (long)"/mem/m1", 0755);
	sys(NR_MKDIRAT, AT_FDCWD, (long)"/mem/m2", 0755);
	results[MC_V1_MOVE_SET] = user_write_file("/mem/m2/memory.move_charge_at_immigrate", "1");
	r[MC_FLAG] = 0;
	long pid = user_fork();
	if (pid == 0) {
		user_write_file("/mem/m1/cgroup.procs", "0");
		char *p = map_anon(8UL << 20);
		if (p)
			touch(p, 8UL << 20);
		r[MC_FLAG] = 1;
		for (;;)
			nap();
	}
	wait_for(&r[MC_FLAG], 1);
	long long to_before = number_in("/mem/m2/memory.usage_in_bytes");
	long long from_before = number_in("/mem/m1/memory.usage_in_bytes");
	char text[24];
	decimal_text(text, pid);
	long n = user_write_file("/mem/m2/cgroup.procs", text);
	results[MC_V1_MOVE_ATTACH] = n == user_text_length(text) ? 0 : n;
	results[MC_V1_MOVE_TO] = number_in("/mem/m2/memory.usage_in_bytes") - to_before;
	results[MC_V1_MOVE_FROM] = from_before - number_in("/mem/m1/memory.usage_in_bytes");
	sys(NR_KILL, pid, SIGKILL, 0);
	user_reap(pid);
}

/* A 16M threshold on t's usage: a process there touching 24 MiB signals it once rising,
 * its exit once falling. */
static void legacy_threshold(s64 *results)
{
	volatile s64 *r = results;
	sys(NR_MKDIRAT, AT_FDCWD, (long)"/mem/t", 0755);
	long efd = sys(NR_EVENTFD2, 0, 0x800 /* EFD_NONBLOCK */, 0);
	long ufd = sys(NR_OPENAT, AT_FDCWD, (long)"/mem/t/memory.usage_in_bytes", 0);
	char text[64], *o = text;
	o = user_decimal(o, efd);
	*o++ = ' ';
	o = user_decimal(o, ufd);
	for (const char *s = " 16777216"; *s;)
		*o++ = *s++;
	*o = 0;
	results[MC_V1_THRESH_BAD] = user_write_file("/mem/t/cgroup.event_control", "5");
	long n = user_write_file("/mem/t/cgroup.event_control", text);
	results[MC_V1_THRESH_SET] = n == user_text_length(text) ? 0 : n;
	r[MC_FLAG] = 0;
	long pid = user_fork();
	if (pid == 0) {
		user_write_file("/mem/t/cgroup.procs", "0");
		char *p = map_anon(24UL << 20);
		if (p)
			touch(p, 24UL << 20);
		r[MC_FLAG] = 1;
		wait_for(&r[MC_FLAG], 2);
		user_exit_group(0);
	}
	wait_for(&r[MC_FLAG], 1);
	unsigned long long count = 0;
	n = sys(USER_NR_READ, efd, (long)&count, 8);
	results[MC_V1_THRESH_UP] = n == 8 ? (s64)count : n;
	r[MC_FLAG] = 2;
	user_reap(pid);
	count = 0;
	n = sys(USER_NR_READ, efd, (long)&count, 8);
	results[MC_V1_THRESH_DOWN] = n == 8 ? (s64)count : n;
	sys(NR_CLOSE, ufd, 0, 0);
	sys(NR_CLOSE, efd, 0, 0);
}

/* A 64 MiB toucher in p/sw (32M of memory, 16M of swap), watched from here: the group's
 * swap never holds more than 16M, and the refusals count in its swap events. */
static void swap_limit(s64 *results)
{
	sys(NR_MKDIRAT, AT_FDCWD, (long)(CG "p"), 0755);
	user_write_file(CG "p/cgroup.subtree_control", "+memory");
	sys(NR_MKDIRAT, AT_FDCWD, (long)(CG "p/sw"), 0755);
	results[MC_MAX_SET] = user_write_file(CG "p/sw/memory.max", "32M");
	results[MC_SWAP_MAX_SET] = user_write_file(CG "p/sw/memory.swap.max", "16M");
	long pid = user_fork();
	if (pid == 0) {
		/* Reported by the killer, as the other touchers over a limit. */
		user_write_file("/proc/self/oom_score_adj", "-500");
		user_write_file(CG "p/sw/cgroup.procs", "0");
		char *p = map_anon(64UL << 20);
		if (!p)
			user_exit_group(3);
		touch(p, 64UL << 20);
		user_exit_group(0);
	}
	long long peak = 0;
	int status = -1;
	for (;;) {
		long long now = number_in(CG "p/sw/memory.swap.current");
		if (now > peak)
			peak = now;
		long r = user_syscall6(USER_NR_WAIT4, pid, (long)&status, 1 /* WNOHANG */, 0, 0, 0);
		if (r != 0)
			break;
		nap();
	}
	results[MC_SWAP_TOUCHER] = status;
	results[MC_SWAP_PEAK] = peak;
	results[MC_SWAP_EVENTS_MAX] = stat_of(CG "p/sw/memory.swap.events", "max");
}

int user_main(s64 *results, const unsigned long *start_sp, unsigned long mode)
{
	(void)start_sp;
	mount_all(results);
	if (mode == 0) {
		/* The hierarchy memcg_calls's legacy mode mounted, or a new one. */
		sys(NR_MKDIRAT, AT_FDCWD, (long)"/mem", 0755);
		results[MC_V1_MOUNT] =
			user_syscall6(NR_MOUNT, (long)"cgroup", (long)"/mem", (long)"cgroup", 0, (long)"memory", 0);
		legacy_move(results);
		legacy_threshold(results);
	} else {
		results[MC_ENABLE] = user_write_file(CG "cgroup.subtree_control", "+memory");
		swap_limit(results);
	}
	results[MC_DONE] = 0x600d;
	return 0;
}
