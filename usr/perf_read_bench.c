/* The loops of the counter-read benchmark: mode = (n << 4) | kind. Kind 1 makes n read(2)
 * calls on an instructions counter the program opened on itself, kind 2 n reads of a
 * task-clock counter, kind 3 n empty calls (getppid). Slot 0 gets n, slot 1 the calls that
 * failed. The 32-bit build only reports that it ran. */
#include "lib/user.h"
#include "lib/perf_attr.h"

#if USER_ABI_64
#define NR_PERF_EVENT_OPEN 241
#define NR_GETPPID 173

#define TYPE_HARDWARE 0
#define TYPE_SOFTWARE 1
#define HW_INSTRUCTIONS 1
#define SW_TASK_CLOCK 1
#define FLAG_EXCLUDE_HV (1ULL << 6)

static long open_counter(unsigned int type, unsigned long long config)
{
	struct attr a;
	perf_attr_init(&a, type, config);
	a.flags = FLAG_EXCLUDE_HV;
	return user_syscall6(NR_PERF_EVENT_OPEN, (long)&a, 0, -1, -1, 0, 0);
}

static long reads(long fd, unsigned long n)
{
	long failures = 0;
	for (unsigned long i = 0; i < n; i++) {
		unsigned long long v = 0;
		failures += user_syscall(USER_NR_READ, fd, (long)&v, 8) != 8;
	}
	return failures;
}
#endif

int user_main(s64 *results, const unsigned long *start_sp, unsigned long mode)
{
	(void)start_sp;
	unsigned long kind = mode & 0xf, n = mode >> 4;
	long failures = 0;
#if USER_ABI_64
	if (kind == 1 || kind == 2) {
		long fd = kind == 1 ? open_counter(TYPE_HARDWARE, HW_INSTRUCTIONS) : open_counter(TYPE_SOFTWARE, SW_TASK_CLOCK);
		if (fd < 0)
			return 2;
		failures = reads(fd, n);
		user_syscall(USER_NR_CLOSE, fd, 0, 0);
	} else if (kind == 3) {
		for (unsigned long i = 0; i < n; i++)
			failures += user_syscall(NR_GETPPID, 0, 0, 0) <= 0;
	}
#else
	(void)kind;
#endif
	results[0] = (s64)n;
	results[1] = failures;
	return 0;
}
