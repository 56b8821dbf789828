// Module requests on the host's machine, on its virtual clock: the name limit, the empty
// helper path, the helper budget with its five-second wait, and a request that never
// reports success for a helper that did not run (helpers are off here until a test turns
// them on, as they are before the boot's initcalls).
#include <gtest/gtest.h>
#include <atomic>
#include <string>
#include <vector>

#include "../locking/tests/sleepers.h"

#include <ombri/errno.h>
#include <ombri/kmod.h>
#include <ombri/string.h>
#include <trace/events/module.h>

#include "../kmod_internal.h"

namespace {

std::vector<std::string> traced;
void request_probe(void *, char *name, bool wait, unsigned long) { traced.push_back(std::string(name) + (wait ? " wait" : "")); }

struct Kmod : testing::Test {
	void SetUp() override
	{
		traced.clear();
		ASSERT_EQ(register_trace_module_request(request_probe, nullptr), 0);
	}
	void TearDown() override
	{
		unregister_trace_module_request(request_probe, nullptr);
		EXPECT_EQ(atomic_read(&kmod_concurrent_max), KMOD_MAX_MODPROBES) << "every slot is given back";
	}
};

// Runs a request in a task and gives its result.
int request_in_task(std::function<int()> fn)
{
	int ret = 1;
	sim_task t;
	t.start(1, [&] { ret = fn(); });
	EXPECT_TRUE(t.finish());
	return ret;
}

TEST_F(Kmod, NamesUpTo55CharactersAreAsked)
{
	std::string n55(55, 'm'), n56(56, 'm');
	// The helpers are off: the request is refused by the helper service, not reported done.
	EXPECT_EQ(request_in_task([&] { return request_module("%s", n55.c_str()); }), -EBUSY);
	EXPECT_EQ(request_in_task([&] { return request_module("%s", n56.c_str()); }), -ENAMETOOLONG);
	EXPECT_EQ(request_in_task([&] { return request_module_nowait("fs-%s", "x"); }), -EBUSY);
	EXPECT_EQ(traced, (std::vector<std::string>{n55 + " wait", "fs-x"}));
}

TEST_F(Kmod, AnEmptyHelperPathStartsNothing)
{
	char saved[KMOD_PATH_LEN];
	memcpy(saved, modprobe_path, sizeof(saved));
	EXPECT_STREQ(modprobe_path, "/sbin/modprobe");
	modprobe_path[0] = 0;
	EXPECT_EQ(request_in_task([] { return request_module("binfmt-%04x", 0x7f45); }), -ENOENT);
	memcpy(modprobe_path, saved, sizeof(saved));
	EXPECT_TRUE(traced.empty());
}

// With every slot taken, a request waits 1250 jiffies for one, then gives up.
TEST_F(Kmod, ABusyBudgetTimesOutAfterFiveSeconds)
{
	int slots = atomic_xchg(&kmod_concurrent_max, 0);
	std::atomic<int> ret{1};
	sim_task t;
	testing::internal::CaptureStderr();
	t.start(1, [&] { ret = request_module("late-%d", 1); });
	ASSERT_TRUE(wait_until([] { return queued_on(&kmod_wq) == 1; }));
	for (int i = 0; i < 1249; i++)
		jiffy_passes();
	settle();
	EXPECT_FALSE(t.done()) << "still waiting one jiffy before the limit";
	// The wheel may round a timer this far out up by a few jiffies, never down.
	ASSERT_TRUE(t.finish_ticking());
	std::string log = testing::internal::GetCapturedStderr();
	atomic_set(&kmod_concurrent_max, slots);
	EXPECT_EQ(ret, -ETIME);
	EXPECT_NE(log.find("request_module: kmod_concurrent_max (0) close to 0 (max_modprobes: 50), for module "
			   "late-1, throttling..."),
		  std::string::npos)
		<< log;
	EXPECT_NE(log.find("request_module: modprobe late-1 cannot be processed, kmod busy with 50 threads for more "
			   "than 5 seconds now"),
		  std::string::npos)
		<< log;
	EXPECT_TRUE(traced.empty());
}

// A slot given back within the wait lets the request go on; its own slot comes back after.
TEST_F(Kmod, AFreedSlotEndsTheWait)
{
	atomic_set(&kmod_concurrent_max, 0);
	std::atomic<int> ret{1};
	sim_task t;
	t.start(1, [&] { ret = request_module("late-%d", 2); });
	ASSERT_TRUE(wait_until([] { return queued_on(&kmod_wq) == 1; }));
	for (int i = 0; i < 1249; i++)
		jiffy_passes();
	atomic_inc(&kmod_concurrent_max);
	wake_up(&kmod_wq);
	ASSERT_TRUE(t.finish());
	EXPECT_EQ(ret, -EBUSY);
	EXPECT_EQ(atomic_read(&kmod_concurrent_max), 1);
	atomic_set(&kmod_concurrent_max, KMOD_MAX_MODPROBES);
	EXPECT_EQ(traced, (std::vector<std::string>{"late-2 wait"}));
}

} // namespace
