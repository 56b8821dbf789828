/* A legacy hierarchy seen by a program: "cgroup" mounted by name with a release agent,
 * a group with notify_on_release whose only task is a child that lists itself in both pid
 * files and reads its per-process "cgroup" file, the agent's run once the child exited, and
 * mounts the option checks refuse; then the legacy freezer freezing a spinning child on a
 * hierarchy of its own, and SIGKILL ending it once thawed. Every answer goes into a result slot of
 * cgroup_legacy_slots.h. */
#include "lib/user.h"
#include "cgroup_legacy_slots.h"

#if !USER_ABI_64
USER_MAIN_64_ONLY
#else

#define NR_MKDIRAT 34
#define NR_UNLINKAT 35
#define NR_UMOUNT2 39
#define NR_MOUNT 40
#define NR_NANOSLEEP 101
#define NR_CLOCK_GETTIME 113
#define NR_GETPID 172
#define NR_KILL 129

#define AT_FDCWD (-100)
#define AT_REMOVEDIR 0x200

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

static long mount_cgroup(const char *target, const char *options)
{
	return user_syscall6(NR_MOUNT, (long)"cgroup", (long)target, (long)"cgroup", 0, (long)options, 0);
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

/* The child: into g by "0", then both pid lists must name it alone. */
static int child_main(s64 *results)
{
	char pid_line[24], text[448];
	long pid = sys(NR_GETPID, 0, 0, 0);
	*user_decimal(pid_line, pid) = 0;
	char *end = pid_line + user_text_length(pid_line);
	end[0] = '\n';
	end[1] = 0;
	if (user_write_file("/lg/g/cgroup.procs", "0") != 1)
		return 1;
	results[LG_CHILD_PROCS] = user_file_is("/lg/g/cgroup.procs", pid_line);
	results[LG_CHILD_TASKS] = user_file_is("/lg/g/tasks", pid_line);
	long n = user_read_file(text, sizeof(text), "/proc/self/cgroup");
	if (n < 0)
		return 2;
	char *out = (char *)&results[LG_PROC_CGROUP];
	for (long i = 0; i <= n; i++)
		out[i] = text[i];
	return 0;
}

/* The legacy freezer: a spinning child in x frozen by "FROZEN", then killed. */
static void legacy_freezer(s64 *results)
{
	sys(NR_MKDIRAT, AT_FDCWD, (long)"/lf", 0755);
	results[LG_FZ_MOUNT] = mount_cgroup("/lf", "freezer");
	results[LG_FZ_MKDIR] = sys(NR_MKDIRAT, AT_FDCWD, (long)"/lf/x", 0755);
	long pid = user_fork();
	if (pid == 0) {
		if (user_write_file("/lf/x/cgroup.procs", "0") != 1)
			user_exit_group(1);
		for (volatile long turns = 0;; turns++)
			;
	}
	char path[64], text[512];
	char *end = user_decimal(path + 6, pid);
	for (int k = 0; k < 6; k++)
		path[k] = "/proc/"[k];
	const char *tail = "/cgroup";
	int i = 0;
	do
		end[i] = tail[i];
	while (tail[i++]);
	long start = now_ms();
	while (now_ms() - start < 2000 && !(user_read_file(text, sizeof(text), path) > 0 && contains(text, ":freezer:/x\n")))
		sleep_ms(10);
	results[LG_FZ_TASK] = contains(text, ":freezer:/x\n");
	results[LG_FZ_FREEZE] = user_write_file("/lf/x/freezer.state", "FROZEN");
	start = now_ms();
	while (now_ms() - start < 2000 && user_file_is("/lf/x/freezer.state", "FROZEN\n") != 1)
		sleep_ms(10);
	results[LG_FZ_FROZEN] = user_file_is("/lf/x/freezer.state", "FROZEN\n");
	results[LG_FZ_BAD] = user_write_file("/lf/x/freezer.state", "FREEZING");
	long n = user_read_file(text, sizeof(text), "/proc/cgroups");
	results[LG_FZ_PROC] = n > 0 && contains(text, "\nfreezer\t") && !contains(text, "\nfreezer\t0\t");
	/* A task frozen by the legacy freezer dies of SIGKILL once thawed. */
	sys(NR_KILL, pid, 9, 0);
	results[LG_FZ_THAW] = user_write_file("/lf/x/freezer.state", "THAWED");
	results[LG_FZ_KILL] = user_reap(pid);
	results[LG_FZ_RMDIR] = sys(NR_UNLINKAT, AT_FDCWD, (long)"/lf/x", AT_REMOVEDIR);
	results[LG_FZ_UMOUNT] = sys(NR_UMOUNT2, (long)"/lf", 0, 0);
}

int user_main(s64 *results, const unsigned long *start_sp, unsigned long mode)
{
	(void)start_sp;
	(void)mode;
	sys(NR_MKDIRAT, AT_FDCWD, (long)"/proc", 0555);
	user_syscall6(NR_MOUNT, (long)"proc", (long)"/proc", (long)"proc", 0, 0, 0);
	sys(NR_MKDIRAT, AT_FDCWD, (long)"/lg", 0755);
	results[LG_MOUNT] = mount_cgroup("/lg", "none,name=rel,release_agent=/cgroup_agent");
	results[LG_BAD_NONE] = mount_cgroup("/lg", "none");
	results[LG_BAD_NOPREFIX] = mount_cgroup("/lg", "noprefix,name=np");
	char info[2048];
	long n = user_read_file(info, sizeof(info), "/proc/self/mountinfo");
	results[LG_OPTIONS] = n > 0 && contains(info, " - cgroup cgroup rw,name=rel") ? 1
			    : n > 0 && contains(info, "release_agent=/cgroup_agent,name=rel")   ? 1
											      : 0;
	results[LG_MKDIR] = sys(NR_MKDIRAT, AT_FDCWD, (long)"/lg/g", 0755);
	results[LG_NOTIFY] = user_write_file("/lg/g/notify_on_release", "1");

	long pid = user_fork();
	if (pid == 0)
		user_exit_group(child_main(results));
	results[LG_CHILD] = user_reap(pid);

	/* The agent runs once g is empty: wait up to five seconds for its output, then a
	 * little more for a second run that must not come. */
	long start = now_ms();
	results[LG_AGENT_MS] = -1;
	char *out = (char *)&results[LG_AGENT_OUT];
	while (now_ms() - start < 5000) {
		if (user_read_file(out, 960, "/cgroup_agent.out") > 0) {
			results[LG_AGENT_MS] = now_ms() - start;
			break;
		}
		sleep_ms(20);
	}
	sleep_ms(200);
	user_read_file(out, 960, "/cgroup_agent.out");
	results[LG_RMDIR] = sys(NR_UNLINKAT, AT_FDCWD, (long)"/lg/g", AT_REMOVEDIR);
	results[LG_UMOUNT] = sys(NR_UMOUNT2, (long)"/lg", 0, 0);
	legacy_freezer(results);
	results[LG_DONE] = 0x600d;
	return 0;
}

#endif
