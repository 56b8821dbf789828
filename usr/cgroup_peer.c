/* The first program of the control-group peer's initramfs: it mounts proc, sysfs and
 * "cgroup2", makes a, a/b and a/c, and runs Debian's procps and cgroup-tools from children it
 * places there (fork, execve, wait; no shell): ps on a child in a/b, on a child that
 * unshared its cgroup namespace in a/b, and on one that the outside moved to a/c meanwhile;
 * a "cgroup2" mount from inside such a namespace; then lscgroup, cgcreate, cgset, cgget,
 * cgexec and cgdelete; cgget of a CPU set's effective CPUs; then cgcreate, cgset, cgexec, cgget,
 * lscgroup and cgdelete on a legacy hierarchy of cpuset and freezer, confining a group to
 * CPUs 2-3 (this program, run again by cgexec with "affinity", prints the mask it got),
 * freezing and thawing it; then cgget of cpuacct.usage on a legacy hierarchy of cpu and
 * cpuacct after a child spun there, and cgset refused on it; a memory limit set and read
 * through the tools, a program cgexec runs over it (this program, with "touch") killed and
 * the group's events read, and a limit on a legacy memory hierarchy. Each step's status goes to the console for the runner's patterns,
 * then the machine powers off. */
#define USER_OWN_START
#include "lib/user.h"

#if USER_ABI_64
#define NR_MKDIRAT 34
#define NR_UNLINKAT 35
#define NR_MOUNT 40
#define NR_OPENAT 56
#define NR_CLOSE 57
#define NR_READ 63
#define NR_WRITE 64
#define NR_UNSHARE 97
#define NR_NANOSLEEP 101
#define NR_REBOOT 142
#define NR_GETPID 172
#define NR_EXECVE 221
#define NR_READLINKAT 78
#define NR_SCHED_GETAFFINITY 123
#define NR_CLOCK_GETTIME 113
#define NR_MMAP 222
#else
#define NR_MMAP 192 /* mmap2 */
#define NR_READ 3
#define NR_WRITE 4
#define NR_CLOSE 6
#define NR_EXECVE 11
#define NR_GETPID 20
#define NR_MOUNT 21
#define NR_REBOOT 88
#define NR_NANOSLEEP 162
#define NR_OPENAT 322
#define NR_MKDIRAT 323
#define NR_UNLINKAT 328
#define NR_UNSHARE 337
#define NR_READLINKAT 332
#define NR_SCHED_GETAFFINITY 242
#define NR_CLOCK_GETTIME 263
#endif

#define AT_FDCWD (-100)
#define CLONE_NEWCGROUP 0x02000000
#define CG "/sys/fs/cgroup/"

/* The program keeps no writable data: what it shares is passed along. */
struct peer {
	char **envp;
	long console;
};

/* v (not negative) in decimal at out, terminated; the end. */
static char *decimal(char *out, long v)
{
	char digits[24];
	int n = 0;
	do {
		digits[n++] = (char)('0' + v % 10);
		v /= 10;
	} while (v);
	while (n)
		*out++ = digits[--n];
	*out = 0;
	return out;
}

static long length(const char *s)
{
	long n = 0;
	while (s[n])
		n++;
	return n;
}

static void put(const struct peer *p, const char *s) { user_syscall(NR_WRITE, p->console, (long)s, length(s)); }

static void put_num(const struct peer *p, const char *before, long v, const char *after)
{
	char digits[24];
	decimal(digits, v);
	put(p, before);
	put(p, digits);
	put(p, after);
}

static long write_text(const char *path, const char *s)
{
	long fd = user_syscall(NR_OPENAT, AT_FDCWD, (long)path, 1 /* O_WRONLY */);
	if (fd < 0)
		return fd;
	long n = user_syscall(NR_WRITE, fd, (long)s, length(s));
	user_syscall(NR_CLOSE, fd, 0, 0);
	return n;
}

static void nap(void)
{
	long ts[2] = {0, 20 * 1000 * 1000};
	user_syscall(NR_NANOSLEEP, (long)ts, 0, 0);
}

static int reads(const char *path, const char *want)
{
	char text[256];
	long n = user_read_file(text, sizeof(text), path);
	if (n != length(want))
		return 0;
	for (long i = 0; i < n; i++)
		if (text[i] != want[i])
			return 0;
	return 1;
}

/* Runs argv in a child after the set-up step; the wait status. */
static long run(const struct peer *p, const char *name, char *const argv[], int step)
{
	long pid = user_fork();
	if (pid == 0) {
		char me[24];
		*decimal(me, user_syscall(NR_GETPID, 0, 0, 0)) = 0;
		if (step >= 1)
			write_text(CG "a/b/cgroup.procs", "0");
		if (step >= 2)
			user_syscall(NR_UNSHARE, CLONE_NEWCGROUP, 0, 0);
		if (step == 3)
			for (int i = 0; i < 250 && !reads("/proc/self/cgroup", "0::/../c\n"); i++)
				nap();
		char *const *args = argv;
		char *with_pid[8];
		if (argv[1] && argv[1][0] == '-' && argv[1][1] == 'o') {
			/* ps on this child's own pid */
			with_pid[0] = argv[0];
			with_pid[1] = argv[1];
			with_pid[2] = argv[2];
			with_pid[3] = (char *)"-p";
			with_pid[4] = me;
			with_pid[5] = 0;
			args = with_pid;
		}
		user_syscall(NR_EXECVE, (long)args[0], (long)args, (long)p->envp);
		user_exit_group(127);
	}
	if (step == 3) {
		/* The outside moves the child to a sibling once it waits in its namespace (its
		 * namespace link no longer reads as ours). */
		char line[24], link[64], mine[64], full[64];
		decimal(line, pid);
		const char *parts[] = {"/proc/", line, "/ns/cgroup"};
		long k = 0;
		for (int i = 0; i < 3; i++)
			for (const char *c = parts[i]; *c; c++)
				full[k++] = *c;
		full[k] = 0;
		long m = user_syscall6(NR_READLINKAT, AT_FDCWD, (long)"/proc/self/ns/cgroup", (long)mine, sizeof(mine), 0, 0);
		for (int i = 0; i < 250; i++) {
			long n = user_syscall6(NR_READLINKAT, AT_FDCWD, (long)full, (long)link, sizeof(link), 0, 0);
			int differs = n != m;
			for (long j = 0; !differs && j < n; j++)
				differs = link[j] != mine[j];
			if (n > 0 && differs)
				break;
			nap();
		}
		write_text(CG "a/c/cgroup.procs", line);
	}
	long status = user_reap(pid);
	put(p, "cgroup-peer: ");
	put(p, name);
	put_num(p, " status ", status, "\n");
	return status;
}

static void inner_mount(const struct peer *p)
{
	long pid = user_fork();
	if (pid == 0) {
		write_text(CG "a/b/cgroup.procs", "0");
		user_syscall(NR_UNSHARE, CLONE_NEWCGROUP, 0, 0);
		user_syscall6(NR_MOUNT, (long)"cgroup2", (long)"/tmp", (long)"cgroup2", 0, 0, 0);
		char want[32];
		char *end = decimal(want, user_syscall(NR_GETPID, 0, 0, 0));
		end[0] = '\n';
		end[1] = 0;
		/* a/b's own files at the mount's root: its cgroup.procs lists this process alone */
		user_exit_group(reads("/tmp/cgroup.procs", want) && reads("/tmp/cgroup.type", "domain\n") ? 0 : 1);
	}
	put_num(p, "cgroup-peer: inner mount status ", user_reap(pid), "\n");
}

static int file_contains(const char *path, const char *want)
{
	char text[512];
	long n = user_read_file(text, sizeof(text) - 1, path);
	if (n <= 0)
		return 0;
	text[n] = 0;
	long w = length(want);
	for (long i = 0; i + w <= n; i++) {
		long j = 0;
		while (j < w && text[i + j] == want[j])
			j++;
		if (j == w)
			return 1;
	}
	return 0;
}

/* Run again by cgexec: writes every page of 64 MiB of private anonymous memory; 0 when it
 * was let, 3 when the mapping was refused. */
static int touch_memory(void)
{
	unsigned long size = 64UL << 20;
	long a = user_syscall6(NR_MMAP, 0, (long)size, 3 /* read, write */, 0x22 /* private, anonymous */, -1, 0);
	if (a < 0 && a > -4096)
		return 3;
	for (unsigned long off = 0; off < size; off += 4096)
		((volatile char *)a)[off] = 1;
	return 0;
}

/* Run again by cgexec: the CPUs this process may use, as a hexadecimal mask. */
static int print_affinity(void)
{
	struct peer peer = {0, 1};
	long c = user_syscall(NR_OPENAT, AT_FDCWD, (long)"/dev/console", 1);
	if (c >= 0)
		peer.console = c;
	unsigned long mask = 0;
	long n = user_syscall(NR_SCHED_GETAFFINITY, 0, sizeof(mask), (long)&mask);
	char hex[20];
	int k = 0;
	do {
		hex[k++] = "0123456789abcdef"[mask & 15];
		mask >>= 4;
	} while (mask);
	char out[24];
	for (int i = 0; i < k; i++)
		out[i] = hex[k - 1 - i];
	out[k] = 0;
	put(&peer, "cgroup-peer: affinity 0x");
	put(&peer, out);
	put(&peer, "\n");
	return n > 0 ? 0 : 1;
}

static int peer_main(char **envp)
{
	struct peer peer = {envp, 1};
	const struct peer *p = &peer;
	long c = user_syscall(NR_OPENAT, AT_FDCWD, (long)"/dev/console", 1);
	if (c >= 0)
		peer.console = c;
	user_syscall6(NR_MOUNT, (long)"proc", (long)"/proc", (long)"proc", 0, 0, 0);
	user_syscall6(NR_MOUNT, (long)"sysfs", (long)"/sys", (long)"sysfs", 0, 0, 0);
	put_num(p, "cgroup-peer: mount ",
		user_syscall6(NR_MOUNT, (long)"cgroup2", (long)"/sys/fs/cgroup", (long)"cgroup2", 0, 0, 0), "\n");
	user_syscall(NR_MKDIRAT, AT_FDCWD, (long)(CG "a"), 0755);
	user_syscall(NR_MKDIRAT, AT_FDCWD, (long)(CG "a/b"), 0755);
	user_syscall(NR_MKDIRAT, AT_FDCWD, (long)(CG "a/c"), 0755);

	char *ps[] = {(char *)"/bin/ps", (char *)"-o", (char *)"pid=,cgroup=", 0};
	run(p, "ps in the root", ps, 0);
	run(p, "ps in a/b", ps, 1);
	run(p, "ps in a namespace", ps, 2);
	run(p, "ps moved to a/c", ps, 3);
	inner_mount(p);

	char *lscgroup[] = {(char *)"/usr/bin/lscgroup", 0};
	char *cgcreate[] = {(char *)"/usr/bin/cgcreate", (char *)"-g", (char *)":/tools", 0};
	char *cgset[] = {(char *)"/usr/bin/cgset", (char *)"-r", (char *)"cgroup.max.depth=3", (char *)"/tools", 0};
	char *cgget[] = {(char *)"/usr/bin/cgget", (char *)"-n", (char *)"-v", (char *)"-r", (char *)"cgroup.max.depth",
			 (char *)"/tools", 0};
	char *cgexec[] = {(char *)"/usr/bin/cgexec", (char *)"-g", (char *)":/tools", (char *)"/bin/ps", (char *)"-o",
			  (char *)"cgroup=", (char *)"-p", (char *)"1", 0};
	char *cgdelete[] = {(char *)"/usr/bin/cgdelete", (char *)"-g", (char *)":/tools", 0};
	/* The cpu controller's clamp through the tools: written as a share, read back in the
	 * file's own two-decimal form. */
	char *cgset_clamp[] = {(char *)"/usr/bin/cgset", (char *)"-r", (char *)"cpu.uclamp.max=50", (char *)"g", 0};
	char *cgget_clamp[] = {(char *)"/usr/bin/cgget", (char *)"-n", (char *)"-v", (char *)"-r", (char *)"cpu.uclamp.max",
			       (char *)"g", 0};
	run(p, "lscgroup", lscgroup, 0);
	run(p, "cgcreate", cgcreate, 0);
	run(p, "cgset", cgset, 0);
	run(p, "cgget", cgget, 0);
	run(p, "cgexec", cgexec, 0);
	write_text(CG "cgroup.subtree_control", "+cpu");
	user_syscall(NR_MKDIRAT, AT_FDCWD, (long)(CG "g"), 0755);
	run(p, "cgset clamp", cgset_clamp, 0);
	run(p, "cgget clamp", cgget_clamp, 0);
	user_syscall(NR_UNLINKAT, AT_FDCWD, (long)(CG "g"), 0x200 /* AT_REMOVEDIR */);
	run(p, "cgdelete", cgdelete, 0);

	/* A CPU set's effective CPUs through the tools. */
	char *cgget_pin[] = {(char *)"/usr/bin/cgget", (char *)"-n", (char *)"-v", (char *)"-r",
			     (char *)"cpuset.cpus.effective", (char *)"pin", 0};
	write_text(CG "cgroup.subtree_control", "+cpuset");
	user_syscall(NR_MKDIRAT, AT_FDCWD, (long)(CG "pin"), 0755);
	write_text(CG "pin/cpuset.cpus", "2-3");
	run(p, "cgget cpuset", cgget_pin, 0);
	user_syscall(NR_UNLINKAT, AT_FDCWD, (long)(CG "pin"), 0x200 /* AT_REMOVEDIR */);
	write_text(CG "cgroup.subtree_control", "-cpuset");
	/* The controller may join a legacy hierarchy once its last state here is gone. */
	for (int i = 0; i < 100 && !file_contains("/proc/cgroups", "\ncpuset\t0\t1\t"); i++)
		nap();

	/* The memory controller through the tools: a 32M limit set and read back in bytes, a
	 * program cgexec runs in the group touching 64 MiB (this program again, with "touch")
	 * dies of the group's killer, and the group's events show the kill. */
	char *mem_set[] = {(char *)"/usr/bin/cgset", (char *)"-r", (char *)"memory.max=32M", (char *)"/p/lim", 0};
	char *mem_get[] = {(char *)"/usr/bin/cgget", (char *)"-n", (char *)"-v", (char *)"-r", (char *)"memory.max",
			   (char *)"/p/lim", 0};
	char *mem_exec[] = {(char *)"/usr/bin/cgexec", (char *)"-g", (char *)"memory:/p/lim", (char *)"/init", (char *)"touch", 0};
	char *mem_events[] = {(char *)"/usr/bin/cgget", (char *)"-r", (char *)"memory.events", (char *)"/p/lim", 0};
	write_text(CG "cgroup.subtree_control", "+memory");
	user_syscall(NR_MKDIRAT, AT_FDCWD, (long)(CG "p"), 0755);
	write_text(CG "p/cgroup.subtree_control", "+memory");
	user_syscall(NR_MKDIRAT, AT_FDCWD, (long)(CG "p/lim"), 0755);
	run(p, "cgset memory", mem_set, 0);
	run(p, "cgget memory", mem_get, 0);
	run(p, "cgexec memory", mem_exec, 0);
	run(p, "cgget memory events", mem_events, 0);
	user_syscall(NR_UNLINKAT, AT_FDCWD, (long)(CG "p/lim"), 0x200 /* AT_REMOVEDIR */);
	user_syscall(NR_UNLINKAT, AT_FDCWD, (long)(CG "p"), 0x200 /* AT_REMOVEDIR */);
	write_text(CG "cgroup.subtree_control", "-memory");

	/* The tools on a legacy hierarchy of the freezer beside the default one. */
	user_syscall(NR_MKDIRAT, AT_FDCWD, (long)"/fz", 0755);
	put_num(p, "cgroup-peer: legacy mount ",
		user_syscall6(NR_MOUNT, (long)"cgroup", (long)"/fz", (long)"cgroup", 0, (long)"cpuset,freezer", 0), "\n");
	char *fz_create[] = {(char *)"/usr/bin/cgcreate", (char *)"-g", (char *)"cpuset,freezer:/peer", 0};
	char *cs_cpus[] = {(char *)"/usr/bin/cgset", (char *)"-r", (char *)"cpuset.cpus=2-3", (char *)"peer", 0};
	char *cs_mems[] = {(char *)"/usr/bin/cgset", (char *)"-r", (char *)"cpuset.mems=0", (char *)"peer", 0};
	char *cs_exec[] = {(char *)"/usr/bin/cgexec", (char *)"-g", (char *)"cpuset,freezer:/peer", (char *)"/init",
			   (char *)"affinity", 0};
	char *fz_freeze[] = {(char *)"/usr/bin/cgset", (char *)"-r", (char *)"freezer.state=FROZEN", (char *)"peer", 0};
	char *fz_get[] = {(char *)"/usr/bin/cgget", (char *)"-n", (char *)"-v", (char *)"-r", (char *)"freezer.state",
			  (char *)"peer", 0};
	char *fz_list[] = {(char *)"/usr/bin/lscgroup", (char *)"cpuset,freezer:/", 0};
	char *fz_thaw[] = {(char *)"/usr/bin/cgset", (char *)"-r", (char *)"freezer.state=THAWED", (char *)"peer", 0};
	char *fz_delete[] = {(char *)"/usr/bin/cgdelete", (char *)"-g", (char *)"cpuset,freezer:/peer", 0};
	run(p, "legacy cgcreate", fz_create, 0);
	run(p, "legacy cgset cpus", cs_cpus, 0);
	run(p, "legacy cgset mems", cs_mems, 0);
	run(p, "legacy cgexec", cs_exec, 0);
	run(p, "legacy cgset", fz_freeze, 0);
	run(p, "legacy cgget", fz_get, 0);
	run(p, "legacy lscgroup", fz_list, 0);
	run(p, "legacy thaw", fz_thaw, 0);
	run(p, "legacy cgdelete", fz_delete, 0);

	/* The cpu and cpuacct controllers on a legacy hierarchy: a child spins in g for a
	 * second, then the tools read the time it was charged and may not set it. */
	write_text(CG "cgroup.subtree_control", "-cpu");
	for (int i = 0; i < 100 && !file_contains("/proc/cgroups", "\ncpu\t0\t1\t"); i++)
		nap();
	user_syscall(NR_MKDIRAT, AT_FDCWD, (long)"/ca", 0755);
	put_num(p, "cgroup-peer: v1 cpuacct mount ",
		user_syscall6(NR_MOUNT, (long)"cgroup", (long)"/ca", (long)"cgroup", 0, (long)"cpu,cpuacct", 0), "\n");
	user_syscall(NR_MKDIRAT, AT_FDCWD, (long)"/ca/g", 0755);
	long spinner = user_fork();
	if (spinner == 0) {
		write_text("/ca/g/cgroup.procs", "0");
		long ts[2], start;
		user_syscall(NR_CLOCK_GETTIME, 1, (long)ts, 0);
		start = ts[0];
		do {
			for (volatile long i = 0; i < 1000000; i++)
				;
			user_syscall(NR_CLOCK_GETTIME, 1, (long)ts, 0);
		} while (ts[0] - start < 2);
		user_exit_group(0);
	}
	put_num(p, "cgroup-peer: v1 spinner status ", user_reap(spinner), "\n");
	char *usage_get[] = {(char *)"/usr/bin/cgget", (char *)"-n", (char *)"-v", (char *)"-r", (char *)"cpuacct.usage",
			     (char *)"g", 0};
	char *usage_set[] = {(char *)"/usr/bin/cgset", (char *)"-r", (char *)"cpuacct.usage=5", (char *)"g", 0};
	run(p, "v1 cgget usage", usage_get, 0);
	run(p, "v1 cgset usage", usage_set, 0);
	run(p, "v1 cgget usage again", usage_get, 0);

	/* The memory controller on a legacy hierarchy once its groups on the default one are
	 * gone: a limit set through the tools reads back in bytes. */
	for (int i = 0; i < 200 && !file_contains("/proc/cgroups", "\nmemory\t0\t1\t"); i++)
		nap();
	user_syscall(NR_MKDIRAT, AT_FDCWD, (long)"/mem", 0755);
	put_num(p, "cgroup-peer: v1 memory mount ",
		user_syscall6(NR_MOUNT, (long)"cgroup", (long)"/mem", (long)"cgroup", 0, (long)"memory", 0), "\n");
	char *v1_create[] = {(char *)"/usr/bin/cgcreate", (char *)"-g", (char *)"memory:/m", 0};
	char *v1_set[] = {(char *)"/usr/bin/cgset", (char *)"-r", (char *)"memory.limit_in_bytes=16M", (char *)"m", 0};
	char *v1_get[] = {(char *)"/usr/bin/cgget", (char *)"-n", (char *)"-v", (char *)"-r", (char *)"memory.limit_in_bytes",
			  (char *)"m", 0};
	run(p, "v1 cgcreate memory", v1_create, 0);
	run(p, "v1 cgset memory", v1_set, 0);
	run(p, "v1 cgget memory", v1_get, 0);
	put(p, "cgroup-peer: done\n");
	user_syscall6(NR_REBOOT, (long)0xfee1dead, 672274793, (long)0x4321fedc, 0, 0, 0);
	for (;;)
		user_syscall(USER_NR_EXIT, 1, 0, 0);
}

__attribute__((used, noreturn)) void peer_start(unsigned long *sp)
{
	int argc = (int)sp[0];
	char **argv = (char **)(sp + 1);
	int status = argc > 1 && argv[1][0] == 'a'   ? print_affinity()
		     : argc > 1 && argv[1][0] == 't' ? touch_memory()
						      : peer_main(argv + argc + 1);
	for (;;)
		user_syscall(USER_NR_EXIT, status, 0, 0);
}

__attribute__((naked, used, section(".text.start"))) void _start(void)
{
#if USER_ABI_64
	__asm__ __volatile__("mov x0, sp\n"
			     "bl peer_start\n");
#else
	__asm__ __volatile__("mov r0, sp\n"
			     "bl peer_start\n");
#endif
}
