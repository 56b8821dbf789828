/* Counters a program opens on itself: the CPU's instruction and cycle counters over a loop
 * of known length (two instructions a pass: a subtract and a branch back), run twice with
 * different pass counts so that what surrounds the loop cancels out; a sampling
 * instructions event whose samples must land in the loop; the minor faults of touching
 * fresh pages; the task clock of a busy loop. Every answer goes into a result slot. */
#include "lib/user.h"
#include "lib/perf_attr.h"
#include "perf_counters_slots.h"

/* The suite runs the 64-bit build; the 32-bit one only reports that it ran. */
#if USER_ABI_64

#define NR_PERF_EVENT_OPEN 241
#define NR_MMAP 222
#define NR_MUNMAP 215
#define NR_IOCTL 29

#define PAGE 4096
#define TYPE_HARDWARE 0
#define TYPE_SOFTWARE 1
#define HW_CPU_CYCLES 0
#define HW_INSTRUCTIONS 1
#define SW_TASK_CLOCK 1
#define SW_PAGE_FAULTS_MIN 5
#define SAMPLE_IP (1 << 0)
#define FORMAT_TOTAL_TIME_ENABLED (1 << 0)
#define RECORD_SAMPLE 9
#define FLAG_DISABLED (1ULL << 0)
#define FLAG_EXCLUDE_KERNEL (1ULL << 5)
#define FLAG_EXCLUDE_HV (1ULL << 6)
#define IOC_ENABLE 0x2400
#define IOC_DISABLE 0x2401

struct header {
	unsigned int type;
	unsigned short misc, size;
};

struct control {
	unsigned char before[1024];
	unsigned long long data_head, data_tail, data_offset, data_size;
};

static long sys(long nr, long a, long b, long c) { return user_syscall(nr, a, b, c); }

static long open_event_flags(unsigned int type, unsigned long long config, unsigned long long period,
			     unsigned long long sample_type, unsigned long long read_format, unsigned long long flags)
{
	struct attr a;
	perf_attr_init(&a, type, config);
	a.sample_period = period;
	a.sample_type = sample_type;
	a.read_format = read_format;
	a.flags = flags;
	return user_syscall6(NR_PERF_EVENT_OPEN, (long)&a, 0, -1, -1, 0, 0);
}

static long open_event(unsigned int type, unsigned long long config, unsigned long long period,
		       unsigned long long sample_type, unsigned long long read_format)
{
	return open_event_flags(type, config, period, sample_type, read_format,
				FLAG_DISABLED | FLAG_EXCLUDE_KERNEL | FLAG_EXCLUDE_HV);
}

/* The loop: passes x (subs, b.ne). */
void count_loop(unsigned long passes);
extern char loop_start[], loop_end[];
__asm__(".text\n"
	".globl count_loop\n"
	"count_loop:\n"
	".globl loop_start\n"
	"loop_start:\n"
	"	subs x0, x0, #1\n"
	"	b.ne loop_start\n"
	".globl loop_end\n"
	"loop_end:\n"
	"	ret\n");

static unsigned long long read_count(long fd)
{
	unsigned long long v = 0;
	sys(USER_NR_READ, fd, (long)&v, 8);
	return v;
}

/* A count of the loop alone: enabled just before, disabled just after. */
static long long counted(long fd, unsigned long passes)
{
	unsigned long long before = read_count(fd);
	sys(NR_IOCTL, fd, IOC_ENABLE, 0);
	count_loop(passes);
	sys(NR_IOCTL, fd, IOC_DISABLE, 0);
	return (long long)(read_count(fd) - before);
}

int user_main(s64 *results, const unsigned long *start_sp, unsigned long mode)
{
	(void)start_sp;
	(void)mode;
	long ifd = open_event(TYPE_HARDWARE, HW_INSTRUCTIONS, 0, 0, 0);
	results[PK_INSN_OPEN] = ifd;
	if (ifd >= 0) {
		/* A timer interrupt taken inside the loop brings in part of what runs around it: of
		 * three runs, the least is the loop's own count. */
		long long least = counted(ifd, 1000000);
		for (int i = 0; i < 2; i++) {
			long long again = counted(ifd, 1000000);
			if (again < least)
				least = again;
		}
		results[PK_INSN_SHORT] = least;
		results[PK_INSN_LONG] = counted(ifd, 2000000);
		sys(USER_NR_CLOSE, ifd, 0, 0);
	}
	long cfd = open_event(TYPE_HARDWARE, HW_CPU_CYCLES, 0, 0, 0);
	if (cfd >= 0) {
		results[PK_CYCLES] = counted(cfd, 2000000);
		sys(USER_NR_CLOSE, cfd, 0, 0);
	} else {
		results[PK_CYCLES] = cfd;
	}

	long sfd = open_event(TYPE_HARDWARE, HW_INSTRUCTIONS, 100000, SAMPLE_IP, 0);
	results[PK_SAMPLING_OPEN] = sfd;
	if (sfd >= 0) {
		long base = user_syscall6(NR_MMAP, 0, 9 * PAGE, 3, 1 /* shared */, sfd, 0);
		if (base > 0 || base < -4096) {
			sys(NR_IOCTL, sfd, IOC_ENABLE, 0);
			count_loop(2000000);
			sys(NR_IOCTL, sfd, IOC_DISABLE, 0);
			struct control *c = (struct control *)base;
			unsigned char *data = (unsigned char *)base + c->data_offset;
			unsigned long long head = c->data_head, pos = c->data_tail;
			__asm__ __volatile__("" ::: "memory");
			int samples = 0, in_loop = 0, user = 0;
			while (pos < head) {
				struct header *h = (struct header *)(data + (pos % c->data_size));
				if (!h->size)
					break;
				if (h->type == RECORD_SAMPLE) {
					unsigned long long ip = *(unsigned long long *)(h + 1);
					samples++;
					in_loop += ip >= (unsigned long)loop_start && ip < (unsigned long)loop_end;
					user += h->misc == 2;
				}
				pos += h->size;
			}
			results[PK_SAMPLES] = samples;
			results[PK_SAMPLING_COUNT] = (s64)read_count(sfd);
			results[PK_IP_IN_LOOP] = in_loop;
			results[PK_MISC_USER] = user;
			user_syscall6(NR_MUNMAP, base, 9 * PAGE, 0, 0, 0, 0);
		}
		sys(USER_NR_CLOSE, sfd, 0, 0);
	}

	/* 64 pages never touched before: one minor fault each. */
	long ffd = open_event(TYPE_SOFTWARE, SW_PAGE_FAULTS_MIN, 0, 0, 0);
	long mem = user_syscall6(NR_MMAP, 0, 64 * PAGE, 3, 0x22 /* private, anonymous */, -1, 0);
	if (ffd >= 0 && (mem > 0 || mem < -4096)) {
		sys(NR_IOCTL, ffd, IOC_ENABLE, 0);
		for (int i = 0; i < 64; i++)
			*(volatile char *)(mem + (long)i * PAGE) = 1;
		sys(NR_IOCTL, ffd, IOC_DISABLE, 0);
		results[PK_FAULTS] = (s64)read_count(ffd);
	} else {
		results[PK_FAULTS] = ffd < 0 ? ffd : mem;
	}

	long tfd = open_event(TYPE_SOFTWARE, SW_TASK_CLOCK, 0, 0, FORMAT_TOTAL_TIME_ENABLED);
	if (tfd >= 0) {
		sys(NR_IOCTL, tfd, IOC_ENABLE, 0);
		count_loop(5000000);
		unsigned long long v[2] = {0, 0};
		sys(USER_NR_READ, tfd, (long)v, 16);
		results[PK_TASK_CLOCK] = (s64)v[0];
		results[PK_TASK_ENABLED] = (s64)v[1];
	} else {
		results[PK_TASK_CLOCK] = tfd;
	}
	results[PK_DONE] = 1;
	return 0;
}
#else
int user_main(s64 *results, const unsigned long *start_sp, unsigned long mode)
{
	(void)start_sp;
	(void)mode;
	results[PK_DONE] = 1;
	return 0;
}
#endif
