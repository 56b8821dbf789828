/* A seeded file workload on an ext4 volume that runs until the machine is killed: across
 * 20 directories it creates, overwrites, appends to, truncates, punches holes in, renames,
 * links and unlinks files, and now and then writes a file that it keeps: fsynced with its directory, then
 * named on the console with its length and CRC-32 ("ext4-cut: kept N PATH LEN CRC"), and
 * never touched again. The mode holds the disk's device number (bits 0-31), the seed
 * (bits 32-47) and the data mode (bits 48-49: 0 ordered, 1 journal, 2 writeback with
 * journal checksums). The host cuts the run and holds each kept file to the image. */
#include "ext4_user.h"

#if !USER_ABI_64
USER_MAIN_64_ONLY
#else

#define NR_MKNODAT 33
#define NR_MKDIRAT 34
#define NR_UNLINKAT 35
#define NR_MOUNT 40
#define NR_FTRUNCATE 46
#define NR_FALLOCATE 47
#define NR_LSEEK 62
#define NR_FSYNC 82
#define NR_LINKAT 37
#define NR_RENAMEAT2 276

#define DIRS 20
#define LIVE 8


#define MAX_LEN 20000
/* fallocate: free the range, keep the size. */
#define PUNCH_HOLE_KEEP_SIZE 3

static u32 next(u64 *rng)
{
	*rng = *rng * 6364136223846793005ULL + 1442695040888963407ULL;
	return (u32)(*rng >> 33);
}

static void fill(u64 *rng, char *bytes, long len)
{
	u32 x = next(rng);
	for (long i = 0; i < len; i++) {
		x = x * 1103515245u + 12345u;
		bytes[i] = (char)(x >> 16);
	}
}

static u32 crc32(const char *p, long len)
{
	u32 c = 0xFFFFFFFFu;
	for (long i = 0; i < len; i++) {
		c ^= (unsigned char)p[i];
		for (int k = 0; k < 8; k++)
			c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
	}
	return ~c;
}

/* "/ext4/d<d>/<kind><n>" into out; returns out. */
static char *name(char *out, int d, char kind, long n)
{
	const char *root = "/ext4/d";
	char *o = out;
	while (*root)
		*o++ = *root++;
	o = user_decimal(o, d);
	if (kind) {
		*o++ = '/';
		*o++ = kind;
		user_decimal(o, n);
	}
	return out;
}

static char *append(char *o, const char *s)
{
	while (*s)
		*o++ = *s++;
	return o;
}

int user_main(s64 *results, const unsigned long *start_sp, unsigned long mode)
{
	(void)start_sp;
	static const char *const data_opts[] = {"", "data=journal", "data=writeback,journal_checksum", ""};
	u64 rng = (mode >> 32) & 0xFFFF;
	char bytes[MAX_LEN];
	sys6(NR_MKNODAT, AT_FDCWD, (long)"/hd", S_IFBLK | 0600, (long)(mode & 0xFFFFFFFF), 0, 0);
	sys6(NR_MKNODAT, AT_FDCWD, (long)"/kmsg", S_IFCHR | 0600, 1 << 8 | 11, 0, 0);
	sys(NR_MKDIRAT, AT_FDCWD, (long)"/ext4", 0755);
	results[1] = sys6(NR_MOUNT, (long)"/hd", (long)"/ext4", (long)"ext4", 0, (long)data_opts[(mode >> 48) & 3], 0);
	long kmsg = open_at("/kmsg", O_WRONLY);
	if (results[1] || kmsg < 0)
		return 1;
	char p[64], q[64], line[128];
	for (int d = 0; d < DIRS; d++)
		sys(NR_MKDIRAT, AT_FDCWD, (long)name(p, d, 0, 0), 0755);
	long kept = 0, links = 0;
	for (;;) {
		int d = (int)(next(&rng) % DIRS), f = (int)(next(&rng) % LIVE);
		name(p, d, 'f', f);
		long fd, len;
		switch (next(&rng) % 8) {
		case 0: /* create or overwrite */
			fd = open_at(p, O_CREAT | O_TRUNC | O_WRONLY);
			len = next(&rng) % MAX_LEN;
			fill(&rng, bytes, len);
			sys(USER_NR_WRITE, fd, (long)bytes, len);
			close_fd(fd);
			break;
		case 1: /* append */
		case 2: /* overwrite a range */
			fd = open_at(p, O_CREAT | O_WRONLY);
			sys(NR_LSEEK, fd, next(&rng) % 2 ? 0 : next(&rng) % 12000, next(&rng) % 2 ? SEEK_END : SEEK_SET);
			len = next(&rng) % 9000;
			fill(&rng, bytes, len);
			sys(USER_NR_WRITE, fd, (long)bytes, len);
			close_fd(fd);
			break;
		case 3: /* truncate, up or down, or punch a hole */
			fd = open_at(p, O_CREAT | O_WRONLY);
			if (next(&rng) % 2) {
				sys(NR_FTRUNCATE, fd, next(&rng) % 30000, 0);
			} else {
				long at = next(&rng) % 20000;
				sys6(NR_FALLOCATE, fd, PUNCH_HOLE_KEEP_SIZE, at, next(&rng) % 12000 + 1, 0, 0);
			}
			close_fd(fd);
			break;
		case 4: /* rename over another live name, maybe in another directory */
			sys6(NR_RENAMEAT2, AT_FDCWD, (long)p, AT_FDCWD, (long)name(q, (int)(next(&rng) % DIRS), 'f', next(&rng) % LIVE), 0, 0);
			break;
		case 5: /* a hard link that the churn may remove again */
			sys6(NR_LINKAT, AT_FDCWD, (long)p, AT_FDCWD, (long)name(q, (int)(next(&rng) % DIRS), 'l', links++ % 16), 0, 0);
			break;
		case 6:
			sys(NR_UNLINKAT, AT_FDCWD, (long)(next(&rng) % 2 ? p : name(q, d, 'l', next(&rng) % 16)), 0);
			break;
		default: { /* a kept file: fsynced with its directory, then named */
			name(p, d, 'k', kept);
			fd = open_at(p, O_CREAT | O_TRUNC | O_WRONLY);
			len = next(&rng) % MAX_LEN;
			fill(&rng, bytes, len);
			long n = sys(USER_NR_WRITE, fd, (long)bytes, len);
			long err = sys(NR_FSYNC, fd, 0, 0);
			close_fd(fd);
			long dfd = open_at(name(q, d, 0, 0), O_DIRECTORY);
			long derr = sys(NR_FSYNC, dfd, 0, 0);
			close_fd(dfd);
			char *o = append(line, n == len && !err && !derr ? "ext4-cut: kept " : "ext4-cut: failed ");
			o = user_decimal(o, kept);
			*o++ = ' ';
			o = append(o, p + 5);
			*o++ = ' ';
			o = user_decimal(o, len);
			*o++ = ' ';
			o = user_decimal(o, crc32(bytes, len));
			*o++ = '\n';
			sys(USER_NR_WRITE, kmsg, (long)line, o - line);
			kept++;
		}
		}
	}
}
#endif
