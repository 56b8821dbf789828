// Trace events as perf events on the host: attaching perf events to an event (the probe
// registered once, the lists and scratch buffers while users exist, the raw-data rights,
// failures that leave everything as it was), the records the perf probe builds (size,
// padding, the size limit, the nesting guard), the perf filter, and the tracepoint PMU.
#include "../../events/tests/perf_fixture.h"
#include "trace_core_fixture.h"

#include <string>

#include <ombri/capability.h>
#include <ombri/module.h>
#include <ombri/trace_events.h>
#include <ombri/tracepoint.h>
#include <asm/ptrace.h>

#define TRACE_EVENT_CREATE
#undef TRACE_SYSTEM
#define TRACE_SYSTEM perftest
#include <ombri/trace_event_define.h>

// 8 + 4 + 1 bytes: 13, which perf pads to 20 (20 + its 4-byte size word is 24).
TRACE_EVENT(perftest_three,
	TP_PROTO(int a, unsigned char b),
	TP_ARGS(a, b),
	TP_STRUCT__entry(__field(int, a) __field(unsigned char, b)),
	TP_fast_assign(__entry->a = a; __entry->b = b;),
	TP_printk("a=%d b=%u", __entry->a, __entry->b));

// A string field: long strings make records past the perf limit.
TRACE_EVENT(perftest_str,
	TP_PROTO(const char *s),
	TP_ARGS(s),
	TP_STRUCT__entry(__string(s, s)),
	TP_fast_assign(__assign_str(s, s);),
	TP_printk("s=%s", __get_str(s)));

extern "C" struct trace_event_call event_function;

using namespace perf_test;

namespace {

// Waits for the RCU callbacks queued by the close, so that reference counts and buffer users can
// be checked right afterwards instead of racing with the deferred release.
void close_all(long fd)
{
	close_fd(fd);
	rcu_barrier();
}

// The event must already be registered, because its type number goes into config. With the default
// arguments the result only counts; a test that wants records passes PERF_SAMPLE_RAW and a period
// of 1 for a sample at each firing.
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

// How many times the class's perf probe is attached to the event's tracepoint.
int perf_probes_on(struct trace_event_call *call)
{
	int n = 0;
	struct tracepoint_func *f = call->tp->funcs;
	// The array ends at an entry with a null func, and the pointer itself is null when no probe is
	// attached.
	for (; f && f->func; f++)
		n += f->func == call->class_->perf_probe;
	return n;
}

void with_tracing_perf(std::function<void(cred_test::user_memory &, pmus &)> fn)
{
	with_perf([&](cred_test::user_memory &um, pmus &p) {
		trace_core_test::core_up();
		fn(um, p);
	});
}

// The samples of a buffer: the raw record of each (size word, then the bytes).
struct raw_sample {
	u32 size;
	std::string bytes;
};
// Works for events whose sample_type is PERF_SAMPLE_RAW alone: the size word is then the first
// thing in the body, with no other sample field ahead of it.
std::vector<raw_sample> raw_samples(struct perf_buffer *rb)
{
	std::vector<raw_sample> out;
	for (auto &r : records(rb)) {
		if (r.type != PERF_RECORD_SAMPLE)
			continue;
		raw_sample s;
		memcpy(&s.size, r.body, 4);
		// Copies at most 252 bytes, so for a longer record bytes is shorter than size: a size of
		// 2044 still gives 252 bytes.
		s.bytes.assign((const char *)r.body + 4, s.size < 252 ? s.size : 252);
		out.push_back(s);
	}
	return out;
}

// A hand-made perf event for the attachment calls: only the fields they read.
struct bare_event {
	struct perf_event e = {};
	explicit bare_event(struct trace_event_call *call, u64 sample_type = 0)
	{
		e.attr = tp_attr(call, sample_type);
		INIT_LIST_HEAD(&e.hlist_entry);
	}
};

// A class whose registration answers what the test asks, for the failure paths.
int fail_on_op = -1;
int fail_with = 0;
int failing_reg(struct trace_event_call *, enum trace_reg type, void *)
{
	// A fail_on_op of -1 stands for no operation, so all of them succeed; they attach nothing
	// either way.
	return (int)type == fail_on_op ? fail_with : 0;
}
int no_fields(struct trace_event_call *) { return 0; }
struct trace_event_class failing_class = {
	.system = "perffail",
	.probe = nullptr,
	.perf_probe = nullptr,
	.reg = failing_reg,
	.define_fields = no_fields,
	.get_fields = nullptr,
	.fields = LIST_HEAD_INIT(failing_class.fields),
	.raw_init = trace_event_raw_init,
};
char failing_fmt[] = "\"x\"";
struct trace_event_functions failing_funcs = {};
struct trace_event_call failing_call;

// Registers the event on the first call and hands back the same one afterwards. The event stays
// registered for the life of the process, so a test that changes it has to put it back.
struct trace_event_call *the_failing_call()
{
	static bool added;
	if (!added) {
		added = true;
		failing_call.class_ = &failing_class;
		failing_call.name = "perffail_ev";
		failing_call.print_fmt = failing_fmt;
		failing_call.event.funcs = &failing_funcs;
		INIT_LIST_HEAD(&failing_call.list);
		mutex_lock(&trace_event_mutex);
		EXPECT_EQ(trace_add_event_call(&failing_call), 0);
		mutex_unlock(&trace_event_mutex);
	}
	return &failing_call;
}

} // namespace

TEST(TraceEventPerf, TwoPerfUsersShareOneProbeAndTheBuffers)
{
	with_tracing_perf([](cred_test::user_memory &um, pmus &) {
		struct trace_event_call *call = &event_perftest_three;
		int users = perf_trace_buf_users;
		long fd1 = open_event(um, tp_attr(call), -1, kCpu);
		ASSERT_GE(fd1, 0);
		EXPECT_STREQ(event_of(fd1)->pmu->name, "tracepoint");
		EXPECT_EQ(event_of(fd1)->pmu->type, PERF_TYPE_TRACEPOINT);
		long fd2 = open_event(um, tp_attr(call), -1, kCpu + 1);
		ASSERT_GE(fd2, 0);
		EXPECT_EQ(call->perf_refcount, 2);
		EXPECT_EQ(perf_probes_on(call), 1) << "one probe for all perf users";
		EXPECT_EQ(perf_trace_buf_users, users + 1) << "users count events, not perf events";
		close_all(fd1);
		EXPECT_EQ(call->perf_refcount, 1);
		EXPECT_EQ(perf_probes_on(call), 1);
		EXPECT_NE(call->perf_events, nullptr);
		close_all(fd2);
		EXPECT_EQ(call->perf_refcount, 0);
		EXPECT_EQ(perf_probes_on(call), 0);
		EXPECT_EQ(call->perf_events, nullptr);
		EXPECT_EQ(perf_trace_buf_users, users);
	});
}

TEST(TraceEventPerf, RawDataRights)
{
	with_tracing_perf([](cred_test::user_memory &, pmus &) {
		struct trace_event_call *call = &event_perftest_three;
		struct perf_event parent = {};
		// The columns show what lets raw data through: privilege, a paranoia level of -1, CAP_ANY
		// on the event together with a task binding, or having a parent event. Paranoia 0 is not
		// enough, and neither is CAP_ANY for a CPU-wide event. Without raw data no right is asked
		// for.
		const struct {
			const char *what;
			bool admin;
			int paranoid;
			bool raw;
			bool task;
			bool cap_any;
			bool child;
			int result;
		} cases[] = {
			{"counting only", false, 2, false, false, false, false, 0},
			{"raw, CPU-wide, unprivileged", false, 2, true, false, false, false, -EPERM},
			{"raw, unprivileged at paranoia 0", false, 0, true, false, false, false, -EPERM},
			{"raw, unprivileged at paranoia -1", false, -1, true, false, false, false, 0},
			{"raw, privileged", true, 2, true, false, false, false, 0},
			{"raw, task-bound, event without CAP_ANY", false, 2, true, true, false, false, -EPERM},
			{"raw, task-bound, event with CAP_ANY", false, 2, true, true, true, false, 0},
			{"raw, CPU-wide, event with CAP_ANY", false, 2, true, false, true, false, -EPERM},
			{"inherited child", false, 2, true, false, false, true, 0},
		};
		int saved_paranoid = sysctl_perf_event_paranoid;
		int saved_flags = call->flags;
		for (auto &c : cases) {
			sysctl_perf_event_paranoid = c.paranoid;
			// Built from the saved flags each time, so CAP_ANY from one case does not leak into
			// the next.
			call->flags = saved_flags | (c.cap_any ? TRACE_EVENT_FL_CAP_ANY : 0);
			bare_event b(call, c.raw ? PERF_SAMPLE_RAW : 0);
			b.e.attach_state = c.task ? PERF_ATTACH_TASK : 0;
			b.e.parent = c.child ? &parent : nullptr;
			int ret;
			if (c.admin) {
				ret = perf_trace_init(&b.e);
			} else {
				// The capability is missing only until the end of this block, so it is back before
				// the cleanup below.
				cred_test::without_capability no_admin(CAP_SYS_ADMIN);
				ret = perf_trace_init(&b.e);
			}
			EXPECT_EQ(ret, c.result) << c.what;
			// A refusal must leave the count at 0; a success is undone at once, so each case
			// starts from 0 again.
			EXPECT_EQ(call->perf_refcount, ret ? 0 : 1) << c.what;
			if (!ret)
				perf_trace_destroy(&b.e);
		}
		sysctl_perf_event_paranoid = saved_paranoid;
		call->flags = saved_flags;
		EXPECT_EQ(call->perf_refcount, 0);
	});
}

TEST(TraceEventPerf, WhatNoEventAnswersAndFailuresLeaveNoTrace)
{
	with_tracing_perf([](cred_test::user_memory &um, pmus &) {
		// No event has the type; the function record's class has no registration.
		struct perf_event_attr a = tp_attr(&event_perftest_three);
		a.config = TRACE_EVENT_TYPE_MAX + 1;
		EXPECT_EQ(open_event(um, a, -1, kCpu), -EINVAL);
		a.config = 0;
		EXPECT_EQ(open_event(um, a, -1, kCpu), -EINVAL);
		a.config = TRACE_FN;
		EXPECT_EQ(open_event(um, a, -1, kCpu), -EINVAL);
		// Registration and open failures, with and without another event's perf user.
		struct trace_event_call *call = the_failing_call();
		ASSERT_GT(call->event.type, 0);
		// The event belongs to a module: its references come back to where they were.
		static struct module owner;
		owner.state = MODULE_STATE_LIVE;
		// The raw count starts at 1, which module_refcount reports as 0; an attached perf event
		// then adds one, and a failed open must give it back.
		atomic_set(&owner.refcnt, 1);
		call->mod = &owner;
		// The first pass has no other perf user, so a failure must also take down the shared
		// buffers. In the second, the open event on perftest_str keeps them, and a failure may
		// only drop its own share.
		for (int other = 0; other < 2; other++) {
			long keep = -1;
			if (other) {
				keep = open_event(um, tp_attr(&event_perftest_str), -1, kCpu);
				ASSERT_GE(keep, 0);
			}
			int users = perf_trace_buf_users;
			// Failing at REGISTER stops before anything is attached; failing at OPEN comes after a
			// successful register, which then has to be undone.
			for (int op : {TRACE_REG_PERF_REGISTER, TRACE_REG_PERF_OPEN}) {
				fail_on_op = op;
				fail_with = -ENOSPC;
				EXPECT_EQ(open_event(um, tp_attr(call), -1, kCpu), -ENOSPC) << op;
				EXPECT_EQ(call->perf_refcount, 0) << op;
				EXPECT_EQ(call->perf_events, nullptr) << op;
				EXPECT_EQ(perf_trace_buf_users, users) << op;
				EXPECT_EQ(module_refcount(&owner), 0) << op;
			}
			fail_on_op = -1;
			long fd = open_event(um, tp_attr(call), -1, kCpu);
			EXPECT_GE(fd, 0) << "the same event opens once its class agrees";
			EXPECT_EQ(module_refcount(&owner), 1) << "an attached event holds its module";
			if (fd >= 0)
				close_all(fd);
			EXPECT_EQ(module_refcount(&owner), 0);
			if (keep >= 0)
				close_all(keep);
		}
		EXPECT_EQ(perf_trace_buf_users, 0);
		// The event outlives this test, so it must not keep pointing to the test's module.
		call->mod = nullptr;
	});
}

TEST(TraceEventPerf, LocalUprobePaths)
{
	with_tracing_perf([](cred_test::user_memory &um, pmus &) {
		bare_event b(&event_perftest_three);
		b.e.attr.uprobe_path = 0;
		EXPECT_EQ(perf_uprobe_init(&b.e, 0, false), -EINVAL) << "no path";
		auto path = um.alloc<char>(4200);
		const struct {
			size_t len;
			int result;
		} cases[] = {
			{0, -EINVAL},
			// With its NUL a path of 4095 bytes fits the 4096-byte limit and goes to the
			// lookup, which finds its one name too long.
			{4095, -ENAMETOOLONG},
			{4096, -E2BIG},
			{4100, -E2BIG},
		};
		for (auto &c : cases) {
			memset(path.k, 'p', c.len);
			// 4096 characters need 4097 bytes with this NUL, one over the limit, hence -E2BIG.
			path.k[c.len] = 0;
			b.e.attr.uprobe_path = (u64)(uintptr_t)path.u;
			EXPECT_EQ(perf_uprobe_init(&b.e, 0, false), c.result) << c.len;
		}
		EXPECT_EQ(perf_trace_buf_users, 0);
	});
}

TEST(TraceEventPerf, RawSamplesArePaddedWithZeros)
{
	with_tracing_perf([](cred_test::user_memory &um, pmus &) {
		long fd = open_event(um, tp_attr(&event_perftest_three, PERF_SAMPLE_RAW, 1), -1, kCpu);
		ASSERT_GE(fd, 0);
		struct perf_buffer *rb = attach_buffer(event_of(fd), 1);
		// Stale bytes in the scratch buffer of every nesting level.
		on_cpu(kCpu, [] {
			for (int level = 0; level < PERF_TRACE_NR_CONTEXTS; level++) {
				int rctx;
				char *buf = (char *)perf_trace_buf_alloc(PERF_MAX_TRACE_SIZE, nullptr, &rctx);
				ASSERT_NE(buf, nullptr);
				// Any padding the probe forgets to clear would show up as 0xa5 in the sample.
				memset(buf, 0xa5, PERF_MAX_TRACE_SIZE);
				// Gives back the context that perf_trace_buf_alloc took; held, it would make the
				// next use on this level look nested and fail.
				perf_swevent_put_recursion_context(rctx);
			}
		});
		int pid = -1;
		on_cpu(kCpu, [&] {
			// Read inside the function that runs on the CPU, since the record carries the pid of
			// the task that fires.
			pid = current->pid;
			trace_perftest_three(-7, 0x42);
		});
		on_cpu(kCpu + 1, [] { trace_perftest_three(1, 1); });
		auto s = raw_samples(rb);
		ASSERT_EQ(s.size(), 1u) << "only the event's own CPU";
		EXPECT_EQ(s[0].size, 20u) << "round_up(13 + 4, 8) - 4";
		ASSERT_GE(s[0].bytes.size(), 20u);
		struct trace_entry ent;
		// The common header fills the first 8 bytes, so a lies at 8 to 11, b at 12 and padding
		// from 13 to 19.
		memcpy(&ent, s[0].bytes.data(), 8);
		EXPECT_EQ(ent.type, event_perftest_three.event.type);
		EXPECT_EQ(ent.pid, pid);
		int a;
		memcpy(&a, s[0].bytes.data() + 8, 4);
		EXPECT_EQ(a, -7);
		EXPECT_EQ((u8)s[0].bytes[12], 0x42);
		for (int i = 13; i < 20; i++)
			EXPECT_EQ(s[0].bytes[i], 0) << "padding byte " << i;
		close_all(fd);
	});
}

TEST(TraceEventPerf, OversizedRecordsAndANestedUseGetNoBuffer)
{
	with_tracing_perf([](cred_test::user_memory &um, pmus &) {
		long fd = open_event(um, tp_attr(&event_perftest_str, PERF_SAMPLE_RAW, 1), -1, kCpu);
		ASSERT_GE(fd, 0);
		struct perf_buffer *rb = attach_buffer(event_of(fd), 2);
		// 8 + 4 + the string with its NUL, padded: 2048 is the last size that fits.
		const struct {
			// 2031 characters make 8 + 4 + 2032 = 2044 bytes; with the size word that is 2048
			// exactly, so the size stays 2044. One more gives 2045, which rounds up to 2056 with
			// the word and so to a size of 2052, over the limit. 2028 is padded up to 2044 as
			// well.
			size_t len;
			bool delivered;
		} cases[] = {{2028, true}, {2031, true}, {2032, false}, {3000, false}};
		testing::internal::CaptureStderr();
		size_t delivered = 0;
		// The second round repeats the oversized firings, so four of them must still produce a
		// single message.
		for (int round = 0; round < 2; round++) {
			for (auto &c : cases) {
				std::string text(c.len, 'x');
				on_cpu(kCpu, [&] { trace_perftest_str(text.c_str()); });
				delivered += c.delivered;
				EXPECT_EQ(local64_read(&event_of(fd)->count), (s64)delivered) << c.len;
			}
		}
		std::string err = testing::internal::GetCapturedStderr();
		EXPECT_EQ(vfs_test::count_of(err, "perf buffer not large enough"), 1u) << "once per boot";
		// A second use of one nesting level on one CPU gets nothing.
		on_cpu(kCpu, [] {
			// Holds this level by hand, as a probe interrupted in the middle would. Both the
			// direct allocation and the firing below must be refused until it is put back.
			int rctx = perf_swevent_get_recursion_context();
			ASSERT_GE(rctx, 0);
			int inner;
			EXPECT_EQ(perf_trace_buf_alloc(64, nullptr, &inner), nullptr);
			EXPECT_LT(inner, 0);
			trace_perftest_str("nested");
			perf_swevent_put_recursion_context(rctx);
		});
		EXPECT_EQ(local64_read(&event_of(fd)->count), (s64)delivered);
		on_cpu(kCpu, [] { trace_perftest_str("alone"); });
		EXPECT_EQ(local64_read(&event_of(fd)->count), (s64)delivered + 1);
		(void)rb;
		close_all(fd);
	});
}

TEST(TraceEventPerf, FiltersAndKernelExclusion)
{
	with_tracing_perf([](cred_test::user_memory &um, pmus &) {
		long fd = open_event(um, tp_attr(&event_perftest_three, PERF_SAMPLE_RAW, 1), -1, kCpu);
		ASSERT_GE(fd, 0);
		struct perf_buffer *rb = attach_buffer(event_of(fd), 1);
		auto text = um.alloc<char>(64);
		strcpy(text.k, "a == 5");
		EXPECT_EQ(sys_ioctl((unsigned int)fd, PERF_EVENT_IOC_SET_FILTER, (unsigned long)text.u), 0);
		// A second filter is refused while one is set, and the first stays in force, as the
		// firings below show.
		EXPECT_EQ(sys_ioctl((unsigned int)fd, PERF_EVENT_IOC_SET_FILTER, (unsigned long)text.u), -EEXIST);
		for (int a : {4, 5, 6, 5})
			on_cpu(kCpu, [&] { trace_perftest_three(a, 0); });
		auto s = raw_samples(rb);
		ASSERT_EQ(s.size(), 2u);
		for (auto &one : s) {
			int a;
			memcpy(&a, one.bytes.data() + 8, 4);
			EXPECT_EQ(a, 5);
		}
		strcpy(text.k, "nosuchfield == 1");
		long fd2 = open_event(um, tp_attr(&event_perftest_three), -1, kCpu);
		ASSERT_GE(fd2, 0);
		EXPECT_EQ(sys_ioctl((unsigned int)fd2, PERF_EVENT_IOC_SET_FILTER, (unsigned long)text.u), -EINVAL);
		close_all(fd2);
		close_all(fd);
		// The function record's filter is the function tracer's; an event with no trace
		// event has none.
		bare_event fn(&event_function);
		// A bare event never went through perf's init, so its tp_event has to be set by hand; the
		// one named none below keeps it null and gets -EINVAL.
		fn.e.tp_event = &event_function;
		EXPECT_EQ(ftrace_profile_set_filter(&fn.e, TRACE_FN, "ip == 0"), -ENODEV);
		EXPECT_EQ(fn.e.filter, nullptr);
		bare_event none(&event_perftest_three);
		EXPECT_EQ(ftrace_profile_set_filter(&none.e, 0, "a == 1"), -EINVAL);
		// Counting: one per firing, none for an event that leaves the kernel out.
		struct perf_event_attr counting = tp_attr(&event_perftest_three);
		long all = open_event(um, counting, -1, kCpu);
		// Changed only after the first open, so the two events differ in this one bit.
		counting.exclude_kernel = 1;
		long user_only = open_event(um, counting, -1, kCpu);
		ASSERT_GE(all, 0);
		ASSERT_GE(user_only, 0);
		for (int i = 0; i < 3; i++)
			on_cpu(kCpu, [&] { trace_perftest_three(i, 0); });
		EXPECT_EQ(local64_read(&event_of(all)->count), 3);
		EXPECT_EQ(local64_read(&event_of(user_only)->count), 0);
		close_all(user_only);
		close_all(all);
	});
}

TEST(TraceEventPerf, TracepointPmuInit)
{
	with_tracing_perf([](cred_test::user_memory &um, pmus &) {
		long fd = open_event(um, tp_attr(&event_perftest_three), -1, kCpu);
		ASSERT_GE(fd, 0);
		// The PMU is reached through an open event and still used after that event is closed, so
		// that event_init can be called directly.
		struct pmu *tp_pmu = event_of(fd)->pmu;
		close_all(fd);
		bare_event b(&event_perftest_three);
		b.e.attr.type = PERF_TYPE_SOFTWARE;
		// -ENOENT means the event belongs to another PMU, which lets perf go on looking; an
		// unsupported option on its own type is refused with a different error.
		EXPECT_EQ(tp_pmu->event_init(&b.e), -ENOENT);
		b.e.attr.type = PERF_TYPE_HARDWARE;
		EXPECT_EQ(tp_pmu->event_init(&b.e), -ENOENT);
		b.e.attr.type = PERF_TYPE_TRACEPOINT;
		b.e.attr.sample_type = PERF_SAMPLE_BRANCH_STACK;
		EXPECT_EQ(tp_pmu->event_init(&b.e), -EOPNOTSUPP);
		// None of the refused calls may leave a perf user behind.
		EXPECT_EQ(event_perftest_three.perf_refcount, 0);
	});
}
