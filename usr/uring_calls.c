/* The I/O ring as a program drives it, for both ABIs, through raw system calls: 256 4 KiB
 * vector writes and then reads in batches of 32 on a tmpfs file, a 1 MiB read into a
 * registered buffer, a poll on a pipe that a child on another CPU writes to, a timeout,
 * and, as root, a batch submitted by the polling thread alone. Every answer goes into a
 * result slot. */
#include "lib/user.h"
#include "uring_calls_slots.h"

typedef unsigned char u8;
typedef unsigned short u16;

#define NR_IO_URING_SETUP 425
#define NR_IO_URING_ENTER 426
#define NR_IO_URING_REGISTER 427
#if USER_ABI_64
#define NR_OPENAT 56
#define NR_CLOSE 57
#define NR_PIPE2 59
#define NR_READ 63
#define NR_WRITE 64
#define NR_MOUNT 40
#define NR_MKDIRAT 34
#define NR_UMOUNT2 39
#define NR_NANOSLEEP 101
#define NR_SCHED_SETAFFINITY 122
#else
#define NR_READ 3
#define NR_WRITE 4
#define NR_CLOSE 6
#define NR_MOUNT 21
#define NR_UMOUNT2 52
#define NR_NANOSLEEP 162
#define NR_SCHED_SETAFFINITY 241
#define NR_OPENAT 322
#define NR_MKDIRAT 323
#define NR_PIPE2 359
#endif

#define AT_FDCWD -100
#define O_CREAT_RDWR 0102
#define PROT_RW 3
#define MAP_SHARED 0x01
#define MAP_PRIVATE_ANON 0x22
#define MAP_POPULATE 0x8000

#define OP_READV 1
#define OP_WRITEV 2
#define OP_READ_FIXED 4
#define OP_POLL_ADD 6
#define OP_TIMEOUT 11
#define SQE_FIXED_FILE 1
#define SETUP_SQPOLL 2
#define ENTER_GETEVENTS 1
#define SQ_NEED_WAKEUP 1
#define REGISTER_BUFFERS 0
#define REGISTER_FILES 2
#define OFF_SQES 0x10000000UL
#define POLLIN 1
#define ETIME 62

/* BATCH is also the entry count asked of both rings, so one batch fills the submission ring
   exactly. BLOCKS has to stay a multiple of BATCH, since batches() steps by BATCH and indexes iovs
   and seen up to the end of each batch: 256 / 32 gives 8 rounds. */
#define BLOCK 4096
#define BLOCKS 256
#define BATCH 32

/* The layout is the kernel's and comes to 64 bytes, the size ring_setup() uses to map the entry
   array. */
struct sqe {
	u8 opcode, flags;
	u16 ioprio;
	s32 fd;
	u64 off, addr;
	u32 len, op_flags;
	u64 user_data;
	u16 buf_index;
	u16 pad[11];
};
struct cqe {
	u64 user_data;
	s32 res;
	u32 flags;
};
/* The program sets flags and the idle time; the kernel fills in the rest, including the byte
   offsets at which push() and reap() find heads, tails and arrays. */
struct params {
	u32 sq_entries, cq_entries, flags, sq_thread_cpu, sq_thread_idle, features, resv[4];
	u32 sq_head, sq_tail, sq_ring_mask, sq_ring_entries, sq_flags, sq_dropped, sq_array, sq_resv1;
	u64 sq_resv2;
	u32 cq_head, cq_tail, cq_ring_mask, cq_ring_entries, cq_overflow, cq_cqes;
	u64 cq_resv[2];
};
struct iov {
	void *base;
	unsigned long len;
};

struct ring {
	int fd;
	struct params p;
	char *rings;
	struct sqe *sqes;
};

static long sys(long nr, long a, long b, long c) { return user_syscall(nr, a, b, c); }

/* A negative fd asks for private anonymous memory, any other for a shared mapping of the ring. A
   failure comes back as a negative error number, which callers detect as an unsigned value above
   -4096UL. */
static long map(long len, int fd, unsigned long off)
{
	return user_syscall6(USER_NR_MMAP, 0, len, PROT_RW, fd < 0 ? MAP_PRIVATE_ANON : MAP_SHARED | MAP_POPULATE, fd,
			     (long)(off / USER_MMAP_OFFSET_UNIT));
}

static volatile u32 *word(struct ring *r, u32 off) { return (volatile u32 *)(r->rings + off); }

static int ring_setup(struct ring *r, u32 entries, u32 flags, u32 idle_ms)
{
	char *p = (char *)&r->p;
	/* The setup call refuses parameters whose reserved words are not zero, and the structure comes
	   from the stack. */
	for (unsigned i = 0; i < sizeof(r->p); i++)
		p[i] = 0;
	r->p.flags = flags;
	r->p.sq_thread_idle = idle_ms;
	r->fd = (int)sys(NR_IO_URING_SETUP, entries, (long)&r->p, 0);
	if (r->fd < 0)
		return r->fd;
	/* The completion ring is reached through this same mapping, so the length relies on the index
	   array lying last. */
	long len = r->p.sq_array + 4 * r->p.sq_entries;
	long rings = map(len, r->fd, 0);
	long sqes = map(64 * r->p.sq_entries, r->fd, OFF_SQES);
	/* The value -1000 lets user_main() tell a failed mapping from a failed setup call and report
	   it in UC_MAPS. */
	if ((unsigned long)rings > -4096UL || (unsigned long)sqes > -4096UL)
		return -1000;
	r->rings = (char *)rings;
	r->sqes = (struct sqe *)sqes;
	return r->fd;
}

/* Fills the next entry, names it in the index array and publishes the new tail. */
static void push(struct ring *r, const struct sqe *s)
{
	/* This program alone writes the submission tail, so a plain read is enough. The tail runs on
	   without wrapping to the ring size; the mask picks the slot, so with 32 entries tail 33 lands
	   in slot 1. The caller must not have more than sq_entries entries waiting. */
	u32 tail = *word(r, r->p.sq_tail);
	u32 slot = tail & (r->p.sq_entries - 1);
	r->sqes[slot] = *s;
	((volatile u32 *)(r->rings + r->p.sq_array))[slot] = slot;
	/* The release order makes the entry and its index visible before the tail. A polling thread
	   may take the entry as soon as the tail moves. */
	__atomic_store_n((u32 *)word(r, r->p.sq_tail), tail + 1, __ATOMIC_RELEASE);
}

static int reap(struct ring *r, struct cqe *out, int max)
{
	u32 head = *word(r, r->p.cq_head);
	/* Acquire pairs with the kernel's publication of the tail, so the completions below it are
	   readable. An empty ring gives 0. */
	u32 tail = __atomic_load_n((u32 *)word(r, r->p.cq_tail), __ATOMIC_ACQUIRE);
	int n = 0;
	for (; head != tail && n < max; head++, n++)
		out[n] = ((struct cqe *)(r->rings + r->p.cq_cqes))[head & (r->p.cq_entries - 1)];
	/* Moving the head hands the slots back to the kernel, so it comes after the copies. */
	__atomic_store_n((u32 *)word(r, r->p.cq_head), head, __ATOMIC_RELEASE);
	return n;
}

static long enter(struct ring *r, u32 submit, u32 wait, u32 flags)
{
	return user_syscall6(NR_IO_URING_ENTER, r->fd, submit, wait, flags, 0, 0);
}

static void rw(struct sqe *s, u8 op, int fd, u64 off, void *addr, u32 len, u64 data)
{
	/* Clearing the whole entry also selects registered buffer 0 and no flags. Callers that need
	   flags or op_flags set them after this call. */
	char *p = (char *)s;
	for (unsigned i = 0; i < sizeof(*s); i++)
		p[i] = 0;
	s->opcode = op;
	s->fd = fd;
	s->off = off;
	s->addr = (unsigned long)addr;
	s->len = len;
	s->user_data = data;
}

/* Byte 1024 of block 3 is 21 + 2 + 1 = 24. As 7 is odd, the 256 blocks start with 256 different
   values modulo 256, so a block stored in the wrong place shows. */
static u8 pattern(unsigned block, unsigned i) { return (u8)(block * 7 + i / 512 + 1); }

static void fill(char *buf, unsigned block)
{
	for (unsigned i = 0; i < BLOCK; i++)
		buf[i] = (char)pattern(block, i);
}

static int holds(const char *buf, unsigned block)
{
	for (unsigned i = 0; i < BLOCK; i++)
		if ((u8)buf[i] != pattern(block, i))
			return 0;
	return 1;
}

/* Vector requests over blocks [0, BLOCKS) in batches of BATCH: counts the completions with
 * res BLOCK and the user_data of a block not yet seen. */
static long batches(struct ring *r, u8 op, int fd, char *data, struct iov *iovs, int check)
{
	long good = 0;
	struct cqe cqes[BATCH];
	u8 seen[BLOCKS];
	for (unsigned i = 0; i < BLOCKS; i++)
		seen[i] = 0;
	for (unsigned b = 0; b < BLOCKS; b += BATCH) {
		for (unsigned i = b; i < b + BATCH; i++) {
			struct sqe s;
			iovs[i].base = data + (unsigned long)i * BLOCK;
			iovs[i].len = BLOCK;
			rw(&s, op, fd, (u64)i * BLOCK, &iovs[i], 1, 0x1000 + i);
			push(r, &s);
		}
		/* The call submits the batch and waits for all its completions, so the iovs and the ring
		   slots are free again for the next round. */
		if (enter(r, BATCH, BATCH, ENTER_GETEVENTS) != BATCH)
			return -1;
		int n = reap(r, cqes, BATCH);
		for (int i = 0; i < n; i++) {
			/* Completions may arrive in any order, so user_data names the block. A value below
			   0x1000 wraps to a huge number and fails the range test before seen is indexed. */
			u64 block = cqes[i].user_data - 0x1000;
			if (block < BLOCKS && !seen[block] && cqes[i].res == BLOCK &&
			    (!check || holds(data + block * BLOCK, (unsigned)block))) {
				seen[block] = 1;
				good++;
			}
		}
	}
	return good;
}

/* Reads the file with plain read calls, independently of the ring. Returns 0 when every block
   matches, the number of bad blocks otherwise, or the negative error of the open. */
static long file_same(const char *path, char *scratch, unsigned blocks)
{
	long fd = user_syscall6(NR_OPENAT, AT_FDCWD, (long)path, 0, 0, 0, 0);
	if (fd < 0)
		return fd;
	long bad = 0;
	for (unsigned b = 0; b < blocks; b++)
		if (sys(NR_READ, fd, (long)scratch, BLOCK) != BLOCK || !holds(scratch, b))
			bad++;
	sys(NR_CLOSE, fd, 0, 0);
	return bad;
}

int user_main(s64 *results, const unsigned long *start_sp, unsigned long mode)
{
	(void)start_sp;
	(void)mode;
	long total = (long)BLOCKS * BLOCK;
	char *data = (char *)map(total, -1, 0);
	char *back = (char *)map(total, -1, 0);
	struct iov *iovs = (struct iov *)map(BLOCKS * sizeof(struct iov), -1, 0);
	int fds[2];
	user_syscall6(NR_MKDIRAT, AT_FDCWD, (long)"/uring-tmp", 0755, 0, 0, 0);
	long setup = user_syscall6(NR_MOUNT, (long)"none", (long)"/uring-tmp", (long)"tmpfs", 0, 0, 0);
	long fd = user_syscall6(NR_OPENAT, AT_FDCWD, (long)"/uring-tmp/data", O_CREAT_RDWR, 0644, 0, 0);
	if (!setup && (fd < 0 || (unsigned long)data > -4096UL || (unsigned long)back > -4096UL ||
		       (unsigned long)iovs > -4096UL))
		setup = -1;
	if (!setup)
		setup = sys(NR_PIPE2, (long)fds, 0, 0);
	results[UC_SETUP] = setup;
	if (setup)
		return 1;
	for (unsigned b = 0; b < BLOCKS; b++)
		fill(data + (unsigned long)b * BLOCK, b);

	struct ring r;
	long rfd = ring_setup(&r, BATCH, 0, 0);
	results[UC_RING] = rfd >= 0;
	results[UC_MAPS] = rfd == -1000 ? -1 : 0;
	if (rfd < 0)
		return 1;
	results[UC_WRITES] = batches(&r, OP_WRITEV, (int)fd, data, iovs, 0);
	results[UC_READS] = batches(&r, OP_READV, (int)fd, back, iovs, 1);
	results[UC_FILE_SAME] = file_same("/uring-tmp/data", back, BLOCKS);

	/* The whole file into one registered buffer. */
	struct iov whole = {back, (unsigned long)total};
	/* The buffer still holds the expected pattern from the earlier reads; without clearing it, a
	   read that moved nothing would pass. */
	for (long i = 0; i < total; i++)
		back[i] = 0;
	results[UC_FIXED_REG] = user_syscall6(NR_IO_URING_REGISTER, r.fd, REGISTER_BUFFERS, (long)&whole, 1, 0, 0);
	struct sqe s;
	struct cqe c = {0, 0, 0};
	rw(&s, OP_READ_FIXED, (int)fd, 0, back, (u32)total, 0xf1);
	push(&r, &s);
	enter(&r, 1, 1, ENTER_GETEVENTS);
	results[UC_FIXED_READ] = reap(&r, &c, 1) == 1 ? c.res : -1000;
	long bad = 0;
	for (unsigned b = 0; b < BLOCKS; b++)
		if (!holds(back + (unsigned long)b * BLOCK, b))
			bad++;
	results[UC_FIXED_SAME] = bad;

	/* A poll on the empty pipe, woken by a child that runs on the last CPU. */
	rw(&s, OP_POLL_ADD, fds[0], 0, 0, 0, 0x9011);
	s.op_flags = POLLIN;
	push(&r, &s);
	/* Submits without waiting, so the poll is pending before the child exists. */
	enter(&r, 1, 0, 0);
	long child = user_fork();
	if (child == 0) {
		/* Bit 3 selects CPU 3. The 20 ms sleep gives the parent time to block in enter() before
		   the write. */
		unsigned long mask = 8;
		sys(NR_SCHED_SETAFFINITY, 0, sizeof(mask), (long)&mask);
		long ts[2] = {0, 20 * 1000 * 1000};
		sys(NR_NANOSLEEP, (long)ts, 0, 0);
		sys(NR_WRITE, fds[1], (long)"x", 1);
		user_exit_group(0);
	}
	enter(&r, 0, 1, ENTER_GETEVENTS);
	results[UC_POLL] = reap(&r, &c, 1) == 1 ? c.res : -1000;
	results[UC_POLL_DATA] = (long)c.user_data;
	user_reap(child);

	/* A timeout of 10 ms with no count. */
	long long ts[2] = {0, 10 * 1000 * 1000};
	rw(&s, OP_TIMEOUT, -1, 0, ts, 1, 0x71);
	push(&r, &s);
	enter(&r, 1, 1, ENTER_GETEVENTS);
	results[UC_TIMEOUT] = reap(&r, &c, 1) == 1 ? c.res : -1000;
	sys(NR_CLOSE, r.fd, 0, 0);

	/* The polling thread takes a batch of fixed-file writes with no call to submit it. */
	struct ring q;
	/* The 10000 ms idle time keeps the polling thread awake across the pushes, as nothing here
	   wakes it. */
	long qfd = ring_setup(&q, BATCH, SETUP_SQPOLL, 10000);
	results[UC_SQPOLL_RING] = qfd >= 0;
	if (qfd >= 0) {
		long sfd = user_syscall6(NR_OPENAT, AT_FDCWD, (long)"/uring-tmp/polled", O_CREAT_RDWR, 0644, 0, 0);
		s32 files[1] = {(s32)sfd};
		results[UC_SQPOLL_FILES] = user_syscall6(NR_IO_URING_REGISTER, q.fd, REGISTER_FILES, (long)files, 1, 0, 0);
		for (unsigned i = 0; i < BATCH; i++) {
			iovs[i].base = data + (unsigned long)i * BLOCK;
			iovs[i].len = BLOCK;
			/* With SQE_FIXED_FILE the 0 is an index into the registered files, not a descriptor. */
			rw(&s, OP_WRITEV, 0, (u64)i * BLOCK, &iovs[i], 1, 0x2000 + i);
			s.flags = SQE_FIXED_FILE;
			push(&q, &s);
		}
		/* Submits nothing and only waits for the 32 completions, so success is 0 here, not 32. */
		results[UC_SQPOLL_WAIT] = enter(&q, 0, BATCH, ENTER_GETEVENTS);
		struct cqe cq[BATCH];
		int n = reap(&q, cq, BATCH);
		long good = 0;
		for (int i = 0; i < n; i++)
			if (cq[i].res == BLOCK && cq[i].user_data - 0x2000 < BATCH)
				good++;
		results[UC_SQPOLL_WRITES] = good;
		results[UC_SQPOLL_SAME] = file_same("/uring-tmp/polled", back, BATCH);
		sys(NR_CLOSE, q.fd, 0, 0);
		sys(NR_CLOSE, sfd, 0, 0);
	}
	/* An open file would keep the mount busy, so the descriptor is closed before the unmount. */
	sys(NR_CLOSE, fd, 0, 0);
	sys(NR_UMOUNT2, (long)"/uring-tmp", 0, 0);
	/* Marks that the run reached its end; the other slots tell whether each step worked. */
	results[UC_DONE] = 0x600d;
	return 0;
}
