/* The executable link as programs read it, both ABIs: tools such as ps and pidof read
 * /proc/<pid>/exe of every process over and over, and a forked child (a shell's, before
 * any exec) runs the same program as its parent. The program reads its own link many
 * times, forks children that read theirs, and reads it again once they are gone; the
 * suite judges the answers and that the kernel stayed well. */
#include "lib/user.h"
#include "exe_file_calls_slots.h"

#if USER_ABI_64
#define NR_MKDIRAT 34
#define NR_MOUNT 40
#define NR_READLINKAT 78
#define EXE_PATH "/exe_file_calls.a64"
#else
#define NR_MOUNT 21
#define NR_MKDIRAT 323
#define NR_READLINKAT 332
#define EXE_PATH "/exe_file_calls.a32"
#endif
#define AT_FDCWD (-100)

/* 1 when /proc/self/exe names this program, 0 when it names another, -1 when unreadable. */
static long exe_is_me(void)
{
	static const char want[] = EXE_PATH;
	char link[64];
	long n = user_syscall6(NR_READLINKAT, AT_FDCWD, (long)"/proc/self/exe", (long)link, sizeof(link), 0, 0);
	if (n < 0)
		return -1;
	if (n != (long)sizeof(want) - 1)
		return 0;
	for (long i = 0; i < n; i++)
		if (link[i] != want[i])
			return 0;
	return 1;
}

static long reads_naming_me(void)
{
	long same = 0;
	for (int i = 0; i < X_ROUNDS; i++)
		same += exe_is_me() == 1;
	return same;
}

int user_main(s64 *results, const unsigned long *start_sp, unsigned long mode)
{
	(void)start_sp;
	(void)mode;
	user_syscall(NR_MKDIRAT, AT_FDCWD, (long)"/proc", 0555);
	long mounted = user_syscall6(NR_MOUNT, (long)"proc", (long)"/proc", (long)"proc", 0, 0, 0);
	results[X_MOUNT] = mounted == -16 ? 0 : mounted;

	results[X_SELF_READS] = reads_naming_me();
	for (int c = 0; c < X_CHILDREN; c++) {
		long pid = user_fork();
		if (pid == 0) {
			long me = exe_is_me();
			user_exit_group(me == 1 ? X_CHILD_SAME : me == 0 ? X_CHILD_OTHER : X_CHILD_NONE);
		}
		results[X_CHILD_STATUS + c] = user_reap(pid);
	}
	results[X_AFTER_READS] = reads_naming_me();
	results[X_DONE] = 1;
	return 0;
}
