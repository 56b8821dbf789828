/* Descriptor controls as a user program makes them, built for both ABIs: fcntl on a memory
 * file (copies, flags, seals over a shared mapping, the pipe commands on a file that is no
 * pipe, the owner), poll over a ready, a negative and a closed descriptor, select on a
 * closed one, pselect6's time written back, ioctl, the root directory read with
 * getdents64 and the old 32-bit getdents, seals and SIGRTMIN readiness signals on a real
 * pipe, and a poll stopped and continued past its deadline. The test that starts it judges
 * the results. */
#include "lib/user.h"
#include "fcntl_poll_slots.h"

#if USER_ABI_64
#define NR_MEMFD_CREATE 279
#define NR_MMAP 222
#define NR_MUNMAP 215
#define NR_FTRUNCATE 46
#define NR_FCNTL 25
#define NR_IOCTL 29
#define NR_OPENAT 56
#define NR_GETDENTS64 61
#define NR_PSELECT6 72
#define NR_PPOLL 73
#define NR_GETPID 172
#define NR_PIPE2 59
#define NR_WRITE 64
#define NR_RT_SIGPROCMASK 135
#define NR_RT_SIGTIMEDWAIT 137
#define NR_CLONE 220
#define NR_WAIT4 260
#define NR_KILL 129
#define NR_EXIT_GROUP 94
#define NR_NANOSLEEP 101
#define NR_CLOCK_GETTIME 113
#define SI_BAND_OFF 16 /* si_band and si_fd in the union after three ints and padding */
#define SI_FD_OFF 24
#define MMAP_OFFSET_UNIT 1
typedef long long time_word;
#else
#define NR_MEMFD_CREATE 385
#define NR_MMAP 192
#define NR_MUNMAP 91
#define NR_FTRUNCATE 93
#define NR_FCNTL 221 /* fcntl64 */
#define NR_IOCTL 54
#define NR_OPENAT 322
#define NR_GETDENTS 141
#define NR_GETDENTS64 217
#define NR_NEWSELECT 142
#define NR_POLL 168
#define NR_PSELECT6 335
#define NR_GETPID 20
#define NR_PIPE2 359
#define NR_WRITE 4
#define NR_RT_SIGPROCMASK 175
#define NR_RT_SIGTIMEDWAIT 177
#define NR_CLONE 120
#define NR_WAIT4 114
#define NR_KILL 37
#define NR_EXIT_GROUP 248
#define NR_NANOSLEEP 162
#define NR_CLOCK_GETTIME 263
#define SI_BAND_OFF 12
#define SI_FD_OFF 16
#define MMAP_OFFSET_UNIT 4096
typedef long time_word;
#endif

#define PAGE 4096L
#define AT_FDCWD (-100)
#define O_DIRECTORY 0x4000
#define O_NONBLOCK 0x800
#define MFD_ALLOW_SEALING 2
#define F_DUPFD 0
#define F_GETFD 1
#define F_GETFL 3
#define F_SETFL 4
#define F_SETOWN 8
#define F_GETOWN 9
#define F_SETSIG 10
#define F_DUPFD_CLOEXEC 1030
#define F_GETPIPE_SZ 1032
#define F_ADD_SEALS 1033
#define F_GET_SEALS 1034
#define F_SEAL_WRITE 8
#define FIOCLEX 0x5451
#define POLLIN 1
#define POLLOUT 4
#define O_ASYNC 020000
#define SIGRTMIN 34
#define SIGSTOP 19
#define SIGCONT 18
#define SIGCHLD 17
#define SIG_BLOCK 0
#define WUNTRACED 2
#define CLOCK_MONOTONIC 1

struct pollfd {
	int fd;
	short events;
	short revents;
};

struct timespec_user {
	time_word tv_sec;
	long tv_nsec;
};

static long fcntl(long fd, long cmd, long arg) { return user_syscall(NR_FCNTL, fd, cmd, arg); }

/* Readiness signals on a real pipe: SIGRTMIN is held blocked and taken with its record. */
static void pipe_signals(volatile s64 *results, unsigned char *buf)
{
	int fds[2] = {-1, -1};
	results[F_PIPE] = user_syscall(NR_PIPE2, (long)fds, 0, 0);
	if (results[F_PIPE])
		return;
	results[F_PIPE_RD] = fds[0];
	results[F_PIPE_SEALS] = fcntl(fds[0], F_GET_SEALS, 0);
	unsigned int set[2] = {0, 1U << (SIGRTMIN - 33)}; /* bit SIGRTMIN - 1 of 64 */
	user_syscall6(NR_RT_SIGPROCMASK, SIG_BLOCK, (long)set, 0, 8, 0, 0);
	long pid = user_syscall(NR_GETPID, 0, 0, 0);
	results[F_PIPE_SETSIG] = fcntl(fds[0], F_SETSIG, SIGRTMIN) | fcntl(fds[0], F_SETOWN, pid) |
				 fcntl(fds[0], F_SETFL, O_ASYNC | O_NONBLOCK);
	static const char byte[] = "x";
	user_syscall(NR_WRITE, fds[1], (long)byte, 1);
	struct timespec_user zero = {0, 0};
	for (int i = 0; i < 128; i++)
		buf[i] = 0;
	results[F_SIG_WAIT] = user_syscall6(NR_RT_SIGTIMEDWAIT, (long)set, (long)buf, (long)&zero, 8, 0, 0);
	results[F_SIG_CODE] = *(int *)(buf + 8);
	results[F_SIG_BAND] = *(long *)(buf + SI_BAND_OFF);
	results[F_SIG_FD] = *(int *)(buf + SI_FD_OFF);
}

static s64 now_ms(void)
{
	struct timespec_user ts = {0, 0};
	user_syscall(NR_CLOCK_GETTIME, CLOCK_MONOTONIC, (long)&ts, 0);
	return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

static void sleep_ms(long ms)
{
	struct timespec_user ts = {ms / 1000, (ms % 1000) * 1000000};
	user_syscall(NR_NANOSLEEP, (long)&ts, 0, 0);
}

/* A child polls an empty pipe for 1 s and is stopped inside the call, kept stopped for 2 s
 * and continued: with no handler run, the 32-bit poll resumes against its first deadline,
 * which has passed, and ends at once; ppoll resumes with the time it wrote back. Neither
 * waits its whole timeout again. */
static void stopped_poll(volatile s64 *results)
{
	int fds[2] = {-1, -1};
	if (user_syscall(NR_PIPE2, (long)fds, 0, 0))
		return;
	long pid = user_syscall6(NR_CLONE, SIGCHLD, 0, 0, 0, 0, 0);
	if (pid == 0) {
		struct pollfd empty = {fds[0], POLLIN, 0};
		results[F_IN_POLL] = 1;
#if USER_ABI_64
		struct timespec_user second = {1, 0};
		long r = user_syscall6(NR_PPOLL, (long)&empty, 1, (long)&second, 0, 8, 0);
#else
		long r = user_syscall(NR_POLL, (long)&empty, 1, 1000);
#endif
		for (;;)
			user_syscall(NR_EXIT_GROUP, r == 0 ? 0 : 100, 0, 0);
	}
	if (pid < 0)
		return;
	while (!results[F_IN_POLL])
		;
	sleep_ms(300);
	int status = -1;
	user_syscall(NR_KILL, pid, SIGSTOP, 0);
	user_syscall6(NR_WAIT4, pid, (long)&status, WUNTRACED, 0, 0, 0);
	results[F_STOP_STATUS] = status;
	sleep_ms(2000);
	s64 cont = now_ms();
	user_syscall(NR_KILL, pid, SIGCONT, 0);
	status = -1;
	user_syscall6(NR_WAIT4, pid, (long)&status, 0, 0, 0, 0);
	results[F_RESUMED_MS] = now_ms() - cont;
	results[F_RESUMED_STATUS] = status;
}

int user_main(s64 *results, const unsigned long *start_sp, unsigned long mode)
{
	(void)start_sp;
	(void)mode;
	unsigned char *buf = (unsigned char *)(results + F_SLOTS);
	static const char name[] = "fc";
	static const char root[] = "/";

	long fd = user_syscall(NR_MEMFD_CREATE, (long)name, MFD_ALLOW_SEALING, 0);
	results[F_MEMFD] = fd;
	user_syscall(NR_FTRUNCATE, fd, PAGE, 0);
	results[F_GETFL_MODE] = fcntl(fd, F_GETFL, 0) & 3;
	results[F_DUPFD_10] = fcntl(fd, F_DUPFD, 10);
	long copy = fcntl(fd, F_DUPFD_CLOEXEC, 10);
	results[F_CLOEXEC_DUP] = copy;
	results[F_CLOEXEC_FLAG] = fcntl(copy, F_GETFD, 0);
	results[F_SETFL_NONBLOCK] = fcntl(fd, F_SETFL, O_NONBLOCK) == 0 && (fcntl(fd, F_GETFL, 0) & O_NONBLOCK) != 0;

	/* A writable shared mapping holds the write seal off until it goes. */
	char *shared = (char *)user_syscall6(NR_MMAP, 0x80000000L, PAGE, 3, 0x11, fd, 0 / MMAP_OFFSET_UNIT);
	results[F_SEAL_BUSY] = fcntl(fd, F_ADD_SEALS, F_SEAL_WRITE);
	user_syscall(NR_MUNMAP, (long)shared, PAGE, 0);
	results[F_SEAL_AFTER] = fcntl(fd, F_ADD_SEALS, F_SEAL_WRITE);
	results[F_SEALS] = fcntl(fd, F_GET_SEALS, 0);
	results[F_PIPE_SZ] = fcntl(fd, F_GETPIPE_SZ, 0);

	struct pollfd fds[3] = {{(int)fd, POLLIN | POLLOUT, 0x77}, {-1, POLLIN, 0x77}, {40, POLLIN, 0x77}};
#if USER_ABI_64
	struct timespec_user zero = {0, 0};
	results[F_POLL_COUNT] = user_syscall6(NR_PPOLL, (long)fds, 3, (long)&zero, 0, 8, 0);
#else
	results[F_POLL_COUNT] = user_syscall(NR_POLL, (long)fds, 3, 0);
#endif
	results[F_POLL_READY] = fds[0].revents;
	results[F_POLL_NEG] = fds[1].revents;
	results[F_POLL_CLOSED] = fds[2].revents;

	unsigned long set[2] = {1UL << (40 % (8 * sizeof(long))), 0};
	if (sizeof(long) == 4) {
		set[0] = 0;
		set[1] = 1UL << 8;
	}
#if USER_ABI_64
	results[F_SELECT_CLOSED] = user_syscall6(NR_PSELECT6, 41, (long)set, 0, 0, (long)&zero, 0);
#else
	long tv[2] = {0, 0};
	results[F_SELECT_CLOSED] = user_syscall6(NR_NEWSELECT, 41, (long)set, 0, 0, (long)tv, 0);
#endif
	unsigned long ready[2] = {0, 0};
	ready[fd / (8 * sizeof(long))] = 1UL << (fd % (8 * sizeof(long)));
	struct timespec_user three = {3, 0};
	results[F_PSELECT] = user_syscall6(NR_PSELECT6, fd + 1, (long)ready, 0, 0, (long)&three, 0);
	results[F_PSELECT_SEC] = three.tv_sec;
	results[F_PSELECT_NSEC] = three.tv_nsec;

	/* Nothing to wait for but the time: the whole timeout passes and none is left. */
	struct timespec_user twenty = {0, 20000000};
	results[F_TIMED] = user_syscall6(NR_PSELECT6, 0, 0, 0, 0, (long)&twenty, 0);
	results[F_TIMED_LEFT] = twenty.tv_sec * 1000000000LL + twenty.tv_nsec;
	struct pollfd never = {(int)fd, 2 /* POLLPRI */, 0x77};
#if USER_ABI_64
	struct timespec_user twenty_more = {0, 20000000};
	results[F_TIMED_POLL] = user_syscall6(NR_PPOLL, (long)&never, 1, (long)&twenty_more, 0, 8, 0);
#else
	results[F_TIMED_POLL] = user_syscall(NR_POLL, (long)&never, 1, 20);
#endif

	results[F_IOCTL_CLEX] = user_syscall(NR_IOCTL, fd, FIOCLEX, 0);
	results[F_IOCTL_FLAG] = fcntl(fd, F_GETFD, 0);

	long dir = user_syscall6(NR_OPENAT, AT_FDCWD, (long)root, O_DIRECTORY, 0, 0, 0);
	results[F_DIR] = dir;
	long got = user_syscall(NR_GETDENTS64, dir, (long)buf, 512);
	results[F_DENTS] = got;
	if (got > 0) {
		results[F_DENTS_RECLEN] = buf[16] | (buf[17] << 8);
		results[F_DENTS_FIRST] = buf[19] | (buf[20] << 8);
	}
#if !USER_ABI_64
	/* The same directory again from its start, in the old records. */
	long dir2 = user_syscall6(NR_OPENAT, AT_FDCWD, (long)root, O_DIRECTORY, 0, 0, 0);
	got = user_syscall(NR_GETDENTS, dir2, (long)buf, 512);
	results[F_DENTS32] = got;
	if (got > 0) {
		long reclen = buf[8] | (buf[9] << 8);
		results[F_DENTS32_RECLEN] = reclen;
		results[F_DENTS32_TYPE] = buf[reclen - 1];
	}
#endif
	long pid = user_syscall(NR_GETPID, 0, 0, 0);
	results[F_OWNER] = fcntl(fd, F_SETOWN, pid) == 0 ? fcntl(fd, F_GETOWN, 0) - pid : -1000;
	results[F_SETSIG_65] = fcntl(fd, F_SETSIG, 65);
	pipe_signals(results, buf);
	stopped_poll(results);
	results[F_DONE] = 0x600d;
	return 0;
}
