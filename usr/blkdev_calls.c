/* The block-device ioctls as a program of either ABI makes them on a host-file disk: the
 * sizes and limits in the widths of its own ABI, read-ahead, zero-out of byte ranges,
 * discard's refusals, a command only the driver knows, BLKPG and the geometry in the ABI's
 * own records, and what needs privilege. The mode is the disk's device number as mknod
 * takes it, with SIZES_ONLY for the sizes alone. Every answer goes into a result slot. */
#include "lib/user.h"
#include "blkdev_calls_slots.h"

#if USER_ABI_64
#define NR_MKNODAT 33
#define NR_UNLINKAT 35
#define NR_IOCTL 29
#define NR_SETRESUID 147
#define BLKGETSIZE64 0x80081272
#define BLKBSZGET 0x80081270
#else
#define NR_MKNODAT 324
#define NR_UNLINKAT 328
#define NR_IOCTL 54
#define NR_SETRESUID 208 /* setresuid32 */
#define BLKGETSIZE64 0x80041272
#define BLKBSZGET 0x80041270
#endif

#define BLKROSET 0x125d
#define BLKRRPART 0x125f
#define BLKGETSIZE 0x1260
#define BLKRASET 0x1262
#define BLKRAGET 0x1263
#define BLKSSZGET 0x1268
#define BLKDISCARD 0x1277
#define BLKIOMIN 0x1278
#define BLKIOOPT 0x1279
#define BLKALIGNOFF 0x127a
#define BLKPBSZGET 0x127b
#define BLKDISCARDZEROES 0x127c
#define BLKROTATIONAL 0x127e
#define BLKZEROOUT 0x127f
#define BLKGETNRZONES 0x80041285
#define IOC_PR_RESERVE 0x401070c9
#define BLKPG 0x1269
#define HDIO_GETGEO 0x0301

/* BLKPG's records in the caller's own layout: the argument's data pointer is a 32-bit
 * word for a 32-bit program. */
struct blkpg_ioctl_arg {
	int op;
	int flags;
	int datalen;
	void *data;
};
struct blkpg_partition {
	long long start;
	long long length;
	int pno;
	char devname[64];
	char volname[64];
};
struct hd_geometry {
	unsigned char heads;
	unsigned char sectors;
	unsigned short cylinders;
	unsigned long start;
};

static long blkpg(long fd, int op, long long start, long long length, int pno)
{
	/* The names are not read: they are left as the stack had them. */
	struct blkpg_partition p;
	struct blkpg_ioctl_arg a;
	p.start = start;
	p.length = length;
	p.pno = pno;
	a.op = op;
	a.flags = 0;
	a.datalen = (int)sizeof(p);
	a.data = &p;
	return user_syscall(NR_IOCTL, fd, BLKPG, (long)&a);
}

#define S_IFBLK 0060000
/* In the mode, above the device number: ask only for the sizes. */
#define SIZES_ONLY 0x80000000UL
#define O_RDONLY 0
#define O_RDWR 2

static long sys(long nr, long a, long b, long c) { return user_syscall(nr, a, b, c); }
static long ioctl(long fd, unsigned long cmd, long arg) { return sys(NR_IOCTL, fd, (long)cmd, arg); }

int user_main(s64 *results, const unsigned long *start_sp, unsigned long mode)
{
	volatile s64 *r = results;
	(void)start_sp;
	r[BD_MKNOD] = user_syscall6(NR_MKNODAT, -100, (long)"/hd", S_IFBLK | 0600, (long)(mode & ~SIZES_ONLY), 0, 0);
	long fd = sys(USER_NR_OPENAT, -100, (long)"/hd", O_RDWR);
	r[BD_OPEN] = fd < 0 ? fd : 0;
	if (fd < 0)
		return 1;

	u64 size64 = 0;
	long ret = ioctl(fd, BLKGETSIZE64, (long)&size64);
	r[BD_SIZE64] = ret ? ret : (s64)size64;
	unsigned long words[2] = {0x5a5a5a5aUL, 0x5a5a5a5aUL};
	ret = ioctl(fd, BLKGETSIZE, (long)words);
	r[BD_SIZE] = ret ? ret : (s64)words[0];
	r[BD_SIZE_HIGH] = (s64)words[1];
	if (mode & SIZES_ONLY) {
		/* A disk of 2 TiB or so: only its sizes. */
		sys(USER_NR_CLOSE, fd, 0, 0);
		sys(NR_UNLINKAT, -100, (long)"/hd", 0);
		r[BD_DONE] = 0x600d;
		return 0;
	}
	int i = -7;
	r[BD_SSZ] = ioctl(fd, BLKSSZGET, (long)&i) ? -1 : i;
	unsigned int u = 77;
	r[BD_PBSZ] = ioctl(fd, BLKPBSZGET, (long)&u) ? -1 : (s64)u;
	u = 77;
	r[BD_IOMIN] = ioctl(fd, BLKIOMIN, (long)&u) ? -1 : (s64)u;
	u = 77;
	r[BD_IOOPT] = ioctl(fd, BLKIOOPT, (long)&u) ? -1 : (s64)u;
	i = -7;
	r[BD_ALIGNOFF] = ioctl(fd, BLKALIGNOFF, (long)&i) ? -1 : i;
	unsigned short us[2] = {77, 77};
	r[BD_ROTATIONAL] = ioctl(fd, BLKROTATIONAL, (long)us) ? -1 : (s64)(us[0] | (unsigned)us[1] << 16);
	u = 77;
	r[BD_DZEROES] = ioctl(fd, BLKDISCARDZEROES, (long)&u) ? -1 : (s64)u;
	u = 77;
	r[BD_NRZONES] = ioctl(fd, BLKGETNRZONES, (long)&u) ? -1 : (s64)u;
	r[BD_RASET] = ioctl(fd, BLKRASET, 256);
	long ra = -1;
	r[BD_RAGET] = ioctl(fd, BLKRAGET, (long)&ra) ? -1 : ra;
	r[BD_RAGET_NULL] = ioctl(fd, BLKRAGET, 0);
	i = -7;
	r[BD_BSZGET] = ioctl(fd, BLKBSZGET, (long)&i) ? -1 : i;

	u64 range[2] = {1 << 20, 64 << 10};
	r[BD_ZERO] = ioctl(fd, BLKZEROOUT, (long)range);
	range[1] = 0;
	r[BD_ZERO_LEN0] = ioctl(fd, BLKZEROOUT, (long)range);
	range[0] = size64 - 4096;
	range[1] = 4096;
	r[BD_ZERO_LAST] = ioctl(fd, BLKZEROOUT, (long)range);
	range[0] = size64 - 4096;
	range[1] = 4096 + 512;
	r[BD_ZERO_PAST] = ioctl(fd, BLKZEROOUT, (long)range);

	long ro = sys(USER_NR_OPENAT, -100, (long)"/hd", O_RDONLY);
	r[BD_OPEN_RO] = ro < 0 ? ro : 0;
	/* Both descriptors are open: the node can go, so the other ABI's run makes it again. */
	sys(NR_UNLINKAT, -100, (long)"/hd", 0);
	range[0] = 0;
	range[1] = 4096;
	r[BD_DISCARD_RO] = ioctl(ro, BLKDISCARD, (long)range);
	r[BD_DISCARD_BAD] = ioctl(fd, BLKDISCARD, 1);
	r[BD_1270] = ioctl(fd, 0x1270, (long)&i);
	u64 rsv[2] = {1, 1};
	r[BD_PR_ROOT] = ioctl(fd, IOC_PR_RESERVE, (long)rsv);

	r[BD_PG_ADD] = blkpg(fd, 1, 4 << 20, 1 << 20, 1);
	r[BD_PG_PAST] = blkpg(fd, 1, (long long)size64 - (1 << 20), 2 << 20, 2);
	r[BD_PG_RESIZE] = blkpg(fd, 3, 4 << 20, 2 << 20, 1);
	r[BD_PG_DEL] = blkpg(fd, 2, 0, 0, 1);
	r[BD_PG_DEL2] = blkpg(fd, 2, 0, 0, 1);

	unsigned long geo_words[4] = {0x5a5a5a5aUL, 0x5a5a5a5aUL, 0x5a5a5a5aUL, 0x5a5a5a5aUL};
	struct hd_geometry *geo = (struct hd_geometry *)geo_words;
	r[BD_GEO] = ioctl(fd, HDIO_GETGEO, (long)geo);
	r[BD_GEO_CHS] = geo->heads | geo->sectors << 8 | (s64)geo->cylinders << 16;
	r[BD_GEO_START] = (s64)geo->start;
	r[BD_GEO_TAIL] = (s64)geo_words[sizeof(struct hd_geometry) / sizeof(unsigned long)];

	r[BD_SETUID] = sys(NR_SETRESUID, 1000, 1000, 1000);
	i = 0;
	r[BD_ROSET_USER] = ioctl(fd, BLKROSET, (long)&i);
	r[BD_RRPART_USER] = ioctl(fd, BLKRRPART, 0);
	r[BD_PR_USER] = ioctl(fd, IOC_PR_RESERVE, (long)rsv);
	ra = -1;
	r[BD_RAGET_USER] = ioctl(fd, BLKRAGET, (long)&ra) ? -1 : ra;
	sys(USER_NR_CLOSE, ro, 0, 0);
	sys(USER_NR_CLOSE, fd, 0, 0);
	r[BD_DONE] = 0x600d;
	return 0;
}
