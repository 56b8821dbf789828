/* Control groups as a program sees them, for both ABIs: the per-process "cgroup" file before
 * and after "cgroup2" is first mounted, groups made, entered, polled and removed, the files
 * of /sys/kernel/cgroup and /proc/cgroups, refused writes that leave every file as it was,
 * threaded subtrees, cgroup namespaces with setns and their limit, and delegation of a
 * subtree to an unprivileged user under "nsdelegate". Every answer goes into a result
 * slot. */
#include "lib/user.h"
#include "cgroup_calls_slots.h"

#if USER_ABI_64
#define NR_MKDIRAT 34
#define NR_UNLINKAT 35
#define NR_MOUNT 40
#define NR_FCHOWNAT 54
#define NR_OPENAT 56
#define NR_CLOSE 57
#define NR_GETDENTS64 61
#define NR_READ 63
#define NR_WRITE 64
#define NR_PPOLL 73
#define NR_UNSHARE 97
#define NR_NANOSLEEP 101
#define NR_SETRESUID 147
#define NR_SETRESGID 149
#define NR_GETPID 172
#define NR_SETNS 268
#else
#define NR_READ 3
#define NR_WRITE 4
#define NR_CLOSE 6
#define NR_MOUNT 21
#define NR_GETPID 20
#define NR_NANOSLEEP 162
#define NR_SETRESUID 208 /* setresuid32 */
#define NR_SETRESGID 210 /* setresgid32 */
#define NR_GETDENTS64 217
#define NR_OPENAT 322
#define NR_MKDIRAT 323
#define NR_FCHOWNAT 325
#define NR_UNLINKAT 328
#define NR_PPOLL 336
#define NR_UNSHARE 337
#define NR_SETNS 375
#endif

#define AT_FDCWD (-100)
#define AT_REMOVEDIR 0x200
#define O_RDONLY 0
#define O_WRONLY 1
#define O_DIRECTORY 0x4000
#define POLLPRI 0x2
#define CLONE_NEWCGROUP 0x02000000
#define CG "/sys/fs/cgroup/"

static long sys(long nr, long a, long b, long c) { return user_syscall(nr, a, b, c); }

static long length(const char *s)
{
	long n = 0;
	while (s[n])
		n++;
	return n;
}

static int same(const char *a, const char *b)
{
	long n = length(b);
	/* The length check comes first so that the loop below can index both strings up to n without
	   passing either terminator. */
	if (length(a) != n)
		return 0;
	for (long i = 0; i < n; i++)
		if (a[i] != b[i])
			return 0;
	return 1;
}

static void join(char *out, const char *a, const char *b)
{
	long n = 0;
	for (; *a; a++)
		out[n++] = *a;
	for (; *b; b++)
		out[n++] = *b;
	out[n] = 0;
}

/* Gives the count of bytes written or a negative error, so a good write of "0" gives 1, not 0. The
   text goes out in one write because the control files take each write as one whole request. */
static long write_text(const char *path, const char *s)
{
	long fd = sys(NR_OPENAT, AT_FDCWD, (long)path, O_WRONLY);
	if (fd < 0)
		return fd;
	long n = sys(NR_WRITE, fd, (long)s, length(s));
	sys(NR_CLOSE, fd, 0, 0);
	return n;
}

/* 1 when /proc/cgroups has its header and one line, the legacy freezer's: on the default
 * hierarchy (0), with as many groups as that hierarchy has now, enabled. */
/* 1 when the file reads exactly want. */
static long reads(const char *path, const char *want)
{
	char text[512];
	/* A failed read gives back its negative error rather than 0, which counts as true in C.
	   Callers that join several answers with && therefore compare each with 1. */
	long n = user_read_file(text, sizeof(text), path);
	if (n < 0)
		return n;
	return same(text, want);
}

/* /proc/cgroups: the header, then the CPU-set controller, the scheduler's two and the
 * legacy freezer on the default hierarchy (id 0), enabled; the group counts (third column)
 * read as "#". */
static long proc_cgroups_rows(void)
{
	/* Rewrites the text in place: o never gets ahead of i, so nothing is overwritten before it is
	   read. The tabs seen since the last newline give the column, and a run of digits in column 2
	   shrinks to one mark: "cpu\t0\t12\t1" becomes "cpu\t0\t#\t1". */
	char t[512], *o = t;
	long n = user_read_file(t, sizeof(t), "/proc/cgroups"), col = 0;
	for (long i = 0; i < n; i++) {
		col = t[i] == '\n' ? 0 : col + (t[i] == '\t');
		if (col == 2 && t[i] >= '0' && t[i] <= '9')
			t[i] = '#';
		/* The header itself starts with '#', so the test of o against t keeps o[-1] from reaching
		   before the buffer. */
		if (t[i] != '#' || o == t || o[-1] != '#')
			*o++ = t[i];
	}
	*o = 0;
	return n < 0 ? n : same(t, "#subsys_name\thierarchy\tnum_cgroups\tenabled\ncpuset\t0\t#\t1\ncpu\t0\t#\t1\ncpuacct\t0\t#\t1\nblkio\t0\t#\t1\nmemory\t0\t#\t1\nfreezer\t0\t#\t1\n");
}

static long mkdir_(const char *path) { return sys(NR_MKDIRAT, AT_FDCWD, (long)path, 0755); }
static long rmdir_(const char *path) { return sys(NR_UNLINKAT, AT_FDCWD, (long)path, AT_REMOVEDIR); }
static long chown_(const char *path, long id) { return user_syscall6(NR_FCHOWNAT, AT_FDCWD, (long)path, id, id, 0, 0); }

static void nap(void)
{
	/* Five milliseconds, as seconds and nanoseconds. */
	long ts[2] = {0, 5 * 1000 * 1000};
	sys(NR_NANOSLEEP, (long)ts, 0, 0);
}

/* Polls a result slot that another process sets, so it relies on the results area being shared
   across user_fork. There is no time limit: a partner that dies before setting the flag leaves the
   caller here for good. */
static void wait_for(volatile s64 *flag, s64 value)
{
	while (*flag != value)
		nap();
}

/* "N\n" of the decimal number, into out. */
static void number_line(char *out, long v, const char *prefix, const char *suffix)
{
	/* Room for the 20 characters of the longest 64-bit value with its sign, plus the terminator.
	   For 42 with "/proc/" and "/comm" the result is "/proc/42/comm"; with both empty it is the
	   bare number without a newline. */
	char digits[24];
	char *end = user_decimal(digits, v);
	*end = 0;
	long n = 0;
	for (; *prefix; prefix++)
		out[n++] = *prefix;
	for (char *d = digits; *d; d++)
		out[n++] = *d;
	for (; *suffix; suffix++)
		out[n++] = *suffix;
	out[n] = 0;
}

/* Whether text holds the line. */
static int has_line(const char *text, const char *line)
{
	long n = length(line);
	for (const char *p = text; *p;) {
		long i = 0;
		while (i < n && p[i] == line[i])
			i++;
		/* The match must end where the line ends, or "1" would be found in "12". Only starts of
		   lines are tried, so "1" is not found in "21" either. */
		if (i == n && (p[i] == '\n' || p[i] == 0))
			return 1;
		while (*p && *p != '\n')
			p++;
		if (*p)
			p++;
	}
	return 0;
}

/* The pid of the task named comm, from the numbered directories of /proc. */
static long pid_of(const char *comm)
{
	long fd = sys(NR_OPENAT, AT_FDCWD, (long)"/proc", O_RDONLY | O_DIRECTORY);
	if (fd < 0)
		return fd;
	char buf[2048];
	long found = -1, n;
	while (found < 0 && (n = sys(NR_GETDENTS64, fd, (long)buf, sizeof(buf))) > 0)
		for (long off = 0; off < n && found < 0;) {
			/* A directory record holds two 8-byte fields, then its length at offset 16, its type
			   at 18 and its name at 19. The length is put together from bytes, low one first, and
			   the masks make this independent of the sign of char. */
			unsigned short reclen =
				(unsigned short)(buf[off + 16] & 0xff) | (unsigned short)((buf[off + 17] & 0xff) << 8);
			const char *name = buf + off + 19;
			long pid = 0;
			int numeric = *name != 0;
			for (const char *c = name; *c; c++) {
				if (*c < '0' || *c > '9')
					numeric = 0;
				pid = pid * 10 + (*c - '0');
			}
			/* Names such as "self" also pass through the sum above, but their pid is dropped here.
			   A process that ends before its comm is read just fails the read and is skipped. */
			if (numeric) {
				char path[64], text[64];
				number_line(path, pid, "/proc/", "/comm");
				if (user_read_file(text, sizeof(text), path) > 0) {
					char want[40];
					/* The comm file ends its name with a newline, so the wanted text needs one
					   too. */
					join(want, comm, "\n");
					if (same(text, want))
						found = pid;
				}
			}
			off += reclen;
		}
	sys(NR_CLOSE, fd, 0, 0);
	return found;
}

/* The steps run in a fixed order on one tree of groups, and later ones use what earlier ones left
   behind. Children store their answers straight into the result slots, and CG_SLOTS serves as the
   flag by which parent and child take turns. */
int user_main(s64 *results, const unsigned long *start_sp, unsigned long mode)
{
	(void)start_sp;
	(void)mode;
	char text[512], path[96], line[96];
	long status = 0;
	sys(NR_MKDIRAT, AT_FDCWD, (long)"/proc", 0555);
	user_syscall6(NR_MOUNT, (long)"proc", (long)"/proc", (long)"proc", 0, 0, 0);
	sys(NR_MKDIRAT, AT_FDCWD, (long)"/sys", 0555);
	long mounted = user_syscall6(NR_MOUNT, (long)"sysfs", (long)"/sys", (long)"sysfs", 0, 0, 0);
	results[CG_SYSFS] = mounted == -16 ? 0 : mounted; /* -EBUSY: mounted already */

	/* This has to be read before the mount below, since the empty file is what shows that no
	   hierarchy is in use yet. */
	long n = user_read_file(text, sizeof(text), "/proc/self/cgroup");
	results[CG_BEFORE_EMPTY] = n == 0;
	results[CG_MOUNT] = user_syscall6(NR_MOUNT, (long)"cgroup2", (long)"/sys/fs/cgroup", (long)"cgroup2", 0, 0, 0);
	results[CG_AFTER_ROOT] = reads("/proc/self/cgroup", "0::/\n");
	long me = sys(NR_GETPID, 0, 0, 0);
	n = user_read_file(text, sizeof(text), CG "cgroup.procs");
	number_line(line, me, "", "");
	results[CG_ROOT_LISTS] = n > 0 && has_line(text, "1") && has_line(text, line);

	results[CG_MKDIR] = mkdir_(CG "a") | mkdir_(CG "a/b");
	/* Writing "0" moves the writer itself, whatever its pid. */
	results[CG_MOVE] = write_text(CG "a/b/cgroup.procs", "0");
	results[CG_SELF_AB] = reads("/proc/self/cgroup", "0::/a/b\n");
	/* The group a holds no process of its own; it counts as populated through a/b. */
	results[CG_EVENTS_1] = reads(CG "a/cgroup.events", "populated 1\nfrozen 0\n");
	results[CG_ROOT_STAT] = reads(CG "cgroup.stat", "nr_descendants 2\nnr_dying_descendants 0\n");
	results[CG_RMDIR_BUSY] = rmdir_(CG "a");

	/* The last task of a leaving wakes a poller of its events with POLLPRI. */
	write_text(CG "cgroup.procs", "0");
	/* The flag goes from 0 to 1 when the child is in a/b, and to 2 when the parent lets it leave.
	   Resetting it before the fork keeps a value from an earlier round from being taken for the
	   child's. */
	results[CG_SLOTS] = 0;
	long child = user_fork();
	if (child == 0) {
		write_text(CG "a/b/cgroup.procs", "0");
		results[CG_SLOTS] = 1;
		wait_for(&results[CG_SLOTS], 2);
		user_exit_group(0);
	}
	wait_for(&results[CG_SLOTS], 1);
	long efd = sys(NR_OPENAT, AT_FDCWD, (long)(CG "a/cgroup.events"), O_RDONLY);
	/* Reading marks the present state as seen. Without it the poll would return at once, and a
	   change between the release of the child and the poll is still noticed because it is newer
	   than this read. */
	sys(NR_READ, efd, (long)text, sizeof(text));
	struct {
		int fd;
		short events, revents;
	} pfd = {(int)efd, POLLPRI, 0};
	long timeout[2] = {10, 0};
	results[CG_SLOTS] = 2;
	long ready = user_syscall6(NR_PPOLL, (long)&pfd, 1, (long)timeout, 0, 8, 0);
	/* Other bits may be set along with POLLPRI, so they are masked off. A timeout after ten
	   seconds is stored as 0, a failure as its error. */
	results[CG_POLL] = ready == 1 ? pfd.revents & POLLPRI : ready;
	sys(NR_CLOSE, efd, 0, 0);
	status |= user_reap(child);
	results[CG_EVENTS_0] = reads(CG "a/cgroup.events", "populated 0\nfrozen 0\n");

	/* A zombie of a removed group. */
	results[CG_SLOTS] = 0;
	child = user_fork();
	if (child == 0) {
		write_text(CG "a/b/cgroup.procs", "0");
		results[CG_SLOTS] = 1;
		user_exit_group(0);
	}
	wait_for(&results[CG_SLOTS], 1);
	/* The child is not reaped yet, so it stays a zombie with its /proc entry. The loop waits up to
	   400 naps, about two seconds, for it to stop counting as a member, as a/b cannot be removed
	   before that. */
	for (int i = 0; i < 400 && reads(CG "a/cgroup.events", "populated 0\nfrozen 0\n") != 1; i++)
		nap();
	rmdir_(CG "a/b");
	number_line(path, child, "/proc/", "/cgroup");
	results[CG_ZOMBIE] = reads(path, "0::/a/b (deleted)\n");
	/* Reaping must follow the read above, because it takes /proc/PID away. */
	status |= user_reap(child);

	results[CG_FEATURES] = reads("/sys/kernel/cgroup/features", "nsdelegate\nmemory_localevents\n");
	results[CG_DELEGATE] = reads("/sys/kernel/cgroup/delegate", "cgroup.procs\ncgroup.threads\ncgroup.subtree_control\nmemory.oom.group\n");
	results[CG_PROC_CGROUPS] = proc_cgroups_rows();

	/* Refusals leave every file as it was. */
	long bad = 0;
	/* The values lie one after another, each with its own terminator, and the empty string at the
	   end stops the loop. Separate literals keep "\0" and a following "1" from merging into one
	   octal escape. Three refusals with -EINVAL give 3. */
	for (const char *v = "abc\0" "-1\0" "1x\0"; *v; v += length(v) + 1)
		bad += write_text(CG "a/cgroup.procs", v) == -22;
	results[CG_BAD_PROCS] = bad;
	results[CG_BAD_PID] = write_text(CG "a/cgroup.procs", "99999");
	/* A kernel thread bound to its CPU, which may not change groups. If it is not found, the
	   lookup's negative result goes into the slot instead. */
	long stopper = pid_of("migration/0");
	number_line(line, stopper, "", "");
	results[CG_BAD_KTHREAD] = stopper > 0 ? write_text(CG "a/cgroup.procs", line) : stopper;
	results[CG_BAD_SUBTREE] = write_text(CG "cgroup.subtree_control", "a");
	results[CG_BAD_TYPE] = write_text(CG "a/cgroup.type", "domain");
	bad = 0;
	/* One value below zero and one just above the largest int; two refusals with -ERANGE give 2. */
	for (const char *v = "-1\0" "2147483648\0"; *v; v += length(v) + 1)
		bad += write_text(CG "a/cgroup.max.depth", v) == -34;
	results[CG_BAD_DEPTH] = bad;
	/* A newline in a name would break the line format of /proc/PID/cgroup. */
	results[CG_BAD_NAME] = mkdir_(CG "a\nb");
	results[CG_BAD_KEPT] = reads(CG "a/cgroup.procs", "") == 1 && reads(CG "cgroup.subtree_control", "") == 1 &&
			       reads(CG "a/cgroup.type", "domain\n") == 1 && reads(CG "a/cgroup.max.depth", "max\n") == 1;

	/* Threaded subtrees. */
	mkdir_(CG "P");
	mkdir_(CG "P/t");
	mkdir_(CG "P/d");
	/* Making t threaded turns its parent P into the root of a threaded subtree and leaves the
	   sibling d, still a domain, invalid. The two calls after the type check depend on that state. */
	results[CG_THREADED] = write_text(CG "P/t/cgroup.type", "threaded");
	results[CG_TYPES] = reads(CG "P/cgroup.type", "domain threaded\n") == 1 && reads(CG "P/d/cgroup.type", "domain invalid\n") == 1;
	results[CG_INVALID_MOVE] = write_text(CG "P/d/cgroup.procs", "0");
	results[CG_THREADED_PROCS] = user_read_file(text, sizeof(text), CG "P/t/cgroup.procs");

	/* The namespace limit. */
	write_text("/proc/sys/user/max_cgroup_namespaces", "0");
	results[CG_NS_LIMIT] = sys(NR_UNSHARE, CLONE_NEWCGROUP, 0, 0);
	/* Raised again because the children below need to make namespaces. */
	write_text("/proc/sys/user/max_cgroup_namespaces", "1000");

	/* setns into the namespace of a process made in a. */
	mkdir_(CG "a/b");
	results[CG_SLOTS] = 0;
	child = user_fork();
	if (child == 0) {
		/* The move comes before the unshare because the group held at that moment becomes the
		   namespace's root. That is why a/b later reads as "/b". */
		write_text(CG "a/cgroup.procs", "0");
		sys(NR_UNSHARE, CLONE_NEWCGROUP, 0, 0);
		results[CG_SLOTS] = 1;
		wait_for(&results[CG_SLOTS], 2);
		user_exit_group(0);
	}
	wait_for(&results[CG_SLOTS], 1);
	long other = user_fork();
	if (other == 0) {
		write_text(CG "a/b/cgroup.procs", "0");
		number_line(path, child, "/proc/", "/ns/cgroup");
		long nsfd = sys(NR_OPENAT, AT_FDCWD, (long)path, O_RDONLY);
		results[CG_SETNS] = sys(NR_SETNS, nsfd, CLONE_NEWCGROUP, 0);
		results[CG_SETNS_PATH] = reads("/proc/self/cgroup", "0::/b\n");
		user_exit_group(0);
	}
	status |= user_reap(other);
	/* The child is held until the other process has been reaped, since its /proc entry is what
	   that one opens the namespace through. */
	results[CG_SLOTS] = 2;
	status |= user_reap(child);

	/* Delegation under "nsdelegate". */
	user_syscall6(NR_MOUNT, (long)"cgroup2", (long)"/sys/fs/cgroup", (long)"cgroup2", 0x20 /* MS_REMOUNT */,
		      (long)"nsdelegate", 0);
	mkdir_(CG "D");
	mkdir_(CG "D/x");
	/* Only the directories and their cgroup.procs change hands; the other control files stay with
	   root. */
	for (const char *p = CG "D\0" CG "D/cgroup.procs\0" CG "D/x\0" CG "D/x/cgroup.procs\0"; *p; p += length(p) + 1)
		chown_(p, 1000);
	child = user_fork();
	if (child == 0) {
		/* Entered while still root, because a move out of the root group needs write access to the
		   root's cgroup.procs. The group id is dropped before the user id, which takes away the
		   right to change it. */
		write_text(CG "D/cgroup.procs", "0");
		sys(NR_SETRESGID, 1000, 1000, 1000);
		sys(NR_SETRESUID, 1000, 1000, 1000);
		results[CG_DELEG_IN] = write_text(CG "D/x/cgroup.procs", "0");
		/* D and the root group meet only at the root, whose cgroup.procs user 1000 may not write. */
		results[CG_DELEG_OUT] = write_text(CG "cgroup.procs", "0");
		user_exit_group(0);
	}
	status |= user_reap(child);
	child = user_fork();
	if (child == 0) {
		write_text(CG "D/cgroup.procs", "0");
		sys(NR_UNSHARE, CLONE_NEWCGROUP, 0, 0);
		/* D is now the namespace's root, and under "nsdelegate" its own limits cannot be changed
		   from inside, even by root. */
		results[CG_NS_DEPTH] = write_text(CG "D/cgroup.max.depth", "3");
		number_line(line, me, "", "");
		/* The parent, me, sits in the root group, which this namespace does not cover, so it
		   cannot be pulled in. */
		results[CG_NS_OUTSIDE] = write_text(CG "D/x/cgroup.procs", line);
		user_exit_group(0);
	}
	status |= user_reap(child);
	results[CG_CHILD_STATUS] = status;
	/* Stored last, so its presence shows that the run got through every step. */
	results[CG_DONE] = 0x600d;
	return 0;
}
