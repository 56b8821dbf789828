/* sched:sched_switch opened as a perf tracepoint event by the number in its "id" file: a
 * program plays ping-pong with a child through two pipes, so that it switches away every
 * round, while the event is also enabled for tracing. Its task-bound sampling event
 * (period 1, raw data, pid and time) gives raw records that decode, at the offsets the
 * "format" file names, into switches away from the program, each also in "trace"; a
 * counting event counts exactly those switches; a CPU-wide event sees switches too; and a
 * "next_pid == <child>" filter leaves only the switches to the child. It prints what it saw
 * and "perf_tracepoint: all ok" when every check held. */
#define USER_OWN_START
#include "lib/tracing_user.h"

#if USER_ABI_64


#define TYPE_TRACEPOINT 2
#define SAMPLE_TID (1 << 1)
#define SAMPLE_TIME (1 << 2)
#define SAMPLE_RAW (1 << 10)
#define RECORD_SAMPLE 9
#define IOC_SET_FILTER 0x40082406
#define DATA_PAGES 16
#define PAGE 4096
/* The test machine's CPUs. */
#define NR_CPUS_USED 4

struct control {
	unsigned char before[1024];
	unsigned long long data_head, data_tail, data_offset, data_size;
};

struct sw {
	long prev_pid, next_pid, size;
	char prev_comm[17];
};

/* Everything the program keeps, in one anonymous mapping: test programs have no data. */
struct area {
	int failures;
	struct sw seen[512];
	char format[8192];
	char text[262144];
};

static void check(struct area *st, int ok, const char *what)
{
	if (ok)
		return;
	st->failures++;
	put("perf_tracepoint: FAILED ");
	put(what);
	put("\n");
}

/* The offset "format" gives a field, as "<name>;\toffset:N;". */
static long field_offset(const char *format, const char *name)
{
	const char *at = find(format, name);
	if (!at)
		return -1;
	at = find(at, "offset:");
	return at ? parse_number(at + 7) : -1;
}

static long open_event_in(long id, unsigned long long period, unsigned long long sample_type, long pid, long cpu,
			  unsigned long long flags, long group)
{
	struct attr a;
	memset(&a, 0, sizeof(a));
	a.type = TYPE_TRACEPOINT;
	a.size = sizeof(a);
	a.config = (unsigned long long)id;
	a.sample_period = period;
	a.sample_type = sample_type;
	a.flags = flags;
	return user_syscall6(NR_PERF_EVENT_OPEN, (long)&a, pid, cpu, group, 0, 0);
}

static long open_event_flags(long id, unsigned long long period, unsigned long long sample_type, long pid, long cpu,
			     unsigned long long flags)
{
	return open_event_in(id, period, sample_type, pid, cpu, flags, -1);
}

static long open_event(long id, unsigned long long period, unsigned long long sample_type, long pid, long cpu)
{
	return open_event_flags(id, period, sample_type, pid, cpu, 0);
}

static struct control *map_event(long fd)
{
	long p = user_syscall6(NR_MMAP, 0, (1 + DATA_PAGES) * PAGE, 3 /* read, write */, 1 /* shared */, fd, 0);
	return p < 0 && p > -4096 ? 0 : (struct control *)p;
}

struct filter_setup {
	struct area *st;
	const long *filtered;
};

/* Names the child in the filter of each CPU's event, then turns the events on. */
static void filter_for_child(long child, void *arg)
{
	struct filter_setup *f = (struct filter_setup *)arg;
	char filter[64] = "next_pid == ";
	user_decimal(filter + 12, child);
	for (int cpu = 0; cpu < NR_CPUS_USED; cpu++) {
		check(f->st, user_syscall(NR_IOCTL, f->filtered[cpu], IOC_SET_FILTER, (long)filter) == 0,
		      "setting the filter");
		user_syscall(NR_IOCTL, f->filtered[cpu], IOC_ENABLE, 0);
	}
}

/* The raw records of a mapped event's samples (pid and tid, time, then the raw data). */
static int samples_of(struct area *st, struct control *c, long prev_comm_off, long prev_pid_off, long next_pid_off)
{
	const unsigned char *data = (const unsigned char *)c + PAGE;
	unsigned long long head = c->data_head;
	int n = 0;
	struct sw *seen = st->seen;
	for (unsigned long long pos = 0; pos + 8 <= head && n < 512;) {
		const unsigned char *r = data + (pos % (DATA_PAGES * PAGE));
		unsigned int type;
		unsigned short size;
		memcpy(&type, r, 4);
		memcpy(&size, r + 6, 2);
		if (!size)
			break;
		if (type == RECORD_SAMPLE) {
			const unsigned char *raw = r + 8 + 8 + 8;
			unsigned int raw_size;
			int pid;
			memcpy(&raw_size, raw, 4);
			raw += 4;
			seen[n].size = raw_size;
			memcpy(&pid, raw + prev_pid_off, 4);
			seen[n].prev_pid = pid;
			memcpy(&pid, raw + next_pid_off, 4);
			seen[n].next_pid = pid;
			memcpy(seen[n].prev_comm, raw + prev_comm_off, 16);
			seen[n].prev_comm[16] = 0;
			n++;
		}
		pos += size;
	}
	return n;
}

/* Whether "trace" holds the switch as its text shows it. */
static int traced(const struct area *st, const struct sw *s)
{
	char want[96], *p = want;
	const char *a = "prev_comm=";
	while (*a)
		*p++ = *a++;
	for (const char *q = s->prev_comm; *q;)
		*p++ = *q++;
	a = " prev_pid=";
	while (*a)
		*p++ = *a++;
	p = user_decimal(p, s->prev_pid);
	*p = 0;
	for (const char *at = st->text; (at = find(at, want));) {
		const char *nl = at;
		while (*nl && *nl != '\n')
			nl++;
		const char *next = find(at, "next_pid=");
		if (next && next < nl && parse_number(next + 9) == s->next_pid)
			return 1;
		at = nl;
	}
	return 0;
}

static int run(void)
{
	struct area *st = (struct area *)map_anonymous(sizeof(struct area));
	if (!st)
		return 2;
	char *text = st->text;
	char *format = st->format;
	struct sw *seen = st->seen;
	long pid = user_syscall(NR_GETPID, 0, 0, 0);
	if (user_read_file(text, sizeof(text), "/sys/kernel/tracing/events/sched/sched_switch/id") <= 0) {
		put("perf_tracepoint: no id file\n");
		return 1;
	}
	long id = parse_number(text);
	user_read_file(format, sizeof(st->format), "/sys/kernel/tracing/events/sched/sched_switch/format");
	long prev_comm_off = field_offset(format, "prev_comm[16];");
	long prev_pid_off = field_offset(format, "prev_pid;");
	long next_pid_off = field_offset(format, "next_pid;");
	put("perf_tracepoint: id ");
	put_number(id);
	put(" offsets ");
	put_number(prev_comm_off);
	put(" ");
	put_number(prev_pid_off);
	put(" ");
	put_number(next_pid_off);
	put("\n");
	check(st, id > 0 && prev_comm_off >= 8 && prev_pid_off > 0 && next_pid_off > 0, "the id and format");

	// Traced too, into an empty buffer.
	long t = user_syscall(USER_NR_OPENAT, -100, (long)"/sys/kernel/tracing/trace", 1 | 0x200 /* O_TRUNC */);
	if (t >= 0)
		user_syscall(USER_NR_CLOSE, t, 0, 0);
	check(st, user_write_file("/sys/kernel/tracing/events/sched/sched_switch/enable", "1") == 1, "enabling");

	long sampling = open_event(id, 1, SAMPLE_RAW | SAMPLE_TID | SAMPLE_TIME, 0, -1);
	// In the sampling event's group: one disable stops both at the same switch.
	long counting = open_event_in(id, 0, 0, 0, -1, 0, sampling);
	long cpu_wide[NR_CPUS_USED];
	struct control *cw[NR_CPUS_USED];
	for (int cpu = 0; cpu < NR_CPUS_USED; cpu++) {
		cpu_wide[cpu] = open_event(id, 1, SAMPLE_RAW | SAMPLE_TID | SAMPLE_TIME, -1, cpu);
		cw[cpu] = cpu_wide[cpu] >= 0 ? map_event(cpu_wide[cpu]) : 0;
		check(st, cw[cpu] != 0, "the CPU-wide events");
		if (!cw[cpu])
			return 1;
	}
	check(st, sampling >= 0 && counting >= 0, "opening");
	if (sampling < 0 || counting < 0)
		return 1;
	struct control *c = map_event(sampling);
	check(st, c != 0, "mapping");
	if (!c)
		return 1;
	ping_pong(40, 0, 0);
	user_syscall(NR_IOCTL, sampling, IOC_DISABLE, 0);
	for (int cpu = 0; cpu < NR_CPUS_USED; cpu++)
		user_syscall(NR_IOCTL, cpu_wide[cpu], IOC_DISABLE, 0);
	user_write_file("/sys/kernel/tracing/events/sched/sched_switch/enable", "0");
	unsigned long long count = 0;
	user_syscall(USER_NR_READ, counting, (long)&count, 8);
	int n = samples_of(st, c, prev_comm_off, prev_pid_off, next_pid_off);
	int own = 0, in_trace = 0, sized = 0;
	user_read_file(text, sizeof(st->text), "/sys/kernel/tracing/trace");
	for (int i = 0; i < n; i++) {
		own += seen[i].prev_pid == pid && seen[i].next_pid != pid;
		in_trace += traced(st, &seen[i]);
		sized += (seen[i].size + 4) % 8 == 0;
	}
	int cpu_samples = 0;
	for (int cpu = 0; cpu < NR_CPUS_USED; cpu++)
		cpu_samples += samples_of(st, cw[cpu], prev_comm_off, prev_pid_off, next_pid_off);
	put("perf_tracepoint: task samples ");
	put_number(n);
	put(" own ");
	put_number(own);
	put(" traced ");
	put_number(in_trace);
	put(" count ");
	put_number((long)count);
	put(" CPU-wide samples ");
	put_number(cpu_samples);
	put("\n");
	// A read that finds its byte already there does not wait: most rounds switch.
	check(st, n >= 20, "a sample for most rounds");
	check(st, own == n, "switches away from the program");
	check(st, in_trace == n, "the same switches in trace");
	check(st, sized == n, "padded sizes");
	check(st, (long)count == n, "the count");
	check(st, cpu_samples > 0, "CPU-wide samples");
	user_syscall(USER_NR_CLOSE, sampling, 0, 0);

	// Only switches to the child pass the filter: CPU-wide events see them on any CPU.
	long filtered[NR_CPUS_USED];
	struct control *fc[NR_CPUS_USED];
	for (int cpu = 0; cpu < NR_CPUS_USED; cpu++) {
		filtered[cpu] = open_event_flags(id, 1, SAMPLE_RAW | SAMPLE_TID | SAMPLE_TIME, -1, cpu, 1 /* disabled */);
		fc[cpu] = filtered[cpu] >= 0 ? map_event(filtered[cpu]) : 0;
		check(st, fc[cpu] != 0, "the filtered events");
		if (!fc[cpu])
			return 1;
	}
	struct filter_setup setup = {st, filtered};
	long child = ping_pong(20, filter_for_child, &setup);
	int fn = 0, to_child = 0;
	for (int cpu = 0; cpu < NR_CPUS_USED; cpu++) {
		user_syscall(NR_IOCTL, filtered[cpu], IOC_DISABLE, 0);
		int k = samples_of(st, fc[cpu], prev_comm_off, prev_pid_off, next_pid_off);
		fn += k;
		for (int i = 0; i < k; i++)
			to_child += seen[i].next_pid == child;
	}
	put("perf_tracepoint: filtered samples ");
	put_number(fn);
	put(" to the child ");
	put_number(to_child);
	put("\n");
	check(st, fn > 0 && to_child == fn, "the filter");
	if (!st->failures)
		put("perf_tracepoint: all ok\n");
	return st->failures ? 1 : 0;
}

#else

static int run(void)
{
	user_syscall(USER_NR_WRITE, 1, (long)"perf_tracepoint: 64-bit only\n", 29);
	return 0;
}

#endif

__attribute__((used, noreturn)) void perf_tracepoint_start(unsigned long *sp)
{
	(void)sp;
	user_exit_group(run());
}

__attribute__((naked, used, section(".text.start"))) void _start(void)
{
#if USER_ABI_64
	__asm__ __volatile__("mov x0, sp\n"
			     "bl perf_tracepoint_start\n");
#else
	__asm__ __volatile__("mov r0, sp\n"
			     "bl perf_tracepoint_start\n");
#endif
}
