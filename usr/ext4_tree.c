/* A volume mke2fs -d made of a host tree, read back as a program sees it: the disk (its
 * device number is the mode) is mounted on /ext4 and every entry below it is written, one
 * line each, into /ext4/manifest: its path, type, permission bits, owner, group, size,
 * link count, device numbers, modification time and the CRC-32 of a file's bytes or a
 * symlink's target. Then every regular file whose name ends in an even digit is removed,
 * the free counts statfs gives are kept in result slots, and the volume is unmounted; the
 * host holds the manifest to its own tree and the counts to dumpe2fs. */
#include "ext4_user.h"

#if !USER_ABI_64
USER_MAIN_64_ONLY
#else

#define NR_UNLINKAT 35
#define NR_UMOUNT2 39
#define NR_MOUNT 40
#define NR_STATFS 43
#define NR_SYNC 81
#define NR_GETDENTS64 61
#define NR_READLINKAT 78
#define NR_FSTATAT 79
#define NR_MKNODAT 33
#define NR_MKDIRAT 34
#define AT_SYMLINK_NOFOLLOW 0x100

enum { TR_DONE = 0, TR_MOUNT = 1, TR_ENTRIES = 2, TR_REMOVED = 3, TR_BFREE = 4, TR_FFREE = 5, TR_UMOUNT = 6, TR_ERRORS = 7 };

struct walk {
	volatile s64 *r;
	long out;
	char line[4200];
};

static u32 crc32_update(u32 c, const char *p, long len)
{
	for (long i = 0; i < len; i++) {
		c ^= (unsigned char)p[i];
		for (int k = 0; k < 8; k++)
			c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
	}
	return c;
}

static int same(const char *a, const char *b)
{
	while (*a && *a == *b)
		a++, b++;
	return *a == *b;
}

static char *put(char *o, const char *s)
{
	while (*s)
		*o++ = *s++;
	return o;
}

static char *num(char *o, long v)
{
	*o++ = ' ';
	return user_decimal(o, v);
}

static u32 file_crc(const char *path)
{
	char buf[4096];
	u32 c = 0xFFFFFFFFu;
	long fd = open_at(path, O_RDONLY);
	if (fd < 0)
		return 0;
	for (long n; (n = sys(USER_NR_READ, fd, (long)buf, sizeof(buf))) > 0;)
		c = crc32_update(c, buf, n);
	close_fd(fd);
	return ~c;
}

static void visit(struct walk *w, const char *dir);

static void entry(struct walk *w, const char *path)
{
	unsigned char st[128];
	if (sys6(NR_FSTATAT, AT_FDCWD, (long)path, (long)st, AT_SYMLINK_NOFOLLOW, 0, 0)) {
		w->r[TR_ERRORS]++;
		return;
	}
	u32 mode, nlink, uid, gid;
	u64 rdev;
	s64 size, mtime;
	__builtin_memcpy(&mode, st + 16, 4);
	__builtin_memcpy(&nlink, st + 20, 4);
	__builtin_memcpy(&uid, st + 24, 4);
	__builtin_memcpy(&gid, st + 28, 4);
	__builtin_memcpy(&rdev, st + 32, 8);
	__builtin_memcpy(&size, st + 48, 8);
	__builtin_memcpy(&mtime, st + 88, 8);
	unsigned type = mode >> 12;
	/* Directories' sizes are the file system's own business. */
	char *o = put(w->line, path + 5);
	o = num(o, type);
	o = num(o, mode & 07777);
	o = num(o, uid);
	o = num(o, gid);
	o = num(o, type == 4 ? 0 : size);
	o = num(o, nlink);
	o = num(o, (long)((rdev >> 8) & 0xfff));
	o = num(o, (long)((rdev & 0xff) | ((rdev >> 12) & 0xfff00)));
	o = num(o, mtime);
	if (type == 8) {
		o = num(o, file_crc(path));
	} else if (type == 10) {
		char target[4096];
		long n = sys6(NR_READLINKAT, AT_FDCWD, (long)path, (long)target, sizeof(target), 0, 0);
		o = num(o, n < 0 ? 0 : ~crc32_update(0xFFFFFFFFu, target, n));
	} else {
		o = num(o, 0);
	}
	*o++ = '\n';
	sys(USER_NR_WRITE, w->out, (long)w->line, o - w->line);
	w->r[TR_ENTRIES]++;
	if (type == 4)
		visit(w, path);
}

/* Every entry of dir other than "." and "..", in the order getdents64 gives. */
static void visit(struct walk *w, const char *dir)
{
	char dents[4096];
	long fd = open_at(dir, O_RDONLY | O_DIRECTORY);
	if (fd < 0) {
		w->r[TR_ERRORS]++;
		return;
	}
	for (long n; (n = sys(NR_GETDENTS64, fd, (long)dents, sizeof(dents))) > 0;) {
		for (long at = 0; at < n;) {
			unsigned short reclen;
			__builtin_memcpy(&reclen, dents + at + 16, 2);
			const char *name = dents + at + 19;
			at += reclen;
			if ((name[0] == '.' && (!name[1] || (name[1] == '.' && !name[2]))))
				continue;
			char path[4096], *o = put(path, dir);
			*o++ = '/';
			o = put(o, name);
			*o = 0;
			if (same(path, "/ext4/manifest") || same(path, "/ext4/lost+found"))
				continue;
			entry(w, path);
		}
	}
	close_fd(fd);
}

/* Removes the regular files below dir whose names end in an even digit. */
static void remove_half(struct walk *w, const char *dir)
{
	char dents[4096];
	long fd = open_at(dir, O_RDONLY | O_DIRECTORY);
	if (fd < 0)
		return;
	for (long n; (n = sys(NR_GETDENTS64, fd, (long)dents, sizeof(dents))) > 0;) {
		for (long at = 0; at < n;) {
			unsigned short reclen;
			__builtin_memcpy(&reclen, dents + at + 16, 2);
			unsigned char type = (unsigned char)dents[at + 18];
			const char *name = dents + at + 19;
			at += reclen;
			if (name[0] == '.' || same(name, "manifest") || same(name, "lost+found"))
				continue;
			char path[4096], *o = put(path, dir);
			*o++ = '/';
			o = put(o, name);
			*o = 0;
			char last = o[-1];
			if (type == 4)
				remove_half(w, path);
			else if (type == 8 && last >= '0' && last <= '9' && !((last - '0') & 1) &&
				 !sys(NR_UNLINKAT, AT_FDCWD, (long)path, 0))
				w->r[TR_REMOVED]++;
		}
	}
	close_fd(fd);
}

int user_main(s64 *results, const unsigned long *start_sp, unsigned long mode)
{
	(void)start_sp;
	struct walk w;
	w.r = results;
	sys6(NR_MKNODAT, AT_FDCWD, (long)"/hd", S_IFBLK | 0600, (long)mode, 0, 0);
	sys(NR_MKDIRAT, AT_FDCWD, (long)"/ext4", 0755);
	w.r[TR_MOUNT] = sys6(NR_MOUNT, (long)"/hd", (long)"/ext4", (long)"ext4", 0, 0, 0);
	if (w.r[TR_MOUNT])
		return 1;
	w.out = open_at("/ext4/manifest", O_CREAT | O_WRONLY | O_TRUNC);
	if (w.out < 0)
		return 2;
	visit(&w, "/ext4");
	close_fd(w.out);
	remove_half(&w, "/ext4");
	sys(NR_SYNC, 0, 0, 0);
	/* The asm-generic statfs record: type, bsize, blocks, bfree, bavail, files, ffree. */
	u64 sfs[15];
	if (!sys(NR_STATFS, (long)"/ext4", (long)sfs, 0)) {
		w.r[TR_BFREE] = (s64)sfs[3];
		w.r[TR_FFREE] = (s64)sfs[6];
	}
	w.r[TR_UMOUNT] = sys(NR_UMOUNT2, (long)"/ext4", 0, 0);
	w.r[TR_DONE] = 0x600d;
	return 0;
}
#endif
