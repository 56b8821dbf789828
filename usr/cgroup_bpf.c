/* Programs of a control group as a root program loads and attaches them through the bpf
 * call: a device program in a group made under /sys/fs/cgroup refuses /dev/zero and the
 * making of character devices to a process there, lets /dev/null open, leaves processes
 * outside alone, counts its runs in the group's storage element and stops once detached;
 * a query lists it with its flags; a sysctl program refuses writes of kernel/pid_max from
 * inside and turns a write of another entry into its own value. Every answer goes into a
 * result slot. */
#include "lib/bpf_record.h"
#include "cgroup_bpf_slots.h"

#if USER_ABI_64
#define NR_MKNODAT 33
#define NR_MKDIRAT 34
#define NR_UNLINKAT 35
#define NR_MOUNT 40
#define NR_SOCKET 198
#define NR_SETSOCKOPT 208
#define NR_GETSOCKOPT 209
#else
#define NR_MOUNT 21
#define NR_SOCKET 281
#define NR_SETSOCKOPT 294
#define NR_GETSOCKOPT 295
#define NR_MKDIRAT 323
#define NR_MKNODAT 324
#define NR_UNLINKAT 328
#endif

#define AT_FDCWD (-100)
#define O_DIRECTORY 0x4000
#define S_IFCHR 0020000
#define CG "/sys/fs/cgroup/"

struct insn {
	unsigned char code;
	unsigned char regs; /* destination in the low nibble, source in the high one */
	short off;
	s32 imm;
};
#define I(c, d, s, o, i) {(c), (unsigned char)((d) | ((s) << 4)), (o), (i)}
/* Classes and fields of the instruction set. */
#define LDX_W 0x61
#define LDX_DW 0x79
#define ST_W 0x62
#define ST_DW 0x7a
#define XADD_DW 0xdb
#define MOV64_K 0xb7
#define MOV64_X 0xbf
#define ADD64_K 0x07
#define AND64_K 0x57
#define RSH64_K 0x77
#define JEQ_K 0x15
#define JNE_K 0x55
#define JNE_X 0x5d
#define JSET_K 0x45
#define JGT_X 0x2d
#define STX_W 0x63
#define CALL 0x85
#define EXIT 0x95
#define JA 0x05
#define LD_IMM64 0x18

static long bpf(struct rec *r, int cmd) { return bpf_sized(r, cmd, ATTR_SIZE); }
static long sys(long nr, long a, long b, long c) { return user_syscall(nr, a, b, c); }
static void close_fd(long fd) { user_syscall(USER_NR_CLOSE, fd, 0, 0); }
static long open_(const char *path, long flags) { return sys(USER_NR_OPENAT, AT_FDCWD, (long)path, flags); }
static long opens(const char *path)
{
	long fd = open_(path, 0);
	if (fd >= 0)
		close_fd(fd);
	return fd;
}

static long load(struct rec *r, u32 type, const struct insn *p, u32 n)
{
	clear(r);
	put32(r, 0, type);
	put32(r, 4, n);
	put64(r, 8, (u64)(unsigned long)p);
	put64(r, 16, (u64)(unsigned long)"GPL");
	return bpf(r, 5);
}

static long attach(struct rec *r, int cmd, long group, long prog, u32 type, u32 flags)
{
	clear(r);
	put32(r, 0, (u32)group);
	put32(r, 4, (u32)prog);
	put32(r, 8, type);
	put32(r, 12, flags);
	return bpf(r, cmd);
}

/* Denies reads of char 1:5 and the making of any character device; allows the rest, and
 * counts every run in the attachment's storage. The map's descriptor is patched in. */
static const struct insn dev_prog[] = {
	I(MOV64_X, 6, 1, 0, 0),
	I(LD_IMM64, 1, 1, 0, 0), I(0, 0, 0, 0, 0), /* r1 = the storage map */
	I(MOV64_K, 2, 0, 0, 0),
	I(CALL, 0, 0, 0, 81), /* get_local_storage */
	I(MOV64_K, 1, 0, 0, 1),
	I(XADD_DW, 0, 1, 0, 0),
	I(LDX_W, 2, 6, 0, 0),   /* access_type */
	I(LDX_W, 4, 6, 4, 0),   /* major */
	I(LDX_W, 5, 6, 8, 0),   /* minor */
	I(MOV64_X, 3, 2, 0, 0),
	I(AND64_K, 3, 0, 0, 0xffff),
	I(RSH64_K, 2, 0, 0, 16),
	I(JNE_K, 3, 0, 7, 2),   /* not a character device: allow */
	I(JSET_K, 2, 0, 4, 1),  /* making one: deny */
	I(JNE_K, 4, 0, 5, 1),
	I(JNE_K, 5, 0, 4, 5),
	I(JSET_K, 2, 0, 1, 2),  /* reading 1:5: deny */
	I(JA, 0, 0, 2, 0),
	I(MOV64_K, 0, 0, 0, 0),
	I(EXIT, 0, 0, 0, 0),
	I(MOV64_K, 0, 0, 0, 1),
	I(EXIT, 0, 0, 0, 0),
};

/* Refuses writes of pid_max; replaces any other write with "abc". */
static const struct insn sysctl_prog[] = {
	I(MOV64_X, 6, 1, 0, 0),
	I(LDX_W, 0, 6, 0, 0),    /* write */
	I(JEQ_K, 0, 0, 20, 0),
	I(ST_DW, 10, 0, -16, 0),
	I(ST_DW, 10, 0, -8, 0),
	I(MOV64_X, 1, 6, 0, 0),
	I(MOV64_X, 2, 10, 0, 0),
	I(ADD64_K, 2, 0, 0, -16),
	I(MOV64_K, 3, 0, 0, 16),
	I(MOV64_K, 4, 0, 0, 1), /* the entry's own name */
	I(CALL, 0, 0, 0, 101),  /* sysctl_get_name */
	I(LDX_DW, 1, 10, -16, 0),
	I(LD_IMM64, 2, 0, 0, 0x5f646970), I(0, 0, 0, 0, 0x0078616d), /* "pid_max\0" */
	I(JNE_X, 1, 2, 2, 0),
	I(MOV64_K, 0, 0, 0, 0),
	I(EXIT, 0, 0, 0, 0),
	I(ST_W, 10, 0, -24, 0x00636261), /* "abc" */
	I(MOV64_X, 1, 6, 0, 0),
	I(MOV64_X, 2, 10, 0, 0),
	I(ADD64_K, 2, 0, 0, -24),
	I(MOV64_K, 3, 0, 0, 3),
	I(CALL, 0, 0, 0, 104), /* sysctl_set_new_value */
	I(MOV64_K, 0, 0, 0, 1),
	I(EXIT, 0, 0, 0, 0),
};

/* SO_RCVBUF: the kernel's handler is skipped; SO_SNDBUF: taken the same way only when the
 * program's buffer is exactly one page. */
static const struct insn setopt_prog[] = {
	I(LDX_DW, 2, 1, 8, 0),  /* optval */
	I(LDX_DW, 3, 1, 16, 0), /* optval_end */
	I(LDX_W, 4, 1, 24, 0),  /* level */
	I(LDX_W, 5, 1, 28, 0),  /* optname */
	I(JNE_K, 4, 0, 12, 1),
	I(JEQ_K, 5, 0, 9, 8),
	I(JNE_K, 5, 0, 10, 7),
	I(MOV64_X, 6, 2, 0, 0),
	I(ADD64_K, 6, 0, 0, 4096),
	I(JGT_X, 6, 3, 3, 0),   /* shorter than a page: refuse */
	I(MOV64_X, 6, 2, 0, 0),
	I(ADD64_K, 6, 0, 0, 4097),
	I(JGT_X, 6, 3, 2, 0),   /* exactly a page: take it */
	I(MOV64_K, 0, 0, 0, 0),
	I(EXIT, 0, 0, 0, 0),
	I(MOV64_K, 7, 0, 0, -1),
	I(STX_W, 1, 7, 32, 0),  /* optlen = -1 */
	I(MOV64_K, 0, 0, 0, 1),
	I(EXIT, 0, 0, 0, 0),
};

/* SO_RCVBUF reads 12345; SO_TYPE gets a length past its buffer; SO_PROTOCOL a new error;
 * option 77, which the kernel does not know, loses its error. */
static const struct insn getopt_prog[] = {
	I(LDX_DW, 2, 1, 8, 0),
	I(LDX_DW, 3, 1, 16, 0),
	I(LDX_W, 4, 1, 24, 0),
	I(LDX_W, 5, 1, 28, 0),
	I(JNE_K, 4, 0, 17, 1),
	I(JNE_K, 5, 0, 5, 8),
	I(MOV64_X, 6, 2, 0, 0),
	I(ADD64_K, 6, 0, 0, 4),
	I(JGT_X, 6, 3, 13, 0),
	I(ST_W, 2, 0, 0, 12345),
	I(JA, 0, 0, 11, 0),
	I(JNE_K, 5, 0, 3, 3),
	I(MOV64_K, 7, 0, 0, 1000),
	I(STX_W, 1, 7, 32, 0),  /* optlen */
	I(JA, 0, 0, 7, 0),
	I(JNE_K, 5, 0, 3, 38),
	I(MOV64_K, 7, 0, 0, -5),
	I(STX_W, 1, 7, 36, 0),  /* retval */
	I(JA, 0, 0, 3, 0),
	I(JNE_K, 5, 0, 2, 77),
	I(MOV64_K, 7, 0, 0, 0),
	I(STX_W, 1, 7, 36, 0),
	I(MOV64_K, 0, 0, 0, 1),
	I(EXIT, 0, 0, 0, 0),
};

static long load_expected(struct rec *r, u32 type, const struct insn *p, u32 n, u32 expected)
{
	clear(r);
	put32(r, 0, type);
	put32(r, 4, n);
	put64(r, 8, (u64)(unsigned long)p);
	put64(r, 16, (u64)(unsigned long)"GPL");
	put32(r, 68, expected);
	return bpf(r, 5);
}

static long getopt_(long fd, long name, s32 *value)
{
	s32 len = 4;
	long e = user_syscall6(NR_GETSOCKOPT, fd, 1 /* SOL_SOCKET */, name, (long)value, (long)&len, 0);
	return e ? e : (len == 4 ? 0 : -1000 - len);
}

/* Socket options of a Unix socket made inside the group, under the two programs. */
static void socket_options(struct rec *r, volatile s64 *res, long group)
{
	long set = load_expected(r, 25, setopt_prog, sizeof(setopt_prog) / sizeof(setopt_prog[0]), 22);
	long get = load_expected(r, 25, getopt_prog, sizeof(getopt_prog) / sizeof(getopt_prog[0]), 21);
	res[CB_SETOPT_FD] = set >= 0;
	res[CB_GETOPT_FD] = get >= 0;
	long child = user_fork();
	if (child == 0) {
		user_write_file(CG "dev/cgroup.procs", "0");
		long fd = user_syscall(NR_SOCKET, 1 /* AF_UNIX */, 1 /* SOCK_STREAM */, 0);
		s32 before = 0, after = 0, v = 1 << 20;
		getopt_(fd, 8, &before);
		struct rec cr;
		res[CB_SETOPT_ATTACH] = attach(&cr, 8, group, set, 22, 0);
		res[CB_RCVBUF_SET] = user_syscall6(NR_SETSOCKOPT, fd, 1, 8 /* SO_RCVBUF */, (long)&v, 4, 0);
		getopt_(fd, 8, &after);
		res[CB_RCVBUF_SAME] = after == before;
		char big[8000];
		for (int i = 0; i < 8000; i++)
			big[i] = 0;
		big[1] = 0x10;
		res[CB_SNDBUF_8000] = user_syscall6(NR_SETSOCKOPT, fd, 1, 7 /* SO_SNDBUF */, (long)big, 8000, 0);
		long e = attach(&cr, 8, group, get, 21, 0);
		res[CB_SETOPT_ATTACH] |= e;
		s32 got = 0;
		e = getopt_(fd, 8, &got);
		res[CB_GET_REWRITTEN] = e ? e : got;
		res[CB_GET_LONG] = getopt_(fd, 3 /* SO_TYPE */, &got);
		res[CB_GET_ERROR] = getopt_(fd, 38 /* SO_PROTOCOL */, &got);
		res[CB_GET_CLEARED] = getopt_(fd, 77, &got);
		attach(&cr, 9, group, get, 21, 0);
		attach(&cr, 9, group, set, 22, 0);
		close_fd(fd);
		user_exit_group(0);
	}
	res[CB_SOCKOPT_STATUS] = user_reap(child);
	close_fd(set);
	close_fd(get);
}

static long same(const char *a, const char *b)
{
	while (*a && *a == *b)
		a++, b++;
	return *a == *b;
}

int user_main(s64 *results, const unsigned long *start_sp, unsigned long mode)
{
	(void)start_sp;
	(void)mode;
	volatile s64 *res = results;
	struct rec r;
	char text[64];
	sys(NR_MKDIRAT, AT_FDCWD, (long)"/dev", 0755);
	user_syscall6(NR_MKNODAT, AT_FDCWD, (long)"/dev/zero", S_IFCHR | 0666, (1 << 8) | 5, 0, 0);
	user_syscall6(NR_MKNODAT, AT_FDCWD, (long)"/dev/null", S_IFCHR | 0666, (1 << 8) | 3, 0, 0);
	sys(NR_MKDIRAT, AT_FDCWD, (long)"/proc", 0555);
	user_syscall6(NR_MOUNT, (long)"proc", (long)"/proc", (long)"proc", 0, 0, 0);
	sys(NR_MKDIRAT, AT_FDCWD, (long)"/sys", 0555);
	user_syscall6(NR_MOUNT, (long)"sysfs", (long)"/sys", (long)"sysfs", 0, 0, 0);
	long m = user_syscall6(NR_MOUNT, (long)"cgroup2", (long)"/sys/fs/cgroup", (long)"cgroup2", 0, 0, 0);
	res[CB_MOUNT] = m == -16 ? 0 : m;
	res[CB_MKDIR] = sys(NR_MKDIRAT, AT_FDCWD, (long)CG "dev", 0755);
	long group = open_(CG "dev", O_DIRECTORY);

	/* The storage map, then the device program bound to it. */
	clear(&r);
	put32(&r, 0, 19);
	put32(&r, 4, 16);
	put32(&r, 8, 8);
	long map = bpf(&r, 0);
	res[CB_STORAGE_FD] = map >= 0;
	struct insn prog[sizeof(dev_prog) / sizeof(dev_prog[0])];
	for (unsigned i = 0; i < sizeof(dev_prog) / sizeof(dev_prog[0]); i++)
		prog[i] = dev_prog[i];
	prog[1].imm = (s32)map;
	long dev = load(&r, 15, prog, sizeof(prog) / sizeof(prog[0]));
	res[CB_DEV_FD] = dev >= 0;
	res[CB_DEV_ATTACH] = attach(&r, 8, group, dev, 6, 2);

	u32 ids[4] = {0, 0, 0, 0};
	clear(&r);
	put32(&r, 0, (u32)group);
	put32(&r, 4, 6);
	put64(&r, 16, (u64)(unsigned long)ids);
	put32(&r, 24, 4);
	res[CB_QUERY] = bpf(&r, 16);
	res[CB_QUERY_CNT] = *(u32 *)(r.b + 24);
	res[CB_QUERY_FLAGS] = *(u32 *)(r.b + 12);
	u32 info[16];
	for (int i = 0; i < 16; i++)
		info[i] = 0;
	clear(&r);
	put32(&r, 0, (u32)dev);
	put32(&r, 4, sizeof(info));
	put64(&r, 8, (u64)(unsigned long)info);
	res[CB_QUERY_ID] = bpf(&r, 15) == 0 && ids[0] == info[1] && ids[1] == 0;

	long child = user_fork();
	if (child == 0) {
		if (user_write_file(CG "dev/cgroup.procs", "0") != 1)
			user_exit_group(1);
		res[CB_IN_ZERO] = opens("/dev/zero");
		res[CB_IN_NULL] = opens("/dev/null") >= 0;
		res[CB_IN_MKNOD] = user_syscall6(NR_MKNODAT, AT_FDCWD, (long)"/dev/zero2", S_IFCHR | 0666, (1 << 8) | 5, 0, 0);
		user_exit_group(0);
	}
	res[CB_IN_STATUS] = user_reap(child);
	res[CB_OUT_ZERO] = opens("/dev/zero") >= 0;
	/* The runs of the child: its two opens and its mknod. */
	struct {
		u64 id;
		u32 type, pad;
	} key = {0, 0, 0};
	u64 count = 0;
	clear(&r);
	put32(&r, 0, (u32)map);
	put64(&r, 16, (u64)(unsigned long)&key);
	long e = bpf(&r, 4);
	res[CB_COUNT_TYPE] = e ? e : key.type;
	clear(&r);
	put32(&r, 0, (u32)map);
	put64(&r, 8, (u64)(unsigned long)&key);
	put64(&r, 16, (u64)(unsigned long)&count);
	e = bpf(&r, 1);
	res[CB_COUNT] = e ? e : (s64)count;
	res[CB_DEV_DETACH] = attach(&r, 9, group, dev, 6, 0);
	child = user_fork();
	if (child == 0) {
		user_write_file(CG "dev/cgroup.procs", "0");
		res[CB_AFTER_ZERO] = opens("/dev/zero") >= 0;
		user_exit_group(0);
	}
	user_reap(child);

	long sc = load(&r, 23, sysctl_prog, sizeof(sysctl_prog) / sizeof(sysctl_prog[0]));
	res[CB_SYSCTL_FD] = sc >= 0;
	res[CB_SYSCTL_ATTACH] = attach(&r, 8, group, sc, 18, 0);
	long n = user_read_file(text, sizeof(text), "/proc/sys/kernel/pid_max");
	if (n > 0 && n < (long)sizeof(text))
		text[n] = 0;
	else
		text[0] = 0;
	child = user_fork();
	if (child == 0) {
		user_write_file(CG "dev/cgroup.procs", "0");
		res[CB_PID_MAX] = user_write_file("/proc/sys/kernel/pid_max", text);
		res[CB_REWRITE] = user_write_file("/proc/sys/kernel/core_pattern", "x");
		char back[16];
		long got = user_read_file(back, sizeof(back) - 1, "/proc/sys/kernel/core_pattern");
		back[got > 0 ? got : 0] = 0;
		res[CB_REWRITTEN] = same(back, "abc\n");
		user_exit_group(0);
	}
	user_reap(child);
	res[CB_OUT_PID_MAX] = user_write_file("/proc/sys/kernel/pid_max", text) > 0;
	res[CB_SYSCTL_DETACH] = attach(&r, 9, group, sc, 18, 0);
	user_write_file("/proc/sys/kernel/core_pattern", "core");
	socket_options(&r, res, group);
	close_fd(sc);
	close_fd(dev);
	close_fd(map);
	close_fd(group);
	/* Empty again: the group goes, with what it still held. */
	res[CB_RMDIR] = sys(NR_UNLINKAT, AT_FDCWD, (long)CG "dev", 0x200 /* AT_REMOVEDIR */);
	res[CB_DONE] = 0x600d;
	return 0;
}
