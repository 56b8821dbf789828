/* Extended attributes and ACLs on an ext4 volume of the host-file disk, as a program of
 * either ABI makes them: set, replace, get, list and remove on a file; lsetxattr on a
 * symlink; a raw access ACL set and read back, then opens by a named user and by another
 * user that the entries allow and deny; and four workers on four CPUs growing small files
 * one piece at a time across the inline boundary. The mode is the disk's device number as
 * mknod takes it. The host checks the volume afterwards. */
#include "lib/fs_calls.h"
#include "ext4_xattr_calls_slots.h"

#define XATTR_CREATE 1
#define XATTR_REPLACE 2

static long same(const char *a, const char *b, long n)
{
	for (long i = 0; i < n; i++)
		if (a[i] != b[i])
			return 0;
	return 1;
}

static void put_word(unsigned char *p, unsigned v, int bytes)
{
	for (int i = 0; i < bytes; i++)
		p[i] = (unsigned char)(v >> (8 * i));
}

/* The four workers, one per CPU: each writes its files piece by piece, every file left on
 * disk holding XC_BYTE's pattern. */
static long worker(unsigned w, const char *dir)
{
	long err = fs_bind_cpu(w);
	if (err)
		return err;
	char path[64], prefix[32];
	char *p = prefix;
	for (const char *s = dir; *s; s++)
		*p++ = *s;
	*p++ = '/';
	*p++ = 'w';
	*p++ = (char)('0' + w);
	*p++ = '_';
	*p = 0;
	for (unsigned j = 0; j < XC_FILES; j++) {
		fs_name(path, prefix, j);
		long fd = fs_open(path, FS_O_WRONLY | FS_O_CREAT | FS_O_APPEND, 0644);
		if (fd < 0)
			return fd;
		unsigned size = XC_SIZE(w, j);
		for (unsigned off = 0; off < size; off += XC_PIECE) {
			unsigned char piece[XC_PIECE];
			unsigned n = size - off < XC_PIECE ? size - off : XC_PIECE;
			for (unsigned i = 0; i < n; i++)
				piece[i] = XC_BYTE(w, j, off + i);
			long got = fs_write(fd, piece, n);
			if (got != (long)n)
				return got < 0 ? got : -5;
		}
		fs_close(fd);
	}
	return 0;
}

/* An open by uid with flags in a child: 0 when allowed, or the error. */
static long open_as(unsigned uid, const char *path, long flags)
{
	long pid = user_fork();
	if (pid == 0) {
		long err = fs_sys(FS_NR_SETRESUID, uid, uid, uid);
		if (!err) {
			long fd = fs_open(path, flags, 0);
			err = fd < 0 ? fd : 0;
		}
		user_exit_group(err < 0 ? -err : 0);
	}
	long status = user_reap(pid);
	return status < 0 ? status : -((status >> 8) & 0xff);
}

int user_main(s64 *r, const unsigned long *start_sp, unsigned long mode)
{
	(void)start_sp;
	const char *node = USER_ABI_64 ? "/xattr64.disk" : "/xattr32.disk";
	const char *mnt = USER_ABI_64 ? "/xattr64" : "/xattr32";
	const char *dir = USER_ABI_64 ? "/xattr64/a64" : "/xattr32/a32";
	const char *file = USER_ABI_64 ? "/xattr64/a64/f" : "/xattr32/a32/f";
	const char *link = USER_ABI_64 ? "/xattr64/a64/l" : "/xattr32/a32/l";
	const char *aclf = USER_ABI_64 ? "/xattr64/a64/acl" : "/xattr32/a32/acl";
	char buf[256];

	r[XC_MOUNT] = fs_mount_disk(node, mnt, mode, "acl");
	if (r[XC_MOUNT])
		return 1;
	r[XC_MKDIR] = fs_sys(FS_NR_MKDIRAT, FS_AT_FDCWD, (long)dir, 0755);
	long fd = fs_open(file, FS_O_WRONLY | FS_O_CREAT, 0644);
	r[XC_CREATE] = fd < 0 ? fd : 0;
	fs_close(fd);

	char big[100];
	for (int i = 0; i < 100; i++)
		big[i] = (char)(i * 3 + 1);
	r[XC_SET_USER] = fs_sys5(FS_NR_SETXATTR, (long)file, (long)"user.colour", (long)"blue", 4, 0);
	r[XC_SET_TRUSTED] = fs_sys5(FS_NR_SETXATTR, (long)file, (long)"trusted.big", (long)big, 100, 0);
	r[XC_REPLACE] = fs_sys5(FS_NR_SETXATTR, (long)file, (long)"user.colour", (long)"green", 5, XATTR_REPLACE);
	r[XC_CREATE_AGAIN] = fs_sys5(FS_NR_SETXATTR, (long)file, (long)"user.colour", (long)"red", 3, XATTR_CREATE);
	r[XC_GET_SIZE] = fs_sys5(FS_NR_GETXATTR, (long)file, (long)"user.colour", 0, 0, 0);
	r[XC_GET] = fs_sys5(FS_NR_GETXATTR, (long)file, (long)"user.colour", (long)buf, sizeof(buf), 0);
	r[XC_GET_MATCH] = r[XC_GET] == 5 && same(buf, "green", 5);
	r[XC_GET_SMALL] = fs_sys5(FS_NR_GETXATTR, (long)file, (long)"user.colour", (long)buf, 4, 0);
	long len = fs_sys(FS_NR_LISTXATTR, (long)file, (long)buf, sizeof(buf));
	r[XC_LIST_SIZE] = len;
	int seen = 0;
	for (long at = 0; at < len;) {
		const char *name = buf + at;
		long n = user_text_length(name);
		if (n == 11 && same(name, "user.colour", 11))
			seen |= 1;
		if (n == 11 && same(name, "trusted.big", 11))
			seen |= 2;
		at += n + 1;
	}
	r[XC_LIST_MATCH] = seen == 3;
	r[XC_REMOVE] = fs_sys(FS_NR_REMOVEXATTR, (long)file, (long)"user.colour", 0);
	r[XC_GET_GONE] = fs_sys5(FS_NR_GETXATTR, (long)file, (long)"user.colour", (long)buf, sizeof(buf), 0);
	r[XC_REMOVE_GONE] = fs_sys(FS_NR_REMOVEXATTR, (long)file, (long)"user.colour", 0);

	r[XC_SYMLINK] = fs_sys(FS_NR_SYMLINKAT, (long)"f", FS_AT_FDCWD, (long)link);
	r[XC_LSET] = fs_sys5(FS_NR_LSETXATTR, (long)link, (long)"trusted.link", (long)"to-f", 4, 0);
	r[XC_LGET] = fs_sys5(FS_NR_LGETXATTR, (long)link, (long)"trusted.link", (long)buf, sizeof(buf), 0);
	r[XC_GET_THROUGH] = fs_sys5(FS_NR_GETXATTR, (long)link, (long)"trusted.link", (long)buf, sizeof(buf), 0);
	r[XC_LSET_USER] = fs_sys5(FS_NR_LSETXATTR, (long)link, (long)"user.x", (long)"1", 1, 0);

	/* Version 2, then (tag, permissions, id): the owner rw-, user 1001 r--, the group ---,
	 * the mask r--, others ---. */
	static const unsigned entries[5][3] = {{1, 6, 0xffffffffu}, {2, 4, 1001}, {4, 0, 0xffffffffu},
					       {0x10, 4, 0xffffffffu}, {0x20, 0, 0xffffffffu}};
	unsigned char acl[44];
	put_word(acl, 2, 4);
	for (int i = 0; i < 5; i++) {
		put_word(acl + 4 + i * 8, entries[i][0], 2);
		put_word(acl + 6 + i * 8, entries[i][1], 2);
		put_word(acl + 8 + i * 8, entries[i][2], 4);
	}
	fd = fs_open(aclf, FS_O_WRONLY | FS_O_CREAT, 0600);
	r[XC_ACL_CREATE] = fd < 0 ? fd : 0;
	fs_write(fd, "governed\n", 9);
	fs_close(fd);
	r[XC_ACL_SET] = fs_sys5(FS_NR_SETXATTR, (long)aclf, (long)"system.posix_acl_access", (long)acl, sizeof(acl), 0);
	r[XC_ACL_GET] =
		fs_sys5(FS_NR_GETXATTR, (long)aclf, (long)"system.posix_acl_access", (long)buf, sizeof(buf), 0);
	r[XC_ACL_MATCH] = r[XC_ACL_GET] == (long)sizeof(acl) && same(buf, (const char *)acl, sizeof(acl));
	r[XC_ACL_NAMED_READ] = open_as(1001, aclf, FS_O_RDONLY);
	r[XC_ACL_NAMED_WRITE] = open_as(1001, aclf, FS_O_WRONLY);
	r[XC_ACL_OTHER_READ] = open_as(1002, aclf, FS_O_RDONLY);

	long pids[4];
	for (unsigned w = 0; w < 4; w++) {
		pids[w] = user_fork();
		if (pids[w] == 0) {
			long err = worker(w, dir);
			r[XC_WORKER_ERR + w] = err;
			user_exit_group(err ? 1 : 0);
		}
	}
	s64 statuses = 0;
	for (unsigned w = 0; w < 4; w++)
		statuses |= (s64)(user_reap(pids[w]) & 0xffff) << (16 * w);
	r[XC_WORKERS] = statuses;
	r[XC_UMOUNT] = fs_sys(FS_NR_UMOUNT2, (long)mnt, 0, 0);
	r[XC_DONE] = 0x600d;
	return 0;
}
