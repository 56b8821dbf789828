/* A process's own address space as it sees it, in both ABIs: residency around a first
 * touch, copy-on-write after fork in both directions, a file mapped shared and privately
 * against read(), faults on PROT_NONE and unmapped memory, brk up and down, a stack that
 * grows until its limit, mremap moving data, and system calls that fault never-touched
 * pages from the kernel, and two threads faulting while a third changes protections. In the
 * soak mode it touches 16 MiB and forks and reaps a child
 * 1,000 times. Every answer goes into the results area; the suite judges them. */
#include "lib/user.h"
#include "address_space_slots.h"

#if USER_ABI_64
#define NR_OPENAT 56
#define NR_CLOSE 57
#define NR_LSEEK 62
#define NR_READ 63
#define NR_WRITE 64
#define NR_FTRUNCATE 46
#define NR_SETRLIMIT 164
#define NR_BRK 214
#define NR_MUNMAP 215
#define NR_MREMAP 216
#define NR_MPROTECT 226
#define NR_MINCORE 232
#define NR_GETPID 172
#define NR_KILL 129
#define NR_PROCESS_VM_READV 270
#else
#define NR_OPENAT 322
#define NR_CLOSE 6
#define NR_LSEEK 19
#define NR_READ 3
#define NR_WRITE 4
#define NR_FTRUNCATE 93
#define NR_SETRLIMIT 75
#define NR_BRK 45
#define NR_MUNMAP 91
#define NR_MREMAP 163
#define NR_MPROTECT 125
#define NR_MINCORE 219
#define NR_GETPID 20
#define NR_KILL 37
#define NR_PROCESS_VM_READV 376
#endif

#define PAGE 4096L
#define PROT_NONE 0
#define PROT_RW 3
#define MAP_SHARED 1
#define MAP_PRIVATE 2
#define MAP_FIXED 0x10
#define MAP_ANONYMOUS 0x20
#define MREMAP_MAYMOVE 1
#define AT_FDCWD -100
#define O_RDWR 2
#define O_CREAT 0100
#define O_TRUNC 01000
#define RLIMIT_STACK 3
#define SIGKILL 9
#define SIGSTOP 19

static long sys(long nr, long a, long b, long c) { return user_syscall(nr, a, b, c); }

static char *map(long addr, long len, long prot, long flags, long fd)
{
	return (char *)user_syscall6(USER_NR_MMAP, addr, len, prot, flags | MAP_FIXED, fd, 0);
}

static int mapped(const volatile void *p) { return (unsigned long)p < (unsigned long)-4096L; }

static long file_byte(long fd, long pos)
{
	char c = '?';
	if (sys(NR_LSEEK, fd, pos, 0) != pos || sys(NR_READ, fd, (long)&c, 1) != 1)
		return -1;
	return c;
}

/* One page of stack per level; the sum keeps the compiler from turning it into a loop. */
static __attribute__((noinline)) long grow_stack(volatile s64 *deepest, long depth)
{
	volatile char frame[PAGE - 64];
	if (depth > 100000)
		return 0; /* far past any limit the test sets */
	/* The whole frame is the stack's: without this the compiler keeps only the two bytes. */
	__asm__ __volatile__("" : : "r"(frame) : "memory");
	frame[0] = (char)depth;
	frame[PAGE - 65] = (char)depth;
	*deepest = depth;
	return grow_stack(deepest, depth + 1) + frame[0];
}

static void residency_and_cow(volatile s64 *r)
{
	volatile char *p = map(0x80000000, PAGE, PROT_RW, MAP_PRIVATE | MAP_ANONYMOUS, -1);
	if (!mapped(p))
		return;
	unsigned char vec = 0xff;
	sys(NR_MINCORE, (long)p, PAGE, (long)&vec);
	r[A_MINCORE_BEFORE] = vec;
	p[0] = 'O';
	sys(NR_MINCORE, (long)p, PAGE, (long)&vec);
	r[A_MINCORE_AFTER] = vec;

	long pid = user_fork();
	if (pid == 0) {
		while (!r[A_SYNC])
			;
		r[A_COW_CHILD_SAW] = p[0];
		p[0] = 'C';
		user_exit_group(0);
	}
	p[0] = 'P';
	r[A_SYNC] = 1;
	r[A_COW_CHILD_STATUS] = user_reap(pid);
	r[A_COW_PARENT_SEES] = p[0];
}

static void file_mappings(volatile s64 *r)
{
	static const char name[] = "/address_space.map";
	long fd = user_syscall6(NR_OPENAT, AT_FDCWD, (long)name, O_RDWR | O_CREAT | O_TRUNC, 0600, 0, 0);
	r[A_FILE_OPEN] = fd;
	if (fd < 0 || sys(NR_FTRUNCATE, fd, 2 * PAGE, 0))
		return;
	volatile char *shared = map(0x80100000, 2 * PAGE, PROT_RW, MAP_SHARED, fd);
	volatile char *priv = map(0x80200000, PAGE, PROT_RW, MAP_PRIVATE, fd);
	if (!mapped(shared) || !mapped(priv))
		return;
	long pid = user_fork();
	if (pid == 0) {
		shared[PAGE + 5] = 'S';
		user_exit_group(0);
	}
	user_reap(pid);
	r[A_FILE_MAP_SEES] = shared[PAGE + 5];
	r[A_FILE_READ_SEES] = file_byte(fd, PAGE + 5);
	priv[9] = 'X';
	r[A_PRIVATE_SEES] = priv[9];
	r[A_PRIVATE_READ] = file_byte(fd, 9);

	/* The kernel touches these pages first. */
	char *fresh = map(0x80300000, 2 * PAGE, PROT_RW, MAP_PRIVATE | MAP_ANONYMOUS, -1);
	if (!mapped(fresh))
		return;
	sys(NR_LSEEK, fd, PAGE, 0);
	r[A_SYSCALL_READ] = sys(NR_READ, fd, (long)fresh, 16);
	r[A_SYSCALL_BYTE] = fresh[5];
	sys(NR_LSEEK, fd, 0, 0);
	r[A_SYSCALL_WRITE] = sys(NR_WRITE, fd, (long)(fresh + PAGE), 8);
	/* Cut to nothing, the file backs no page of the mapping any more. */
	if (sys(NR_FTRUNCATE, fd, 0, 0) == 0)
		r[A_TRUNCATED_STATUS] = user_touch_in_child(shared);
	sys(NR_CLOSE, fd, 0, 0);
}

static void faults_brk_stack(volatile s64 *r)
{
	char *none = map(0x80400000, PAGE, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1);
	if (mapped(none))
		r[A_PROT_NONE_STATUS] = user_touch_in_child(none);
	r[A_UNMAPPED_STATUS] = user_touch_in_child((volatile char *)0x80500000);

	unsigned long cur = (unsigned long)sys(NR_BRK, 0, 0, 0);
	unsigned long base = (cur + PAGE - 1) & ~(unsigned long)(PAGE - 1);
	unsigned long top = base + 3 * PAGE;
	if ((unsigned long)sys(NR_BRK, (long)top, 0, 0) == top) {
		volatile char *last = (volatile char *)(top - PAGE);
		*last = 'B';
		r[A_BRK_GROW] = *last == 'B';
		r[A_BRK_SHRINK] = (unsigned long)sys(NR_BRK, (long)base, 0, 0) == base;
		r[A_BRK_GONE_STATUS] = user_touch_in_child(last);
	}

	long pid = user_fork();
	if (pid == 0) {
		/* Two words of the ABI's size, which is what an unsigned long is in each. */
		unsigned long limit[2] = {1UL << 20, 1UL << 20};
		r[A_STACK_SETRLIMIT] = sys(NR_SETRLIMIT, RLIMIT_STACK, (long)limit, 0);
		grow_stack(&r[A_STACK_PAGES], 1);
		user_exit_group(0);
	}
	r[A_STACK_STATUS] = user_reap(pid);
}

static void moving(volatile s64 *r)
{
	char *old = map(0x80600000, 2 * PAGE, PROT_RW, MAP_PRIVATE | MAP_ANONYMOUS, -1);
	char *blocker = map(0x80602000, PAGE, PROT_RW, MAP_PRIVATE | MAP_ANONYMOUS, -1);
	if (!mapped(old) || !mapped(blocker))
		return;
	for (long i = 0; i < 2 * PAGE; i += 512)
		old[i] = (char)('a' + i / 512);
	char *moved = (char *)user_syscall6(NR_MREMAP, (long)old, 2 * PAGE, 4 * PAGE, MREMAP_MAYMOVE, 0, 0);
	if (!mapped(moved))
		return;
	r[A_MREMAP_MOVED] = moved != old;
	int kept = 1;
	for (long i = 0; i < 2 * PAGE; i += 512)
		kept &= moved[i] == (char)('a' + i / 512);
	moved[3 * PAGE] = 1; /* the new tail is usable */
	r[A_MREMAP_KEPT] = kept;
}

#define CLONE_THREAD_FLAGS 0x10f00 /* VM, FS, FILES, SIGHAND, THREAD */

#define FAULT_PAGES 256

/* Each thread first-touches its half of the area. */
static void fault_half(long arg)
{
	volatile char *half = (volatile char *)arg;
	for (long i = 0; i < FAULT_PAGES / 2; i++)
		half[i * PAGE] = 1;
	__atomic_fetch_add(&((s64 *)USER_RESULTS_ADDR)[A_THREADS], 1, __ATOMIC_SEQ_CST);
}

static void threads_faulting(volatile s64 *r)
{
	char *fault_area = map(0x80800000, FAULT_PAGES * PAGE, PROT_RW, MAP_PRIVATE | MAP_ANONYMOUS, -1);
	char *stacks = map(0x80c00000, 4 * PAGE, PROT_RW, MAP_PRIVATE | MAP_ANONYMOUS, -1);
	char *other = map(0x80e00000, PAGE, PROT_RW, MAP_PRIVATE | MAP_ANONYMOUS, -1);
	if (!mapped(fault_area) || !mapped(stacks) || !mapped(other))
		return;
	if (user_spawn(CLONE_THREAD_FLAGS, (unsigned long)(stacks + 2 * PAGE), fault_half, (long)fault_area) <= 0 ||
	    user_spawn(CLONE_THREAD_FLAGS, (unsigned long)(stacks + 4 * PAGE), fault_half,
		       (long)(fault_area + FAULT_PAGES / 2 * PAGE)) <= 0)
		return;
	/* mmap_sem taken for writing again and again while the threads fault. */
	while (r[A_THREADS] < 2) {
		sys(NR_MPROTECT, (long)other, PAGE, r[A_PROTECT_ROUNDS] & 1 ? PROT_RW : 1);
		r[A_PROTECT_ROUNDS]++;
	}
}

static void soak(volatile s64 *r)
{
	const long size = 16L << 20;
	char *mem = map(0x81000000, size, PROT_RW, MAP_PRIVATE | MAP_ANONYMOUS, -1);
	if (!mapped(mem))
		return;
	for (long i = 0; i < size; i += PAGE)
		mem[i] = (char)i;
	for (int round = 0; round < 1000; round++) {
		long pid = user_fork();
		if (pid == 0) {
			/* A write that breaks one copy-on-write page before the end. */
			mem[round * PAGE] = 1;
			user_exit_group(0);
		}
		if (user_reap(pid) != 0)
			r[A_SOAK_FAILED]++;
		r[A_SOAK_ROUNDS] = round + 1;
	}
	sys(NR_MUNMAP, (long)mem, size, 0);
}

/* The same area in every run, so that two runs differ by their n faults or calls alone. */
static void bench(unsigned long kind, long n)
{
	volatile char *area = map(0x81000000, A_BENCH_MAX_PAGES * PAGE, PROT_RW, MAP_PRIVATE | MAP_ANONYMOUS, -1);
	if (!mapped(area) || n > A_BENCH_MAX_PAGES)
		return;
	if (kind == A_MODE_BENCH_CALL) {
		for (long i = 0; i < n; i++)
			sys(NR_GETPID, 0, 0, 0);
		return;
	}
	if (kind == A_MODE_BENCH_VM_READ || kind == A_MODE_BENCH_MEMCPY) {
		/* 1 MiB from the first half of the area into the second, both touched. */
		const long size = 1L << 20;
		for (long i = 0; i < 2 * size; i += PAGE)
			area[i] = 1;
		long pid = sys(NR_GETPID, 0, 0, 0);
		long iov[4] = {(long)(area + size), size, (long)area, size};
		for (long i = 0; i < n; i++) {
			if (kind == A_MODE_BENCH_VM_READ) {
				user_syscall6(NR_PROCESS_VM_READV, pid, (long)&iov[0], 1, (long)&iov[2], 1, 0);
				continue;
			}
			volatile unsigned long *to = (volatile unsigned long *)(area + size);
			const volatile unsigned long *from = (const volatile unsigned long *)area;
			for (long w = 0; w < size / (long)sizeof(long); w++)
				to[w] = from[w];
		}
		return;
	}
	if (kind == A_MODE_BENCH_TOUCH) {
		for (long i = 0; i < n; i++)
			area[i * PAGE] = 1;
		return;
	}
	for (long i = 0; i < A_BENCH_MAX_PAGES; i++)
		area[i * PAGE] = 1;
	long pid = user_fork();
	if (pid == 0) {
		/* Keeps the pages shared without running. */
		sys(NR_KILL, sys(NR_GETPID, 0, 0, 0), SIGSTOP, 0);
		user_exit_group(0);
	}
	for (long i = 0; i < n; i++)
		area[i * PAGE] = 2;
	sys(NR_KILL, pid, SIGKILL, 0);
	user_reap(pid);
}

int user_main(s64 *results, const unsigned long *start_sp, unsigned long mode)
{
	(void)start_sp;
	volatile s64 *r = results;
	unsigned long kind = mode & 15;
	if (kind == A_MODE_SOAK) {
		soak(r);
	} else if (kind >= A_MODE_BENCH_TOUCH) {
		bench(kind, (long)(mode >> 4));
	} else {
		residency_and_cow(r);
		file_mappings(r);
		faults_brk_stack(r);
		moving(r);
		threads_faulting(r);
	}
	r[A_DONE] = 0x600d;
	return 0;
}
