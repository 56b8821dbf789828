/* Filters made by libseccomp on the build machine, run as a program of either ABI: the file
 * /seccomp_peer.bpf holds the four call numbers libseccomp resolved for getppid, getuid,
 * getgid and getegid, then the raw program. Mode 0 installs it in one child per call and
 * records what each call got; mode 1 (a filter made for the other architecture) records the
 * status of a child calling getppid under it. */
#include "lib/user.h"
#include "seccomp_peer_slots.h"

#if USER_ABI_64
#define NR_PRCTL 167
#define NR_SECCOMP 277
#define NR_RT_SIGACTION 134
#define NR_GETPPID 173
#else
#define NR_PRCTL 172
#define NR_SECCOMP 383
#define NR_RT_SIGACTION 174
#define NR_GETPPID 64
#endif

#define R ((s64 *)USER_RESULTS_ADDR)
/* Room for the file: the numbers and up to 500 instructions. */
#define BUF_WORDS 1004

struct sock_fprog {
	unsigned short len;
	void *filter;
};
struct user_sigaction {
	void *handler;
	unsigned long flags;
	void *restorer;
	u32 mask[2];
};

#if USER_ABI_64
__attribute__((naked)) static void sig_restorer(void) { __asm__ __volatile__("mov x8, #139\nsvc #0\n"); }
#else
__attribute__((naked)) static void sig_restorer(void) { __asm__ __volatile__("mov r7, #173\nsvc #0\n"); }
#endif

static void on_sigsys(int sig, void *info, void *uctx)
{
	(void)uctx;
	R[SP_GETUID_SIGNO] = sig;
#if USER_ABI_64
	R[SP_GETUID_SYSCALL] = *(const int *)((const char *)info + 24);
#else
	R[SP_GETUID_SYSCALL] = *(const int *)((const char *)info + 16);
#endif
	user_exit_group(0);
}

static long install(const u32 *buf, long bytes)
{
	struct sock_fprog prog = {(unsigned short)((bytes - 16) >> 3), (void *)(buf + 4)};
	user_syscall6(NR_PRCTL, 38 /* PR_SET_NO_NEW_PRIVS */, 1, 0, 0, 0, 0);
	return user_syscall(NR_SECCOMP, 1, 0, (long)&prog);
}

static long child_call(const u32 *buf, long bytes, int which)
{
	long pid = user_fork();
	if (pid == 0) {
		if (which == 1) {
			struct user_sigaction sa = {(void *)on_sigsys, 4 /* SA_SIGINFO */ | 0x04000000 /* SA_RESTORER */,
						    (void *)sig_restorer, {0, 0}};
			user_syscall6(NR_RT_SIGACTION, 31, (long)&sa, 0, 8, 0, 0);
		}
		long installed = install(buf, bytes);
		if (which == 0)
			R[SP_INSTALL] = installed;
		long r = user_syscall((long)(int)buf[which], 0, 0, 0);
		if (which == 0)
			R[SP_GETPPID] = r;
		if (which == 1)
			R[SP_GETUID_RAN] = 1;
		if (which == 2)
			R[SP_GETGID] = r;
		user_exit_group(0);
	}
	return user_reap(pid);
}

int user_main(s64 *results, const unsigned long *start_sp, unsigned long mode)
{
	(void)results;
	(void)start_sp;
	u32 buf[BUF_WORDS];
	long n = user_read_file((char *)buf, sizeof(buf), "/seccomp_peer.bpf");
	R[SP_READ] = n;
	if (n < 24 || (n & 7))
		return 1;
	R[SP_GETUID_RAN] = 0;
	if (mode == 1) {
		/* The other architecture's numbers mean nothing here: getppid is this ABI's. */
		u32 saved = buf[0];
		buf[0] = NR_GETPPID;
		R[SP_OTHER_STATUS] = child_call(buf, n, 0);
		buf[0] = saved;
	} else {
		child_call(buf, n, 0);
		child_call(buf, n, 1);
		child_call(buf, n, 2);
		R[SP_GETEGID_STATUS] = child_call(buf, n, 3);
	}
	R[SP_DONE] = 0x600d;
	return 0;
}
