/* BPF tracing programs end to end: objects clang-14 compiled for the BPF target (passed as
 * files of /peer) are read by a small ELF loader that makes a map for each definition and
 * points the program's map references at them. A tracepoint program on sched_switch, on a
 * perf tracepoint event, prints "next <pid>" into the trace buffer for the program's own
 * child; BPF_TASK_FD_QUERY names the tracepoint; a raw-tracepoint program opened with
 * BPF_RAW_TRACEPOINT_OPEN counts switches into its array map; a perf-event program on a
 * cpu-clock sampling event stores the sample period it reads. It prints what it saw and
 * "bpf_tracing: all ok" when every check held. */
#define USER_OWN_START
#include "lib/bpf_record.h"
#include "lib/tracing_user.h"

#if USER_ABI_64


#define BPF_MAP_CREATE 0
#define BPF_MAP_LOOKUP_ELEM 1
#define BPF_PROG_LOAD 5
#define BPF_RAW_TRACEPOINT_OPEN 17
#define BPF_TASK_FD_QUERY 20
#define PROG_TRACEPOINT 5
#define PROG_PERF_EVENT 7
#define PROG_RAW_TRACEPOINT 17
#define FD_TYPE_TRACEPOINT 1
#define IOC_SET_BPF 0x40042408

struct ehdr {
	unsigned char ident[16];
	unsigned short type, machine;
	u32 version;
	u64 entry, phoff, shoff;
	u32 flags;
	unsigned short ehsize, phentsize, phnum, shentsize, shnum, shstrndx;
};
struct shdr {
	u32 name, type;
	u64 flags, addr, offset, size;
	u32 link, info;
	u64 addralign, entsize;
};
struct sym {
	u32 name;
	unsigned char info, other;
	unsigned short shndx;
	u64 value, size;
};
struct rel {
	u64 offset, info;
};
struct insn {
	unsigned char code, regs;
	short off;
	int imm;
};

/* A loaded object: the program's instructions and its one map. */
struct object {
	struct insn insns[256];
	int insn_cnt;
	long map_fd;
};

/* Everything the program keeps, in one anonymous mapping: test programs have no data. */
struct area {
	int failures;
	char file[16384];
	char text[262144];
	char log[16384];
	struct object obj;
};

static void check(struct area *st, int ok, const char *what)
{
	if (ok)
		return;
	st->failures++;
	put("bpf_tracing: FAILED ");
	put(what);
	put("\n");
}

static int same(const char *a, const char *b)
{
	while (*a && *a == *b)
		a++, b++;
	return *a == *b;
}

static long map_create(u32 type, u32 key, u32 value, u32 entries)
{
	struct rec r;
	clear(&r);
	put32(&r, 0, type);
	put32(&r, 4, key);
	put32(&r, 8, value);
	put32(&r, 12, entries);
	return bpf_sized(&r, BPF_MAP_CREATE, ATTR_SIZE);
}

static long map_lookup(long fd, u32 key, u64 *value)
{
	struct rec r;
	clear(&r);
	put32(&r, 0, (u32)fd);
	put64(&r, 8, (u64)(unsigned long)&key);
	put64(&r, 16, (u64)(unsigned long)value);
	return bpf_sized(&r, BPF_MAP_LOOKUP_ELEM, ATTR_SIZE);
}

/* Reads the object: the "prog" section, and the map of the "maps" section that its
 * relocations name (one definition per object here). */
static int load_object(struct area *st, const char *path)
{
	struct object *o = &st->obj;
	o->insn_cnt = 0;
	o->map_fd = -1;
	long size = user_read_file(st->file, sizeof(st->file), path);
	if (size < (long)sizeof(struct ehdr))
		return -1;
	const struct ehdr *eh = (const struct ehdr *)st->file;
	const struct shdr *sh = (const struct shdr *)(st->file + eh->shoff);
	const char *names = st->file + sh[eh->shstrndx].offset;
	int prog = -1, rel = -1, maps = -1, symtab = -1;
	for (int i = 0; i < eh->shnum; i++) {
		const char *n = names + sh[i].name;
		if (same(n, "prog"))
			prog = i;
		else if (same(n, ".relprog"))
			rel = i;
		else if (same(n, "maps"))
			maps = i;
		else if (sh[i].type == 2 /* SHT_SYMTAB */)
			symtab = i;
	}
	if (prog < 0 || sh[prog].size / 8 > 256)
		return -1;
	o->insn_cnt = (int)(sh[prog].size / 8);
	memcpy(o->insns, st->file + sh[prog].offset, sh[prog].size);
	if (maps >= 0) {
		const u32 *def = (const u32 *)(st->file + sh[maps].offset);
		o->map_fd = map_create(def[0], def[1], def[2], def[3]);
		if (o->map_fd < 0)
			return -1;
	}
	if (rel < 0)
		return 0;
	const struct sym *syms = (const struct sym *)(st->file + sh[symtab].offset);
	for (u64 k = 0; k < sh[rel].size / sizeof(struct rel); k++) {
		const struct rel *r = (const struct rel *)(st->file + sh[rel].offset) + k;
		const struct sym *s = &syms[r->info >> 32];
		struct insn *in = &o->insns[r->offset / 8];
		if (in->code != 0x18 || (int)s->shndx != maps)
			return -1;
		in->regs = (unsigned char)((in->regs & 0x0f) | (1 << 4)); /* the map by descriptor */
		in->imm = (int)o->map_fd;
	}
	return 0;
}

static long prog_load(struct area *st, u32 type)
{
	struct rec r;
	clear(&r);
	put32(&r, 0, type);
	put32(&r, 4, (u32)st->obj.insn_cnt);
	put64(&r, 8, (u64)(unsigned long)st->obj.insns);
	put32(&r, 24, 1);
	put32(&r, 28, sizeof(st->log));
	put64(&r, 32, (u64)(unsigned long)st->log);
	st->log[0] = 0;
	long fd = bpf_sized(&r, BPF_PROG_LOAD, ATTR_SIZE);
	if (fd < 0) {
		put(st->log);
		put("\n");
	}
	return fd;
}

static long open_event(u32 type, u64 config, u64 period, long pid, long cpu)
{
	struct attr a;
	memset(&a, 0, sizeof(a));
	a.type = type;
	a.size = sizeof(a);
	a.config = config;
	a.sample_period = period;
	a.flags = 1; /* disabled until the program is on */
	return user_syscall6(NR_PERF_EVENT_OPEN, (long)&a, pid, cpu, -1, 0, 0);
}

static void tracepoint_program(struct area *st)
{
	st->text[0] = 0;
	user_read_file(st->text, sizeof(st->text), "/sys/kernel/tracing/events/sched/sched_switch/id");
	long id = parse_number(st->text);
	check(st, load_object(st, "/peer/tp_switch") == 0, "reading tp_switch.o");
	long prog = prog_load(st, PROG_TRACEPOINT);
	long pe = open_event(2 /* tracepoint */, (u64)id, 0, 0, -1);
	check(st, prog >= 0 && pe >= 0, "the tracepoint program and its event");
	if (prog < 0 || pe < 0)
		return;
	check(st, user_syscall(NR_IOCTL, pe, IOC_SET_BPF, prog) == 0, "attaching to the event");
	long t = user_syscall(USER_NR_OPENAT, -100, (long)"/sys/kernel/tracing/trace", 1 | 0x200 /* O_TRUNC */);
	if (t >= 0)
		user_syscall(USER_NR_CLOSE, t, 0, 0);
	user_syscall(NR_IOCTL, pe, IOC_ENABLE, 0);
	long child = ping_pong(20, 0, 0);
	user_syscall(NR_IOCTL, pe, IOC_DISABLE, 0);
	user_read_file(st->text, sizeof(st->text), "/sys/kernel/tracing/trace");
	// The program runs on the switches away from this task: to the child or to another.
	int lines = 0;
	for (const char *at = st->text; (at = find(at, "next "));) {
		lines++;
		at += 5;
	}
	put("bpf_tracing: trace_printk lines ");
	put_number(lines);
	put("\n");
	check(st, lines > 0, "next lines in trace");
	(void)child;
	// The descriptor query names the tracepoint.
	struct rec r;
	char name[64];
	clear(&r);
	put32(&r, 0, (u32)user_syscall(NR_GETPID, 0, 0, 0));
	put32(&r, 4, (u32)pe);
	put32(&r, 12, sizeof(name));
	put64(&r, 16, (u64)(unsigned long)name);
	long q = bpf_sized(&r, BPF_TASK_FD_QUERY, ATTR_SIZE);
	u32 fd_type = *(u32 *)(r.b + 28);
	u64 off = *(u64 *)(r.b + 32), addr = *(u64 *)(r.b + 40);
	put("bpf_tracing: task fd query ");
	put_number(q);
	put(" type ");
	put_number(fd_type);
	put(" name ");
	put(q == 0 ? name : "-");
	put("\n");
	check(st, q == 0 && fd_type == FD_TYPE_TRACEPOINT && same(name, "sched_switch") && !off && !addr,
	      "the descriptor query");
	user_syscall(USER_NR_CLOSE, pe, 0, 0);
	user_syscall(USER_NR_CLOSE, prog, 0, 0);
}

static void raw_tracepoint_program(struct area *st)
{
	check(st, load_object(st, "/peer/raw_tp_count") == 0, "reading raw_tp_count.o");
	long prog = prog_load(st, PROG_RAW_TRACEPOINT);
	check(st, prog >= 0, "the raw-tracepoint program");
	if (prog < 0)
		return;
	struct rec r;
	clear(&r);
	put64(&r, 0, (u64)(unsigned long)"sched_switch");
	put32(&r, 8, (u32)prog);
	long link = bpf_sized(&r, BPF_RAW_TRACEPOINT_OPEN, ATTR_SIZE);
	check(st, link >= 0, "BPF_RAW_TRACEPOINT_OPEN");
	ping_pong(20, 0, 0);
	user_syscall(USER_NR_CLOSE, link, 0, 0);
	u64 count = 0;
	check(st, map_lookup(st->obj.map_fd, 0, &count) == 0, "reading the count");
	u64 after = 0;
	ping_pong(5, 0, 0);
	map_lookup(st->obj.map_fd, 0, &after);
	put("bpf_tracing: raw tracepoint counted ");
	put_number((long)count);
	put(" switches\n");
	check(st, count >= 20, "a switch per round at least");
	check(st, after == count, "nothing counted once the file is closed");
	user_syscall(USER_NR_CLOSE, prog, 0, 0);
}

static void perf_event_program(struct area *st)
{
	check(st, load_object(st, "/peer/pe_store") == 0, "reading pe_store.o");
	long prog = prog_load(st, PROG_PERF_EVENT);
	long pe = open_event(1 /* software */, 0 /* cpu-clock */, 1000000, 0, -1);
	check(st, prog >= 0 && pe >= 0, "the perf-event program and its event");
	if (prog < 0 || pe < 0)
		return;
	check(st, user_syscall(NR_IOCTL, pe, IOC_SET_BPF, prog) == 0, "attaching to the event");
	user_syscall(NR_IOCTL, pe, IOC_ENABLE, 0);
	u64 period = 0;
	// Busy until a sample came: each takes a millisecond of this task's CPU time.
	for (long i = 0; i < 400000000 && !period; i++)
		if ((i & 0xfffff) == 0)
			map_lookup(st->obj.map_fd, 0, &period);
	user_syscall(NR_IOCTL, pe, IOC_DISABLE, 0);
	put("bpf_tracing: perf-event program read period ");
	put_number((long)period);
	put("\n");
	check(st, period == 1000000, "the sample period");
	user_syscall(USER_NR_CLOSE, pe, 0, 0);
	user_syscall(USER_NR_CLOSE, prog, 0, 0);
}

static int run(void)
{
	struct area *st = (struct area *)map_anonymous(sizeof(struct area));
	if (!st)
		return 2;
	tracepoint_program(st);
	raw_tracepoint_program(st);
	perf_event_program(st);
	if (!st->failures)
		put("bpf_tracing: all ok\n");
	return st->failures ? 1 : 0;
}

#else

static int run(void)
{
	user_syscall(USER_NR_WRITE, 1, (long)"bpf_tracing: 64-bit only\n", 25);
	return 0;
}

#endif

__attribute__((used, noreturn)) void bpf_tracing_start(unsigned long *sp)
{
	(void)sp;
	user_exit_group(run());
}

__attribute__((naked, used, section(".text.start"))) void _start(void)
{
#if USER_ABI_64
	__asm__ __volatile__("mov x0, sp\n"
			     "bl bpf_tracing_start\n");
#else
	__asm__ __volatile__("mov r0, sp\n"
			     "bl bpf_tracing_start\n");
#endif
}
