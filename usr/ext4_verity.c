/* fs-verity from a program of either ABI on the ext4 volume of the host-file disk (its
 * device number is the low half of the mode, the phase the high half). Sealing: the ABI's
 * 16 MiB file is made a verity file, read whole by four processes pinned to four CPUs,
 * measured, and refused for writing. Checking (a later boot): measured again and read page
 * by page, counting the pages whose read fails with EIO and the ones with wrong bytes.
 * Cutting: the ABI's file is enabled on a volume mounted with commit=600; the kernel suite
 * stops the enable while the tree is built and the host cuts the machine, so the call
 * returns only when the cut came too late. */
#include "ext4_user.h"
#include "ext4_verity_slots.h"

#if USER_ABI_64
#define NR_MKNODAT 33
#define NR_MKDIRAT 34
#define NR_UMOUNT2 39
#define NR_MOUNT 40
#define NR_IOCTL 29
#define NR_LSEEK 62
#define NR_SCHED_SETAFFINITY 122
#define FILE_NAME "/ext4/a64.bin"
#else
#define NR_MKNODAT 324
#define NR_MKDIRAT 323
#define NR_UMOUNT2 52
#define NR_MOUNT 21
#define NR_IOCTL 54
#define NR_LSEEK 19
#define NR_SCHED_SETAFFINITY 241
#define FILE_NAME "/ext4/a32.bin"
#endif

#define FS_IOC_ENABLE_VERITY 0x40806685
#define FS_IOC_MEASURE_VERITY 0xc0046686
#define EIO 5

struct enable_arg {
	unsigned version, hash_algorithm, block_size, salt_size;
	unsigned long long salt_ptr;
	unsigned sig_size, reserved1;
	unsigned long long sig_ptr;
	unsigned long long reserved2[11];
};

struct digest {
	unsigned short algorithm, size;
	unsigned char bytes[64];
};

/* The byte of the file at offset i, as the host wrote it. */
static unsigned char pattern(unsigned long i) { return (unsigned char)(((unsigned)i * 2654435761u) >> 24); }

/* Pages from first on whose bytes are not the pattern's (-1 when a read fails). */
static long read_all(long fd, char *buf)
{
	long wrong = 0;
	sys(NR_LSEEK, fd, 0, SEEK_SET);
	for (unsigned long page = 0; page < EV_FILE_SIZE / 4096; page++) {
		if (sys(USER_NR_READ, fd, (long)buf, 4096) != 4096)
			return -1;
		for (int i = 0; i < 4096; i++)
			if ((unsigned char)buf[i] != pattern(page * 4096 + (unsigned long)i)) {
				wrong++;
				break;
			}
	}
	return wrong;
}

static void measure(volatile s64 *r, long fd)
{
	struct digest d;
	d.algorithm = 0;
	d.size = 64;
	r[EV_MEASURE] = sys(NR_IOCTL, fd, FS_IOC_MEASURE_VERITY, (long)&d);
	r[EV_ALG] = d.algorithm;
	r[EV_SIZE] = d.size;
	for (int w = 0; w < 4; w++) {
		s64 v = 0;
		for (int b = 0; b < 8; b++)
			v |= (s64)d.bytes[w * 8 + b] << (8 * b);
		r[EV_DIGEST + w] = v;
	}
}

int user_main(s64 *results, const unsigned long *start_sp, unsigned long mode)
{
	volatile s64 *r = results;
	char buf[4096];
	(void)start_sp;
	unsigned long dev = mode & ((1ul << EV_PHASE_SHIFT) - 1);
	unsigned long phase = mode >> EV_PHASE_SHIFT;
	sys6(NR_MKNODAT, AT_FDCWD, (long)"/hd", S_IFBLK | 0600, (long)dev, 0, 0);
	sys(NR_MKDIRAT, AT_FDCWD, (long)"/ext4", 0755);
	r[EV_MOUNT] = sys6(NR_MOUNT, (long)"/hd", (long)"/ext4", (long)"ext4", 0,
			   phase == EV_PHASE_CUT ? (long)"commit=600" : 0, 0);
	if (r[EV_MOUNT])
		return 1;
	long fd = open_at(FILE_NAME, O_RDONLY);
	r[EV_OPEN] = fd < 0 ? fd : 0;
	if (fd < 0)
		return 1;
	if (phase == EV_PHASE_SEAL || phase == EV_PHASE_CUT) {
		struct enable_arg arg;
		/* Byte by byte: no library routine clears it here. */
		for (unsigned i = 0; i < sizeof(arg); i++)
			((volatile unsigned char *)&arg)[i] = 0;
		arg.version = 1;
		arg.hash_algorithm = 1;
		arg.block_size = 4096;
		r[EV_ENABLE] = sys(NR_IOCTL, fd, FS_IOC_ENABLE_VERITY, (long)&arg);
		if (phase == EV_PHASE_CUT)
			return 2;
		long pids[4];
		for (int c = 0; c < 4; c++) {
			pids[c] = user_fork();
			if (pids[c] == 0) {
				unsigned long cpus = 1ul << c;
				sys(NR_SCHED_SETAFFINITY, 0, sizeof(cpus), (long)&cpus);
				long own = open_at(FILE_NAME, O_RDONLY);
				user_exit_group(own >= 0 && read_all(own, buf) == 0 ? 0 : 1);
			}
		}
		r[EV_FOUR] = 0;
		for (int c = 0; c < 4; c++)
			if (user_reap(pids[c]) != 0)
				r[EV_FOUR] |= 1 << c;
		measure(r, fd);
	} else {
		measure(r, fd);
		s64 bad = 0, first = -1, wrong = 0;
		for (unsigned long page = 0; page < EV_FILE_SIZE / 4096; page++) {
			sys(NR_LSEEK, fd, (long)(page * 4096), SEEK_SET);
			long n = sys(USER_NR_READ, fd, (long)buf, 4096);
			if (n == -EIO) {
				if (first < 0)
					first = (s64)page;
				bad++;
				continue;
			}
			for (int i = 0; i < 4096; i++)
				if (n != 4096 || (unsigned char)buf[i] != pattern(page * 4096 + (unsigned long)i)) {
					wrong++;
					break;
				}
		}
		r[EV_BAD_PAGES] = bad;
		r[EV_FIRST_BAD] = first;
		r[EV_WRONG] = wrong;
	}
	long w = open_at(FILE_NAME, O_RDWR);
	r[EV_WRITE_OPEN] = w < 0 ? w : 0;
	if (w >= 0)
		close_fd(w);
	close_fd(fd);
	r[EV_UMOUNT] = sys(NR_UMOUNT2, (long)"/ext4", 0, 0);
	r[EV_DONE] = 0x600d;
	return 0;
}
