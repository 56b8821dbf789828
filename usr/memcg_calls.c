/* The memory controller as a program sees it on the unified hierarchy: the statistics text
 * and what touching anonymous memory adds to it, a limit read back in bytes, refused limits
 * that leave it as it was, a process over the limit killed with the group's events counting
 * it (hierarchically in the parent, not in its local file), the group kill of
 * memory.oom.group, an address space whose owner exits charging its other user's group,
 * kernel stacks of the group's tasks, and a protection written with spaces. With mode 1 the machine booted with
 * "cgroup_disable=memory": the controller shows disabled and cannot be enabled. With mode 2
 * the controller is on a legacy hierarchy of its own. Every answer goes into a result slot. */
#include "lib/user.h"
#include "memcg_calls_slots.h"
#include "memcg_user.h"


/* 1 when the statistics text names exactly these items, in this order, each with a number. */
static long stat_names(const char *path)
{
	static const char *const names[] = {
		"anon", "file", "kernel_stack", "slab", "sock", "shmem", "file_mapped", "file_dirty", "file_writeback",
		"anon_thp", "inactive_anon", "active_anon", "inactive_file", "active_file", "unevictable",
		"slab_reclaimable", "slab_unreclaimable", "pgfault", "pgmajfault", "workingset_refault",
		"workingset_activate", "workingset_nodereclaim", "pgrefill", "pgscan", "pgsteal", "pgactivate",
		"pgdeactivate", "pglazyfree", "pglazyfreed",
	};
	char text[2048];
	long n = user_read_file(text, sizeof(text), path);
	if (n < 0)
		return n;
	const char *p = text;
	for (unsigned long k = 0; k < sizeof(names) / sizeof(names[0]); k++) {
		const char *w = names[k];
		while (*w && *p == *w)
			p++, w++;
		if (*w || *p++ != ' ')
			return 0;
		if (*p < '0' || *p > '9')
			return 0;
		while (*p >= '0' && *p <= '9')
			p++;
		if (*p++ != '\n')
			return 0;
	}
	return *p == 0;
}

/* 1 when an events file reads "low 0\nhigh 0\nmax M\noom N\noom_kill 1\n" with M, N >= 1. */
static long events_of_one_kill(const char *path)
{
	char text[256];
	if (user_read_file(text, sizeof(text), path) < 0)
		return -1;
	char want[256];
	long long m = value_of(text, "max"), o = value_of(text, "oom");
	if (m < 1 || o < 1)
		return 0;
	char *w = want;
	const char *head = "low 0\nhigh 0\nmax ";
	while (*head)
		*w++ = *head++;
	w = user_decimal(w, (long)m);
	for (const char *s = "\noom "; *s;)
		*w++ = *s++;
	w = user_decimal(w, (long)o);
	for (const char *s = "\noom_kill 1\n"; *s;)
		*w++ = *s++;
	*w = 0;
	return user_file_is(path, want);
}

/* A child that joins group and writes every page of size bytes; its wait status. With
 * report set it lowers its own out-of-memory score first: the killer reports (with the
 * group's usage and limit) only the kills of such tasks. */
static long toucher(const char *group, unsigned long size, int report)
{
	long pid = user_fork();
	if (pid == 0) {
		if (report)
			user_write_file("/proc/self/oom_score_adj", "-500");
		char path[96], *o = path;
		for (const char *s = CG; *s;)
			*o++ = *s++;
		for (const char *s = group; *s;)
			*o++ = *s++;
		for (const char *s = "/cgroup.procs"; *s;)
			*o++ = *s++;
		*o = 0;
		user_write_file(path, "0");
		char *p = map_anon(size);
		if (!p)
			user_exit_group(3);
		touch(p, size);
		user_exit_group(0);
	}
	return user_reap(pid);
}

/* 1 when the file holds the line. */
static long file_has_line(const char *path, const char *line)
{
	char text[512];
	long n = user_read_file(text, sizeof(text), path);
	if (n < 0)
		return n;
	long len = user_text_length(line);
	for (const char *p = text; *p;) {
		long i = 0;
		while (i < len && p[i] == line[i])
			i++;
		if (i == len && (p[len] == '\n' || p[len] == 0))
			return 1;
		while (*p && *p != '\n')
			p++;
		if (*p)
			p++;
	}
	return 0;
}

/* The second user of an address space: it joins p/own2, then, once its first user (the
 * space's owner, in p/own1) is gone, touches 4 MiB of the space; the owner the space passed
 * to is this process, so the pages are p/own2's. */
static void sharer(long arg)
{
	volatile s64 *shared = (volatile s64 *)arg;
	user_write_file(CG "p/own2/cgroup.procs", "0");
	shared[MC_FLAG] = 1;
	wait_for(&shared[MC_FLAG], 2);
	long long new_before = number_in(CG "p/own2/memory.current");
	long long old_before = number_in(CG "p/own1/memory.current");
	char *p = map_anon(4UL << 20);
	if (p)
		touch(p, 4UL << 20);
	shared[MC_OWNER_NEW] = number_in(CG "p/own2/memory.current") - new_before;
	shared[MC_OWNER_OLD] = number_in(CG "p/own1/memory.current") - old_before;
	user_exit_group(0);
}

/* An owner in p/own1 and a process sharing its address space in p/own2: the owner exits
 * first. This process reaps both (it is their subreaper). */
static void owner_hand_off(s64 *results)
{
	user_syscall6(NR_PRCTL, 36 /* PR_SET_CHILD_SUBREAPER */, 1, 0, 0, 0, 0);
	sys(NR_MKDIRAT, AT_FDCWD, (long)(CG "p/own1"), 0755);
	sys(NR_MKDIRAT, AT_FDCWD, (long)(CG "p/own2"), 0755);
	volatile s64 *shared = results;
	shared[MC_FLAG] = 0;
	long owner = user_fork();
	if (owner == 0) {
		user_write_file(CG "p/own1/cgroup.procs", "0");
		char *stack = map_anon(64 << 10);
		if (!stack || user_spawn(0x100 /* CLONE_VM */ | 17 /* SIGCHLD */, (unsigned long)(stack + (64 << 10)),
					 sharer, (long)results) < 0)
			user_exit_group(3);
		wait_for(&shared[MC_FLAG], 1);
		user_exit_group(0);
	}
	user_reap(owner);
	shared[MC_FLAG] = 2;
	int status = -1;
	/* The orphaned sharer is this process's now. */
	user_syscall6(USER_NR_WAIT4, -1, (long)&status, 0, 0, 0, 0);
	results[MC_OWNER_REAPED] = status;
}

/* A legacy hierarchy of the memory controller: the limits of the root and of a group, the
 * oom_control text, refused settings, a nested group, and a toucher over the limit with the
 * killer off, which waits (under_oom 1) until the limit is raised and then ends well. */
static void legacy(s64 *results)
{
	sys(NR_MKDIRAT, AT_FDCWD, (long)"/mem", 0755);
	results[MC_V1_MOUNT] = user_syscall6(NR_MOUNT, (long)"cgroup", (long)"/mem", (long)"cgroup", 0, (long)"memory", 0);
	results[MC_V1_ROOT_LIMIT] = user_write_file("/mem/memory.limit_in_bytes", "16M");
	sys(NR_MKDIRAT, AT_FDCWD, (long)"/mem/g", 0755);
	results[MC_V1_UNLIMIT] = user_write_file("/mem/g/memory.limit_in_bytes", "-1");
	results[MC_V1_UNLIMIT_READ] = user_file_is("/mem/g/memory.limit_in_bytes", "9223372036854771712\n");
	results[MC_V1_MAX_WORD] = user_write_file("/mem/g/memory.limit_in_bytes", "max");
	results[MC_V1_OOM_CONTROL] = user_file_is("/mem/g/memory.oom_control", "oom_kill_disable 0\nunder_oom 0\noom_kill 0\n");
	long bad = 0;
	bad += user_write_file("/mem/g/memory.swappiness", "101") == -22;
	bad += user_write_file("/mem/g/memory.use_hierarchy", "2") == -22;
	bad += user_write_file("/mem/g/memory.oom_control", "2") == -22;
	results[MC_V1_BAD] = bad;
	results[MC_V1_NESTED] = sys(NR_MKDIRAT, AT_FDCWD, (long)"/mem/g/h", 0755);

	user_write_file("/mem/g/memory.limit_in_bytes", "16M");
	user_write_file("/mem/g/memory.oom_control", "1");
	long pid = user_fork();
	if (pid == 0) {
		user_write_file("/mem/g/cgroup.procs", "0");
		char *p = map_anon(32UL << 20);
		if (!p)
			user_exit_group(3);
		touch(p, 32UL << 20);
		user_exit_group(0);
	}
	results[MC_V1_UNDER_OOM] = 0;
	for (int i = 0; i < 2000 && !results[MC_V1_UNDER_OOM]; i++) {
		results[MC_V1_UNDER_OOM] = file_has_line("/mem/g/memory.oom_control", "under_oom 1");
		if (!results[MC_V1_UNDER_OOM])
			nap();
	}
	user_write_file("/mem/g/memory.limit_in_bytes", "64M");
	results[MC_V1_TOUCHER] = user_reap(pid);
}

int user_main(s64 *results, const unsigned long *start_sp, unsigned long mode)
{
	(void)start_sp;
	volatile s64 *r = results;
	mount_all(results);
	if (mode == 2) {
		legacy(results);
		results[MC_DONE] = 0x600d;
		return 0;
	}
	if (mode == 1) {
		/* /proc/cgroups has the row of a disabled controller with its one (root) group. */
		results[MC_DISABLED_ROW] = file_has_line("/proc/cgroups", "memory\t0\t1\t0");
		results[MC_DISABLED_ENABLE] = user_write_file(CG "cgroup.subtree_control", "+memory");
		results[MC_DONE] = 0x600d;
		return 0;
	}
	results[MC_ENABLE] = user_write_file(CG "cgroup.subtree_control", "+memory");
	sys(NR_MKDIRAT, AT_FDCWD, (long)(CG "p"), 0755);
	results[MC_ENABLE_P] = user_write_file(CG "p/cgroup.subtree_control", "+memory");
	sys(NR_MKDIRAT, AT_FDCWD, (long)(CG "p/a"), 0755);
	sys(NR_MKDIRAT, AT_FDCWD, (long)(CG "p/lim"), 0755);
	results[MC_STAT_NAMES] = stat_names(CG "p/a/memory.stat");

	/* Anonymous memory touched in p/a, measured from inside. Statistics reach the totals
	 * the text reads in batches of 32 pages per CPU, so 9 MiB are touched for the 8 MiB
	 * (2048 faults) the text must show at least: up to 4 x 32 pages may still wait. */
	long pid = user_fork();
	if (pid == 0) {
		user_write_file(CG "p/a/cgroup.procs", "0");
		char *p = map_anon(9UL << 20);
		long long anon = stat_of(CG "p/a/memory.stat", "anon");
		long long faults = stat_of(CG "p/a/memory.stat", "pgfault");
		if (p)
			touch(p, 9UL << 20);
		results[MC_ANON_BEFORE] = anon;
		results[MC_ANON_DELTA] = stat_of(CG "p/a/memory.stat", "anon") - anon;
		results[MC_PGFAULT_DELTA] = stat_of(CG "p/a/memory.stat", "pgfault") - faults;
		user_exit_group(0);
	}
	user_reap(pid);

	/* Eight children forked in p/a: their kernel stacks are the group's (up to 4 x 32 KiB
	 * may wait on their way to the totals). */
	pid = user_fork();
	if (pid == 0) {
		user_write_file(CG "p/a/cgroup.procs", "0");
		long long before = stat_of(CG "p/a/memory.stat", "kernel_stack");
		long kids[8];
		for (int i = 0; i < 8; i++) {
			kids[i] = user_fork();
			if (kids[i] == 0)
				for (;;)
					nap();
		}
		results[MC_STACK_DELTA] = stat_of(CG "p/a/memory.stat", "kernel_stack") - before;
		for (int i = 0; i < 8; i++) {
			sys(NR_KILL, kids[i], SIGKILL, 0);
			user_reap(kids[i]);
		}
		user_exit_group(0);
	}
	user_reap(pid);

	/* 2 MiB written to a tmpfs file from p/a: its pages are the group's file and shared
	 * memory (again up to 4 x 32 pages may wait on their way to the totals). */
	sys(NR_MKDIRAT, AT_FDCWD, (long)"/t", 0755);
	user_syscall6(NR_MOUNT, (long)"tmpfs", (long)"/t", (long)"tmpfs", 0, 0, 0);
	pid = user_fork();
	if (pid == 0) {
		user_write_file(CG "p/a/cgroup.procs", "0");
		long long shmem = stat_of(CG "p/a/memory.stat", "shmem");
		long long file = stat_of(CG "p/a/memory.stat", "file");
		long fd = sys(NR_OPENAT, AT_FDCWD, (long)"/t/f", 0x41 /* O_CREAT | O_WRONLY */);
		char *chunk = map_anon(64 << 10);
		for (int i = 0; fd >= 0 && chunk && i < 32; i++)
			sys(NR_WRITE, fd, (long)chunk, 64 << 10);
		sys(NR_CLOSE, fd, 0, 0);
		results[MC_SHMEM_DELTA] = stat_of(CG "p/a/memory.stat", "shmem") - shmem;
		results[MC_FILE_DELTA] = stat_of(CG "p/a/memory.stat", "file") - file;
		user_exit_group(0);
	}
	user_reap(pid);

	results[MC_MAX_SET] = user_write_file(CG "p/lim/memory.max", "32M");
	results[MC_MAX_READ] = user_file_is(CG "p/lim/memory.max", "33554432\n");
	long bad = 0;
	for (const char *v = "10x\0" "1.5G\0" "-5\0" "\n\0"; *v; v += user_text_length(v) + 1)
		bad += user_write_file(CG "p/lim/memory.max", v) == -22;
	results[MC_MAX_BAD] = bad;
	results[MC_MAX_KEPT] = user_file_is(CG "p/lim/memory.max", "33554432\n");

	results[MC_TOUCH_STATUS] = toucher("p/lim", 64UL << 20, 1);
	results[MC_EVENTS_LIM] = events_of_one_kill(CG "p/lim/memory.events");
	results[MC_EVENTS_P] = events_of_one_kill(CG "p/memory.events");
	results[MC_EVENTS_P_LOCAL] = user_file_is(CG "p/memory.events.local", "low 0\nhigh 0\nmax 0\noom 0\noom_kill 0\n");
	results[MC_CURRENT] = number_in(CG "p/lim/memory.current");

	results[MC_GROUP_BAD] = user_write_file(CG "p/lim/memory.oom.group", "2");
	results[MC_GROUP_HEX] = user_write_file(CG "p/lim/memory.oom.group", "0x1");
	results[MC_GROUP_READ] = user_file_is(CG "p/lim/memory.oom.group", "1\n");
	/* A sleeper waits in the group while a toucher there runs out: the kill takes both. */
	r[MC_FLAG] = 0;
	long sleeper = user_fork();
	if (sleeper == 0) {
		user_write_file(CG "p/lim/cgroup.procs", "0");
		r[MC_FLAG] = 1;
		for (;;)
			nap();
	}
	wait_for(&r[MC_FLAG], 1);
	results[MC_GROUP_TOUCHER] = toucher("p/lim", 64UL << 20, 0);
	results[MC_GROUP_SLEEPER] = user_reap(sleeper);

	owner_hand_off(results);

	results[MC_LOW_SPACES] = user_write_file(CG "p/lim/memory.low", " 4096 ");
	results[MC_LOW_READ] = user_file_is(CG "p/lim/memory.low", "4096\n");
	results[MC_DONE] = 0x600d;
	return 0;
}
