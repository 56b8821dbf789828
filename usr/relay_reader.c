/* A relay channel's reader: the suite's channel has one file per CPU in tracefs
 * ("relay_ktest/cpu0" to "cpu3") and a control file whose write makes every CPU write two
 * 64-byte records ("cpu<c> req<r> rec<n>") and flushes the channel. For each CPU the program
 * polls, reads, maps and splices its file and checks what it finds. */
#include "lib/user.h"
#include "relay_reader_slots.h"

#if USER_ABI_64
#define NR_MKDIRAT 34
#define NR_MOUNT 40
#define NR_PIPE2 59
#define NR_PPOLL 73
#define NR_SPLICE 76
#else
#define NR_MKDIRAT 323
#define NR_MOUNT 21
#define NR_PIPE2 359
#define NR_PPOLL 336
#define NR_SPLICE 340
#endif

#define DIR "/tracing/relay_ktest/"

static long poll_once(int fd)
{
	struct {
		int fd;
		short events, revents;
	} p = {fd, 1 /* POLLIN */, 0};
	long ts[2] = {0, 0};
	long n = user_syscall6(NR_PPOLL, (long)&p, 1, (long)ts, 0, 8, 0);
	return n < 0 ? n : p.revents;
}

/* Whether [p, p + n) holds CPU c's two records of request r. */
static int records_of(const char *p, long n, int c, int r)
{
	if (n != 2 * RR_RECORD)
		return 0;
	for (int k = 0; k < 2; k++) {
		const char *rec = p + k * RR_RECORD;
		const char want[] = {'c', 'p', 'u', (char)('0' + c), ' ', 'r', 'e', 'q', (char)('0' + r), ' ',
				     'r', 'e', 'c', (char)('0' + k)};
		for (unsigned i = 0; i < sizeof(want); i++)
			if (rec[i] != want[i])
				return 0;
	}
	return 1;
}

static long request(void)
{
	long fd = user_syscall(USER_NR_OPENAT, -100, (long)DIR "request", 1 /* O_WRONLY */);
	if (fd < 0)
		return fd;
	long n = user_syscall(USER_NR_WRITE, fd, (long)"1", 1);
	user_syscall(USER_NR_CLOSE, fd, 0, 0);
	return n;
}

int user_main(s64 *results, const unsigned long *start_sp, unsigned long mode)
{
	(void)start_sp;
	(void)mode;
	user_syscall(NR_MKDIRAT, -100, (long)"/tracing", 0555);
	long m = user_syscall6(NR_MOUNT, (long)"tracefs", (long)"/tracing", (long)"tracefs", 0, 0, 0);
	results[RR_MOUNT] = m == 0 || m == -16 /* EBUSY */;
	char name[] = DIR "cpuN";
	long fds[RR_CPUS];
	for (int c = 0; c < RR_CPUS; c++) {
		s64 *r = results + RR_CPU_BASE + RR_PER_CPU * c;
		name[sizeof(name) - 2] = (char)('0' + c);
		fds[c] = user_syscall(USER_NR_OPENAT, -100, (long)name, 0 /* O_RDONLY */);
		r[RR_OPEN] = fds[c] >= 0;
		r[RR_POLL_EMPTY] = fds[c] >= 0 ? poll_once((int)fds[c]) : -1;
	}
	results[RR_REQUEST] = request();
	char buf[4096];
	for (int c = 0; c < RR_CPUS; c++) {
		s64 *r = results + RR_CPU_BASE + RR_PER_CPU * c;
		if (fds[c] < 0)
			continue;
		r[RR_POLL_READY] = poll_once((int)fds[c]);
		long n = user_syscall(USER_NR_READ, fds[c], (long)buf, sizeof(buf));
		r[RR_READ] = n;
		r[RR_READ_OK] = records_of(buf, n, c, 1);
		r[RR_POLL_AFTER] = poll_once((int)fds[c]);
	}
	results[RR_REQUEST] += request();
	for (int c = 0; c < RR_CPUS; c++) {
		s64 *r = results + RR_CPU_BASE + RR_PER_CPU * c;
		if (fds[c] < 0)
			continue;
		long bad = user_syscall6(USER_NR_MMAP, 0, RR_BUFFER - 4096, 1 /* PROT_READ */, 1 /* MAP_SHARED */, fds[c], 0);
		r[RR_MMAP_BAD] = bad;
		long map = user_syscall6(USER_NR_MMAP, 0, RR_BUFFER, 1, 1, fds[c], 0);
		int mapped = (unsigned long)map < (unsigned long)-4096L;
		r[RR_MMAP_OK] = mapped && records_of((const char *)map + 4096, 2 * RR_RECORD, c, 2);
		int pfd[2];
		if (user_syscall(NR_PIPE2, (long)pfd, 0, 0) < 0)
			continue;
		long s = user_syscall6(NR_SPLICE, fds[c], 0, pfd[1], 0, 4096, 0);
		r[RR_SPLICE] = s;
		long got = s > 0 ? user_syscall(USER_NR_READ, pfd[0], (long)buf, sizeof(buf)) : 0;
		r[RR_SPLICE_OK] = records_of(buf, got, c, 2);
		user_syscall(USER_NR_CLOSE, pfd[0], 0, 0);
		user_syscall(USER_NR_CLOSE, pfd[1], 0, 0);
		user_syscall(USER_NR_CLOSE, fds[c], 0, 0);
	}
	results[RR_DONE] = 0x600d;
	return 0;
}
