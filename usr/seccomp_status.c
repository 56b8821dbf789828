/* The mode as /proc/self/status shows it: "Seccomp:\t0" unfiltered, then 2 once a filter
 * (allow everything) is installed. Result slots: 1 and 2 for the two readings (1 when the
 * line shows the mode), 0 the done mark. */
#include "lib/user.h"

#if USER_ABI_64
#define NR_MKDIRAT 34
#define NR_MOUNT 40
#define NR_PRCTL 167
#define NR_SECCOMP 277
#else
#define NR_MKDIRAT 323
#define NR_MOUNT 21
#define NR_PRCTL 172
#define NR_SECCOMP 383
#endif

struct sock_filter {
	unsigned short code;
	unsigned char jt, jf;
	unsigned int k;
};
struct sock_fprog {
	unsigned short len;
	struct sock_filter *filter;
};

static long status_shows(char mode)
{
	char text[2048];
	long n = user_read_file(text, sizeof(text), "/proc/self/status");
	const char *want = "\nSeccomp:\t";
	for (long i = 0; i + 12 <= n; i++) {
		long k = 0;
		while (want[k] && text[i + k] == want[k])
			k++;
		if (!want[k])
			return text[i + k] == mode && text[i + k + 1] == '\n';
	}
	return 0;
}

int user_main(s64 *results, const unsigned long *start_sp, unsigned long mode)
{
	(void)start_sp;
	(void)mode;
	user_syscall(NR_MKDIRAT, -100, (long)"/proc", 0555);
	user_syscall6(NR_MOUNT, (long)"proc", (long)"/proc", (long)"proc", 0, 0, 0);
	results[1] = status_shows('0');
	struct sock_filter allow = {0x06, 0, 0, 0x7fff0000};
	struct sock_fprog prog = {1, &allow};
	user_syscall6(NR_PRCTL, 38 /* PR_SET_NO_NEW_PRIVS */, 1, 0, 0, 0, 0);
	user_syscall(NR_SECCOMP, 1, 0, (long)&prog);
	results[2] = status_shows('2');
	results[0] = 0x600d;
	return 0;
}
