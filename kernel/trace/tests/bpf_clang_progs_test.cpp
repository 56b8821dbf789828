// Tracing programs as clang-14's BPF back end writes them (kernel/trace/tests/bpf_progs/),
// against the kernel's tracing types: each type's verifier accepts its program; the
// tracepoint program reads the sched_switch record at the offsets the event's "format"
// describes and its trace_printk reaches the trace buffer; the raw-tracepoint program,
// attached with BPF_RAW_TRACEPOINT_OPEN, counts switches into its array map; the perf-event
// program reads the sample's period through the rewritten loads. Programs run in the
// test interpreter.
#include "../../bpf/tests/bpf_object.h"
#include "../../events/tests/perf_fixture.h"
#include "../../bpf/tests/bpf_interp.h"
#include "trace_core_fixture.h"

#include <ombri/perf_event.h>
#include <ombri/string.h>
#include <asm/ptrace.h>
#include <ombri/sched.h>
#include <ombri/slab.h>
#include <ombri/trace_events.h>
#include <trace/events/sched.h>
#include <uapi/ombri/bpf_perf_event.h>

extern "C" struct trace_event_call event_sched_switch;
extern "C" u64 __bpf_call_base(u64, u64, u64, u64, u64);

using namespace verifier_test;

namespace {

std::string prog_path(const std::string &name)
{
	const char *dir = std::getenv("OMBRI_BINARY_DIR");
	return std::string(dir ? dir : ".") + "/bpf-tracing/" + name + ".o";
}

u64 interp_call(s32 imm, u64 r1, u64 r2, u64 r3, u64 r4, u64 r5)
{
	auto fn = (u64(*)(u64, u64, u64, u64, u64))((unsigned long)__bpf_call_base + (long)imm);
	return fn(r1, r2, r3, r4, r5);
}

u32 interp_run(const struct bpf_prog *prog, const void *ctx)
{
	static bpf_test::interp vm;
	vm.call = interp_call;
	u64 r = vm.run(prog, ctx);
	EXPECT_EQ(vm.error, nullptr) << vm.error;
	return (u32)r;
}

struct run_installed {
	run_installed() { host_bpf_prog_run = interp_run; }
	~run_installed() { host_bpf_prog_run = nullptr; }
};

// A task record the event reads: pid, name and priority.
struct fake_task {
	struct task_struct *t;
	explicit fake_task(int pid)
	{
		t = (struct task_struct *)kzalloc(sizeof(struct task_struct), GFP_KERNEL);
		t->pid = pid;
		t->tgid = pid;
		t->prio = 120;
		snprintf(t->comm, sizeof(t->comm), "task%d", pid);
	}
	~fake_task() { kfree(t); }
};

// Loads an object's program of the type through the bpf call.
long load(env &e, const bpf_object::object &o, u32 type)
{
	auto u = e.memory().alloc<struct bpf_insn>(o.insns.size());
	memcpy(u.k, o.insns.data(), o.insns.size() * sizeof(struct bpf_insn));
	auto a = e.memory().alloc<union bpf_attr>(1);
	memset(a.k, 0, sizeof(union bpf_attr));
	a.k->prog_type = type;
	a.k->insn_cnt = (u32)o.insns.size();
	a.k->insns = (u64)(uintptr_t)u.u;
	long fd = sys_bpf(BPF_PROG_LOAD, a.u, sizeof(union bpf_attr));
	if (fd >= 0)
		e.keep_fd(fd);
	return fd;
}

void with_tracing_env(const std::function<void(env &)> &fn)
{
	with_env([&](env &e) {
		testing::internal::CaptureStderr();
		perf_test::the_pmus();
		testing::internal::GetCapturedStderr();
		trace_core_test::core_up();
		fn(e);
	});
}

} // namespace

TEST(BpfClangPrograms, EachTypeAcceptsWhatClangWrote)
{
	const struct {
		const char *name;
		u32 type;
	} progs[] = {
		{"tp_switch", BPF_PROG_TYPE_TRACEPOINT},
		{"raw_tp_count", BPF_PROG_TYPE_RAW_TRACEPOINT},
		{"pe_period", BPF_PROG_TYPE_PERF_EVENT},
	};
	with_tracing_env([&](env &e) {
		for (auto &p : progs) {
			bpf_object::object o = bpf_object::load(e, prog_path(p.name));
			ASSERT_EQ(o.error, "") << p.name;
			run_opts opts;
			opts.type = p.type;
			verdict v = e.check(o.insns, opts);
			EXPECT_EQ(v.ret, 0) << p.name << "\n" << v.log;
		}
	});
}

TEST(BpfClangPrograms, TracepointProgramReadsTheRecordAtTheFormatsOffsets)
{
	with_tracing_env([](env &e) {
		bpf_object::object o = bpf_object::load(e, prog_path("tp_switch"));
		ASSERT_EQ(o.error, "");
		// The one context load clang made is of next_pid, where the format says it is.
		struct ftrace_event_field *f = event_field_find(&event_sched_switch, "next_pid");
		ASSERT_NE(f, nullptr);
		int loads = 0;
		for (auto &in : o.insns)
			if (BPF_CLASS(in.code) == BPF_LDX && in.src_reg == BPF_REG_1) {
				loads++;
				EXPECT_EQ(in.off, f->offset);
			}
		EXPECT_EQ(loads, 1);
		long prog = load(e, o, BPF_PROG_TYPE_TRACEPOINT);
		ASSERT_GE(prog, 0);
		// On a perf event of the tracepoint: each switch prints the next pid.
		struct perf_event_attr attr = {};
		attr.type = PERF_TYPE_TRACEPOINT;
		attr.size = sizeof(attr);
		attr.config = (u64)event_sched_switch.event.type;
		long pe = perf_test::open_event(e.memory(), attr, -1, perf_test::kCpu);
		ASSERT_GE(pe, 0);
		e.keep_fd(pe);
		ASSERT_EQ(sys_ioctl((unsigned int)pe, PERF_EVENT_IOC_SET_BPF, (unsigned long)prog), 0);
		run_installed r;
		fake_task prev(4321), next(8765);
		perf_test::on_cpu(perf_test::kCpu, [&] { trace_sched_switch(false, prev.t, next.t); });
		trace_core_test::tracefs_mount m;
		EXPECT_NE(m.read("trace").find("next 8765"), std::string::npos) << m.read("trace");
	});
}

TEST(BpfClangPrograms, RawTracepointProgramCountsSwitchesIntoItsMap)
{
	with_tracing_env([](env &e) {
		bpf_object::object o = bpf_object::load(e, prog_path("raw_tp_count"));
		ASSERT_EQ(o.error, "");
		long prog = load(e, o, BPF_PROG_TYPE_RAW_TRACEPOINT);
		ASSERT_GE(prog, 0);
		auto name = e.memory().alloc<char>(32);
		memcpy(name.k, "sched_switch", 13);
		auto a = e.memory().alloc<union bpf_attr>(1);
		memset(a.k, 0, sizeof(union bpf_attr));
		a.k->raw_tracepoint.name = (u64)(uintptr_t)name.u;
		a.k->raw_tracepoint.prog_fd = (u32)prog;
		long link = sys_bpf(BPF_RAW_TRACEPOINT_OPEN, a.u, sizeof(union bpf_attr));
		ASSERT_GE(link, 0);
		run_installed r;
		fake_task prev(11), next(12);
		for (int i = 0; i < 3; i++)
			trace_sched_switch(false, prev.t, next.t);
		// The program's map: the one map the object made.
		u32 map_fd = 0;
		for (auto &in : o.insns)
			if (in.code == (BPF_LD | BPF_IMM | BPF_DW) && in.src_reg == BPF_PSEUDO_MAP_FD)
				map_fd = (u32)in.imm;
		struct bpf_map *map = e.map_of(map_fd);
		u32 key = 0;
		u64 *value = (u64 *)map->ops->map_lookup_elem(map, &key);
		ASSERT_NE(value, nullptr);
		EXPECT_EQ(*value, 3u);
		sys_close((unsigned int)link);
		flush_delayed_fput();
		trace_sched_switch(false, prev.t, next.t);
		EXPECT_EQ(*value, 3u) << "closed, the program is off the tracepoint";
	});
}

TEST(BpfClangPrograms, PerfEventProgramReadsThePeriodThroughTheRewrite)
{
	with_tracing_env([](env &e) {
		bpf_object::object o = bpf_object::load(e, prog_path("pe_period"));
		ASSERT_EQ(o.error, "");
		long prog = load(e, o, BPF_PROG_TYPE_PERF_EVENT);
		ASSERT_GE(prog, 0);
		struct bpf_prog *p = bpf_prog_get((u32)prog);
		ASSERT_FALSE(IS_ERR(p));
		struct pt_regs regs = {};
		regs.pc = 0x1234;
		struct perf_sample_data data;
		perf_sample_data_init(&data, 0, 0);
		struct bpf_perf_event_data_kern ctx = {(bpf_user_pt_regs_t *)&regs.user_regs, &data, nullptr};
		const struct {
			u64 period, addr;
			u32 answer;
		} cases[] = {{5000, 0, 1}, {1ULL << 32, 0, 0}, {10, 0x1234, 1}, {10, 0x1235, 0}};
		for (auto &c : cases) {
			data.period = c.period;
			data.addr = c.addr;
			EXPECT_EQ(interp_run(p, &ctx), c.answer) << c.period << " " << c.addr;
		}
		bpf_prog_put(p);
	});
}
