/* Files and directories of an ext4 volume as a program of either ABI makes them: the
 * disk (its device number is the mode) is mounted on /ext4, and in a directory of the
 * ABI's own name the program writes, fsyncs and reads back a file, stores through a shared
 * mapping of a sparse one and msyncs it, renames without replacing and by exchange, reads
 * a file it unlinked while open, seeks to data and holes, reads with O_DIRECT and lists a
 * directory of 10,000 files with getdents64, and four processes pinned to four CPUs make
 * 1,000 files each in one directory; an O_DIRECT read also goes through AIO, and the
 * listing records where the first 100 names lie (their hash positions); then it unmounts. Every answer goes into a
 * result slot; the host holds the volume to e2fsck and debugfs afterwards. */
#include "ext4_user.h"
#include "ext4_calls_slots.h"
#include "lib/aio_calls.h"

#if USER_ABI_64
#define NR_MKNODAT 33
#define NR_MKDIRAT 34
#define NR_UNLINKAT 35
#define NR_UMOUNT2 39
#define NR_MOUNT 40
#define NR_FTRUNCATE 46
#define NR_GETDENTS64 61
#define NR_LSEEK 62
#define NR_FSYNC 82
#define NR_MUNMAP 215
#define NR_MSYNC 227
#define NR_RENAMEAT2 276
#define NR_SCHED_SETAFFINITY 122
#define DIR_NAME "/ext4/a64"
#else
#define NR_MKNODAT 324
#define NR_MKDIRAT 323
#define NR_UNLINKAT 328
#define NR_UMOUNT2 52
#define NR_MOUNT 21
#define NR_FTRUNCATE 93
#define NR_GETDENTS64 217
#define NR_LSEEK 19
#define NR_FSYNC 118
#define NR_MUNMAP 91
#define NR_MSYNC 144
#define NR_RENAMEAT2 382
#define NR_SCHED_SETAFFINITY 241
#define DIR_NAME "/ext4/a32"
#endif

#define PROT_RW 3
#define MAP_SHARED 1
#define MS_SYNC 4
#define RENAME_NOREPLACE 1
#define RENAME_EXCHANGE 2


/* The byte of the test pattern at offset i. */
static char pattern(unsigned long i) { return (char)((i * 2654435761u) >> 24); }

/* dir + "/" + name into out. */
static const char *path(char *out, const char *name)
{
	const char *d = DIR_NAME;
	char *o = out;
	while (*d)
		*o++ = *d++;
	*o++ = '/';
	while (*name)
		*o++ = *name++;
	*o = 0;
	return out;
}

static long write_all(const char *p, const char *bytes, long len)
{
	long fd = open_at(p, O_CREAT | O_WRONLY | O_TRUNC);
	if (fd < 0)
		return fd;
	long n = sys(USER_NR_WRITE, fd, (long)bytes, len);
	close_fd(fd);
	return n;
}

/* 0 when the file's first len bytes are want's, else 1 + the first that differs (or -1). */
static long compare_fd(long fd, const char *want, long len)
{
	char got[64];
	if (len > (long)sizeof(got) || sys(USER_NR_READ, fd, (long)got, len) != len)
		return -1;
	for (long i = 0; i < len; i++)
		if (got[i] != want[i])
			return 1 + i;
	return 0;
}


/* k when name is "n<k>" with k below EC_HASH_NAMES, else -1. */
static int hash_name(const char *name)
{
	if (name[0] != 'n' || !name[1])
		return -1;
	int k = 0;
	for (const char *c = name + 1; *c; c++) {
		if (*c < '0' || *c > '9' || k >= EC_HASH_NAMES)
			return -1;
		k = k * 10 + (*c - '0');
	}
	return k < EC_HASH_NAMES ? k : -1;
}

/* Lists "big": entries other than "." and "..", the largest cookie before the last and the
 * last one. An entry's position is the cookie of the record before it. */
static void list_big(volatile s64 *r, const char *dir)
{
	char dents[4096];
	long fd = open_at(dir, O_RDONLY | O_DIRECTORY);
	if (fd < 0) {
		r[EC_LISTED] = fd;
		return;
	}
	s64 listed = 0, max_cookie = 0, last = 0;
	for (;;) {
		long n = sys(NR_GETDENTS64, fd, (long)dents, sizeof(dents));
		if (n <= 0) {
			if (n < 0)
				listed = n;
			break;
		}
		for (long at = 0; at < n;) {
			const char *d = dents + at;
			s64 cookie;
			unsigned short reclen;
			__builtin_memcpy(&cookie, d + 8, 8);
			__builtin_memcpy(&reclen, d + 16, 2);
			const char *name = d + 19;
			if (!(name[0] == '.' && (!name[1] || (name[1] == '.' && !name[2]))))
				listed++;
			int k = hash_name(name);
			if (k >= 0 && last) {
				r[EC_HASH0 + k] = last;
				r[EC_HASHED]++;
			}
			if (last > max_cookie)
				max_cookie = last;
			last = cookie;
			at += reclen;
		}
	}
	close_fd(fd);
	r[EC_LISTED] = listed;
	r[EC_MAX_COOKIE] = max_cookie;
	r[EC_END_COOKIE] = last;
}

/* n files dir/<tag><i>, i from 0; how many were made. */
static long make_files(const char *dir, char tag, long n)
{
	long made = 0;
	for (long i = 0; i < n; i++) {
		char name[96], *o = name;
		for (const char *b = dir; *b;)
			*o++ = *b++;
		*o++ = '/';
		*o++ = tag;
		user_decimal(o, i);
		long f = open_at(name, O_CREAT | O_WRONLY);
		if (f < 0)
			break;
		close_fd(f);
		made++;
	}
	return made;
}

int user_main(s64 *results, const unsigned long *start_sp, unsigned long mode)
{
	volatile s64 *r = results;
	char p[96], chunk[5000];
	char direct_buf[4096] __attribute__((aligned(4096)));
	(void)start_sp;
	sys6(NR_MKNODAT, AT_FDCWD, (long)"/hd", S_IFBLK | 0600, (long)mode, 0, 0);
	sys(NR_MKDIRAT, AT_FDCWD, (long)"/ext4", 0755);
	r[EC_MOUNT] = sys6(NR_MOUNT, (long)"/hd", (long)"/ext4", (long)"ext4", 0, 0, 0);
	if (r[EC_MOUNT])
		return 1;
	r[EC_MKDIR] = sys(NR_MKDIRAT, AT_FDCWD, (long)DIR_NAME, 0755);

	/* Three writes of 5000 bytes, fsync, and 64 bytes read back across the first block. */
	long fd = open_at(path(p, "data"), O_CREAT | O_WRONLY | O_TRUNC);
	long written = 0;
	for (int c = 0; c < 3 && fd >= 0; c++) {
		for (int i = 0; i < 5000; i++)
			chunk[i] = pattern((unsigned long)(c * 5000 + i));
		long n = sys(USER_NR_WRITE, fd, (long)chunk, 5000);
		written += n > 0 ? n : 0;
	}
	r[EC_WRITE] = fd < 0 ? fd : written;
	r[EC_FSYNC] = sys(NR_FSYNC, fd, 0, 0);
	close_fd(fd);
	fd = open_at(p, O_RDONLY);
	char want[64];
	for (int i = 0; i < 64; i++)
		want[i] = pattern((unsigned long)(4000 + i));
	r[EC_READ] = sys(NR_LSEEK, fd, 4000, SEEK_SET) == 4000 ? compare_fd(fd, want, 64) : -2;
	close_fd(fd);

	/* Stores through a shared mapping of three pages of holes, then msync. */
	fd = open_at(path(p, "map"), O_CREAT | O_RDWR | O_TRUNC);
	sys(NR_FTRUNCATE, fd, 3 * 4096, 0);
	long addr = sys6(USER_NR_MMAP, 0, 3 * 4096, PROT_RW, MAP_SHARED, fd, 0);
	r[EC_MAP] = addr < 0 && addr > -4096 ? addr : 0;
	if (!r[EC_MAP]) {
		((volatile char *)addr)[4096 + 7] = 'M';
		((volatile char *)addr)[2 * 4096 + 4095] = 'N';
		r[EC_MSYNC] = sys(NR_MSYNC, addr, 3 * 4096, MS_SYNC);
		sys(NR_MUNMAP, addr, 3 * 4096, 0);
	}
	close_fd(fd);

	/* Renames that must not replace, and that exchange. */
	char px[96], py[96];
	write_all(path(px, "x"), "xxxx", 4);
	write_all(path(py, "y"), "yyyyyy", 6);
	r[EC_NOREPLACE] = sys6(NR_RENAMEAT2, AT_FDCWD, (long)px, AT_FDCWD, (long)py, RENAME_NOREPLACE, 0);
	r[EC_EXCHANGE] = sys6(NR_RENAMEAT2, AT_FDCWD, (long)px, AT_FDCWD, (long)py, RENAME_EXCHANGE, 0);
	fd = open_at(px, O_RDONLY);
	r[EC_EXCHANGED] = compare_fd(fd, "yyyyyy", 6);
	close_fd(fd);

	/* A file unlinked while open keeps its bytes for the open file only. */
	fd = open_at(path(p, "u"), O_CREAT | O_RDWR | O_TRUNC);
	sys(USER_NR_WRITE, fd, (long)"gone", 4);
	r[EC_UNLINK] = sys(NR_UNLINKAT, AT_FDCWD, (long)p, 0);
	sys(NR_LSEEK, fd, 0, SEEK_SET);
	r[EC_UNLINKED_READ] = compare_fd(fd, "gone", 4);
	long again = open_at(p, O_RDONLY);
	r[EC_UNLINKED_OPEN] = again;
	if (again >= 0)
		close_fd(again);
	close_fd(fd);

	/* 4 KiB of data at 1 MiB of a sparse file. */
	fd = open_at(path(p, "s"), O_CREAT | O_RDWR | O_TRUNC);
	for (int i = 0; i < 4096; i++)
		direct_buf[i] = 'S';
	sys(NR_LSEEK, fd, 1 << 20, SEEK_SET);
	sys(USER_NR_WRITE, fd, (long)direct_buf, 4096);
	r[EC_SEEK_DATA] = sys(NR_LSEEK, fd, 0, SEEK_DATA);
	r[EC_SEEK_HOLE] = sys(NR_LSEEK, fd, 1 << 20, SEEK_HOLE);
	close_fd(fd);

	/* An O_DIRECT read of the second block of "data". */
	fd = open_at(path(p, "data"), O_RDONLY | O_DIRECT);
	r[EC_DIRECT] = fd < 0 ? fd : (sys(NR_LSEEK, fd, 4096, SEEK_SET), sys(USER_NR_READ, fd, (long)direct_buf, 4096));
	r[EC_DIRECT_SAME] = 0;
	for (int i = 0; i < 4096; i++)
		if (direct_buf[i] != pattern((unsigned long)(4096 + i))) {
			r[EC_DIRECT_SAME] = 1 + i;
			break;
		}
	close_fd(fd);

	/* The same through AIO: 4 KiB at 8 KiB, one event. */
	fd = open_at(path(p, "data"), O_RDONLY | O_DIRECT);
	unsigned long ctx = 0;
	r[EC_AIO_SETUP] = sys(NR_IO_SETUP, 1, (long)&ctx, 0);
	struct iocb cb;
	struct io_event ev;
	struct iocb *cbs[1] = {&cb};
	for (int i = 0; i < 4096; i++)
		direct_buf[i] = 0;
	iocb_set(&cb, IOCB_CMD_PREAD, fd, direct_buf, 4096, 0xe4);
	cb.aio_offset = 8192;
	r[EC_AIO_SUBMIT] = r[EC_AIO_SETUP] ? -1 : sys(NR_IO_SUBMIT, (long)ctx, 1, (long)cbs);
	long got = r[EC_AIO_SUBMIT] == 1 ? sys6(NR_IO_GETEVENTS, (long)ctx, 1, 1, (long)&ev, 0, 0) : 0;
	r[EC_AIO_RES] = got == 1 && ev.data == 0xe4 ? ev.res : -1000 + got;
	r[EC_AIO_SAME] = 0;
	for (int i = 0; i < 4096; i++)
		if (direct_buf[i] != pattern((unsigned long)(8192 + i))) {
			r[EC_AIO_SAME] = 1 + i;
			break;
		}
	if (!r[EC_AIO_SETUP])
		sys(NR_IO_DESTROY, (long)ctx, 0, 0);
	close_fd(fd);

	/* 10,000 names in one directory, listed back. */
	char big[96];
	path(big, "big");
	sys(NR_MKDIRAT, AT_FDCWD, (long)big, 0755);
	s64 created = make_files(big, 'n', EC_BIG_FILES);
	r[EC_CREATED] = created;
	list_big(r, big);

	/* Four processes, one on each CPU, fill one directory at once. */
	char four[96];
	path(four, "four");
	sys(NR_MKDIRAT, AT_FDCWD, (long)four, 0755);
	long pids[4];
	for (int c = 0; c < 4; c++) {
		pids[c] = user_fork();
		if (pids[c] == 0) {
			unsigned long cpus = 1ul << c;
			sys(NR_SCHED_SETAFFINITY, 0, sizeof(cpus), (long)&cpus);
			user_exit_group(make_files(four, (char)('a' + c), EC_FOUR_FILES) == EC_FOUR_FILES ? 0 : 1);
		}
	}
	r[EC_FOUR] = 0;
	for (int c = 0; c < 4; c++)
		if (user_reap(pids[c]) != 0)
			r[EC_FOUR] |= 1 << c;

	fd = open_at(DIR_NAME, O_RDONLY | O_DIRECTORY);
	r[EC_DIRSYNC] = sys(NR_FSYNC, fd, 0, 0);
	close_fd(fd);
	r[EC_UMOUNT] = sys(NR_UMOUNT2, (long)"/ext4", 0, 0);
	r[EC_DONE] = 0x600d;
	return 0;
}
