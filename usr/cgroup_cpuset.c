/* CPU sets seen by a program, on four CPUs: a set "pin" of CPUs 2-3 on the default
 * hierarchy whose four spinning threads see only those CPUs, the per-process files, an
 * affinity outside the set refused, pin made a partition and kept through CPUs 3 and 2
 * going offline and coming back; then the old "cpuset" file system and a legacy "cgroup"
 * hierarchy of cpuset and freezer: the listing of both, a group without CPUs refusing a
 * task, a frozen group, and a group whose CPUs all went offline giving its task to its
 * parent. Every answer goes into a result slot of cgroup_cpuset_slots.h. */
#include "lib/user.h"
#include "cgroup_cpuset_slots.h"

#if !USER_ABI_64
USER_MAIN_64_ONLY
#else

#define NR_MKDIRAT 34
#define NR_UNLINKAT 35
#define NR_UMOUNT2 39
#define NR_MOUNT 40
#define NR_NANOSLEEP 101
#define NR_CLOCK_GETTIME 113
#define NR_SCHED_SETAFFINITY 122
#define NR_SCHED_GETAFFINITY 123
#define NR_KILL 129
#define NR_GETCPU 168

#define AT_FDCWD (-100)
#define AT_REMOVEDIR 0x200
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

static int contains(const char *text, const char *want)
{
	long n = user_text_length(want);
	for (; *text; text++) {
		long i = 0;
		while (i < n && text[i] == want[i])
			i++;
		if (i == n)
			return 1;
	}
	return 0;
}

static int starts_with(const char *text, const char *want)
{
	for (; *want; want++, text++)
		if (*text != *want)
			return 0;
	return 1;
}

/* Hotplug and its set updates run behind the write: the file is polled for up to ten
 * seconds (a loaded host may stall the guest). */
static long file_becomes(const char *path, const char *want)
{
	long start = now_ms();
	do {
		if (user_file_is(path, want) == 1)
			return 1;
		sleep_ms(5);
	} while (now_ms() - start < 10000);
	return 0;
}

static char *append(char *at, const char *text)
{
	while (*text)
		*at++ = *text++;
	*at = 0;
	return at;
}

static void copy_text(char *out, const char *text, long size)
{
	long i = 0;
	for (; i < size - 1 && text[i]; i++)
		out[i] = text[i];
	out[i] = 0;
}

static void pid_text(char *out, long pid) { *user_decimal(out, pid) = 0; }

static void proc_path(char *out, long pid, const char *file)
{
	char *e = append(out, "/proc/");
	e = user_decimal(e, pid);
	e = append(e, "/");
	append(e, file);
}

static long read_text(char *buf, long size, const char *path)
{
	long n = user_read_file(buf, size - 1, path);
	buf[n > 0 ? n : 0] = 0;
	return n;
}

/* The number of groups /proc/cgroups counts in the hierarchy that holds cpuset (its third
 * field), or -1. */
static long cpuset_groups(void)
{
	char text[1024];
	read_text(text, sizeof(text), "/proc/cgroups");
	for (char *line = text; *line;) {
		if (starts_with(line, "cpuset\t")) {
			char *p = line + 7;
			while (*p && *p != '\t')
				p++;
			long n = 0;
			for (p++; *p >= '0' && *p <= '9'; p++)
				n = n * 10 + (*p - '0');
			return n;
		}
		while (*line && *line != '\n')
			line++;
		if (*line)
			line++;
	}
	return -1;
}

/* A thread of the child: once told, it notes every CPU it runs on for a second, then the
 * affinity the kernel reports. */
static void sampler(long arg)
{
	volatile s64 *slot = (volatile s64 *)arg;
	volatile s64 *go = slot - 1 - 4 * slot[3];
	while (!*go)
		;
	long start = now_ms();
	s64 seen = 0;
	while (now_ms() - start < 1000) {
		unsigned int cpu = 99, node = 0;
		if (sys(NR_GETCPU, (long)&cpu, (long)&node, 0) == 0 && cpu < 32)
			seen |= 1L << cpu;
	}
	unsigned long mask = 0;
	long n = sys(NR_SCHED_GETAFFINITY, 0, sizeof(mask), (long)&mask);
	slot[0] = seen;
	slot[1] = n > 0 ? (s64)mask : -1;
	slot[2] = 1;
	for (;;)
		;
}

static long spinning_child(volatile s64 *threads)
{
	long child = user_fork();
	if (child != 0)
		return child;
	char *stacks = (char *)user_syscall6(USER_NR_MMAP, 0, STACK_SIZE * (CS_NR_THREADS + 1), 3 /* RW */,
					     0x22 /* PRIVATE | ANONYMOUS */, -1, 0);
	for (int i = 1; i < CS_NR_THREADS; i++)
		user_spawn(0x100 | 0x200 | 0x400 | 0x800 | 0x10000 | 0x40000 /* VM FS FILES SIGHAND THREAD SYSVSEM */,
			   (unsigned long)(stacks + STACK_SIZE * (i + 1)), sampler, (long)(threads + 1 + 4 * i));
	sampler((long)(threads + 1));
	return 0;
}

/* A child that only sleeps, for the legacy hierarchy. */
static long sleeping_child(void)
{
	long child = user_fork();
	if (child == 0)
		for (;;)
			sleep_ms(50);
	return child;
}

static long move_to(const char *procs, long pid)
{
	char text[24];
	pid_text(text, pid);
	return user_write_file(procs, text);
}

static void default_hierarchy(volatile s64 *r)
{
	volatile s64 *threads = r + CS_THREADS;
	char path[64], text[2048];
	r[CS_ENABLE] = user_write_file(CG "cgroup.subtree_control", "+cpuset");
	sys(NR_MKDIRAT, AT_FDCWD, (long)(CG "pin"), 0755);
	r[CS_PIN_CPUS] = user_write_file(CG "pin/cpuset.cpus", "2-3");
	r[CS_PIN_EFFECTIVE] = user_file_is(CG "pin/cpuset.cpus.effective", "2-3\n");
	r[CS_ROOT_EFFECTIVE] = user_file_is(CG "cpuset.cpus.effective", "0-3\n");

	for (int i = 0; i < CS_NR_THREADS; i++)
		threads[1 + 4 * i + 3] = i;
	long child = spinning_child(threads);
	r[CS_MOVE] = move_to(CG "pin/cgroup.procs", child);
	threads[0] = 1;
	long start = now_ms();
	int done = 0;
	while (done < CS_NR_THREADS && now_ms() - start < 10000) {
		sleep_ms(20);
		done = 0;
		for (int i = 0; i < CS_NR_THREADS; i++)
			done += threads[1 + 4 * i + 2] == 1;
	}
	s64 seen = 0;
	for (int i = 0; i < CS_NR_THREADS; i++) {
		volatile s64 *t = threads + 1 + 4 * i;
		r[CS_AFFINITY_OK] += t[1] == 0xc;
		r[CS_ONLY_2_3] += t[2] == 1 && t[0] != 0 && (t[0] & ~0xcL) == 0;
		seen |= t[0];
	}
	r[CS_SEEN] = seen;
	proc_path(path, child, "cpuset");
	r[CS_PROC_CPUSET] = user_file_is(path, "/pin\n");
	proc_path(path, child, "status");
	read_text(text, sizeof(text), path);
	r[CS_MEMS_LIST] = contains(text, "\nMems_allowed_list:\t0\n");
	unsigned long cpu0 = 1;
	r[CS_SETAFF_0] = sys(NR_SCHED_SETAFFINITY, child, sizeof(cpu0), (long)&cpu0);
	/* The spinners are done: the hotplug steps need no load beside them. */
	int clean = sys(NR_KILL, child, 9, 0) == 0;
	clean &= user_reap(child) == 9;

	r[CS_PARTITION] = user_write_file(CG "pin/cpuset.cpus.partition", "root");
	r[CS_ROOT_AFTER] = file_becomes(CG "cpuset.cpus.effective", "0-1\n");
	r[CS_OFF3] = user_write_file("/sys/devices/system/cpu/cpu3/online", "0");
	r[CS_PIN_2] = file_becomes(CG "pin/cpuset.cpus.effective", "2\n");
	r[CS_OFF2] = user_write_file("/sys/devices/system/cpu/cpu2/online", "0");
	r[CS_INVALID] = file_becomes(CG "pin/cpuset.cpus.partition", "root invalid\n");
	r[CS_ON2] = user_write_file("/sys/devices/system/cpu/cpu2/online", "1");
	file_becomes(CG "pin/cpuset.cpus.effective", "2\n");
	r[CS_ON3] = user_write_file("/sys/devices/system/cpu/cpu3/online", "1");
	r[CS_ROOT_AGAIN] = file_becomes(CG "pin/cpuset.cpus.partition", "root\n");
	r[CS_PIN_AGAIN] = file_becomes(CG "pin/cpuset.cpus.effective", "2-3\n");
	r[CS_ROOT_KEPT] = file_becomes(CG "cpuset.cpus.effective", "0-1\n");

	clean &= user_write_file(CG "pin/cpuset.cpus.partition", "member") == 6;
	clean &= sys(NR_UNLINKAT, AT_FDCWD, (long)(CG "pin"), AT_REMOVEDIR) == 0;
	clean &= user_write_file(CG "cgroup.subtree_control", "-cpuset") == 7;
	r[CS_V2_CLEAN] = clean;
}

static long mount_fs(const char *type, const char *target, const char *options)
{
	sys(NR_MKDIRAT, AT_FDCWD, (long)target, 0755);
	long ret = -1;
	/* The controller comes back from the default hierarchy once its states there are gone. */
	for (int i = 0; i < 200; i++) {
		ret = user_syscall6(NR_MOUNT, (long)type, (long)target, (long)type, 0, (long)options, 0);
		if (ret != -16)
			break;
		sleep_ms(10);
	}
	return ret;
}

static void legacy_hierarchies(volatile s64 *r)
{
	char path[64], text[1024];
	/* The set removed from the default hierarchy is gone once the controller counts its
	 * root state alone there; a mount before that would be refused and retried. */
	long start = now_ms();
	do {
		read_text(text, sizeof(text), "/proc/cgroups");
		if (contains(text, "\ncpuset\t0\t1\t"))
			break;
		sleep_ms(5);
	} while (now_ms() - start < 10000);
	r[CS_LG_MOUNT] = mount_fs("cgroup", "/lc", "cpuset,freezer");
	read_text(text, sizeof(text), "/proc/cgroups");
	copy_text((char *)&r[CS_PROC_CGROUPS], text, 512);
	r[CS_LG_PROC] = contains(text, "\ncpuset\t1\t") && contains(text, "\nfreezer\t1\t");
	int setup = sys(NR_MKDIRAT, AT_FDCWD, (long)"/lc/x", 0755) == 0;
	setup &= user_write_file("/lc/x/cpuset.cpus", "2-3") == 3;
	setup &= user_write_file("/lc/x/cpuset.mems", "0") == 1;
	setup &= sys(NR_MKDIRAT, AT_FDCWD, (long)"/lc/x/y", 0755) == 0;
	setup &= user_write_file("/lc/x/y/cpuset.cpus", "3") == 1;
	setup &= user_write_file("/lc/x/y/cpuset.mems", "0") == 1;
	setup &= sys(NR_MKDIRAT, AT_FDCWD, (long)"/lc/e", 0755) == 0;
	r[CS_LG_SETUP] = setup;

	long child = sleeping_child();
	r[CS_LG_EMPTY] = move_to("/lc/e/cgroup.procs", child);
	r[CS_LG_MOVE] = move_to("/lc/x/cgroup.procs", child);
	proc_path(path, child, "cgroup");
	read_text(text, sizeof(text), path);
	copy_text((char *)&r[CS_CHILD_CGROUP], text, 256);
	r[CS_LG_CGROUP] = starts_with(text, "1:cpuset,freezer:/x\n");
	r[CS_LG_FROZEN] = user_write_file("/lc/x/freezer.state", "FROZEN") == 6 &&
			  file_becomes("/lc/x/freezer.state", "FROZEN\n");
	r[CS_LG_THAWED] = user_write_file("/lc/x/freezer.state", "THAWED");
	r[CS_LG_MOVE_Y] = move_to("/lc/x/y/cgroup.procs", child);
	user_write_file("/sys/devices/system/cpu/cpu3/online", "0");
	start = now_ms();
	do {
		read_text(text, sizeof(text), path);
		r[CS_LG_EVACUATED] = starts_with(text, "1:cpuset,freezer:/x\n");
		if (!r[CS_LG_EVACUATED])
			sleep_ms(5);
	} while (!r[CS_LG_EVACUATED] && now_ms() - start < 10000);

	int clean = sys(NR_KILL, child, 9, 0) == 0;
	clean &= user_reap(child) == 9;
	clean &= user_write_file("/sys/devices/system/cpu/cpu3/online", "1") == 1;
	clean &= sys(NR_UNLINKAT, AT_FDCWD, (long)"/lc/x/y", AT_REMOVEDIR) == 0;
	clean &= sys(NR_UNLINKAT, AT_FDCWD, (long)"/lc/x", AT_REMOVEDIR) == 0;
	clean &= sys(NR_UNLINKAT, AT_FDCWD, (long)"/lc/e", AT_REMOVEDIR) == 0;
	/* A hierarchy goes with its last mount only once its removed groups are gone (they are
	 * freed a grace period and a work item after the rmdir: on a loaded host, a while). */
	start = now_ms();
	while (cpuset_groups() != 1 && now_ms() - start < 10000)
		sleep_ms(10);
	clean &= sys(NR_UMOUNT2, (long)"/lc", 0, 0) == 0;
	r[CS_LG_CLEAN] = clean;

	/* The controller is free again once that hierarchy is gone. */
	r[CS_OLD_MOUNT] = mount_fs("cpuset", "/cs", 0);
	r[CS_OLD_FILES] = user_file_is("/cs/cpus", "0-3\n") == 1 && user_file_is("/cs/mems", "0\n") == 1;
	r[CS_OLD_AGENT] = user_file_is("/cs/release_agent", "/sbin/cpuset_release_agent\n");
	sys(NR_UMOUNT2, (long)"/cs", 0, 0);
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
	if (m == 0 || m == -16)
		default_hierarchy(r);
	legacy_hierarchies(r);
	r[CS_DONE] = 0x600d;
	return 0;
}
#endif
