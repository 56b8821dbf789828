/* System calls that audit follows, both ABIs: an open of a name that does not exist (the
 * suite's exit rule records it), and the login identity a process gives itself once and
 * cannot change without the right. */
#include "lib/user.h"
#include "audit_calls_slots.h"

#if USER_ABI_64
#define NR_MKDIRAT 34
#define NR_MOUNT 40
#define NR_CAPSET 91
#define NR_EXECVE 221
#define EXE_PATH "/audit_calls.a64"
#else
#define NR_EXECVE 11
#define EXE_PATH "/audit_calls.a32"
#define NR_MOUNT 21
#define NR_CAPSET 185
#define NR_MKDIRAT 323
#endif
#define AT_FDCWD (-100)

struct cap_header {
	u32 version;
	s32 pid;
};
struct cap_data {
	u32 effective, permitted, inheritable;
};

int user_main(s64 *results, const unsigned long *start_sp, unsigned long mode)
{
	(void)start_sp;
	if (mode == A_MODE_OPEN) {
		results[A_OPEN] = user_syscall(USER_NR_OPENAT, AT_FDCWD, (long)"/nonexist", 0);
		results[A_DONE] = 1;
		return 0;
	}
	if (mode == A_MODE_EXEC) {
		// The program again, with one long argument of plain text and no mode (so the
		// new image makes the open of mode 0).
		char big[10001];
		for (int i = 0; i < 10000; i++)
			big[i] = 'x';
		big[10000] = 0;
		const char *argv[2] = {big, 0};
		results[A_EXEC] = user_syscall(NR_EXECVE, (long)EXE_PATH, (long)argv, 0);
		results[A_DONE] = 1;
		return 0;
	}
	user_syscall(NR_MKDIRAT, AT_FDCWD, (long)"/proc", 0555);
	long mounted = user_syscall6(NR_MOUNT, (long)"proc", (long)"/proc", (long)"proc", 0, 0, 0);
	results[A_MOUNT] = mounted == -16 ? 0 : mounted;
	results[A_LOGINUID_UNSET] = user_file_is("/proc/self/loginuid", "4294967295");
	results[A_FIRST_WRITE] = user_write_file("/proc/self/loginuid", "1000");
	struct cap_header header = {0x20080522, 0};
	struct cap_data none[2] = {{0, 0, 0}, {0, 0, 0}};
	results[A_CAPSET] = user_syscall(NR_CAPSET, (long)&header, (long)none, 0);
	results[A_SECOND_WRITE] = user_write_file("/proc/self/loginuid", "1001");
	results[A_DONE] = 1;
	return 0;
}
