// The initcall runner: level order, the blacklist, the repairs after an unbalanced
// initcall, and the debug timing lines.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../lib/tests/console_text.h"
#include <asm/memory.h>
#include <ombri/errno.h>
#include <ombri/init.h>
#include <ombri/irqflags.h>
#include <ombri/kallsyms.h>
#include <ombri/memblock.h>
#include <ombri/preempt.h>
#include <ombri/printk.h>
#include <ombri/sprintf.h>
#include <ombri/string.h>
#include <ombri/timekeeping.h>

extern "C" {
extern char *saved_command_line, *initcall_param_line;
int initcall_blacklist(char *str);
}

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

// Names of the recorder functions in the order they ran; SetUp() empties it because it outlives
// each test.
std::vector<std::string> ran;

// Defines an initcall that logs its own name and returns the given result. The -5 of fs_a shows
// that a failing call does not stop the ones after it.
#define RECORDER(name, ret) \
	int name(void) { ran.push_back(#name); return ret; }
RECORDER(early_a, 0)
RECORDER(pure_a, 0)
RECORDER(core_a, 0)
RECORDER(core_sync, 0)
RECORDER(fs_a, -5)
RECORDER(rootfs_a, 0)
RECORDER(device_a, 0)
RECORDER(late_a, 0)
RECORDER(late_sync, 0)

int leaves_irqs_off(void)
{
	local_irq_disable();
	return 0;
}

int leaves_preempt_off(void)
{
	preempt_count_add(1);
	return 0;
}

int returns_seven(void)
{
	return 7;
}

// One contiguous table as the linker lays it out; empty levels have equal bounds.
initcall_t table[] = {
	early_a,
	pure_a,
	core_a, core_sync,
	fs_a, rootfs_a,
	device_a,
	late_a, late_sync,
};

// Expected names go through the same symbol lookup as the messages and the blacklist, so the texts
// can be compared exactly.
std::string name_of(initcall_t fn)
{
	char buf[KSYM_SYMBOL_LEN];
	symbol_to_text(buf, (unsigned long)fn, 0, 0);
	return buf;
}

constexpr phys_addr_t kRamBase = 0x40000000, kRamSize = 0x400000;

class Initcalls : public ::testing::Test {
protected:
	// Both buffers have the same size, so a copy of the saved line fits.
	char saved[64] = "quiet", param[64];
	void SetUp() override
	{
		ran.clear();
		initcall_early_start = table;
		initcall_early_end = table + 1;
		// Level n runs from b[n] up to b[n + 1], so there is one bound more than there are levels.
		// Level 0 is pure_a, level 1 holds core_a and core_sync, levels 2 to 4 are empty (table +
		// 4 on both sides), level 5 holds fs_a and rootfs_a, level 6 device_a, and level 7 the two
		// late ones.
		initcall_t *b[] = {table + 1, table + 2, table + 4, table + 4, table + 4, table + 4, table + 6,
				   table + 7, table + 9};
		for (int i = 0; i <= INITCALL_LEVELS; i++)
			initcall_level_bounds[i] = b[i];
		saved_command_line = saved;
		initcall_param_line = param;
		// Lets debug messages through to the captured stderr; TearDown() puts the default level
		// back.
		console_loglevel = CONSOLE_LOGLEVEL_DEBUG;
	}
	void TearDown() override { console_loglevel = CONSOLE_LOGLEVEL_DEFAULT; }
};

TEST_F(Initcalls, EarlyTableThenLevelsInOrderWithResultsIgnored)
{
	initcall_run_early();
	EXPECT_EQ(ran, (std::vector<std::string>{"early_a"}));
	for (int level = 0; level < INITCALL_LEVELS; level++)
		initcall_run_level(level);
	EXPECT_EQ(ran, (std::vector<std::string>{"early_a", "pure_a", "core_a", "core_sync", "fs_a", "rootfs_a",
						 "device_a", "late_a", "late_sync"}));
	EXPECT_STREQ(initcall_level_labels[0], "pure");
	EXPECT_STREQ(initcall_level_labels[5], "fs");
	EXPECT_STREQ(initcall_level_labels[7], "late");
	// Each level works on a fresh copy of the saved line.
	EXPECT_STREQ(param, "quiet");
}

TEST_F(Initcalls, UnbalancedInitcallsAreRepairedAndNamed)
{
	struct {
		initcall_t fn;
		const char *reason;
	} cases[] = {
		{leaves_irqs_off, "disabled interrupts "},
		{leaves_preempt_off, "preemption imbalance "},
	};
	for (auto &c : cases) {
		// Taken before the call, as the repair must bring back this very count. The initcall's own
		// result, 0, still reaches the caller.
		int count = preempt_count();
		CaptureStderr();
		EXPECT_EQ(do_one_initcall(c.fn), 0);
		std::string out = console_text::without_prefixes(GetCapturedStderr());
		EXPECT_NE(out.find("initcall " + name_of(c.fn) + " returned with " + c.reason + "\n"), std::string::npos)
			<< out;
		EXPECT_FALSE(irqs_disabled());
		EXPECT_EQ(preempt_count(), count);
	}
}

TEST_F(Initcalls, DebugProbesPrintCallingAndReturnedLines)
{
	// The "returned" line carries a duration, so the clock is set up before the probes are
	// attached.
	timekeeping_init();
	initcall_debug_attach();
	CaptureStderr();
	EXPECT_EQ(do_one_initcall(returns_seven), 7);
	std::string out = console_text::without_prefixes(GetCapturedStderr());
	EXPECT_NE(out.find("calling  " + name_of(returns_seven) + " @ "), std::string::npos) << out;
	EXPECT_NE(out.find("initcall " + name_of(returns_seven) + " returned 7 after 0 usecs\n"), std::string::npos)
		<< out;
}

// Last: the blacklist is boot memory and lasts for the rest of the run.
TEST_F(Initcalls, BlacklistedInitcallsAreSkippedWithEPERM)
{
	// The blacklist lives in boot memory, so a RAM range, 4 MiB here, must be registered before
	// initcall_blacklist() runs.
	host_phys_ram_init(kRamBase, kRamSize);
	ASSERT_EQ(0, memblock_add(kRamBase, kRamSize));
	// Names as the symbol lookup renders them; empty pieces are ignored.
	std::string list = name_of(core_a) + ",," + name_of(late_sync);
	char buf[128];
	snprintf(buf, sizeof(buf), "%s", list.c_str());

	// One capture covers both kinds of message: "blacklisting" when the list is read and
	// "blacklisted" when a call is skipped.
	CaptureStderr();
	EXPECT_EQ(initcall_blacklist(buf), 1);
	EXPECT_EQ(do_one_initcall(core_a), -EPERM);
	EXPECT_EQ(do_one_initcall(late_sync), -EPERM);
	// Not on the list, so it runs and its own -5 comes back; ran then holds fs_a alone, which
	// proves that the other two were not entered.
	EXPECT_EQ(do_one_initcall(fs_a), -5);
	std::string out = console_text::without_prefixes(GetCapturedStderr());

	EXPECT_EQ(ran, (std::vector<std::string>{"fs_a"}));
	EXPECT_NE(out.find("blacklisting initcall " + name_of(core_a) + "\n"), std::string::npos) << out;
	EXPECT_NE(out.find("blacklisting initcall " + name_of(late_sync) + "\n"), std::string::npos) << out;
	EXPECT_NE(out.find("initcall " + name_of(core_a) + " blacklisted\n"), std::string::npos) << out;
	EXPECT_NE(out.find("initcall " + name_of(late_sync) + " blacklisted\n"), std::string::npos) << out;
}

} // namespace
