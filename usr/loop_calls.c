/* The loop ioctls as a program of either ABI makes them, with backing files on a tmpfs of
 * its own: binding with LOOP_CONFIGURE and its refusals, the sysfs "loop" directory, the
 * status records in both layouts and the flags they may change, unbinding with a second
 * opener, device sizes from offsets and limits, chains of loop devices, loop-control, the
 * XOR transfer against the bytes the file then holds, a file cut short under its device,
 * and an offset the record cannot carry back. The mode is the first of the eight loop
 * devices it may use. Every answer goes into a result slot. */
#include "lib/user.h"
#include "loop_calls_slots.h"

#if USER_ABI_64
#define NR_MKDIRAT 34
#define NR_MKNODAT 33
#define NR_MOUNT 40
#define NR_UMOUNT2 39
#define NR_LSEEK 62
#define NR_FTRUNCATE 46
#define NR_FSYNC 82
#define NR_IOCTL 29
#define NR_UNLINKAT 35
#define OLD_INFO_SIZE 160
#else
#define NR_MKDIRAT 323
#define NR_MKNODAT 324
#define NR_MOUNT 21
#define NR_UMOUNT2 52
#define NR_LSEEK 19
#define NR_FTRUNCATE 93
#define NR_FSYNC 118
#define NR_IOCTL 54
#define NR_UNLINKAT 328
#define OLD_INFO_SIZE 140
#endif

#define O_RDONLY 0
#define O_RDWR 2
#define O_CREAT 0100
#define O_TRUNC 01000
#define O_DIRECT 0200000
#define S_IFCHR 0020000
#define S_IFBLK 0060000
#define SEEK_SET 0
#define SEEK_END 2
#define AT_FDCWD -100
#define ENOENT 2

#define BLKSSZGET 0x1268
#if USER_ABI_64
#define BLKGETSIZE64 0x80081272
#else
#define BLKGETSIZE64 0x80041272
#endif

#define LOOP_SET_FD 0x4C00
#define LOOP_CLR_FD 0x4C01
#define LOOP_GET_STATUS 0x4C03
#define LOOP_SET_STATUS64 0x4C04
#define LOOP_GET_STATUS64 0x4C05
#define LOOP_CHANGE_FD 0x4C06
#define LOOP_SET_CAPACITY 0x4C07
#define LOOP_CONFIGURE 0x4C0A
#define LOOP_CTL_ADD 0x4C80
#define LOOP_CTL_REMOVE 0x4C81
#define LOOP_CTL_GET_FREE 0x4C82

struct loop_info64 {
	u64 lo_device, lo_inode, lo_rdevice, lo_offset, lo_sizelimit;
	u32 lo_number, lo_encrypt_type, lo_encrypt_key_size, lo_flags;
	unsigned char lo_file_name[64], lo_crypt_name[64], lo_encrypt_key[32];
	u64 lo_init[2];
};
struct loop_config {
	u32 fd, block_size;
	struct loop_info64 info;
	u64 reserved[8];
};

static long sys(long nr, long a, long b, long c) { return user_syscall(nr, a, b, c); }
static long ioctl(long fd, unsigned long cmd, long arg) { return sys(NR_IOCTL, fd, (long)cmd, arg); }
static long open_at(const char *path, long flags) { return user_syscall6(USER_NR_OPENAT, AT_FDCWD, (long)path, flags, 0644, 0, 0); }
static void close_fd(long fd) { sys(USER_NR_CLOSE, fd, 0, 0); }

static void fill(void *p, unsigned char c, long n)
{
	for (long i = 0; i < n; i++)
		((unsigned char *)p)[i] = c;
}

/* The byte at position i of a pattern file. */
static unsigned char pat(long i) { return (unsigned char)(i * 7 + (i >> 9) * 3 + 1); }

/* The first of the program's eight loop devices, whose nodes are "/lt/l0".. "/lt/l7". */
static long dev(int n, long flags)
{
	char p[8] = {'/', 'l', 't', '/', 'l', (char)('0' + n), 0};
	return open_at(p, flags);
}

static long make_file(const char *path, long size, int zero)
{
	unsigned char b[1024];
	long fd = open_at(path, O_RDWR | O_CREAT | O_TRUNC);
	if (fd < 0)
		return fd;
	for (long done = 0; done < size;) {
		long n = size - done < 1024 ? size - done : 1024;
		for (long i = 0; i < n; i++)
			b[i] = zero ? 0 : pat(done + i);
		if (sys(USER_NR_WRITE, fd, (long)b, n) != n)
			return -1;
		done += n;
	}
	close_fd(fd);
	return 0;
}

static long configure(long devfd, long filefd, u32 block_size, u32 flags, u64 offset, u64 sizelimit)
{
	struct loop_config c;
	fill(&c, 0, sizeof(c));
	c.fd = (u32)filefd;
	c.block_size = block_size;
	c.info.lo_flags = flags;
	c.info.lo_offset = offset;
	c.info.lo_sizelimit = sizelimit;
	return ioctl(devfd, LOOP_CONFIGURE, (long)&c);
}

static long size_of(long devfd)
{
	u64 v = 0;
	long r = ioctl(devfd, BLKGETSIZE64, (long)&v);
	return r ? r : (long)v;
}

static long get_flags(long devfd)
{
	struct loop_info64 i;
	long r = ioctl(devfd, LOOP_GET_STATUS64, (long)&i);
	return r ? r : (long)i.lo_flags;
}

static long pread_at(long fd, void *buf, long n, long pos)
{
	if (sys(NR_LSEEK, fd, pos, SEEK_SET) != pos)
		return -1;
	return sys(USER_NR_READ, fd, (long)buf, n);
}
static long pwrite_at(long fd, const void *buf, long n, long pos)
{
	if (sys(NR_LSEEK, fd, pos, SEEK_SET) != pos)
		return -1;
	return sys(USER_NR_WRITE, fd, (long)buf, n);
}

/* Whether the file's text is exactly want. */
static int text_is(const char *path, const char *want) { return user_file_is(path, want) == 1; }

static long setup(long base)
{
	sys(NR_MKDIRAT, AT_FDCWD, (long)"/lt", 0755);
	if (user_syscall6(NR_MOUNT, (long)"none", (long)"/lt", (long)"tmpfs", 0, 0, 0))
		return -1;
	sys(NR_MKDIRAT, AT_FDCWD, (long)"/sys", 0555);
	user_syscall6(NR_MOUNT, (long)"sysfs", (long)"/sys", (long)"sysfs", 0, 0, 0);
	if (user_syscall6(NR_MKNODAT, AT_FDCWD, (long)"/lt/ctl", S_IFCHR | 0600, (10 << 8) | 237, 0, 0))
		return -2;
	for (int n = 0; n < 8; n++) {
		char p[8] = {'/', 'l', 't', '/', 'l', (char)('0' + n), 0};
		long minor = base + n;
		if (user_syscall6(NR_MKNODAT, AT_FDCWD, (long)p, S_IFBLK | 0600, (7 << 8) | minor, 0, 0))
			return -3;
	}
	if (make_file("/lt/f64k", 65536, 0) || make_file("/lt/f1000", 1000, 0) || make_file("/lt/g64k", 65536, 0) ||
	    make_file("/lt/f32k", 32768, 0) || make_file("/lt/z8k", 8192, 1) || make_file("/lt/cut", 16384, 0))
		return -4;
	return 0;
}

/* The loop directory of device n: "/sys/block/loopN/loop/<name>". */
static const char *sysfs_path(char *p, long num, const char *name)
{
	char *o = p;
	for (const char *s = "/sys/block/loop"; *s; s++)
		*o++ = *s;
	o = user_decimal(o, num);
	for (const char *s = "/loop/"; *s; s++)
		*o++ = *s;
	for (const char *s = name; *s; s++)
		*o++ = *s;
	*o = 0;
	return p;
}

static int sysfs_is(long num, const char *name, const char *want)
{
	char p[64];
	return text_is(sysfs_path(p, num, name), want);
}

static void binding(volatile s64 *r, long base)
{
	long ctl = open_at("/lt/ctl", O_RDWR);
	r[LC_GET_FREE] = ioctl(ctl, LOOP_CTL_GET_FREE, 0);
	long d = dev(0, O_RDWR), f = open_at("/lt/f64k", O_RDWR);
	r[LC_CONF_1024] = configure(d, f, 1024, 0, 0, 0);
	int ssz = -1;
	ioctl(d, BLKSSZGET, (long)&ssz);
	r[LC_SSZ_1024] = ssz;
	r[LC_SYSFS] = sysfs_is(base, "backing_file", "/lt/f64k\n") | sysfs_is(base, "offset", "0\n") << 1 |
		      sysfs_is(base, "sizelimit", "0\n") << 2 | sysfs_is(base, "autoclear", "0\n") << 3 |
		      sysfs_is(base, "partscan", "0\n") << 4 | sysfs_is(base, "dio", "0\n") << 5;
	r[LC_CTL_FREE_OLD] = ioctl(ctl, LOOP_CTL_GET_FREE, 0);

	unsigned char rec[256];
	fill(rec, 0x5a, sizeof(rec));
	r[LC_STATUS64] = ioctl(d, LOOP_GET_STATUS64, (long)rec);
	r[LC_STATUS64_NUM] = ((struct loop_info64 *)rec)->lo_number;
	s64 tail;
	for (int i = 0; i < 8; i++)
		((unsigned char *)&tail)[i] = rec[232 + i];
	r[LC_STATUS64_TAIL] = tail;
	fill(rec, 0x5a, sizeof(rec));
	r[LC_STATUS_OLD] = ioctl(d, LOOP_GET_STATUS, (long)rec);
	for (int i = 0; i < 8; i++)
		((unsigned char *)&tail)[i] = rec[OLD_INFO_SIZE + i];
	r[LC_STATUS_OLD_TAIL] = tail;
	s64 last = 0;
	for (int i = 0; i < 4; i++)
		((unsigned char *)&last)[i] = rec[OLD_INFO_SIZE - 4 + i];
	r[LC_STATUS_OLD_LAST] = last;

	struct loop_info64 info;
	ioctl(d, LOOP_GET_STATUS64, (long)&info);
	info.lo_flags = 1 | 4 | 8 | 16;
	r[LC_SET_FLAGS] = ioctl(d, LOOP_SET_STATUS64, (long)&info);
	r[LC_FLAGS_SET] = get_flags(d);
	info.lo_flags = 0;
	r[LC_CLEAR_FLAGS] = ioctl(d, LOOP_SET_STATUS64, (long)&info);
	r[LC_FLAGS_CLEARED] = get_flags(d);

	long d2 = dev(0, O_RDONLY);
	r[LC_CLR_SHARED] = ioctl(d, LOOP_CLR_FD, 0);
	r[LC_BOUND_AFTER_CLR] = ioctl(d2, LOOP_GET_STATUS64, (long)&info);
	close_fd(d2);
	close_fd(d);
	d = dev(0, O_RDWR);
	r[LC_UNBOUND_AT_CLOSE] = ioctl(d, LOOP_GET_STATUS64, (long)&info);
	char sp[64];
	long gone = open_at(sysfs_path(sp, base, "backing_file"), O_RDONLY);
	r[LC_SYSFS_GONE] = gone;
	if (gone >= 0)
		close_fd(gone);

	r[LC_CONF_1536] = configure(d, f, 1536, 0, 0, 0);
	r[LC_CONF_8192] = configure(d, f, 8192, 0, 0, 0);
	r[LC_CONF_FLAGS2] = configure(d, f, 0, 2, 0, 0);
	long c = configure(d, f, 4096, 0, 0, 0);
	ssz = -1;
	ioctl(d, BLKSSZGET, (long)&ssz);
	r[LC_CONF_4096] = c ? c : ssz;
	ioctl(d, LOOP_CLR_FD, 0);
	close_fd(f);

	/* Sizes: the sectors a file gives, from an offset, up to a limit. */
	f = open_at("/lt/f1000", O_RDWR);
	configure(d, f, 0, 0, 0, 0);
	r[LC_SIZE_1000] = size_of(d);
	ioctl(d, LOOP_CLR_FD, 0);
	configure(d, f, 0, 0, 2000, 0);
	r[LC_SIZE_OFFSET] = size_of(d);
	ioctl(d, LOOP_CLR_FD, 0);
	close_fd(f);
	f = open_at("/lt/f64k", O_RDWR);
	configure(d, f, 0, 0, 0, 4096);
	r[LC_SIZE_LIMIT] = size_of(d);
	ioctl(d, LOOP_CLR_FD, 0);
	close_fd(f);

	/* Loops under loops: itself, an unbound one, and a chain back to the device. */
	r[LC_SELF] = configure(d, d, 0, 0, 0, 0);
	long d1 = dev(1, O_RDWR);
	r[LC_UNBOUND_LOOP] = configure(d, d1, 0, 0, 0, 0);
	f = open_at("/lt/f64k", O_RDONLY);
	configure(d, f, 0, 0, 0, 0);
	configure(d1, d, 0, 0, 0, 0);
	r[LC_CHAIN] = ioctl(d, LOOP_CHANGE_FD, d1);
	long g = open_at("/lt/f32k", O_RDONLY);
	r[LC_CHANGE_SIZE] = ioctl(d, LOOP_CHANGE_FD, g);
	close_fd(g);
	g = open_at("/lt/g64k", O_RDONLY);
	r[LC_CHANGE_SAME] = ioctl(d, LOOP_CHANGE_FD, g);
	close_fd(g);
	ioctl(d1, LOOP_CLR_FD, 0);
	ioctl(d, LOOP_CLR_FD, 0);
	close_fd(f);
	f = open_at("/lt/f64k", O_RDWR);
	configure(d, f, 0, 0, 0, 0);
	g = open_at("/lt/g64k", O_RDWR);
	r[LC_CHANGE_RW] = ioctl(d, LOOP_CHANGE_FD, g);
	close_fd(g);
	ioctl(d, LOOP_CLR_FD, 0);
	close_fd(f);

	/* loop-control: an open unbound device stays, a missing one is not found. */
	r[LC_CTL_REMOVE_OPEN] = ioctl(ctl, LOOP_CTL_REMOVE, base + 1);
	close_fd(d1);
	r[LC_CTL_REMOVE_MISSING] = ioctl(ctl, LOOP_CTL_REMOVE, 1000 + base);
	r[LC_CTL_ADD] = ioctl(ctl, LOOP_CTL_ADD, 100 + base);
	r[LC_CTL_ADD_AGAIN] = ioctl(ctl, LOOP_CTL_ADD, 100 + base);
	r[LC_CTL_REMOVE] = ioctl(ctl, LOOP_CTL_REMOVE, 100 + base);
	close_fd(d);
	close_fd(ctl);
}

/* XOR with key bytes k over the first n bytes written as zeros: the file holds the key. */
static long xor_bind(long d, long f, const char *key, u32 size)
{
	struct loop_config c;
	fill(&c, 0, sizeof(c));
	c.fd = (u32)f;
	c.info.lo_encrypt_type = 1;
	c.info.lo_encrypt_key_size = size;
	for (u32 i = 0; i < size && i < 32; i++)
		c.info.lo_encrypt_key[i] = (unsigned char)key[i];
	return ioctl(d, LOOP_CONFIGURE, (long)&c);
}

static void transfers(volatile s64 *r)
{
	unsigned char zeros[1024] __attribute__((aligned(1024)));
	unsigned char got[1024];
	fill(zeros, 0, sizeof(zeros));
	long d = dev(2, O_RDWR), f = open_at("/lt/z8k", O_RDWR);
	r[LC_XOR2] = xor_bind(d, f, "\x11\x22", 2);
	pwrite_at(d, zeros, 1024, 0);
	sys(NR_FSYNC, d, 0, 0);
	pread_at(f, got, 1024, 0);
	int ok = 1;
	for (int i = 0; i < 1024; i++)
		ok &= got[i] == (i & 1 ? 0x22 : 0x11);
	r[LC_XOR2_FILE] = ok;
	/* The device's own cache is dropped with the binding: read through a fresh one. */
	ioctl(d, LOOP_CLR_FD, 0);
	xor_bind(d, f, "\x11\x22", 2);
	pread_at(d, got, 1024, 0);
	ok = 1;
	for (int i = 0; i < 1024; i++)
		ok &= got[i] == 0;
	r[LC_XOR2_READ] = ok;
	ioctl(d, LOOP_CLR_FD, 0);

	xor_bind(d, f, "\x11\x22\x33", 3);
	pwrite_at(d, zeros, 1024, 0);
	sys(NR_FSYNC, d, 0, 0);
	pread_at(f, got, 1024, 0);
	r[LC_XOR3_FILE] = got[510] | got[511] << 8 | got[512] << 16 | (s64)got[513] << 24;
	/* A status change naming a transfer nobody registered changes nothing. */
	struct loop_info64 info;
	ioctl(d, LOOP_GET_STATUS64, (long)&info);
	info.lo_encrypt_type = 7;
	r[LC_XOR_BAD_TYPE] = ioctl(d, LOOP_SET_STATUS64, (long)&info);
	pwrite_at(d, zeros, 1024, 4096);
	sys(NR_FSYNC, d, 0, 0);
	pread_at(f, got, 1024, 4096);
	ok = 1;
	for (int i = 0; i < 1024; i++)
		ok &= got[i] == (unsigned char)"\x11\x22\x33"[(i & 511) % 3];
	r[LC_XOR_STILL] = ok;
	ioctl(d, LOOP_GET_STATUS64, (long)&info);
	r[LC_XOR_TYPE_AFTER] = info.lo_encrypt_type;
	info.lo_encrypt_key_size = 33;
	r[LC_KEY33] = ioctl(d, LOOP_SET_STATUS64, (long)&info);
	ioctl(d, LOOP_CLR_FD, 0);
	close_fd(d);
	close_fd(f);
}

/* A 16 KiB file under device 3, cut to 8 KiB: what a read across the cut gives, a write
 * past it, and the size once the capacity is read again. Device 3 stays bound to it for
 * the kernel suite's own bio past the new end. */
static void cut_short(volatile s64 *r)
{
	unsigned char buf[8192] __attribute__((aligned(4096)));
	long d = dev(3, O_RDWR | O_DIRECT), f = open_at("/lt/cut", O_RDWR);
	configure(d, f, 0, 0, 0, 0);
	sys(NR_FTRUNCATE, f, 8192, 0);
	fill(buf, 0xee, sizeof(buf));
	r[LC_CUT_READ] = pread_at(d, buf, 8192, 4096);
	int ok = 1;
	for (int i = 0; i < 4096; i++)
		ok &= buf[i] == pat(4096 + i);
	r[LC_CUT_BEFORE] = ok;
	ok = 1;
	for (int i = 4096; i < 8192; i++)
		ok &= buf[i] == 0;
	r[LC_CUT_AFTER] = ok;
	fill(buf, 0x77, 4096);
	r[LC_CUT_WRITE] = pwrite_at(d, buf, 4096, 12288);
	r[LC_CUT_FILE_SIZE] = sys(NR_LSEEK, f, 0, SEEK_END);
	sys(NR_FTRUNCATE, f, 8192, 0);
	r[LC_CAPACITY] = ioctl(d, LOOP_SET_CAPACITY, 0);
	r[LC_CAPACITY_SIZE] = size_of(d);
	close_fd(f);

	/* An offset of 2^63 is stored, but the record cannot carry it back. */
	long e = dev(4, O_RDWR), g = open_at("/lt/f64k", O_RDWR);
	configure(e, g, 0, 0, 0, 0);
	struct loop_info64 info;
	ioctl(e, LOOP_GET_STATUS64, (long)&info);
	info.lo_offset = 1ULL << 63;
	r[LC_OFFSET_HUGE] = ioctl(e, LOOP_SET_STATUS64, (long)&info);
	r[LC_OFFSET_GET] = ioctl(e, LOOP_GET_STATUS64, (long)&info);
	r[LC_OTHER_GET] = ioctl(d, LOOP_GET_STATUS64, (long)&info);
	ioctl(d, LOOP_GET_STATUS64, (long)&info);
	info.lo_offset = 0;
	long back = ioctl(e, LOOP_SET_STATUS64, (long)&info);
	r[LC_OFFSET_BACK] = back ? back : ioctl(e, LOOP_GET_STATUS64, (long)&info);
	ioctl(e, LOOP_CLR_FD, 0);
	close_fd(e);
	close_fd(g);
	close_fd(d);
}

int user_main(s64 *results, const unsigned long *start_sp, unsigned long mode)
{
	volatile s64 *r = results;
	(void)start_sp;
	long base = (long)mode;
	r[LC_SETUP] = setup(base);
	if (r[LC_SETUP])
		return 1;
	binding(r, base);
	transfers(r);
	cut_short(r);
	/* Every device but 3 (left for the suite) is unbound again. */
	struct loop_info64 info;
	long left = 0;
	for (int n = 0; n < 8; n++) {
		if (n == 3)
			continue;
		long d = dev(n, O_RDONLY);
		if (ioctl(d, LOOP_GET_STATUS64, (long)&info) != -6 /* ENXIO */)
			left |= 1L << n;
		close_fd(d);
	}
	r[LC_CLR_ALL] = left;
	r[LC_DONE] = 0x600d;
	return 0;
}
