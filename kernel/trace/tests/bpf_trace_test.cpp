// BPF tracing on the host: programs of perf trace events (the per-CPU guard, NMI context,
// the limits of attach and query), raw tracepoints (the registry, the argument check, one
// registration per pair, the attachment file), the trace_printk checker, the perf helpers
// on perf-event arrays, send_signal, the user-write warning and the context tables of the
// five tracing types. Programs are loaded by the bpf call; host_bpf_prog_run stands in for
// compiled code.
#include "../../events/tests/perf_fixture.h"
#include "../../bpf/tests/bpf_call.h"
#include "trace_core_fixture.h"

#include <string>
#include <vector>

#include <ombri/bpf.h>
#include <ombri/capability.h>
#include <ombri/cgroup.h>
#include <ombri/filter.h>
#include <ombri/irq_work.h>
#include <ombri/preempt.h>
#include <ombri/signal.h>
#include <ombri/signal_struct.h>
#include <asm/ptrace.h>
#include <ombri/trace_events.h>
#include <ombri/tracepoint.h>
#include <uapi/ombri/bpf.h>
#include <uapi/ombri/bpf_perf_event.h>
#include <uapi/ombri/signal.h>

#include "../bpf_trace_printk_check.h"
#include "../../bpf/bpf_prog_services.h"

#define TRACE_EVENT_CREATE
#undef TRACE_SYSTEM
#define TRACE_SYSTEM bpftest
#include <ombri/trace_event_define.h>

// The 8 bytes of common fields come first, so a sits at 8 to 12, p is aligned up to 16 and the
// record ends at 24. The attach limits tested below follow from this layout.
TRACE_EVENT(bpftest_two,
	TP_PROTO(int a, const char *p),
	TP_ARGS(a, p),
	TP_STRUCT__entry(__field(int, a) __field(const char *, p)),
	TP_fast_assign(__entry->a = a; __entry->p = p;),
	TP_printk("a=%d", __entry->a));

// Four u64 arguments give a raw-tracepoint program a context of 4 * 8 = 32 bytes. The record keeps
// their sum, but a raw program sees each argument by itself.
TRACE_EVENT(bpftest_four,
	TP_PROTO(u64 a, u64 b, u64 c, u64 d),
	TP_ARGS(a, b, c, d),
	TP_STRUCT__entry(__field(u64, a)),
	TP_fast_assign(__entry->a = a + b + c + d;),
	TP_printk("a=%llu", (unsigned long long)__entry->a));

using namespace perf_test;
using insns = std::vector<struct bpf_insn>;

namespace {

void close_all(long fd)
{
	close_fd(fd);
	rcu_barrier();
}

// What the stand-in for compiled code saw, and what it answers.
struct runs {
	int count = 0;
	// Returned as the program's result: nonzero keeps the event's record and 0 drops it.
	u32 answer = 1;
	// The address the last run was given. It is kept as a bare pointer, so what it points at
	// belongs to the tracepoint code and not to this struct.
	const void *ctx = nullptr;
	// Copied during the run, so the words can still be compared after the tracepoint has returned.
	u64 args[4] = {};
	std::function<void()> inside;
} the_runs;

// Takes the place of the program's instructions, which are not executed here: a loaded program
// matters for its type and for what the verifier learned about it, and its result comes from
// the_runs.answer.
u32 record_run(const struct bpf_prog *prog, const void *ctx)
{
	the_runs.count++;
	the_runs.ctx = ctx;
	// This copies 32 bytes whatever the tracepoint's argument count, so a raw program run under
	// this hook needs a tracepoint of at least four arguments. bpftest_four has exactly four.
	if (prog->type == BPF_PROG_TYPE_RAW_TRACEPOINT)
		memcpy(the_runs.args, ctx, sizeof(the_runs.args));
	if (the_runs.inside)
		the_runs.inside();
	return the_runs.answer;
}

// Starts a test from fresh counters and removes the hook at scope end. Declared inside the test's
// lambda, it goes away before env closes the descriptors, so no tracepoint should be fired after
// that point.
struct run_guard {
	run_guard()
	{
		the_runs = runs{};
		host_bpf_prog_run = record_run;
	}
	~run_guard() { host_bpf_prog_run = nullptr; }
};

// Owns the descriptors a test opens. Whatever goes through load() or keep() is closed when the env
// is destroyed, also when an ASSERT leaves the test early.
struct env {
	cred_test::user_memory &um;
	bpf_call_test::bpf_call c{um};
	std::vector<long> fds;

	// The order matters: closing only queues the final release of a file, flush_delayed_fput()
	// runs those releases, and rcu_barrier() then waits for the RCU callbacks they queued.
	// Programs are therefore detached before a test looks at the event after with_bpf_tracing()
	// returns.
	~env()
	{
		for (long fd : fds)
			sys_close((unsigned int)fd);
		flush_delayed_fput();
		rcu_barrier();
	}
	// Copies the instructions into user memory through its kernel-side pointer, hands the call the
	// user address, and returns the new descriptor or a negative errno. A refused load leaves
	// nothing to close.
	long load(u32 type, const insns &p)
	{
		auto u = um.alloc<struct bpf_insn>(p.size());
		memcpy(u.k, p.data(), p.size() * sizeof(struct bpf_insn));
		union bpf_attr a = {};
		a.prog_type = type;
		a.insn_cnt = (u32)p.size();
		a.insns = (u64)(uintptr_t)u.u;
		long fd = c.run(BPF_PROG_LOAD, a);
		if (fd >= 0)
			fds.push_back(fd);
		return fd;
	}
	// Passes its argument straight through, errors included, so an open can be wrapped in it and
	// the result still asserted on. Negative values are not recorded for closing.
	long keep(long fd)
	{
		if (fd >= 0)
			fds.push_back(fd);
		return fd;
	}
	// The name must fit in 128 bytes with its NUL. Unlike load(), this does not record the
	// descriptor, so a caller expecting success wraps the call in keep().
	long raw_tp_open(const char *name, long prog_fd)
	{
		auto n = um.alloc<char>(128);
		strcpy(n.k, name);
		union bpf_attr a = {};
		a.raw_tracepoint.name = (u64)(uintptr_t)n.u;
		a.raw_tracepoint.prog_fd = (u32)prog_fd;
		return c.run(BPF_RAW_TRACEPOINT_OPEN, a);
	}
};

// The smallest program the verifier takes: R0 has to hold a value before the exit.
insns ret1() { return {BPF_MOV64_IMM(BPF_REG_0, 1), BPF_EXIT_INSN()}; }
// A program that reads size bytes of its context at off.
insns reads(int off, int size = 8)
{
	// A size other than 8, 4 or 2 falls through to a one-byte load.
	u8 code = size == 8 ? BPF_DW : size == 4 ? BPF_W : size == 2 ? BPF_H : BPF_B;
	// The loaded value is overwritten at once, so the program returns 1 whatever it read. Its
	// purpose is to make the verifier see a context access ending at off + size.
	return {BPF_LDX_MEM(code, BPF_REG_0, BPF_REG_1, (s16)off), BPF_MOV64_IMM(BPF_REG_0, 1), BPF_EXIT_INSN()};
}

// For a tracepoint event, config carries the event's numeric type. With a period of 1 each hit is
// a sample; the default of 0 asks for no sampling.
struct perf_event_attr tp_attr(struct trace_event_call *call, u64 sample_type = 0, u64 period = 0)
{
	struct perf_event_attr a = {};
	a.type = PERF_TYPE_TRACEPOINT;
	a.size = sizeof(a);
	a.config = (u64)call->event.type;
	a.sample_type = sample_type;
	a.sample_period = period;
	return a;
}

// Runs fn with the machine, the PMUs and the trace core up. The env is created inside with_perf(),
// so its descriptors are closed while user memory and the PMUs still exist.
void with_bpf_tracing(std::function<void(env &)> fn)
{
	vfs_test::machine_up(256UL << 20);
	with_perf([&](cred_test::user_memory &um, pmus &) {
		trace_core_test::core_up();
		// The hooks set up state that lasts for the whole process, so they run for the first test
		// alone and later tests reuse it.
		static bool started;
		if (!started) {
			started = true;
			// The start-up hooks of this layer.
			ASSERT_EQ(send_signal_irq_work_init(), 0);
			ASSERT_EQ(bpf_event_init(), 0);
		}
		env e{um};
		fn(e);
	});
}

long set_bpf(long perf_fd, long prog_fd)
{
	return sys_ioctl((unsigned int)perf_fd, PERF_EVENT_IOC_SET_BPF, (unsigned long)prog_fd);
}

} // namespace

TEST(BpfTrace, ProgramsOfAnEventRunOncePerCpuAndNeverInNmi)
{
	with_bpf_tracing([](env &e) {
		run_guard g;
		long prog = e.load(BPF_PROG_TYPE_TRACEPOINT, ret1());
		ASSERT_GE(prog, 0);
		// The event is bound to kCpu and to no task (pid -1), which is why the tracepoint is fired
		// through on_cpu(kCpu) below.
		long fd = e.keep(open_event(e.um, tp_attr(&event_bpftest_two, PERF_SAMPLE_RAW, 1), -1, kCpu));
		ASSERT_GE(fd, 0);
		ASSERT_EQ(set_bpf(fd, prog), 0);
		struct perf_event *pe = event_of(fd);
		on_cpu(kCpu, [] { trace_bpftest_two(1, nullptr); });
		EXPECT_EQ(the_runs.count, 1);
		ASSERT_NE(the_runs.ctx, nullptr);
		// This pointer overlays the 8 bytes of common fields at the start of the record, which
		// fits the context table refusing a tracepoint program any offset below 8.
		EXPECT_NE(*(struct pt_regs *const *)the_runs.ctx, nullptr) << "the registers in the first word";
		EXPECT_EQ(local64_read(&pe->count), 1);
		// A zero answer drops the record.
		the_runs.answer = 0;
		on_cpu(kCpu, [] { trace_bpftest_two(2, nullptr); });
		EXPECT_EQ(the_runs.count, 2);
		EXPECT_EQ(local64_read(&pe->count), 1);
		// A program running on this CPU: the inner call runs nothing and records nothing.
		the_runs.answer = 1;
		// Starts at a value trace_call_bpf() is not expected to return, so a 0 afterwards shows
		// that the nested call really took place.
		unsigned int inner = 7;
		the_runs.inside = [&] {
			the_runs.inside = nullptr;
			inner = trace_call_bpf(&event_bpftest_two, (void *)the_runs.ctx);
		};
		// The outer run raises the count from 2 to 3. The nested call arrives while that run still
		// holds this CPU's guard, so it returns 0 and leaves the count alone.
		on_cpu(kCpu, [] { trace_bpftest_two(3, nullptr); });
		EXPECT_EQ(inner, 0u);
		EXPECT_EQ(the_runs.count, 3) << "the inner call ran nothing";
		// In NMI context: record, run nothing.
		u64 ctx_word = 0;
		// Adding NMI_OFFSET to the preempt count makes the CPU look as if it were in an NMI. The
		// same amount has to be subtracted afterwards, or later code on this CPU would still
		// believe it.
		preempt_count_add(NMI_OFFSET);
		EXPECT_EQ(trace_call_bpf(&event_bpftest_two, &ctx_word), 1u);
		preempt_count_sub(NMI_OFFSET);
		EXPECT_EQ(the_runs.count, 3);
		// Without programs everything is recorded.
		EXPECT_EQ(trace_call_bpf(&event_bpftest_four, &ctx_word), 1u);
	});
}

TEST(BpfTrace, AttachRefusals)
{
	with_bpf_tracing([](env &e) {
		long tp_prog = e.load(BPF_PROG_TYPE_TRACEPOINT, ret1());
		ASSERT_GE(tp_prog, 0);
		long fd = e.keep(open_event(e.um, tp_attr(&event_bpftest_two), -1, kCpu));
		ASSERT_GE(fd, 0);
		// bpftest_two's record ends at 24: 8 bytes at 16 are the last readable.
		long inside = e.load(BPF_PROG_TYPE_TRACEPOINT, reads(16));
		long beyond = e.load(BPF_PROG_TYPE_TRACEPOINT, reads(24));
		long kprobe = e.load(BPF_PROG_TYPE_KPROBE, ret1());
		ASSERT_GE(inside, 0);
		ASSERT_GE(beyond, 0);
		ASSERT_GE(kprobe, 0);
		EXPECT_EQ(set_bpf(fd, beyond), -EACCES);
		EXPECT_EQ(set_bpf(fd, kprobe), -EINVAL) << "a kprobe program on a tracepoint";
		// The two refusals above left the event without a program, so this attach succeeds and the
		// next one meets an occupied event.
		EXPECT_EQ(set_bpf(fd, inside), 0);
		EXPECT_EQ(set_bpf(fd, tp_prog), -EEXIST) << "one program per perf event";
		// Return-value override is for kprobes.
		struct bpf_prog *p = bpf_prog_get((u32)tp_prog);
		ASSERT_FALSE(IS_ERR(p));
		// A fresh event with no program yet, so the refusal below cannot come from the
		// one-program-per-event rule.
		long fd2 = e.keep(open_event(e.um, tp_attr(&event_bpftest_two), -1, kCpu));
		// Set by hand, since the program itself calls no override helper. It is cleared again
		// before the reference is dropped, because the same program stays loaded.
		p->kprobe_override = 1;
		EXPECT_EQ(perf_event_attach_bpf_prog(event_of(fd2), p), -EINVAL);
		p->kprobe_override = 0;
		bpf_prog_put(p);
		// 64 programs on one event, not 65.
		std::vector<long> events;
		// Starts at 1 for the program attached above as inside. Rounds 0 to 62 bring the total to
		// 64, and round 63 is the one refused with -E2BIG.
		int attached = 1;
		for (int i = 0; i < 64; i++) {
			long ev = e.keep(open_event(e.um, tp_attr(&event_bpftest_two), -1, kCpu));
			long pr = e.load(BPF_PROG_TYPE_TRACEPOINT, ret1());
			ASSERT_GE(ev, 0);
			ASSERT_GE(pr, 0);
			long r = set_bpf(ev, pr);
			if (attached < BPF_TRACE_MAX_PROGS) {
				EXPECT_EQ(r, 0) << i;
				attached += r == 0;
			} else {
				EXPECT_EQ(r, -E2BIG) << i;
			}
		}
		EXPECT_EQ(bpf_prog_array_length((struct bpf_prog_array *)event_bpftest_two.prog_array), 64);
	});
	// Checked outside the lambda, because the env's destructor has to close the events first.
	EXPECT_EQ(event_bpftest_two.prog_array, nullptr) << "closing the events detached every program";
}

TEST(BpfTrace, QueryOfAnEventsPrograms)
{
	with_bpf_tracing([](env &e) {
		long fd = e.keep(open_event(e.um, tp_attr(&event_bpftest_four), -1, kCpu));
		ASSERT_GE(fd, 0);
		std::vector<u32> ids;
		for (int i = 0; i < 3; i++) {
			// The first round reuses fd, so the event that is queried later is itself one of the
			// three with a program.
			long ev = i ? e.keep(open_event(e.um, tp_attr(&event_bpftest_four), -1, kCpu)) : fd;
			long pr = e.load(BPF_PROG_TYPE_TRACEPOINT, ret1());
			ASSERT_EQ(set_bpf(ev, pr), 0);
			struct bpf_prog *p = bpf_prog_get((u32)pr);
			ids.push_back(p->aux->id);
			bpf_prog_put(p);
		}
		// Two header words, the caller's length and the returned count, are followed by room for
		// 80 ids.
		auto q = e.um.alloc<u32>(2 + 80);
		auto query = [&](u32 len) {
			// Filling with 0xff keeps results of an earlier query from passing for new ones; the
			// length is then written over the first word.
			memset(q.k, 0xff, sizeof(u32) * 82);
			q.k[0] = len;
			return sys_ioctl((unsigned int)fd, PERF_EVENT_IOC_QUERY_BPF, (unsigned long)q.u);
		};
		EXPECT_EQ(query(64), 0);
		EXPECT_EQ(q.k[1], 3u);
		for (int i = 0; i < 3; i++)
			EXPECT_EQ(q.k[2 + i], ids[i]) << "attach order";
		// One more than the 64 programs an event can hold; the length is refused although the
		// buffer has room for 80 ids.
		EXPECT_EQ(query(65), -E2BIG);
		EXPECT_EQ(query(0), 0);
		EXPECT_EQ(q.k[1], 3u) << "a zero length asks for the count";
		{
			cred_test::without_capability no_admin(CAP_SYS_ADMIN);
			EXPECT_EQ(query(64), -EPERM);
		}
		struct perf_event_attr sw = {};
		sw.type = PERF_TYPE_SOFTWARE;
		sw.size = sizeof(sw);
		sw.config = PERF_COUNT_SW_PAGE_FAULTS;
		long swfd = e.keep(open_event(e.um, sw, -1, kCpu));
		ASSERT_GE(swfd, 0);
		// An acceptable length, so the -EINVAL comes from the kind of event: a software event has
		// no tracepoint programs to list.
		q.k[0] = 4;
		EXPECT_EQ(sys_ioctl((unsigned int)swfd, PERF_EVENT_IOC_QUERY_BPF, (unsigned long)q.u), -EINVAL);
		// The descriptor query names the tracepoint.
		u32 prog_id, fd_type;
		const char *name;
		// Both start at 1 so that the zeros checked below must have been written by the call.
		u64 off = 1, addr = 1;
		EXPECT_EQ(bpf_get_perf_event_info(event_of(fd), &prog_id, &fd_type, &name, &off, &addr), 0);
		EXPECT_EQ(prog_id, ids[0]);
		EXPECT_EQ(fd_type, (u32)BPF_FD_TYPE_TRACEPOINT);
		EXPECT_STREQ(name, "bpftest_four");
		EXPECT_EQ(off, 0u);
		EXPECT_EQ(addr, 0u);
		EXPECT_EQ(bpf_get_perf_event_info(event_of(swfd), &prog_id, &fd_type, &name, &off, &addr), -ENOENT);
	});
}

TEST(BpfTrace, RawTracepoints)
{
	with_bpf_tracing([](env &e) {
		run_guard g;
		struct bpf_raw_event_map *btp = bpf_get_raw_tracepoint("bpftest_four");
		ASSERT_NE(btp, nullptr);
		EXPECT_EQ(btp->num_args, 4u);
		EXPECT_EQ(btp->writable_size, 0u);
		EXPECT_EQ((uintptr_t)btp % 32, 0u);
		bpf_put_raw_tracepoint(btp);
		EXPECT_EQ(bpf_get_raw_tracepoint("bpftest_none"), nullptr);
		// The fifth argument of a four-argument tracepoint is not there.
		long fifth = e.load(BPF_PROG_TYPE_RAW_TRACEPOINT, reads(32));
		long fourth = e.load(BPF_PROG_TYPE_RAW_TRACEPOINT, reads(24));
		ASSERT_GE(fifth, 0);
		ASSERT_GE(fourth, 0);
		EXPECT_EQ(e.raw_tp_open("bpftest_four", fifth), -EINVAL);
		EXPECT_EQ(e.raw_tp_open("bpftest_none", fourth), -ENOENT);
		long tp_prog = e.load(BPF_PROG_TYPE_TRACEPOINT, ret1());
		EXPECT_EQ(e.raw_tp_open("bpftest_four", tp_prog), -EINVAL) << "not a raw-tracepoint program";
		long link = e.keep(e.raw_tp_open("bpftest_four", fourth));
		ASSERT_GE(link, 0);
		trace_bpftest_four(11, 22, 33, 44);
		EXPECT_EQ(the_runs.count, 1);
		EXPECT_EQ(the_runs.args[0], 11u);
		EXPECT_EQ(the_runs.args[3], 44u);
		// The same pair again: refused without a warning.
		struct bpf_prog *p = bpf_prog_get((u32)fourth);
		btp = bpf_get_raw_tracepoint("bpftest_four");
		testing::internal::CaptureStderr();
		// Registers directly, without going through another descriptor, while the link opened
		// above still holds the same program on the same tracepoint.
		EXPECT_EQ(bpf_probe_register(btp, p), -EEXIST);
		EXPECT_EQ(testing::internal::GetCapturedStderr().find("WARNING"), std::string::npos);
		bpf_put_raw_tracepoint(btp);
		bpf_prog_put(p);
		// Closing the file takes the program off.
		sys_close((unsigned int)link);
		// The link was the last descriptor recorded. It is removed from the list so that the env
		// does not close the same number a second time; keeping another descriptor in between
		// would make this drop the wrong one.
		e.fds.pop_back();
		// Without this the file's release would still be queued and the program would still run on
		// the next hit.
		flush_delayed_fput();
		trace_bpftest_four(1, 2, 3, 4);
		EXPECT_EQ(the_runs.count, 1);
	});
}

TEST(BpfTrace, TracePrintkFormats)
{
	const struct {
		const char *fmt;
		int result;
		// mod0 is the length modifier recorded for the first conversion: 2 for ll, 1 for l and
		// also for %s and %p. str_index is the argument that is a string, or -1 for none. Refused
		// rows do not have these compared.
		int mod0, str_index;
	} cases[] = {
		{"%d %s %s", -EINVAL, 0, 0},
		{"%5d", -EINVAL, 0, 0},
		{"%lld", 0, 2, -1},
		{"%ld", 0, 1, -1},
		{"%lllx", -EINVAL, 0, 0},
		{"%llu %x %i", 0, 2, -1},
		{"%d %d %d %d", -EINVAL, 0, 0},
		{"%s\n", 0, 1, 0},
		{"%p,", 0, 1, -1},
		{"%pK", -EINVAL, 0, 0},
		{"%%", -EINVAL, 0, 0},
		{"100%", -EINVAL, 0, 0},
		{"tab\there", 0, 0, -1},
		{"\x7f", -EINVAL, 0, 0},
		{"\xc3\xa9", -EINVAL, 0, 0},
	};
	for (auto &c : cases) {
		struct bpf_trace_printk_args a;
		// The size passed includes the terminating NUL, hence strlen + 1.
		EXPECT_EQ(bpf_trace_printk_check(c.fmt, (u32)strlen(c.fmt) + 1, &a), c.result) << c.fmt;
		if (!c.result) {
			EXPECT_EQ(a.mod[0], c.mod0) << c.fmt;
			EXPECT_EQ(a.str_index, c.str_index) << c.fmt;
		}
	}
	struct bpf_trace_printk_args a;
	const char unterminated[] = {'%', 'd'};
	EXPECT_EQ(bpf_trace_printk_check(unterminated, 2, &a), -EINVAL);
	EXPECT_EQ(bpf_trace_printk_check("", 0, &a), -EINVAL);
	const char trailing[] = {'%', 'd', 0, 'x'};
	EXPECT_EQ(bpf_trace_printk_check(trailing, 4, &a), -EINVAL) << "the last byte is not the NUL";
	// The last byte is a NUL, yet the string already ends at index 2 instead of index 3, so text
	// and size disagree.
	const char inner_nul[] = {'%', 'd', 0, 0};
	EXPECT_EQ(bpf_trace_printk_check(inner_nul, 4, &a), -EINVAL) << "a NUL inside the format";
}

TEST(BpfTrace, TracePrintkWritesTheTraceBuffer)
{
	with_bpf_tracing([](env &) {
		trace_core_test::tracefs_mount m;
		const struct bpf_func_proto *proto =
			tracepoint_verifier_ops.get_func_proto(BPF_FUNC_trace_printk, nullptr);
		ASSERT_NE(proto, nullptr);
		const char fmt[] = "bpf %lld %s\n";
		const char word[] = "word";
		// Arguments travel as u64 words, strings as addresses. The number is above 32 bits, so
		// losing its upper half would change the printed text.
		u64 r = proto->func((u64)(uintptr_t)fmt, sizeof(fmt), 123456789012LL, (u64)(uintptr_t)word, 0);
		EXPECT_GT((s64)r, 0);
		EXPECT_NE(m.read("trace").find("bpf 123456789012 word"), std::string::npos);
		const char bad[] = "%5d";
		EXPECT_EQ((s64)proto->func((u64)(uintptr_t)bad, sizeof(bad), 1, 0, 0), -EINVAL);
	});
}

TEST(BpfTrace, PerfEventArrayHelpers)
{
	with_bpf_tracing([](env &e) {
		long map = e.keep(e.c.create(BPF_MAP_TYPE_PERF_EVENT_ARRAY, 4, 4, 4));
		ASSERT_GE(map, 0);
		struct perf_event_attr out = {};
		out.type = PERF_TYPE_SOFTWARE;
		out.size = sizeof(out);
		out.config = PERF_COUNT_SW_BPF_OUTPUT;
		out.sample_type = PERF_SAMPLE_RAW;
		out.sample_period = 1;
		long out_fd = e.keep(open_event(e.um, out, -1, kCpu));
		struct perf_event_attr faults = out;
		faults.config = PERF_COUNT_SW_PAGE_FAULTS;
		long faults_fd = e.keep(open_event(e.um, faults, -1, kCpu));
		ASSERT_GE(out_fd, 0);
		ASSERT_GE(faults_fd, 0);
		// Slot kCpu gets the BPF-output event and slot 0 the page-fault event. The cases below
		// need slots 1 and 3 empty, so kCpu must be another index below 4.
		u32 v = (u32)out_fd;
		ASSERT_EQ(e.c.update(map, kCpu, &v, 4), 0);
		v = (u32)faults_fd;
		ASSERT_EQ(e.c.update(map, 0, &v, 4), 0);
		struct fd f = fdget((unsigned int)map);
		struct bpf_map *m = __bpf_map_get(f);
		// The map pointer is used after this without a reference of its own; the descriptor kept
		// in the env holds the map alive.
		fdput(f);
		ASSERT_FALSE(IS_ERR(m));
		const struct bpf_func_proto *read = kprobe_verifier_ops.get_func_proto(BPF_FUNC_perf_event_read, nullptr);
		const struct bpf_func_proto *output =
			kprobe_verifier_ops.get_func_proto(BPF_FUNC_perf_event_output, nullptr);
		ASSERT_NE(read, nullptr);
		ASSERT_NE(output, nullptr);
		u64 mp = (u64)(uintptr_t)m;
		on_cpu(kCpu, [&] {
			// The low 32 bits of the flags select the slot. Bit 32 lies outside them, index 4 is
			// just past the four slots, and index 1 is empty, so each call fails for a different
			// reason.
			EXPECT_EQ((s64)read->func(mp, 1ULL << 32, 0, 0, 0), -EINVAL);
			EXPECT_EQ((s64)read->func(mp, 4, 0, 0, 0), -E2BIG);
			EXPECT_EQ((s64)read->func(mp, 1, 0, 0, 0), -ENOENT);
			EXPECT_EQ((s64)read->func(mp, BPF_F_CURRENT_CPU, 0, 0, 0), 0);
		});
		struct perf_buffer *rb = attach_buffer(event_of(out_fd), 1);
		char data[12] = "raw-sample!";
		struct pt_regs regs = {};
		u64 rp = (u64)(uintptr_t)&regs, dp = (u64)(uintptr_t)data;
		on_cpu(kCpu, [&] {
			EXPECT_EQ((s64)output->func(rp, mp, 0, dp, sizeof(data)), -EINVAL) << "not BPF output";
			EXPECT_EQ((s64)output->func(rp, mp, 1ULL << 40, dp, sizeof(data)), -EINVAL);
			EXPECT_EQ((s64)output->func(rp, mp, 3, dp, sizeof(data)), -ENOENT);
			EXPECT_EQ((s64)output->func(rp, mp, BPF_F_CURRENT_CPU, dp, sizeof(data)), 0);
		});
		// The slot is valid, but its event is bound to kCpu, and output from another CPU is
		// refused.
		on_cpu(kCpu + 1, [&] { EXPECT_EQ((s64)output->func(rp, mp, kCpu, dp, sizeof(data)), -EOPNOTSUPP); });
		int samples = 0;
		for (auto &r : records(rb)) {
			if (r.type != PERF_RECORD_SAMPLE)
				continue;
			samples++;
			u32 size;
			// A raw sample starts with a u32 size followed by the data. The 11 characters and NUL
			// make 12 bytes, and with the size word 16, so alignment to 8 adds no padding.
			memcpy(&size, r.body, 4);
			EXPECT_EQ(size, 12u);
			EXPECT_EQ(memcmp(r.body + 4, data, sizeof(data)), 0);
		}
		// Of the five output calls one succeeded, so the refused ones must have left nothing in
		// the buffer.
		EXPECT_EQ(samples, 1);
		// perf_event_read_value: the size of the record, or a zeroed buffer.
		const struct bpf_func_proto *read_value =
			kprobe_verifier_ops.get_func_proto(BPF_FUNC_perf_event_read_value, nullptr);
		ASSERT_NE(read_value, nullptr);
		struct bpf_perf_event_value val;
		// The 0xaa pattern shows how far the helper writes: given a size one byte short, it zeroes
		// that many bytes and the last one keeps the pattern.
		memset(&val, 0xaa, sizeof(val));
		on_cpu(kCpu, [&] {
			EXPECT_EQ((s64)read_value->func(mp, 0, (u64)(uintptr_t)&val, sizeof(val) - 1, 0), -EINVAL);
		});
		EXPECT_EQ(val.counter, 0u) << "a refused read zeroes the buffer";
		EXPECT_EQ(((u8 *)&val)[sizeof(val) - 1], 0xaa) << "as far as its size";
		on_cpu(kCpu, [&] { EXPECT_EQ((s64)read_value->func(mp, 0, (u64)(uintptr_t)&val, sizeof(val), 0), 0); });
		EXPECT_EQ(val.counter, 0u);
	});
}

namespace {
void run_signal_cases(const struct bpf_func_proto *send);
}

TEST(BpfTrace, SendSignal)
{
	with_bpf_tracing([](env &) {
		const struct bpf_func_proto *send = tracepoint_verifier_ops.get_func_proto(BPF_FUNC_send_signal, nullptr);
		ASSERT_NE(send, nullptr);
		// Process 1 is not a target the helper will signal, so the cases below need a different
		// one.
		ASSERT_NE(current->tgid, 1);
		// As a user task's program sees it: not a kernel thread, user address limit.
		unsigned int saved_flags = current->flags;
		u64 saved_limit = current->thread_info.addr_limit;
		current->flags &= ~PF_KTHREAD;
		{
			// Puts the task's flags and address limit back when the block ends, before the signals
			// are flushed, so the test thread does not go on posing as a user task.
			struct kernel_thread_state_guard {
				unsigned int f;
				u64 l;
				~kernel_thread_state_guard()
				{
					current->flags = f;
					current->thread_info.addr_limit = l;
				}
			} restore{saved_flags, saved_limit};
			// Each of the two refusals breaks one condition alone: here the task is not a kernel
			// thread but has the kernel's limit, and next the limit is right but PF_KTHREAD is
			// set.
			current->thread_info.addr_limit = KERNEL_DS;
			EXPECT_EQ((s64)send->func(SIGUSR1, 0, 0, 0, 0), -EPERM) << "with the kernel's address limit";
			current->thread_info.addr_limit = USER_DS;
			current->flags |= PF_KTHREAD;
			EXPECT_EQ((s64)send->func(SIGUSR1, 0, 0, 0, 0), -EPERM) << "from a kernel thread";
			current->flags &= ~PF_KTHREAD;
			// A kernel task ignores signals unless it asks for them.
			allow_signal(SIGUSR1);
			allow_signal(SIGUSR2);
			run_signal_cases(send);
		}
		// Drops the signals the cases left pending, so they do not leak into later tests on this
		// thread.
		flush_signals(current);
		disallow_signal(SIGUSR1);
		disallow_signal(SIGUSR2);
	});
}

namespace {
void run_signal_cases(const struct bpf_func_proto *send)
{
	{
		// With interrupts off, the helper defers the signal to this CPU's irq work, and nothing
		// can run that work between the calls. The first send occupies it, the second finds it
		// busy, and irq_work_run() frees it for the third. Results are kept in locals and checked
		// after interrupts are back on.
		local_irq_disable();
		s64 too_high = (s64)send->func(65, 0, 0, 0, 0);
		s64 first = (s64)send->func(SIGUSR1, 0, 0, 0, 0);
		s64 second = (s64)send->func(SIGUSR2, 0, 0, 0, 0);
		irq_work_run();
		s64 third = (s64)send->func(SIGUSR2, 0, 0, 0, 0);
		irq_work_run();
		local_irq_enable();
		EXPECT_EQ(too_high, -EINVAL);
		EXPECT_EQ(first, 0);
		EXPECT_EQ(second, -EBUSY) << "this CPU's work is still pending";
		EXPECT_EQ(third, 0);
		// The shared set shows the signals were sent to the process as a whole. SIGUSR2 comes from
		// the third send, as the second was refused.
		EXPECT_TRUE(sigismember(&current->signal->shared_pending.signal, SIGUSR1));
		EXPECT_TRUE(sigismember(&current->signal->shared_pending.signal, SIGUSR2));
	}
}
} // namespace

// The current task against a cgroup array's slots: past the array, an empty slot, the
// slot of the root (which holds every task).
TEST(BpfTrace, CurrentTaskUnderCgroup)
{
	with_bpf_tracing([](env &) {
		const struct bpf_func_proto *under =
			tracepoint_verifier_ops.get_func_proto(BPF_FUNC_current_task_under_cgroup, nullptr);
		ASSERT_NE(under, nullptr);
		EXPECT_EQ(under->arg1_type, ARG_CONST_MAP_PTR);
		// bpf_array ends in an array without storage of its own, so slots supplies the two
		// pointers reached as ptrs[0] and ptrs[1]. ptrs[1] stays null as the empty slot.
		struct {
			struct bpf_array array;
			void *slots[2];
		} cgroups = {};
		cgroups.array.map.max_entries = 2;
		cgroups.array.ptrs[0] = &cgrp_dfl_root.cgrp;
		// The root's own id list, as the hierarchy's set-up makes it (this suite boots none).
		if (!cgrp_dfl_root.cgrp.ancestor_ids) {
			// The id is stored inside the root itself, so the pointer stays valid after this test
			// ends.
			cgrp_dfl_root.cgrp_ancestor_id_storage = cgrp_dfl_root.cgrp.id;
			cgrp_dfl_root.cgrp.ancestor_ids = &cgrp_dfl_root.cgrp_ancestor_id_storage;
		}
		const u64 map = (u64)(unsigned long)&cgroups.array.map;
		EXPECT_EQ((s64)under->func(map, 2, 0, 0, 0), -E2BIG);
		EXPECT_EQ((s64)under->func(map, 1, 0, 0, 0), -EAGAIN);
		EXPECT_EQ((s64)under->func(map, 0, 0, 0, 0), 1);
	});
}

TEST(BpfTrace, ProbeWriteUserWarnsAtLoad)
{
	with_bpf_tracing([](env &) {
		testing::internal::CaptureStderr();
		// Asking for the helper's prototype, as the verifier does while loading, is what prints
		// the warning; no program is needed.
		EXPECT_NE(kprobe_verifier_ops.get_func_proto(BPF_FUNC_probe_write_user, nullptr), nullptr);
		std::string err = testing::internal::GetCapturedStderr();
		std::string expected = std::string(current->comm) + "[" + std::to_string(task_pid_nr(current)) +
				       "] is installing a program with bpf_probe_write_user helper that may corrupt user memory!";
		EXPECT_NE(err.find(expected), std::string::npos) << err;
		// In an interrupt the helper writes nothing.
		const struct bpf_func_proto *w = kprobe_verifier_ops.get_func_proto(BPF_FUNC_probe_write_user, nullptr);
		char src[4] = "abc";
		s64 r = 0;
		on_cpu(kCpu, [&] { r = (s64)w->func(0x1000, (u64)(uintptr_t)src, 4, 0, 0); });
		EXPECT_EQ(r, -EPERM);
	});
}

TEST(BpfTrace, ContextTables)
{
	// The rows probe the edges of each context: kprobe registers end at 320, tracepoint records
	// run from 8 to 2048, raw arguments take 12 * 8 = 96 bytes, and perf-event contexts end at
	// 288. There the registers below 272 need whole 8-byte loads, while the period at 272 and the
	// address at 280 may be read in aligned parts.
	const struct {
		u32 type;
		int off, size;
		bool ok;
	} cases[] = {
		{BPF_PROG_TYPE_KPROBE, 0, 8, true},
		{BPF_PROG_TYPE_KPROBE, 312, 8, true},
		{BPF_PROG_TYPE_KPROBE, 316, 4, true},
		{BPF_PROG_TYPE_KPROBE, 320, 1, false},
		{BPF_PROG_TYPE_KPROBE, 4, 8, false},
		{BPF_PROG_TYPE_TRACEPOINT, 0, 8, false},
		{BPF_PROG_TYPE_TRACEPOINT, 4, 4, false},
		{BPF_PROG_TYPE_TRACEPOINT, 8, 8, true},
		{BPF_PROG_TYPE_TRACEPOINT, 2040, 8, true},
		{BPF_PROG_TYPE_TRACEPOINT, 2044, 8, false},
		{BPF_PROG_TYPE_TRACEPOINT, 2048, 1, false},
		{BPF_PROG_TYPE_RAW_TRACEPOINT, 88, 8, true},
		{BPF_PROG_TYPE_RAW_TRACEPOINT, 96, 8, false},
		{BPF_PROG_TYPE_RAW_TRACEPOINT, 92, 4, true},
		{BPF_PROG_TYPE_RAW_TRACEPOINT_WRITABLE, 0, 8, true},
		{BPF_PROG_TYPE_RAW_TRACEPOINT_WRITABLE, 96, 1, false},
		{BPF_PROG_TYPE_PERF_EVENT, 0, 8, true},
		{BPF_PROG_TYPE_PERF_EVENT, 0, 4, false},
		{BPF_PROG_TYPE_PERF_EVENT, 264, 8, true},
		{BPF_PROG_TYPE_PERF_EVENT, 272, 8, true},
		{BPF_PROG_TYPE_PERF_EVENT, 272, 4, true},
		{BPF_PROG_TYPE_PERF_EVENT, 276, 2, true},
		{BPF_PROG_TYPE_PERF_EVENT, 280, 1, true},
		{BPF_PROG_TYPE_PERF_EVENT, 284, 4, true},
		{BPF_PROG_TYPE_PERF_EVENT, 288, 1, false},
		{BPF_PROG_TYPE_PERF_EVENT, 273, 2, false},
		{BPF_PROG_TYPE_SOCKET_FILTER, 0, 4, false},
	};
	for (auto &c : cases) {
		EXPECT_EQ(bpf_tracing_ctx_access_ok(c.type, c.off, c.size, BPF_READ), c.ok)
			<< c.type << " " << c.off << "/" << c.size;
		// This holds for the writable raw type too: its programs write through the buffer pointer
		// found in the context, not to the context words.
		EXPECT_FALSE(bpf_tracing_ctx_access_ok(c.type, c.off, c.size, BPF_WRITE)) << "context writes";
	}
	// The writable type's first argument points into the tracepoint's buffer.
	struct bpf_insn_access_aux info = {SCALAR_VALUE, 0};
	EXPECT_TRUE(raw_tracepoint_writable_verifier_ops.is_valid_access(0, 8, BPF_READ, nullptr, &info));
	EXPECT_EQ(info.reg_type, PTR_TO_TP_BUFFER);
	// Each perf-event load becomes two: the kernel context's pointer, then the field.
	const struct {
		int off;
		int first, second;
	} rewrites[] = {
		{272, (int)__builtin_offsetof(struct bpf_perf_event_data_kern, data),
		 (int)__builtin_offsetof(struct perf_sample_data, period)},
		{280, (int)__builtin_offsetof(struct bpf_perf_event_data_kern, data),
		 (int)__builtin_offsetof(struct perf_sample_data, addr)},
		{16, (int)__builtin_offsetof(struct bpf_perf_event_data_kern, regs), 16},
	};
	for (auto &r : rewrites) {
		// The destination R3 differs from the context register R1, so the checks can tell that the
		// first load puts the pointer in R3 and the second reads through R3 into itself, needing
		// no scratch register.
		struct bpf_insn si = BPF_LDX_MEM(BPF_DW, BPF_REG_3, BPF_REG_1, (s16)r.off);
		struct bpf_insn buf[8];
		u32 target = 0;
		ASSERT_EQ(perf_event_verifier_ops.convert_ctx_access(BPF_READ, &si, buf, nullptr, &target), 2u);
		// The full width of the field, reported so that the verifier can narrow a smaller load,
		// such as the 4-byte period read below.
		EXPECT_EQ(target, 8u);
		EXPECT_EQ(buf[0].code, BPF_LDX | BPF_MEM | BPF_DW);
		EXPECT_EQ(buf[0].src_reg, BPF_REG_1);
		EXPECT_EQ(buf[0].dst_reg, BPF_REG_3);
		EXPECT_EQ(buf[0].off, r.first) << r.off;
		EXPECT_EQ(buf[1].src_reg, BPF_REG_3);
		EXPECT_EQ(buf[1].dst_reg, BPF_REG_3);
		EXPECT_EQ(buf[1].off, r.second) << r.off;
	}
	// Through the verifier: a tracepoint program may not read the first word.
	with_bpf_tracing([](env &e) {
		EXPECT_EQ(e.load(BPF_PROG_TYPE_TRACEPOINT, reads(0)), -EACCES);
		EXPECT_GE(e.load(BPF_PROG_TYPE_TRACEPOINT, reads(8)), 0);
		EXPECT_GE(e.load(BPF_PROG_TYPE_PERF_EVENT, reads(272, 4)), 0) << "a narrow period";
		EXPECT_EQ(e.load(BPF_PROG_TYPE_PERF_EVENT, reads(8, 4)), -EACCES) << "a narrow register";
		EXPECT_GE(e.load(BPF_PROG_TYPE_KPROBE, reads(312)), 0);
		EXPECT_EQ(e.load(BPF_PROG_TYPE_KPROBE, reads(320)), -EACCES);
	});
}
