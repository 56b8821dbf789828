/* Uprobe events on this program's own C routine ue_greet(text, number), defined by writing
 * "uprobe_events" with the routine's file offset (read from the program's own ELF headers)
 * and the offset of the reference counter in its read-only data. With no argument it checks,
 * through tracefs, that every call prints "ev: (0x<address>) a=0x<number> s="<text>"" in
 * "trace", that "uprobe_profile" counts the calls, that a return probe prints "(0x<return>
 * <- 0x<function>)", that the counter reads 1 while the event is enabled and 0 after, that a
 * filter "a > 5" and a "traceoff" trigger act on the event, and that the uprobe PMU (its
 * "type" and "format" files) and a perf tracepoint event on "ev" count the calls; it prints
 * "uprobe_events: all ok" when every check held. "define" only defines uprobes:ev, "calls"
 * only calls the routine (for trace-cmd to record), a hexadecimal number calls it that many
 * times (for the benchmark). */
#define USER_OWN_START
#include "lib/tracing_user.h"

#if USER_ABI_64

#define TRACING "/sys/kernel/tracing/"
#define O_WRONLY_TRUNC 0x201
#define NR_MUNMAP 215

/* The reference counter: 16 bits of read-only data, whose page the program maps writable
 * itself so that the probes' registration can count in it. */
__attribute__((used)) const volatile unsigned short ue_counter[4];

__attribute__((noinline, used)) long ue_greet(const char *text, long number)
{
	long n = 0;
	while (text[n])
		n++;
	__asm__ __volatile__("" ::: "memory");
	return n + number;
}

struct area {
	int failures;
	char path[256];
	char line[512];
	char text[65536];
};

static void check(struct area *st, int ok, const char *what)
{
	if (ok)
		return;
	st->failures++;
	put("uprobe_events: FAILED ");
	put(what);
	put("\n");
}

static char *hex(char *out, unsigned long v)
{
	static const char digits[] = "0123456789abcdef";
	char tmp[17];
	int n = 0;
	do {
		tmp[n++] = digits[v & 15];
		v >>= 4;
	} while (v);
	*out++ = '0';
	*out++ = 'x';
	while (n)
		*out++ = tmp[--n];
	*out = 0;
	return out;
}

static unsigned long parse_hex(const char *s)
{
	unsigned long v = 0;
	for (;; s++) {
		unsigned d = *s >= '0' && *s <= '9' ? (unsigned)(*s - '0') : *s >= 'a' && *s <= 'f' ? (unsigned)(*s - 'a' + 10) : 16;
		if (d > 15)
			return v;
		v = v * 16 + d;
	}
}

static char *append(char *out, const char *s)
{
	while (*s)
		*out++ = *s++;
	*out = 0;
	return out;
}

/* The file offset of a virtual address of this program, from its program headers. */
static long file_offset_of(const char *path, unsigned long vaddr)
{
	unsigned char head[1024];
	long fd = user_syscall(USER_NR_OPENAT, -100, (long)path, 0);
	if (fd < 0)
		return -1;
	long n = user_syscall(USER_NR_READ, fd, (long)head, sizeof(head));
	user_syscall(USER_NR_CLOSE, fd, 0, 0);
	if (n < 64)
		return -1;
	unsigned long phoff = *(unsigned long *)(head + 32);
	unsigned int phentsize = *(unsigned short *)(head + 54), phnum = *(unsigned short *)(head + 56);
	for (unsigned int i = 0; i < phnum; i++) {
		const unsigned char *ph = head + phoff + i * phentsize;
		if (ph + 56 > head + n)
			break;
		unsigned long offset = *(const unsigned long *)(ph + 8), va = *(const unsigned long *)(ph + 16),
			      filesz = *(const unsigned long *)(ph + 32);
		if (*(const unsigned int *)ph == 1 /* PT_LOAD */ && vaddr >= va && vaddr < va + filesz)
			return (long)(vaddr - va + offset);
	}
	return -1;
}

static long truncate_file(const char *path)
{
	long fd = user_syscall(USER_NR_OPENAT, -100, (long)path, O_WRONLY_TRUNC);
	if (fd < 0)
		return fd;
	user_syscall(USER_NR_CLOSE, fd, 0, 0);
	return 0;
}

static long define(struct area *st, const char *kind, const char *name, const char *args)
{
	long routine = file_offset_of(st->path, (unsigned long)ue_greet);
	long counter = file_offset_of(st->path, (unsigned long)ue_counter);
	if (routine < 0 || counter < 0)
		return -1;
	char *p = append(st->line, kind);
	p = append(p, ":uprobes/");
	p = append(p, name);
	p = append(p, " ");
	p = append(p, st->path);
	p = append(p, ":");
	p = hex(p, (unsigned long)routine);
	p = append(p, "(");
	p = hex(p, (unsigned long)counter);
	p = append(p, ")");
	p = append(p, args);
	append(p, "\n");
	return user_write_file(TRACING "uprobe_events", st->line);
}

static long count_of(const char *text, const char *what)
{
	long n = 0;
	for (const char *at = find(text, what); at; at = find(at + 1, what))
		n++;
	return n;
}

static const char *trace_text(struct area *st)
{
	user_read_file(st->text, sizeof(st->text), TRACING "trace");
	return st->text;
}

/* The hit count that ends the profile's row for "<path> <event>", or -1. */
static long profile_hits(const char *profile, const char *row)
{
	const char *at = find(profile, row);
	if (!at)
		return -1;
	const char *end = at;
	while (*end && *end != '\n')
		end++;
	const char *start = end;
	while (start > at && start[-1] >= '0' && start[-1] <= '9')
		start--;
	return start < end ? parse_number(start) : -1;
}

static long read_count(long fd)
{
	unsigned long long count = 0;
	if (user_syscall(USER_NR_READ, fd, (long)&count, 8) != 8)
		return -1;
	return (long)count;
}

static long counter_value(volatile unsigned short *page, long counter)
{
	return page[(counter & 4095) / 2];
}

static int run_checks(struct area *st)
{
	long counter = file_offset_of(st->path, (unsigned long)ue_counter);
	check(st, counter > 0, "the counter's offset");
	long fd = user_syscall(USER_NR_OPENAT, -100, (long)st->path, 0);
	volatile unsigned short *page =
		(volatile unsigned short *)user_syscall6(NR_MMAP, 0, 4096, 3, 2 /* private */, fd, counter & ~4095L);
	user_syscall(USER_NR_CLOSE, fd, 0, 0);
	if ((long)page < 0 && (long)page > -4096) {
		check(st, 0, "the counter's page");
		return 1;
	}
	truncate_file(TRACING "uprobe_events");
	check(st, define(st, "p", "ev", " a=%x1 s=+0(%x0):string") > 0, "the definition");
	check(st, define(st, "r", "rv", "") > 0, "the return probe");
	char *p = append(st->line, "  ");
	p = append(p, st->path);
	append(p, " ev ");
	user_read_file(st->text, sizeof(st->text), TRACING "uprobe_profile");
	check(st, find(st->text, st->line) != 0, "ev in uprobe_profile");

	// Enabled, every call prints its arguments, and the counter counts the enabled event.
	truncate_file(TRACING "trace");
	check(st, counter_value(page, counter) == 0, "the counter before");
	check(st, user_write_file(TRACING "events/uprobes/ev/enable", "1") == 1, "enabling ev");
	check(st, counter_value(page, counter) == 1, "the counter while enabled");
	for (int i = 0; i < 3; i++)
		ue_greet("hello", 7);
	check(st, user_write_file(TRACING "events/uprobes/ev/enable", "0") == 1, "disabling ev");
	check(st, counter_value(page, counter) == 0, "the counter after");
	p = append(st->line, "ev: (");
	p = hex(p, (unsigned long)ue_greet);
	append(p, ") a=0x7 s=\"hello\"");
	check(st, count_of(trace_text(st), st->line) == 3, "three ev lines");
	put(st->text);
	user_read_file(st->text, sizeof(st->text), TRACING "uprobe_profile");
	put(st->text);
	p = append(st->line, st->path);
	append(p, " ev");
	check(st, profile_hits(st->text, st->line) == 3, "three hits in uprobe_profile");

	// The return probe: from the caller's return address back to the routine.
	truncate_file(TRACING "trace");
	check(st, user_write_file(TRACING "events/uprobes/rv/enable", "1") == 1, "enabling rv");
	ue_greet("back", 1);
	user_write_file(TRACING "events/uprobes/rv/enable", "0");
	p = append(st->line, " <- ");
	p = hex(p, (unsigned long)ue_greet);
	append(p, ")");
	check(st, count_of(trace_text(st), st->line) == 1 && count_of(st->text, "rv: (0x") == 1, "one return line");
	put(st->text);

	// A filter and a trigger, as on any event.
	truncate_file(TRACING "trace");
	check(st, user_write_file(TRACING "events/uprobes/ev/filter", "a > 5") == 5, "the filter");
	user_write_file(TRACING "events/uprobes/ev/enable", "1");
	ue_greet("small", 3);
	ue_greet("large", 9);
	check(st, !find(trace_text(st), "a=0x3") && find(st->text, "a=0x9 s=\"large\""), "the filter's effect");
	user_write_file(TRACING "events/uprobes/ev/filter", "0");
	check(st, user_write_file(TRACING "events/uprobes/ev/trigger", "traceoff") == 8, "the trigger");
	ue_greet("off", 1);
	check(st, user_file_is(TRACING "tracing_on", "0\n") == 1, "traceoff fired");
	user_write_file(TRACING "events/uprobes/ev/trigger", "!traceoff");
	user_write_file(TRACING "tracing_on", "1");
	user_write_file(TRACING "events/uprobes/ev/enable", "0");

	// Perf: a tracepoint event on ev counts, and so does the profile.
	user_read_file(st->text, sizeof(st->text), TRACING "events/uprobes/ev/id");
	struct attr a;
	memset(&a, 0, sizeof(a));
	a.type = 2;
	a.size = sizeof(a);
	a.config = (unsigned long long)parse_number(st->text);
	a.sample_period = 1;
	long ev_fd = user_syscall6(NR_PERF_EVENT_OPEN, (long)&a, 0, -1, -1, 0, 0);
	check(st, ev_fd >= 0, "a perf event on ev");
	check(st, user_write_file(TRACING "events/uprobes/ev/enable", "1") == -4 /* EINTR */,
	      "tracing refused while perf uses ev");
	for (int i = 0; i < 4; i++)
		ue_greet("perf", 2);
	check(st, read_count(ev_fd) == 4, "ev's perf count");
	user_syscall(USER_NR_CLOSE, ev_fd, 0, 0);

	// The uprobe PMU: its dynamic type and format files, and an event of its own.
	check(st, user_read_file(st->text, sizeof(st->text), "/sys/bus/event_source/devices/uprobe/type") > 0,
	      "the PMU's type");
	long type = parse_number(st->text);
	check(st, type >= 6, "a dynamic type");
	check(st, user_file_is("/sys/bus/event_source/devices/uprobe/format/retprobe", "config:0\n") == 1,
	      "format/retprobe");
	check(st, user_file_is("/sys/bus/event_source/devices/uprobe/format/ref_ctr_offset", "config:32-63\n") == 1,
	      "format/ref_ctr_offset");
	memset(&a, 0, sizeof(a));
	a.type = (unsigned int)type;
	a.size = sizeof(a);
	a.bp_addr = (unsigned long long)(unsigned long)st->path;			   /* uprobe_path */
	a.bp_len = (unsigned long long)file_offset_of(st->path, (unsigned long)ue_greet); /* probe_offset */
	long pmu_fd = user_syscall6(NR_PERF_EVENT_OPEN, (long)&a, 0, -1, -1, 0, 0);
	check(st, pmu_fd >= 0, "an event of the uprobe PMU");
	for (int i = 0; i < 5; i++)
		ue_greet("pmu", 2);
	long pmu_count = read_count(pmu_fd);
	put("uprobe_events: the uprobe PMU's type ");
	put_number(type);
	put(", count ");
	put_number(pmu_count);
	put("\n");
	check(st, pmu_count == 5, "the PMU event's count");
	user_syscall(USER_NR_CLOSE, pmu_fd, 0, 0);
	user_syscall(NR_MUNMAP, (long)page, 4096, 0);
	check(st, truncate_file(TRACING "uprobe_events") == 0, "removing the definitions");
	check(st, user_file_is(TRACING "uprobe_events", "") == 1, "nothing left");
	if (!st->failures)
		put("uprobe_events: all ok\n");
	return st->failures ? 1 : 0;
}

static int run(const unsigned long *sp)
{
	struct area *st = (struct area *)map_anonymous(sizeof(struct area));
	if (!st)
		return 2;
	const char *self = (const char *)sp[1];
	append(st->path, self);
	const char *mode = sp[0] > 1 ? (const char *)sp[2] : "";
	if (find(mode, "define")) {
		truncate_file(TRACING "uprobe_events");
		return define(st, "p", "ev", " a=%x1 s=+0(%x0):string") > 0 ? 0 : 1;
	}
	if (find(mode, "calls")) {
		// Enough records to fill whole pages of every buffer they land in.
		for (int i = 0; i < 2000; i++)
			ue_greet("hello", 7);
		return 0;
	}
	// A number (in hexadecimal, as the in-kernel suites pass their mode): that many calls.
	if (*mode) {
		unsigned long n = parse_hex(mode);
		for (unsigned long i = 0; i < n; i++)
			ue_greet("hello", 7);
		return 0;
	}
	return run_checks(st);
}

#else

static int run(const unsigned long *sp)
{
	(void)sp;
	user_syscall(USER_NR_WRITE, 1, (long)"uprobe_events: 64-bit only\n", 27);
	return 0;
}

#endif

__attribute__((used, noreturn)) void uprobe_events_start(unsigned long *sp) { user_exit_group(run(sp)); }

__attribute__((naked, used, section(".text.start"))) void _start(void)
{
#if USER_ABI_64
	__asm__ __volatile__("mov x0, sp\n"
			     "bl uprobe_events_start\n");
#else
	__asm__ __volatile__("mov r0, sp\n"
			     "bl uprobe_events_start\n");
#endif
}
