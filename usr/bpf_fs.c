/* The bpf file system as a program of either ABI uses it: the mount point, a mount with
 * its mode, pins of maps and programs and their modes, names and places refused, read-only
 * opens, objects that outlive the process that pinned them and go with their last name, a
 * pinned program got back and attached to a control group, and map contents printed
 * through their types. Every answer goes into a result slot. */
#include "lib/bpf_record.h"
#include "bpf_fs_slots.h"

#if USER_ABI_64
#define NR_MOUNT 40
#define NR_STATFS 43
#define NR_UMASK 166
#define NR_MKDIRAT 34
#define NR_UNLINKAT 35
#define NR_FSTATAT 79
#define NR_MKNODAT 33
#else
#define NR_MOUNT 21
#define NR_STATFS 266 /* statfs64: path, size, buffer */
#define NR_UMASK 60
#define NR_MKDIRAT 323
#define NR_UNLINKAT 328
#define NR_FSTATAT 327 /* fstatat64 */
#define NR_MKNODAT 324
#endif

#define AT_FDCWD (-100)
#define O_DIRECTORY 0x4000
#define BPF_F_RDONLY (1U << 3)
#define BPF_F_WRONLY (1U << 4)
#define S_IFCHR 0020000
#define AT_REMOVEDIR 0x200
#define PROG_TYPE_CGROUP_DEVICE 15
#define ATTACH_CGROUP_DEVICE 6
static long bpf(struct rec *r, int cmd) { return bpf_sized(r, cmd, ATTR_SIZE); }
static void close_fd(long fd) { user_syscall(USER_NR_CLOSE, fd, 0, 0); }

/* Types: [1] int, [2] struct pair { int a; int b; }. */
static const u32 pair_btf[] = {
	0x0001eb9f, 24, 0, 52, 52, 14,
	1, 0x01000000, 4, 0x01000020,
	5, 0x04000002, 8, 10, 1, 0, 12, 1, 32,
	0x746e6900, 0x69617000, 0x00610072, 0x00000062,
};

/* A negative btf_fd makes a map without type information; otherwise key_id and value_id are type
   numbers within that BTF object, such as 1 and 2 of pair_btf. */
static long create(struct rec *r, u32 type, u32 key, u32 value, u32 entries, long btf_fd, u32 key_id, u32 value_id)
{
	clear(r);
	put32(r, 0, type);
	put32(r, 4, key);
	put32(r, 8, value);
	put32(r, 12, entries);
	if (btf_fd >= 0) {
		put32(r, 48, (u32)btf_fd);
		put32(r, 52, key_id);
		put32(r, 56, value_id);
	}
	return bpf(r, 0);
}

/* The flags field stays zero, so an update either adds the key or overwrites it. For command 4, a
   null key asks for the first key and value receives the answer. */
static long elem(struct rec *r, int cmd, long fd, const void *key, void *value)
{
	clear(r);
	put32(r, 0, (u32)fd);
	put64(r, 8, (u64)(unsigned long)key);
	put64(r, 16, (u64)(unsigned long)value);
	return bpf(r, cmd);
}

static long pin(struct rec *r, long fd, const char *path)
{
	clear(r);
	put64(r, 0, (u64)(unsigned long)path);
	put32(r, 8, (u32)fd);
	return bpf(r, 6);
}

/* The path sits where pin puts it, but the descriptor field at byte 8 has to stay zero here; flags
   go in the word after it. */
static long get(struct rec *r, const char *path, u32 flags)
{
	clear(r);
	put64(r, 0, (u64)(unsigned long)path);
	put32(r, 12, flags);
	return bpf(r, 7);
}

static long mount_(const char *src, const char *dir, const char *type, const char *data)
{
	return user_syscall6(NR_MOUNT, (long)src, (long)dir, (long)type, 0, (long)data, 0);
}

static long mode_of(const char *path)
{
	unsigned char st[144] __attribute__((aligned(8)));
	long err = user_syscall6(NR_FSTATAT, AT_FDCWD, (long)path, (long)st, 0, 0, 0);
	/* The mode word lies at byte 16 in the stat record of both ABIs. The mask drops the file type,
	   so a regular file of mode 0600 gives 0600, while an error stays negative. */
	return err ? err : (long)(*(u32 *)(st + 16) & 07777);
}

static long length(const char *s)
{
	long n = 0;
	while (s[n])
		n++;
	return n;
}

static int starts(const char *s, const char *p)
{
	for (; *p; p++, s++)
		if (*s != *p)
			return 0;
	return 1;
}

/* The line of text that holds needle, copied into line; 0 when there is none. */
static int line_with(const char *text, const char *needle, char *line, long room)
{
	/* start follows the beginning of the current line, so the needle may match anywhere in it and
	   the whole line is still copied, cut to room - 1 characters. The first match wins. */
	const char *start = text;
	for (const char *p = text; *p; p++) {
		if (*p == '\n')
			start = p + 1;
		if (starts(p, needle)) {
			long n = 0;
			while (start[n] && start[n] != '\n' && n < room - 1) {
				line[n] = start[n];
				n++;
			}
			line[n] = 0;
			return 1;
		}
	}
	return 0;
}

static int contains(const char *s, const char *needle)
{
	for (; *s; s++)
		if (starts(s, needle))
			return 1;
	return 0;
}

/* Returns the position after the last digit without writing a terminator, so calls can be chained;
   the caller ends the string. */
static char *put_num(char *o, long v)
{
	char d[24];
	int n = 0;
	if (v < 0) {
		*o++ = '-';
		v = -v;
	}
	do {
		d[n++] = (char)('0' + v % 10);
		v /= 10;
	} while (v);
	while (n)
		*o++ = d[--n];
	return o;
}

static char *put_str(char *o, const char *s)
{
	while (*s)
		*o++ = *s++;
	return o;
}

/* The type and id of a program from its information record; -1 for both when it fails. */
static void prog_info(struct rec *r, long fd, u32 *type, u32 *id)
{
	u32 info[16];
	for (int i = 0; i < 16; i++)
		info[i] = 0;
	clear(r);
	put32(r, 0, (u32)fd);
	put32(r, 4, sizeof(info));
	put64(r, 8, (u64)(unsigned long)info);
	long e = bpf(r, 15);
	*type = e ? (u32)-1 : info[0];
	*id = e ? (u32)-1 : info[1];
}

/* 1 when the walk of program ids meets id. */
static int prog_id_listed(struct rec *r, u32 id)
{
	/* The walk starts below the first id, and each call writes the next higher id at byte 4. It
	   ends with 0 when the call fails, which is how the kernel reports that no id is left. */
	u32 at = 0;
	for (;;) {
		clear(r);
		put32(r, 0, at);
		if (bpf(r, 11))
			return 0;
		at = *(u32 *)(r->b + 4);
		if (at == id)
			return 1;
	}
}

/* Attach (command 8) and detach (command 9) take the same fields, so both go through here. */
static long attach(struct rec *r, int cmd, long group, long prog)
{
	clear(r);
	put32(r, 0, (u32)group);
	put32(r, 4, (u32)prog);
	put32(r, 8, ATTACH_CGROUP_DEVICE);
	return bpf(r, cmd);
}

/* 1 when path opens, else the error. */
static long opens(const char *path)
{
	long fd = user_syscall(USER_NR_OPENAT, AT_FDCWD, (long)path, 0);
	if (fd < 0)
		return fd;
	close_fd(fd);
	return 1;
}

/* A device program that refuses every access, loaded and pinned by a child that then
 * exits; the parent gets it back by its path, attaches it to a group to see it refuse a
 * process there, and drops its two names one at a time. */
static void pinned_program(s64 *results)
{
	static const u32 deny_all[] = {
		0x000000b7, 0, /* r0 = 0 */
		0x00000095, 0, /* exit */
	};
	struct rec r;
	long pid = user_fork();
	if (pid == 0) {
		struct rec cr;
		clear(&cr);
		put32(&cr, 0, PROG_TYPE_CGROUP_DEVICE);
		/* The length counts instructions, not bytes: the four words of deny_all are two
		   instructions of eight bytes. */
		put32(&cr, 4, 2);
		put64(&cr, 8, (u64)(unsigned long)deny_all);
		put64(&cr, 16, (u64)(unsigned long)"GPL");
		long fd = bpf(&cr, 5);
		/* A pin starts from mode 0600, so this mask leaves 0400. It is set in the child and does
		   not change the parent's own mask. */
		user_syscall(NR_UMASK, 0222, 0, 0);
		long e = fd < 0 ? fd : pin(&cr, fd, "/sys/fs/bpf/prog");
		user_exit_group(e ? 1 : 0);
	}
	/* Once the child is reaped its descriptor is gone, and only the pinned name keeps the program
	   loaded. */
	results[BF_PROG_CHILD] = user_reap(pid);
	results[BF_PROG_MODE] = mode_of("/sys/fs/bpf/prog");

	long prog = get(&r, "/sys/fs/bpf/prog", 0);
	u32 type, id;
	prog_info(&r, prog, &type, &id);
	results[BF_PROG_GET] = prog >= 0 && type == PROG_TYPE_CGROUP_DEVICE && prog_id_listed(&r, id);

	user_syscall(NR_MKDIRAT, AT_FDCWD, (long)"/dev", 0755);
	user_syscall6(NR_MKNODAT, AT_FDCWD, (long)"/dev/null", S_IFCHR | 0666, (1 << 8) | 3, 0, 0);
	long m = mount_("cgroup2", "/sys/fs/cgroup", "cgroup2", 0);
	user_syscall(NR_MKDIRAT, AT_FDCWD, (long)"/sys/fs/cgroup/pinned", 0755);
	long group = user_syscall(USER_NR_OPENAT, AT_FDCWD, (long)"/sys/fs/cgroup/pinned", O_DIRECTORY);
	/* An error of -16 (EBUSY) means the hierarchy is already mounted there and is accepted.
	   Otherwise the first failure among mount, open and attach is what the slot reports. */
	results[BF_PROG_ATTACH] = m && m != -16 ? m : (group < 0 ? group : attach(&r, 8, group, prog));
	u32 ids[2] = {0, 0};
	clear(&r);
	put32(&r, 0, (u32)group);
	put32(&r, 4, ATTACH_CGROUP_DEVICE);
	put64(&r, 16, (u64)(unsigned long)ids);
	/* On entry this word is the room in ids, on return the number of programs found. Room for two
	   lets an unexpected second program show up as a count of 2. */
	put32(&r, 24, 2);
	results[BF_PROG_QUERY] = bpf(&r, 16) == 0 && *(u32 *)(r.b + 24) == 1 && ids[0] == id;
	pid = user_fork();
	if (pid == 0) {
		/* Writing "0" moves the writing process itself, so only this child comes under the program
		   and the parent stays outside. The write returns 1, the byte written. */
		if (user_write_file("/sys/fs/cgroup/pinned/cgroup.procs", "0") != 1)
			user_exit_group(1);
		/* The child stores its answer directly, which needs the results area to be shared across
		   the fork. The parent replaces it with -1000 if the child did not end with status 0. */
		results[BF_PROG_DENIES] = opens("/dev/null");
		user_exit_group(0);
	}
	if (user_reap(pid))
		results[BF_PROG_DENIES] = -1000;
	results[BF_PROG_OUTSIDE] = opens("/dev/null");
	/* Detaching drops the group's reference to the program; while that was held, removing the
	   names below could not free it. The child has been reaped by now, so the group is empty and
	   can be removed. */
	results[BF_PROG_DETACH] = attach(&r, 9, group, prog);
	close_fd(group);
	user_syscall(NR_UNLINKAT, AT_FDCWD, (long)"/sys/fs/cgroup/pinned", AT_REMOVEDIR);

	results[BF_PROG_READ] = user_syscall(USER_NR_OPENAT, AT_FDCWD, (long)"/sys/fs/bpf/prog", 0);
	user_syscall(NR_UMASK, 022, 0, 0);
	pin(&r, prog, "/sys/fs/bpf/prog2");
	results[BF_PROG_PIN2_MODE] = mode_of("/sys/fs/bpf/prog2");
	/* With this descriptor closed, the two names are the only references left, so the id checks
	   below depend on the names alone. */
	close_fd(prog);
	user_syscall(NR_UNLINKAT, AT_FDCWD, (long)"/sys/fs/bpf/prog", 0);
	results[BF_PROG_ONE_NAME] = prog_id_listed(&r, id);
	user_syscall(NR_UNLINKAT, AT_FDCWD, (long)"/sys/fs/bpf/prog2", 0);
	results[BF_PROG_FREED] = !prog_id_listed(&r, id);
}

int user_main(s64 *results, const unsigned long *start_sp, unsigned long mode)
{
	(void)start_sp;
	(void)mode;
	struct rec r;
	char text[4096];
	char line[256];

	user_syscall(NR_MKDIRAT, AT_FDCWD, (long)"/proc", 0555);
	mount_("proc", "/proc", "proc", 0);
	user_syscall(NR_MKDIRAT, AT_FDCWD, (long)"/sys", 0555);
	mount_("sysfs", "/sys", "sysfs", 0);
	/* Opened before the bpf mount, so this tests the directory that sysfs itself provides. */
	long dir = user_syscall(USER_NR_OPENAT, AT_FDCWD, (long)"/sys/fs/bpf", O_DIRECTORY);
	results[BF_MOUNT_POINT] = dir >= 0;
	if (dir >= 0)
		close_fd(dir);
	results[BF_MOUNT] = mount_("bpf", "/sys/fs/bpf", "bpf", "mode=0700");
	user_syscall(NR_MKDIRAT, AT_FDCWD, (long)"/sys/fs/bpf/d", 0755);
	mount_("bpf", "/sys/fs/bpf/d", "bpf", 0);
	long n = user_read_file(text, sizeof(text), "/proc/self/mounts");
	/* The spaces around the path keep the nested mount at /sys/fs/bpf/d from matching. */
	results[BF_MOUNTS_MODE] = n > 0 && line_with(text, " /sys/fs/bpf bpf ", line, sizeof(line)) &&
				  contains(line, ",mode=700");
	results[BF_MOUNTS_PLAIN] = n > 0 && line_with(text, " /sys/fs/bpf/d bpf ", line, sizeof(line)) &&
				   !contains(line, "mode=");
	unsigned char sfs[128] __attribute__((aligned(8)));
#if USER_ABI_64
	long err = user_syscall(NR_STATFS, (long)"/sys/fs/bpf", (long)sfs, 0);
#else
	long err = user_syscall(NR_STATFS, (long)"/sys/fs/bpf", 84, (long)sfs);
#endif
	/* The file system type comes first in both layouts; reading it as an unsigned 32-bit word
	   gives both ABIs the same positive value. */
	results[BF_STATFS] = err ? err : (s64) * (u32 *)sfs;

	clear(&r);
	put64(&r, 0, (u64)(unsigned long)pair_btf);
	/* The string section is 14 bytes, padded to 16 in the array. The size passed must be the exact
	   sum 24 + 52 + 14 = 90, not the array's 92. */
	put32(&r, 16, sizeof(pair_btf) - 2);
	long btf = bpf(&r, 18);
	results[BF_BTF_FD] = btf >= 0;
	long hash = create(&r, 1, 4, 8, 8, btf, 1, 2);
	results[BF_HASH_FD] = hash >= 0;
	for (s32 k = 1; k <= 3; k++) {
		/* Key 2 holds {20, -2}, for example. The expected dump below computes values by the same
		   rule, so the two must change together. */
		s32 v[2] = {k * 10, -k};
		elem(&r, 2, hash, &k, v);
	}
	user_syscall(NR_UMASK, 022, 0, 0);
	results[BF_PIN] = pin(&r, hash, "/sys/fs/bpf/h");
	results[BF_PIN_MODE] = mode_of("/sys/fs/bpf/h");
	/* Takes the owner's write bit as well: 0600 without 0266 is 0400, where the mask 022 above
	   leaves 0600 whole. */
	user_syscall(NR_UMASK, 0266, 0, 0);
	pin(&r, hash, "/sys/fs/bpf/h2");
	results[BF_PIN_UMASK] = mode_of("/sys/fs/bpf/h2");
	user_syscall(NR_UMASK, 022, 0, 0);
	results[BF_DOT] = pin(&r, hash, "/sys/fs/bpf/a.b");
	user_syscall(NR_MKDIRAT, AT_FDCWD, (long)"/tmp", 0755);
	/* Gives the next pin a target directory outside any bpf file system. */
	mount_("tmpfs", "/tmp", "tmpfs", 0);
	user_syscall(NR_MKDIRAT, AT_FDCWD, (long)"/tmp/sub", 0755);
	results[BF_TMPFS] = pin(&r, hash, "/tmp/sub/x");

	/* The expected dump: the warnings, then the keys as the map walks them. */
	char want[512], *o = want;
	o = put_str(o, "# WARNING!! The output is for debug purpose only\n# WARNING!! The output format will change\n");
	s32 key = 0, next = 0;
	/* A hash map does not walk its keys in numeric order, so the expected text follows the map's
	   own walk. The loop ends with the error returned after the last key. */
	long walk = elem(&r, 4, hash, 0, &next);
	while (walk == 0) {
		o = put_num(o, next);
		o = put_str(o, ": {");
		o = put_num(o, next * 10);
		o = put_str(o, ",");
		o = put_num(o, -next);
		o = put_str(o, "}\n");
		key = next;
		walk = elem(&r, 4, hash, &key, &next);
	}
	*o = 0;
	n = user_read_file(text, sizeof(text), "/sys/fs/bpf/h");
	/* Equal length together with a matching prefix means the texts are identical. A read error is
	   passed on, and a mismatch gives -1. */
	results[BF_DUMP] = n == length(want) && starts(text, want) ? 1 : (n < 0 ? n : -1);

	long ro = get(&r, "/sys/fs/bpf/h", BPF_F_RDONLY);
	s32 v[2] = {1, 2};
	key = 1;
	/* Key 1 is already in the map, so neither this update nor the lookup can fail for want of the
	   key. */
	results[BF_RDONLY_UPDATE] = elem(&r, 2, ro, &key, v);
	results[BF_RDONLY_LOOKUP] = elem(&r, 1, ro, &key, v);
	close_fd(ro);
	results[BF_RDWR_FLAGS] = get(&r, "/sys/fs/bpf/h", BPF_F_RDONLY | BPF_F_WRONLY);
	results[BF_GET_DIR] = get(&r, "/sys/fs/bpf/d", 0);

	long pid = user_fork();
	if (pid == 0) {
		struct rec cr;
		/* Created without type information, unlike the hash, which matters for the plain open of
		   this pin further down. */
		long a = create(&cr, 2, 4, 8, 1, -1, 0, 0);
		u32 k0 = 0;
		u64 val = 77;
		long e = elem(&cr, 2, a, &k0, &val);
		e = e ? e : pin(&cr, a, "/sys/fs/bpf/c");
		user_exit_group(e ? 1 : 0);
	}
	results[BF_CHILD] = user_reap(pid);
	long c = get(&r, "/sys/fs/bpf/c", 0);
	u32 k0 = 0;
	u64 val = 0;
	long e = elem(&r, 1, c, &k0, &val);
	results[BF_CHILD_VALUE] = e ? e : (s64)val;
	results[BF_NO_PRINT] = user_syscall(USER_NR_OPENAT, AT_FDCWD, (long)"/sys/fs/bpf/c", 0);
	/* The map's id from its information record, then the id after the last name went. */
	u32 info[20];
	for (int i = 0; i < 20; i++)
		info[i] = 0;
	clear(&r);
	put32(&r, 0, (u32)c);
	put32(&r, 4, sizeof(info));
	put64(&r, 8, (u64)(unsigned long)info);
	e = bpf(&r, 15);
	u32 id = info[1];
	/* Closed before the unlink so that the name is the map's last reference; an open descriptor
	   would keep the id alive. */
	close_fd(c);
	user_syscall(NR_UNLINKAT, AT_FDCWD, (long)"/sys/fs/bpf/c", 0);
	clear(&r);
	put32(&r, 0, id);
	long by_id = bpf(&r, 14);
	/* The information call's error goes first: after a failure id would still be 0, and a failed
	   lookup of that would look like a freed map. */
	results[BF_UNLINK_FREES] = e ? e : by_id;

	long pc = create(&r, 6, 4, 4, 2, btf, 1, 1);
	s32 per_cpu[64];
	/* Each CPU's 4-byte value occupies 8 bytes in the buffer, so filling every word with 5 sets
	   the value of up to 32 CPUs. Entry 1 is never written and must print zeros. */
	for (int i = 0; i < 64; i++)
		per_cpu[i] = 5;
	key = 0;
	elem(&r, 2, pc, &key, per_cpu);
	pin(&r, pc, "/sys/fs/bpf/p");
	n = user_read_file(text, sizeof(text), "/sys/fs/bpf/p");
	results[BF_PERCPU_DUMP] = n > 0 && contains(text, "format will change\n0: {\n\tcpu0: 5\n\tcpu1: 5\n") &&
				  contains(text, "}\n1: {\n\tcpu0: 0\n");
	/* Has to run after the mounts above, since it pins under /sys/fs/bpf and mounts cgroup2 inside
	   /sys. */
	pinned_program(results);
	results[BF_DONE] = 0x600d;
	return 0;
}
