/* The loops of the bpf map benchmark, 64-bit: mode = (n << 4) | kind. Kind 1 updates and
 * looks up one 8-byte value of an array map through the bpf call n times; kind 2 writes and
 * reads 8 bytes at the start of a file on tmpfs with pwrite64 and pread64 n times. The suite
 * runs the 64-bit build. */
#include "lib/user.h"

#if USER_ABI_64
#define NR_MKDIRAT 34
#define NR_MOUNT 40
#define NR_OPENAT 56
#define NR_PREAD64 67
#define NR_PWRITE64 68
#define NR_BPF 280
#else
#define NR_MOUNT 21
#define NR_PREAD64 180
#define NR_PWRITE64 181
#define NR_OPENAT 322
#define NR_MKDIRAT 323
#define NR_BPF 386
#endif
#define AT_FDCWD (-100)

struct rec {
	u64 w[14];
};

static void clear(struct rec *r)
{
	for (int i = 0; i < 14; i++)
		((volatile u64 *)r->w)[i] = 0;
}

int user_main(s64 *results, const unsigned long *start_sp, unsigned long mode)
{
	(void)start_sp;
	unsigned long kind = mode & 0xf, n = mode >> 4;
	long failures = 0;
	u64 value = 0;
	u32 key = 0;
	if (kind == 1) {
		struct rec r;
		clear(&r);
		r.w[0] = 2 | (u64)4 << 32;  /* array, 4-byte key */
		r.w[1] = 8 | (u64)1 << 32;  /* 8-byte value, one entry */
		long fd = user_syscall(NR_BPF, 0, (long)&r, sizeof(r));
		if (fd < 0)
			failures++;
		struct rec e;
		clear(&e);
		e.w[0] = (u64)fd;
		e.w[1] = (u64)(unsigned long)&key;
		e.w[2] = (u64)(unsigned long)&value;
		for (unsigned long i = 0; i < n; i++) {
			value = i;
			if (user_syscall(NR_BPF, 2, (long)&e, 112) != 0)
				failures++;
			if (user_syscall(NR_BPF, 1, (long)&e, 112) != 0 || value != i)
				failures++;
		}
		user_syscall(USER_NR_CLOSE, fd, 0, 0);
	} else {
		user_syscall(NR_MKDIRAT, AT_FDCWD, (long)"/bpfbench", 0755);
		user_syscall6(NR_MOUNT, (long)"tmpfs", (long)"/bpfbench", (long)"tmpfs", 0, 0, 0);
		long fd = user_syscall(NR_OPENAT, AT_FDCWD, (long)"/bpfbench/value", 0102 /* O_RDWR | O_CREAT */);
		if (fd < 0)
			failures++;
		for (unsigned long i = 0; i < n; i++) {
			value = i;
			if (user_syscall6(NR_PWRITE64, fd, (long)&value, 8, 0, 0, 0) != 8)
				failures++;
			if (user_syscall6(NR_PREAD64, fd, (long)&value, 8, 0, 0, 0) != 8 || value != i)
				failures++;
		}
		user_syscall(USER_NR_CLOSE, fd, 0, 0);
	}
	results[0] = (s64)n;
	results[1] = failures;
	return 0;
}
