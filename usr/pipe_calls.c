/* Pipes and splicing as a program sees them, for both ABIs: the pipe's capacity, merged
 * small writes, packets, broken pipes and end of file, the refused splices, and data moved
 * file -> pipe -> file, duplicated with tee and copied with sendfile and copy_file_range
 * between two memory files. Every answer goes into a result slot. */
#include "lib/user.h"
#include "pipe_calls_slots.h"

#if USER_ABI_64
#define NR_CLOSE 57
#define NR_PIPE2 59
#define NR_LSEEK 62
#define NR_READ 63
#define NR_WRITE 64
#define NR_SENDFILE 71
#define NR_VMSPLICE 75
#define NR_SPLICE 76
#define NR_TEE 77
#define NR_RT_SIGPROCMASK 135
#define NR_RT_SIGPENDING 136
#define NR_MMAP 222
#define NR_MEMFD_CREATE 279
#define NR_COPY_FILE_RANGE 285
#else
#define NR_READ 3
#define NR_WRITE 4
#define NR_CLOSE 6
#define NR_LSEEK 19
#define NR_RT_SIGPROCMASK 175
#define NR_RT_SIGPENDING 176
#define NR_MMAP 192 /* mmap2: the offset in pages */
#define NR_SENDFILE 239 /* sendfile64 */
#define NR_SPLICE 340
#define NR_VMSPLICE 343
#define NR_TEE 342
#define NR_PIPE2 359
#define NR_MEMFD_CREATE 385
#define NR_COPY_FILE_RANGE 391
#endif

#define O_NONBLOCK 04000
#define O_APPEND 02000
#define O_DIRECT_PIPE 0200000 /* O_DIRECT, as this architecture numbers it */
#define PROT_RW 3
#define MAP_PRIVATE_ANON 0x22
#define SIG_BLOCK 0
#define SIGPIPE 13
#define BUF 0x20000

static long sys(long nr, long a, long b, long c) { return user_syscall(nr, a, b, c); }

static void fill(char *p, long n, int seed)
{
	for (long i = 0; i < n; i++)
		p[i] = (char)('a' + (i * 7 + i / 4096 + seed) % 26);
}

static long differ(const char *a, const char *b, long n)
{
	for (long i = 0; i < n; i++)
		if (a[i] != b[i])
			return i + 1;
	return 0;
}

static long pipe2(int *fds, long flags) { return sys(NR_PIPE2, (long)fds, flags, 0); }

static long splice(long in, s64 *off_in, long out, s64 *off_out, long len, long flags)
{
	return user_syscall6(NR_SPLICE, in, (long)off_in, out, (long)off_out, len, flags);
}

int user_main(s64 *results, const unsigned long *start_sp, unsigned long mode)
{
	(void)start_sp;
	(void)mode;
	static const char name_a[] = "a", name_b[] = "b";
	char *buf = (char *)user_syscall6(NR_MMAP, 0, BUF, PROT_RW, MAP_PRIVATE_ANON, -1, 0);
	long a = sys(NR_MEMFD_CREATE, (long)name_a, 0, 0);
	long b = sys(NR_MEMFD_CREATE, (long)name_b, 0, 0);
	results[PC_SETUP] = (unsigned long)buf > -4096UL ? (long)buf : a < 0 ? a : b < 0 ? b : 0;
	if (results[PC_SETUP])
		return 1;
	/* The pipes' descriptors and the offsets live at the end of the buffer. */
	int *fds = (int *)(buf + BUF - 64);
	s64 *off = (s64 *)(buf + BUF - 32);
	char *data = buf, *back = buf + 0x10000;

	results[PC_PIPE] = pipe2(fds, 0);
	results[PC_PIPE_RD] = fds[0] >= 0;
	results[PC_PIPE_WR] = fds[1] - fds[0];
	results[PC_PIPE_BADFLAGS] = pipe2(fds + 2, O_APPEND);
	int rd = fds[0], wr = fds[1];
	fill(data, 200, 0);
	sys(NR_WRITE, wr, (long)data, 100);
	sys(NR_WRITE, wr, (long)data + 100, 100);
	results[PC_MERGE] = sys(NR_READ, rd, (long)back, 4096);
	if (results[PC_MERGE] == 200 && differ(data, back, 200))
		results[PC_MERGE] = -1;

	/* Sixteen pages, then no more without blocking. */
	pipe2(fds, O_NONBLOCK);
	results[PC_CAPACITY] = sys(NR_WRITE, fds[1], (long)data, 65536 + 4096);
	results[PC_FULL] = sys(NR_WRITE, fds[1], (long)data, 1);
	sys(NR_CLOSE, fds[0], 0, 0);
	sys(NR_CLOSE, fds[1], 0, 0);

	pipe2(fds, O_DIRECT_PIPE);
	sys(NR_WRITE, fds[1], (long)data, 100);
	sys(NR_WRITE, fds[1], (long)data, 100);
	results[PC_PACKET] = sys(NR_READ, fds[0], (long)back, 4096);
	/* With the writer gone the rest is read, then end of file. */
	sys(NR_CLOSE, fds[1], 0, 0);
	sys(NR_READ, fds[0], (long)back, 4096);
	results[PC_EOF] = sys(NR_READ, fds[0], (long)back, 4096);
	sys(NR_CLOSE, fds[0], 0, 0);

	/* SIGPIPE blocked stays pending instead of ending the program. */
	u64 *set = (u64 *)(buf + BUF - 16);
	*set = 1ULL << (SIGPIPE - 1);
	user_syscall6(NR_RT_SIGPROCMASK, SIG_BLOCK, (long)set, 0, 8, 0, 0);
	pipe2(fds, 0);
	sys(NR_CLOSE, fds[0], 0, 0);
	results[PC_EPIPE] = sys(NR_WRITE, fds[1], (long)data, 1);
	*set = 0;
	sys(NR_RT_SIGPENDING, (long)set, 8, 0);
	results[PC_SIGPIPE] = (long)((*set >> (SIGPIPE - 1)) & 1);
	sys(NR_CLOSE, fds[1], 0, 0);

	*off = 0;
	results[PC_SPLICE_SELF] = splice(rd, 0, wr, 0, 10, 0);
	results[PC_SPLICE_OFF] = splice(a, 0, wr, off, 10, 0);

	/* A -> pipe -> B, and back out of B through the file position. */
	fill(data, 20000, 3);
	sys(NR_WRITE, a, (long)data, 20000);
	*off = 100;
	results[PC_TO_PIPE] = splice(a, off, wr, 0, 10000, 0);
	results[PC_TO_PIPE_OFF] = *off;
	results[PC_FROM_PIPE] = splice(rd, 0, b, 0, 10000, 0);
	sys(NR_LSEEK, b, 0, 0);
	long n = sys(NR_READ, b, (long)back, 20000);
	results[PC_ROUND_TRIP] = n != 10000 ? -1000000 + n : differ(data + 100, back, 10000);

	pipe2(fds, O_NONBLOCK);
	sys(NR_WRITE, wr, (long)data, 100);
	results[PC_TEE] = user_syscall6(NR_TEE, rd, fds[1], 60, 0, 0, 0);
	results[PC_TEE_LEFT] = sys(NR_READ, rd, (long)back, 4096);

	/* B's position is at 10000: sendfile appends A's first 5000 bytes there, from A's
	 * own position. */
	sys(NR_LSEEK, a, 0, 0);
	results[PC_SENDFILE] = user_syscall6(NR_SENDFILE, b, a, 0, 5000, 0, 0);
	results[PC_SENDFILE_POS] = sys(NR_LSEEK, b, 0, 1);
	s64 *pos_in = off, *pos_out = off + 1;
	*pos_in = 5000;
	*pos_out = 0;
	results[PC_COPY_RANGE] = user_syscall6(NR_COPY_FILE_RANGE, a, (long)pos_in, b, (long)pos_out, 5000, 0);
	sys(NR_LSEEK, b, 0, 0);
	n = sys(NR_READ, b, (long)back, 20000);
	results[PC_COPY_CHECK] = n != 15000 ? -1000000 + n
					    : differ(data + 5000, back, 5000) + differ(data + 5100, back + 5000, 5000) +
						      differ(data, back + 10000, 5000);
	/* User pages handed to a pipe, then read out of it. */
	struct {
		char *base;
		unsigned long len;
	} *iov = (void *)(buf + BUF - 128);
	iov->base = data + 4000; /* across a page boundary */
	iov->len = 300;
	results[PC_VMSPLICE] = user_syscall6(NR_VMSPLICE, wr, (long)iov, 1, 0, 0, 0);
	n = sys(NR_READ, rd, (long)back, 4096);
	results[PC_VMSPLICE_READ] = n != 300 ? -1000000 + n : differ(data + 4000, back, 300);
	results[PC_DONE] = 0x600d;
	return 0;
}
