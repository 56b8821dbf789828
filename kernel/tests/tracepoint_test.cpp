// The tracepoint registry: probe order, duplicates, the static key, detaching without
// memory, and the trace clocks.
#include <gtest/gtest.h>
#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <asm/host.h>
#include <asm/processor.h>
#include <ombri/cpumask.h>
#include <ombri/errno.h>
#include <ombri/jiffies.h>
#include <ombri/tracepoint.h>
#include <ombri/trace_clock.h>

namespace {

// Attaches probes to two tracepoints made for these tests and fires them, checking which probes
// run and in what order. The logging probes write into a vector passed as a trace argument, so
// fire() returns just what one firing did. count_reg and count_unreg show when a point goes from
// no probes to some and back, and refuse_reg makes an attach fail. The tracepoints are shared by
// the tests, so the fixture detaches everything after each one. The trace clocks are checked at
// the end, without the fixture.
int reg_calls, unreg_calls;
int count_reg(void) { reg_calls++; return 0; }
void count_unreg(void) { unreg_calls++; }
int refuse_reg(void) { return -ENOSPC; }

} // namespace

DECLARE_TRACE(test_hook, TP_PROTO(int value, std::vector<std::string> *log), TP_ARGS(value, log));
DEFINE_TRACE_FN(test_hook, count_reg, count_unreg, TP_PROTO(int value, std::vector<std::string> *log),
		TP_ARGS(value, log));
DECLARE_TRACE(refusing_hook, TP_PROTO(int value), TP_ARGS(value));
DEFINE_TRACE_FN(refusing_hook, refuse_reg, NULL, TP_PROTO(int value), TP_ARGS(value));

namespace {

void probe(void *data, int value, std::vector<std::string> *log)
{
	log->push_back(std::string((const char *)data) + ":" + std::to_string(value));
}
void other_probe(void *data, int value, std::vector<std::string> *log)
{
	log->push_back(std::string("other-") + (const char *)data);
}

struct Tracepoint : testing::Test {
	// Detaching comes before the counters are cleared, since it may itself call count_unreg. The
	// error it returns on a point with no probes is ignored.
	void TearDown() override
	{
		unregister_trace_test_hook(NULL, NULL);
		reg_calls = unreg_calls = 0;
	}
	std::vector<std::string> fire(int v)
	{
		std::vector<std::string> log;
		trace_test_hook(v, &log);
		return log;
	}
};

TEST_F(Tracepoint, HigherPriorityRunsFirstAndEqualOnesKeepTheirOrder)
{
	char a[] = "a", b[] = "b", c[] = "c";
	EXPECT_EQ(fire(1), std::vector<std::string>{});
	EXPECT_FALSE(trace_test_hook_enabled());
	ASSERT_EQ(register_trace_prio_test_hook(probe, a, 10), 0);
	EXPECT_TRUE(trace_test_hook_enabled());
	EXPECT_EQ(reg_calls, 1);
	ASSERT_EQ(register_trace_prio_test_hook(probe, b, 20), 0);
	ASSERT_EQ(register_trace_test_hook(probe, c), 0);
	EXPECT_EQ(reg_calls, 1);
	// b overtakes a by priority although it came later; c, attached with the default priority,
	// goes behind a.
	EXPECT_EQ(fire(7), (std::vector<std::string>{ "b:7", "a:7", "c:7" }));
}

TEST_F(Tracepoint, DuplicatesAreRefused)
{
	char a[] = "a", b[] = "b";
	ASSERT_EQ(register_trace_test_hook(probe, a), 0);
	// A probe is known by function and data together, so the same function with other data is a
	// second probe.
	EXPECT_EQ(register_trace_test_hook(probe, b), 0);
	EXPECT_EQ(register_trace_test_hook(probe, a), -EEXIST);
	EXPECT_EQ(tracepoint_probe_register_may_exist(&__tracepoint_test_hook, (void *)probe, a), -EEXIST);
	EXPECT_EQ(tracepoint_probe_register(&__tracepoint_test_hook, NULL, a), -EINVAL);
	EXPECT_EQ(fire(1), (std::vector<std::string>{ "a:1", "b:1" }));
}

TEST_F(Tracepoint, LastDetachTurnsTheKeyOff)
{
	char a[] = "a", b[] = "b";
	// On a point with no probes at all detaching gives -ENOENT; further down, with probes
	// attached, an unknown pair gives 0.
	EXPECT_EQ(unregister_trace_test_hook(probe, a), -ENOENT);
	ASSERT_EQ(register_trace_test_hook(probe, a), 0);
	ASSERT_EQ(register_trace_test_hook(other_probe, b), 0);
	// A pair that was never attached: nothing to do, and no error.
	EXPECT_EQ(unregister_trace_test_hook(probe, b), 0);
	EXPECT_EQ(unregister_trace_test_hook(probe, a), 0);
	EXPECT_TRUE(trace_test_hook_enabled());
	EXPECT_EQ(fire(2), (std::vector<std::string>{ "other-b" }));
	EXPECT_EQ(unregister_trace_test_hook(other_probe, b), 0);
	EXPECT_FALSE(trace_test_hook_enabled());
	EXPECT_EQ(unreg_calls, 1);
	EXPECT_EQ(__tracepoint_test_hook.funcs, nullptr);

	// A null probe detaches everything at once.
	ASSERT_EQ(register_trace_test_hook(probe, a), 0);
	ASSERT_EQ(register_trace_test_hook(probe, b), 0);
	EXPECT_EQ(unregister_trace_test_hook(NULL, NULL), 0);
	EXPECT_FALSE(trace_test_hook_enabled());
	EXPECT_EQ(unreg_calls, 2);
}

TEST_F(Tracepoint, DetachWithoutMemoryLeavesTheTypedStub)
{
	char a[] = "a", b[] = "b";
	ASSERT_EQ(register_trace_test_hook(probe, a), 0);
	ASSERT_EQ(register_trace_test_hook(probe, b), 0);
	struct tracepoint_func *before = __tracepoint_test_hook.funcs;
	// With each allocation failing, detaching cannot build a shorter array; it still succeeds by
	// putting the stub in the probe's slot. Attaching needs a new array and gives -ENOMEM.
	host_heap_fail = [](size_t) { return true; };
	EXPECT_EQ(unregister_trace_test_hook(probe, a), 0);
	EXPECT_EQ(register_trace_test_hook(probe, a), -ENOMEM);
	host_heap_fail = nullptr;
	// This has to be an assertion: if funcs had changed, before could point to a freed array, and
	// the next line reads through it.
	ASSERT_EQ(__tracepoint_test_hook.funcs, before);
	EXPECT_EQ(before[0].func, __tracepoint_test_hook.probestub);
	EXPECT_EQ(fire(3), (std::vector<std::string>{ "b:3" }));
	// The next rebuild drops the stub.
	ASSERT_EQ(register_trace_prio_test_hook(probe, a, 5), 0);
	struct tracepoint_func *now = __tracepoint_test_hook.funcs;
	// b has the default priority and goes ahead of a at 5. The null function in slot 2 ends the
	// array, so no slot is left for the stub.
	EXPECT_EQ(now[0].data, b);
	EXPECT_EQ(now[1].data, a);
	EXPECT_EQ(now[2].func, nullptr);
}

TEST_F(Tracepoint, RegfuncFailureAttachesNothing)
{
	EXPECT_EQ(register_trace_refusing_hook([](void *, int) {}, NULL), -ENOSPC);
	EXPECT_FALSE(trace_refusing_hook_enabled());
}

TEST_F(Tracepoint, EveryBuiltInTracepointIsListed)
{
	std::set<std::string> names;
	for_each_kernel_tracepoint([](struct tracepoint *tp, void *priv) {
		((std::set<std::string> *)priv)->insert(tp->name);
	}, &names);
	EXPECT_TRUE(names.count("test_hook"));
	EXPECT_TRUE(names.count("refusing_hook"));
	EXPECT_EQ(release_early_probes(), 0);
}

// A CPU fires the hook without pause while another attaches and detaches a probe: every
// change replaces the probe array, and the old one is freed only once no walk can still be
// on it (a walk on a freed array is a use after free under the address sanitizer).
void count_probe(void *data, int value, std::vector<std::string> *log)
{
	(void)value;
	(void)log;
	__atomic_add_fetch((long *)data, 1, __ATOMIC_RELAXED);
}

TEST_F(Tracepoint, ReplacedProbeArraysOutliveTheWalksOfOtherCpus)
{
	release_early_probes();
	struct cpumask saved_possible = __cpu_possible_mask;
	unsigned int saved_nr_cpu_ids = nr_cpu_ids;
	// The walker plays CPU 1, which must count as possible for code that goes through the possible
	// CPUs to take it in. The saved mask and count are put back at the end, as they are global.
	cpumask_set_cpu(1, &__cpu_possible_mask);
	nr_cpu_ids = 2;
	long fired = 0, other = 0, more[8] = {};
	ASSERT_EQ(register_trace_test_hook(count_probe, &fired), 0);
	// A longer walk: more time on each array.
	for (long &m : more)
		ASSERT_EQ(register_trace_test_hook(count_probe, &m), 0);
	std::atomic<bool> stop{false};
	std::thread walker([&] {
		host_play_cpu(1);
		while (!stop.load())
			trace_test_hook(1, nullptr);
	});
	// Waits for the walker's first firing; otherwise the replacements could all be over before it
	// starts.
	while (__atomic_load_n(&fired, __ATOMIC_RELAXED) == 0)
		std::this_thread::yield();
	for (int i = 0; i < 5000; i++) {
		// The changing priority moves this probe's place in the array: at 19 it goes ahead of the
		// default ones, at 0 behind them.
		ASSERT_EQ(register_trace_prio_test_hook(count_probe, &other, i % 20), 0);
		ASSERT_EQ(unregister_trace_test_hook(count_probe, &other), 0);
	}
	stop = true;
	// Joined before the mask is restored, as until then the walker may still be firing as CPU 1
	// and counting into fired and more.
	walker.join();
	EXPECT_EQ(unregister_trace_test_hook(count_probe, &fired), 0);
	for (long &m : more)
		EXPECT_EQ(unregister_trace_test_hook(count_probe, &m), 0);
	EXPECT_GT(fired, 0);
	__cpu_possible_mask = saved_possible;
	nr_cpu_ids = saved_nr_cpu_ids;
}

TEST(TraceClock, CounterIsDistinctAndIncreasingAcrossCpus)
{
	u64 first = trace_clock_counter();
	EXPECT_EQ(trace_clock_counter(), first + 1);
	EXPECT_EQ(trace_clock_counter(), first + 2);

	constexpr int kThreads = 4, kEach = 10000;
	std::vector<std::vector<u64>> seen(kThreads);
	std::vector<std::thread> threads;
	for (int t = 0; t < kThreads; t++)
		threads.emplace_back([&, t] {
			host_cpu_id = t;
			for (int i = 0; i < kEach; i++)
				seen[t].push_back(trace_clock_counter());
		});
	for (auto &t : threads)
		t.join();
	std::set<u64> all;
	for (auto &v : seen) {
		EXPECT_TRUE(std::is_sorted(v.begin(), v.end()));
		all.insert(v.begin(), v.end());
	}
	// 4 x 10000 values with none twice, starting at first + 3 because the calls above took first
	// to first + 2.
	EXPECT_EQ(all.size(), (size_t)kThreads * kEach);
	EXPECT_EQ(*all.begin(), first + 3);
}

TEST(TraceClock, TableOrderAndNames)
{
	const char *names[] = { "local", "global", "counter", "uptime", "perf", "mono", "mono_raw", "boot" };
	for (int i = 0; i < TRACE_CLOCK_COUNT; i++) {
		EXPECT_STREQ(trace_clocks[i].name, names[i]);
		// Entries 2 and 3 are counter and uptime, which do not count in nanoseconds.
		EXPECT_EQ(trace_clocks[i].in_ns, i == 2 || i == 3 ? 0 : 1);
	}
	EXPECT_EQ(trace_clocks[2].func, trace_clock_counter);
	// The uptime clock counts 100 Hz ticks from boot: 2.5 jiffies each, truncated.
	u64 start = jiffies_64;
	jiffies_64 = INITIAL_JIFFIES;
	EXPECT_EQ(trace_clock_jiffies(), 0u);
	// 2 / 2.5 = 0.8 is cut to 0, 3 / 2.5 = 1.2 to 1, and 5 / 2.5 is exactly 2.
	jiffies_advance(2);
	EXPECT_EQ(trace_clock_jiffies(), 0u);
	jiffies_advance(1);
	EXPECT_EQ(trace_clock_jiffies(), 1u);
	jiffies_advance(2);
	EXPECT_EQ(trace_clock_jiffies(), 2u);
	jiffies_64 = start;
}

} // namespace
