/* File-based encryption from a program of either ABI on the ext4 volume of the host-file
 * disk (made with -O encrypt; its device number is the mode): a 64-byte key added, a
 * version-2 policy (AES-256-XTS contents, AES-256-CTS names, padding 32) set on an empty
 * directory of the ABI's own, files, a subdirectory and fast and slow links made in it and
 * read back; the key removed: readdir shows no-key names, opening and creating are ENOKEY,
 * a no-key name is unlinked; the key added back: plaintext names and contents again; an
 * unencrypted file refused a move in (EXDEV); four processes on four CPUs writing encrypted
 * files at once. All through the raw ioctls. With INLINE_MODE in the mode the volume is
 * mounted "inlinecrypt" and the files go under the ABI's directory with an "i" after it. */
#include "ext4_user.h"
#include "fscrypt_calls_slots.h"

#if USER_ABI_64
#define NR_MKNODAT 33
#define NR_MKDIRAT 34
#define NR_UNLINKAT 35
#define NR_SYMLINKAT 36
#define NR_UMOUNT2 39
#define NR_MOUNT 40
#define NR_IOCTL 29
#define NR_GETDENTS64 61
#define NR_READLINKAT 78
#define NR_RENAMEAT2 276
#define NR_SCHED_SETAFFINITY 122
#define DIR_NAME "/ext4/a64"
#else
#define NR_MKNODAT 324
#define NR_MKDIRAT 323
#define NR_UNLINKAT 328
#define NR_SYMLINKAT 331
#define NR_UMOUNT2 52
#define NR_MOUNT 21
#define NR_IOCTL 54
#define NR_GETDENTS64 217
#define NR_READLINKAT 332
#define NR_RENAMEAT2 382
#define NR_SCHED_SETAFFINITY 241
#define DIR_NAME "/ext4/a32"
#endif

#define INLINE_MODE (1ul << 31)
#define FS_IOC_SET_ENCRYPTION_POLICY 0x800c6613
#define FS_IOC_ADD_ENCRYPTION_KEY 0xc0506617
#define FS_IOC_REMOVE_ENCRYPTION_KEY 0xc0406618

struct key_spec {
	unsigned type, reserved;
	unsigned char u[32];
};
struct add_arg {
	struct key_spec spec;
	unsigned raw_size, key_id, reserved[8];
	unsigned char raw[64];
};
struct remove_arg {
	struct key_spec spec;
	unsigned status_flags, reserved[5];
};
struct policy_v2 {
	unsigned char version, contents, names, flags, reserved[4];
	unsigned char identifier[16];
};

static void zero(void *p, unsigned long n)
{
	for (unsigned long i = 0; i < n; i++)
		((volatile unsigned char *)p)[i] = 0;
}

static unsigned long text_len(const char *s)
{
	unsigned long n = 0;
	while (s[n])
		n++;
	return n;
}

static void join(char *out, const char *a, const char *b)
{
	unsigned long i = 0, j = 0;
	while (a[j])
		out[i++] = a[j++];
	out[i++] = '/';
	for (j = 0; b[j]; j++)
		out[i++] = b[j];
	out[i] = 0;
}

/* The byte at offset i of the file with this seed. */
static char pattern(unsigned long i, unsigned seed) { return (char)(((i + seed * 977) * 2654435761u) >> 24); }

static long write_file(const char *path, unsigned long size, unsigned seed)
{
	char buf[4096];
	long fd = open_at(path, O_WRONLY | O_CREAT | O_TRUNC);
	if (fd < 0)
		return fd;
	for (unsigned long off = 0; off < size; off += sizeof(buf)) {
		unsigned long n = size - off < sizeof(buf) ? size - off : sizeof(buf);
		for (unsigned long i = 0; i < n; i++)
			buf[i] = pattern(off + i, seed);
		if (sys(USER_NR_WRITE, fd, (long)buf, (long)n) != (long)n) {
			close_fd(fd);
			return -1;
		}
	}
	close_fd(fd);
	return 0;
}

/* 0 when the file holds exactly what write_file wrote. */
static long check_file(const char *path, unsigned long size, unsigned seed)
{
	char buf[4096];
	long fd = open_at(path, O_RDONLY);
	if (fd < 0)
		return fd;
	unsigned long off = 0;
	long n;
	while ((n = sys(USER_NR_READ, fd, (long)buf, sizeof(buf))) > 0) {
		for (long i = 0; i < n; i++)
			if (buf[i] != pattern(off + (unsigned long)i, seed)) {
				close_fd(fd);
				return 1;
			}
		off += (unsigned long)n;
	}
	close_fd(fd);
	return n < 0 ? n : off != size;
}

static long check_link(const char *path, const char *target)
{
	char buf[512];
	long n = sys6(NR_READLINKAT, AT_FDCWD, (long)path, (long)buf, sizeof(buf), 0, 0);
	if (n != (long)text_len(target))
		return 1;
	for (long i = 0; i < n; i++)
		if (buf[i] != target[i])
			return 1;
	return 0;
}

static const char slow_target[] = "/a/slow/link/target/that/does/not/fit/in/the/inode/"
				   "and/goes/to/a/block/of/its/own/with/its/ciphertext/length/first";

static const struct {
	const char *name;
	unsigned long size;
} files[] = {{"one", 1}, {"page", 4096}, {"sub/multi", 3 * 4096 + 100}, {"big", 300000}};

/* Everything made under enc read back: the number of wrong files and links. */
static long check_all(const char *enc)
{
	char p[256];
	long wrong = 0;
	for (unsigned f = 0; f < sizeof(files) / sizeof(files[0]); f++) {
		join(p, enc, files[f].name);
		wrong += check_file(p, files[f].size, f + 1) != 0;
	}
	join(p, enc, "fast");
	wrong += check_link(p, "fast/target") != 0;
	join(p, enc, "slow");
	wrong += check_link(p, slow_target) != 0;
	return wrong;
}

struct dirent64 {
	unsigned long long ino;
	long long off;
	unsigned short reclen;
	unsigned char type;
	char name[];
};

static int same(const char *a, const char *b)
{
	while (*a && *a == *b)
		a++, b++;
	return *a == *b;
}

/* Counts the entries of enc and those shown under a plaintext name; keeps a no-key name of
 * a regular file (the first) in file_name. */
static long list(const char *enc, long *plain, char *file_name)
{
	char buf[4096];
	long fd = open_at(enc, O_RDONLY | O_DIRECTORY);
	if (fd < 0)
		return fd;
	long count = 0, n;
	*plain = 0;
	file_name[0] = 0;
	while ((n = sys(NR_GETDENTS64, fd, (long)buf, sizeof(buf))) > 0) {
		for (long at = 0; at < n;) {
			struct dirent64 *d = (struct dirent64 *)(buf + at);
			at += d->reclen;
			if (same(d->name, ".") || same(d->name, ".."))
				continue;
			count++;
			static const char *const shown[] = {"one", "page", "sub", "big", "fast", "slow", "plain"};
			for (unsigned i = 0; i < sizeof(shown) / sizeof(shown[0]); i++)
				*plain += same(d->name, shown[i]);
			if (d->type == 8 && !file_name[0]) {
				unsigned long i = 0;
				for (; d->name[i]; i++)
					file_name[i] = d->name[i];
				file_name[i] = 0;
			}
		}
	}
	close_fd(fd);
	return n < 0 ? n : count;
}

static long add_key(long fd, unsigned char identifier[16])
{
	struct add_arg a;
	zero(&a, sizeof(a));
	a.spec.type = 2; /* by identifier */
	a.raw_size = 64;
	for (int i = 0; i < 64; i++)
		a.raw[i] = (unsigned char)(i * 37 + 11);
	long r = sys(NR_IOCTL, fd, FS_IOC_ADD_ENCRYPTION_KEY, (long)&a);
	for (int i = 0; i < 16; i++)
		identifier[i] = a.spec.u[i];
	zero(&a, sizeof(a));
	return r;
}

int user_main(s64 *results, const unsigned long *start_sp, unsigned long mode)
{
	volatile s64 *r = results;
	char p[256], q[256], nokey[256];
	unsigned char identifier[16];
	(void)start_sp;
	const int inline_crypt = (mode & INLINE_MODE) != 0;
	mode &= ~INLINE_MODE;
	sys6(NR_MKNODAT, AT_FDCWD, (long)"/hd", S_IFBLK | 0600, (long)mode, 0, 0);
	sys(NR_MKDIRAT, AT_FDCWD, (long)"/ext4", 0755);
	r[FC_MOUNT] = sys6(NR_MOUNT, (long)"/hd", (long)"/ext4", (long)"ext4", 0,
			   inline_crypt ? (long)"inlinecrypt" : 0, 0);
	if (r[FC_MOUNT])
		return 1;
	const char *top = inline_crypt ? DIR_NAME "i" : DIR_NAME;
	char enc[64], plain_dir[64];
	sys(NR_MKDIRAT, AT_FDCWD, (long)top, 0755);
	join(enc, top, "enc");
	join(plain_dir, top, "plain");
	sys(NR_MKDIRAT, AT_FDCWD, (long)enc, 0755);
	sys(NR_MKDIRAT, AT_FDCWD, (long)plain_dir, 0755);
	long root = open_at("/ext4", O_RDONLY | O_DIRECTORY);
	r[FC_ADD] = add_key(root, identifier);
	long dir = open_at(enc, O_RDONLY | O_DIRECTORY);
	struct policy_v2 pol;
	zero(&pol, sizeof(pol));
	pol.version = 2;
	pol.contents = 1; /* AES-256-XTS */
	pol.names = 4;	  /* AES-256-CTS */
	pol.flags = 3;	  /* padding 32 */
	for (int i = 0; i < 16; i++)
		pol.identifier[i] = identifier[i];
	r[FC_POLICY] = sys(NR_IOCTL, dir, FS_IOC_SET_ENCRYPTION_POLICY, (long)&pol);
	close_fd(dir);
	if (r[FC_ADD] || r[FC_POLICY])
		return 1;
	join(p, enc, "sub");
	long made = sys(NR_MKDIRAT, AT_FDCWD, (long)p, 0755);
	for (unsigned f = 0; f < sizeof(files) / sizeof(files[0]) && !made; f++) {
		join(p, enc, files[f].name);
		made = write_file(p, files[f].size, f + 1);
	}
	join(p, enc, "fast");
	if (!made)
		made = sys(NR_SYMLINKAT, (long)"fast/target", AT_FDCWD, (long)p);
	join(p, enc, "slow");
	if (!made)
		made = sys(NR_SYMLINKAT, (long)slow_target, AT_FDCWD, (long)p);
	r[FC_MADE] = made;
	r[FC_WRONG] = check_all(enc);
	join(p, plain_dir, "plain");
	write_file(p, 10, 9);
	join(q, enc, "plain");
	r[FC_EXDEV] = sys6(NR_RENAMEAT2, AT_FDCWD, (long)p, AT_FDCWD, (long)q, 0, 0);

	struct remove_arg rm;
	zero(&rm, sizeof(rm));
	rm.spec.type = 2;
	for (int i = 0; i < 16; i++)
		rm.spec.u[i] = identifier[i];
	r[FC_REMOVE] = sys(NR_IOCTL, root, FS_IOC_REMOVE_ENCRYPTION_KEY, (long)&rm);
	long plain_shown;
	r[FC_LISTED] = list(enc, &plain_shown, nokey);
	r[FC_PLAIN_SHOWN] = plain_shown;
	join(p, enc, nokey);
	long fd = open_at(p, O_RDONLY);
	r[FC_OPEN_NOKEY] = fd < 0 ? fd : 0;
	if (fd >= 0)
		close_fd(fd);
	join(q, enc, "new");
	fd = open_at(q, O_WRONLY | O_CREAT);
	r[FC_CREATE_NOKEY] = fd < 0 ? fd : 0;
	if (fd >= 0)
		close_fd(fd);
	/* The no-key name of the largest file would do as well; the first regular file goes. */
	r[FC_UNLINK_NOKEY] = nokey[0] ? sys(NR_UNLINKAT, AT_FDCWD, (long)p, 0) : -1;
	r[FC_READD] = add_key(root, identifier);
	/* The unlinked file is one of the four: count what the others read back. */
	long wrong = check_all(enc);
	r[FC_WRONG_AFTER] = wrong - 1;

	long pids[4];
	for (int c = 0; c < 4; c++) {
		pids[c] = user_fork();
		if (pids[c] == 0) {
			unsigned long cpus = 1ul << c;
			sys(NR_SCHED_SETAFFINITY, 0, sizeof(cpus), (long)&cpus);
			char name[16] = "four-0";
			name[5] = (char)('0' + c);
			char path[256];
			join(path, enc, name);
			long bad = write_file(path, 200000 + (unsigned long)c * 4096, 20 + (unsigned)c) != 0 ||
				   check_file(path, 200000 + (unsigned long)c * 4096, 20 + (unsigned)c) != 0;
			user_exit_group(bad ? 1 : 0);
		}
	}
	r[FC_FOUR] = 0;
	for (int c = 0; c < 4; c++)
		if (user_reap(pids[c]) != 0)
			r[FC_FOUR] |= 1 << c;
	close_fd(root);
	r[FC_UMOUNT] = sys(NR_UMOUNT2, (long)"/ext4", 0, 0);
	r[FC_DONE] = 0x600d;
	return 0;
}
