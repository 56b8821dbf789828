/* The loops of the file-calls benchmark, 64-bit: mode = (n << 4) | kind. Kind 1 makes n
 * empty system calls, kind 2 opens and closes a cached three-component path n times,
 * kind 3 reads the first 4 KiB of a cached file n times with pread. Every run first makes
 * the path and the file (the later runs find them), so the difference of two runs is the
 * loops alone. */
#include "lib/user.h"

#define NR_MKDIRAT 34
#define NR_OPENAT 56
#define NR_CLOSE 57
#define NR_WRITE 64
#define NR_PREAD64 67
#define NR_GETPPID 173
#define AT_FDCWD -100
#define O_RDONLY 0
#define O_RDWR 2
#define O_CREAT 0100

int user_main(s64 *results, const unsigned long *start_sp, unsigned long mode)
{
	(void)start_sp;
	unsigned long kind = mode & 0xf, n = mode >> 4;
	static const char top[] = "/vbench", dir[] = "/vbench/dir", file[] = "/vbench/dir/file";
	unsigned char page[4096];
	long failures = 0;

	user_syscall(NR_MKDIRAT, AT_FDCWD, (long)top, 0755);
	user_syscall(NR_MKDIRAT, AT_FDCWD, (long)dir, 0755);
	long fd = user_syscall6(NR_OPENAT, AT_FDCWD, (long)file, O_RDWR | O_CREAT, 0644, 0, 0);
	for (int i = 0; i < 4096; i++)
		page[i] = (unsigned char)(i * 3 + 1);
	/* Only the first run finds the file empty and fills it. */
	long have = fd < 0 ? fd : user_syscall6(NR_PREAD64, fd, (long)page, 1, 0, 0, 0);
	if (have == 0)
		have = user_syscall(NR_WRITE, fd, (long)page, 4096) == 4096 ? 1 : -1;
	if (have < 0)
		failures++;

	for (unsigned long i = 0; i < n; i++) {
		if (kind == 1) {
			user_syscall(NR_GETPPID, 0, 0, 0);
		} else if (kind == 2) {
			long f = user_syscall6(NR_OPENAT, AT_FDCWD, (long)file, O_RDONLY, 0, 0, 0);
			if (f < 0 || user_syscall(NR_CLOSE, f, 0, 0))
				failures++;
		} else if (kind == 3) {
			if (user_syscall6(NR_PREAD64, fd, (long)page, 4096, 0, 0, 0) != 4096)
				failures++;
		}
	}
	user_syscall(NR_CLOSE, fd, 0, 0);
	results[0] = (s64)n;
	results[1] = failures;
	return 0;
}
