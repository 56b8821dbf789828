/* Performance events as a program sees them, for both ABIs: breakpoint events (type 5) on
 * the program's own variable, counting and sampling into a mapped buffer whose records are
 * parsed as the published layout has them, the call chain of three nested callers built
 * with frame records (64-bit), and counts of a forked child folded into the parent. Every
 * answer goes into a result slot. */
#include "lib/user.h"
#include "lib/perf_attr.h"
#include "perf_calls_slots.h"

#if USER_ABI_64
#define NR_PERF_EVENT_OPEN 241
#define NR_MMAP 222
#define NR_MUNMAP 215
#define NR_GETPID 172
#define NR_GETTID 178
#else
#define NR_PERF_EVENT_OPEN 364
#define NR_MMAP 192
#define NR_MUNMAP 91
#define NR_GETPID 20
#define NR_GETTID 224
#endif

#define PAGE 4096
#define SAMPLE_IP (1 << 0)
#define SAMPLE_TID (1 << 1)
#define SAMPLE_TIME (1 << 2)
#define SAMPLE_ADDR (1 << 3)
#define SAMPLE_READ (1 << 4)
#define SAMPLE_CALLCHAIN (1 << 5)
#define RECORD_SAMPLE 9
#define CONTEXT_USER ((unsigned long long)-512)

struct header {
	unsigned int type;
	unsigned short misc, size;
};

/* The published control page: data_head at 1024. */
struct control {
	unsigned char before[1024];
	unsigned long long data_head, data_tail, data_offset, data_size;
};

#define FLAG_DISABLED (1ULL << 0)
#define FLAG_INHERIT (1ULL << 1)
#define FLAG_EXCLUDE_KERNEL (1ULL << 5)
#define FLAG_EXCLUDE_HV (1ULL << 6)

/* The watched variable lives in the results page: a test program keeps no writable data. */
#define watched ((volatile unsigned long long *)(USER_RESULTS_ADDR + 8 * (PC_COUNT_SLOTS + 8)))

static long sys(long nr, long a, long b, long c) { return user_syscall(nr, a, b, c); }

static long open_bp(unsigned long long period, unsigned long long sample_type, unsigned long long flags)
{
	struct attr a;
	unsigned char *p = (unsigned char *)&a;
	for (unsigned i = 0; i < sizeof(a); i++)
		p[i] = 0;
	a.type = 5;
	a.size = sizeof(a);
	a.sample_period = period;
	a.sample_type = sample_type;
	a.flags = flags | FLAG_EXCLUDE_KERNEL | FLAG_EXCLUDE_HV;
	a.bp_type = 2; /* stores */
	a.bp_addr = (unsigned long)watched;
	a.bp_len = 8;
	return user_syscall6(NR_PERF_EVENT_OPEN, (long)&a, 0, -1, -1, 0, 0);
}

static void stores(int n)
{
	for (int i = 0; i < n; i++)
		*watched = (unsigned long long)i + 1;
}

#if USER_ABI_64
/* Three callers with frame records, the innermost storing to the variable: the chain
 * holds its PC, then the return addresses into level 2 and level 1, then the caller. */
void level1(volatile unsigned long long *at, unsigned long long v);
extern char ret_into_level2[], ret_into_level1[];
__asm__(".text\n"
	".globl level1\n"
	"level1:\n"
	"	stp x29, x30, [sp, #-16]!\n"
	"	mov x29, sp\n"
	"	bl level2\n"
	".globl ret_into_level1\n"
	"ret_into_level1:\n"
	"	ldp x29, x30, [sp], #16\n"
	"	ret\n"
	"level2:\n"
	"	stp x29, x30, [sp, #-16]!\n"
	"	mov x29, sp\n"
	"	bl level3\n"
	".globl ret_into_level2\n"
	"ret_into_level2:\n"
	"	ldp x29, x30, [sp], #16\n"
	"	ret\n"
	"level3:\n"
	"	stp x29, x30, [sp, #-16]!\n"
	"	mov x29, sp\n"
	"	str x1, [x0]\n"
	"	ldp x29, x30, [sp], #16\n"
	"	ret\n");
#endif

int user_main(s64 *results, const unsigned long *start_sp, unsigned long mode)
{
	(void)start_sp;
	(void)mode;
	long fd = open_bp(0, 0, 0);
	results[PC_OPEN] = fd;
	stores(7);
	unsigned long long count = 0;
	if (fd >= 0 && sys(USER_NR_READ, fd, (long)&count, 8) == 8)
		results[PC_COUNT] = (s64)count;
	sys(USER_NR_CLOSE, fd, 0, 0);

	long sfd = open_bp(1, SAMPLE_IP | SAMPLE_TID | SAMPLE_TIME | SAMPLE_ADDR | SAMPLE_CALLCHAIN | SAMPLE_READ, 0);
	results[PC_SAMPLING] = sfd;
	results[PC_MAP_BAD] = user_syscall6(NR_MMAP, 0, 4 * PAGE, 3, 1 /* shared */, sfd, 0);
	long base = user_syscall6(NR_MMAP, 0, 9 * PAGE, 3, 1 /* shared */, sfd, 0);
	results[PC_MMAP] = base < 0 && base > -4096 ? base : 0;
	for (int i = 0; i < 7; i++) {
#if USER_ABI_64
		level1(watched, (unsigned long long)i);
#else
		*watched = (unsigned long long)i;
#endif
	}
	if (base > 0 || base < -4096) {
		struct control *c = (struct control *)base;
		unsigned char *data = (unsigned char *)base + c->data_offset;
		unsigned long long head = c->data_head, pos = c->data_tail;
		__asm__ __volatile__("" ::: "memory");
		long pid = sys(NR_GETPID, 0, 0, 0), tid = sys(NR_GETTID, 0, 0, 0);
		int samples = 0, addr_ok = 0, chain_bad = -1;
		while (pos < head) {
			struct header *h = (struct header *)(data + (pos % (8 * PAGE)));
			if (!h->size)
				break;
			if (h->type == RECORD_SAMPLE) {
				unsigned long long *w = (unsigned long long *)(h + 1);
				/* ip, pid/tid, time, addr, read value, chain count, chain */
				unsigned int *ids = (unsigned int *)&w[1];
				if (!samples) {
					results[PC_MISC] = h->misc;
					results[PC_FIRST_TID] = (ids[0] == (unsigned)pid && ids[1] == (unsigned)tid) ? 0 : 1;
				}
				samples++;
				if (w[3] == (unsigned long)watched)
					addr_ok++;
				results[PC_READ] = (s64)w[4];
				unsigned long long nr = w[5], *chain = &w[6];
#if USER_ABI_64
				if (nr >= 5 && chain[0] == CONTEXT_USER && chain[2] == (unsigned long)ret_into_level2 &&
				    chain[3] == (unsigned long)ret_into_level1 && chain[4] && chain[4] < 0x404000)
					chain_bad = chain_bad == -1 ? 0 : chain_bad;
				else
					chain_bad = 1;
#else
				(void)nr;
				(void)chain;
				chain_bad = 0;
#endif
			}
			pos += h->size;
		}
		results[PC_SAMPLES] = samples;
		results[PC_ADDR_OK] = addr_ok;
		results[PC_CHAIN] = chain_bad;
		sys(NR_MUNMAP, base, 9 * PAGE, 0);
	}
	sys(USER_NR_CLOSE, sfd, 0, 0);

	/* A child's stores fold into the parent's count when it exits. */
	long ifd = open_bp(0, 0, FLAG_INHERIT);
	long child = user_fork();
	if (child == 0) {
		stores(5);
		user_exit_group(0);
	}
	user_reap(child);
	stores(7);
	count = 0;
	if (ifd >= 0 && sys(USER_NR_READ, ifd, (long)&count, 8) == 8)
		results[PC_INHERIT] = (s64)count;
	sys(USER_NR_CLOSE, ifd, 0, 0);

	struct attr small;
	unsigned char *z = (unsigned char *)&small;
	for (unsigned i = 0; i < sizeof(small); i++)
		z[i] = 0;
	small.type = 5;
	small.size = 63;
	results[PC_BAD_SIZE] = user_syscall6(NR_PERF_EVENT_OPEN, (long)&small, 0, -1, -1, 0, 0);
	results[PC_DONE] = 1;
	return 0;
}
