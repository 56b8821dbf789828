// SysRq keys: what the default mask lets a serial break or keyboard do, the help line,
// the trigger file reaching every key, and registering keys.
#include <gtest/gtest.h>

#include <string>

#include "../../../kernel/printk/tests/log_text.h"
#include "../../../kernel/tests/cred_fixture.h"

#include <ombri/printk.h>
#include <ombri/sysrq.h>

namespace {

std::string kernel_log() { return kernel_log_text(); }

// Zero means no handler ran; record_key overwrites it with the key it was given.
int ran_key;
void record_key(int key) { ran_key = key; }
const struct sysrq_key_op test_op = {record_key, "test-key(x)", "Test Action", SYSRQ_ENABLE_SIGNAL};

class Sysrq : public ::testing::Test {
protected:
	// Read when the fixture is constructed, before the test body, so TearDown can undo the level
	// that the '4' key sets.
	int saved_loglevel = console_loglevel;
	void SetUp() override
	{
		log_reset_for_test(nullptr, 0);
		sysrq_toggle_support(SYSRQ_DEFAULT_ENABLE);
		// MaskBitsAndTheOverrides ends with this override on and TearDown leaves it alone, so it
		// has to be cleared before a test that expects a refusal.
		sysrq_always_enabled = false;
		ran_key = 0;
	}
	void TearDown() override
	{
		// A leftover 'x' would make the next registration return -1. The result is ignored because
		// some tests never register the key or have already removed it.
		unregister_sysrq_key('x', &test_op);
		sysrq_toggle_support(SYSRQ_DEFAULT_ENABLE);
		console_loglevel = saved_loglevel;
	}
};

TEST_F(Sysrq, DefaultMaskRefusesCrashKillAndReboot)
{
	EXPECT_EQ(sysrq_enable_mask, 0x32);
	for (int key : {'c', 'b', 't', 'm', 'w'})
		handle_sysrq(key);
	EXPECT_EQ(kernel_log(),
					"sysrq: This sysrq operation is disabled.\n"
					"sysrq: This sysrq operation is disabled.\n"
					"sysrq: This sysrq operation is disabled.\n"
					"sysrq: This sysrq operation is disabled.\n"
					"sysrq: This sysrq operation is disabled.\n");
	// The log level is among what the default allows.
	log_reset_for_test(nullptr, 0);
	handle_sysrq('4');
	EXPECT_EQ(console_loglevel, 4);
	EXPECT_EQ(kernel_log(), "sysrq: Changing Loglevel\nsysrq: Loglevel set to 4\n");
}

TEST_F(Sysrq, HelpListsEveryRecordOnce)
{
	handle_sysrq('h');
	// The ten digits share one record and so appear once. There is no test-key(x) entry, since
	// nothing has registered 'x' here.
	EXPECT_EQ(kernel_log(), "sysrq: HELP : loglevel(0-9) reboot(b) crash(c) thaw-filesystems(j) "
				"show-memory-usage(m) sync(s) show-task-states(t) unmount(u) show-blocked-tasks(w) \n");
	log_reset_for_test(nullptr, 0);
	// A character without a slot gets the help line too.
	handle_sysrq('#');
	EXPECT_NE(kernel_log().find("sysrq: HELP : "), std::string::npos);
}

TEST_F(Sysrq, MaskZeroIgnoresBreakKeysButNotTheTriggerFile)
{
	ASSERT_EQ(register_sysrq_key('x', &test_op), 0);
	sysrq_toggle_support(0);
	EXPECT_FALSE(sysrq_on());
	// With a zero mask the key is dropped silently, without the "disabled" message that a nonzero
	// mask logs.
	handle_sysrq('x');
	EXPECT_EQ(ran_key, 0);
	EXPECT_EQ(kernel_log(), "");

	cred_test::user_memory um;
	auto buf = um.str("x and the rest");
	// The whole count of 14 is reported as written, yet only the leading 'x' acts: the log holds a
	// single action line.
	EXPECT_EQ(write_sysrq_trigger(nullptr, buf, 14, nullptr), 14);
	EXPECT_EQ(ran_key, 'x');
	EXPECT_EQ(kernel_log(), "sysrq: Test Action\n");
	EXPECT_EQ(write_sysrq_trigger(nullptr, buf, 0, nullptr), 0);
	EXPECT_EQ(write_sysrq_trigger(nullptr, um.end<char>(), 1, nullptr), -EFAULT);
}

TEST_F(Sysrq, MaskBitsAndTheOverrides)
{
	ASSERT_EQ(register_sysrq_key('x', &test_op), 0);
	struct {
		int mask;
		bool always;
		bool runs;
	} cases[] = {
		{SYSRQ_ENABLE_SIGNAL, false, true}, {SYSRQ_ENABLE_SYNC, false, false}, {1, false, true},
		{0, true, true},		     {0x32, true, true},
	};
	for (auto &c : cases) {
		sysrq_toggle_support(c.mask);
		sysrq_always_enabled = c.always;
		// Cleared on each pass, or the second row would still see the 'x' recorded by the first.
		ran_key = 0;
		handle_sysrq('x');
		EXPECT_EQ(ran_key == 'x', c.runs) << c.mask << " " << c.always;
	}
}

TEST_F(Sysrq, RegisteringKeys)
{
	EXPECT_EQ(register_sysrq_key('x', &test_op), 0);
	EXPECT_EQ(register_sysrq_key('x', &test_op), -1) << "taken";
	EXPECT_EQ(register_sysrq_key('s', &test_op), -1);
	EXPECT_EQ(register_sysrq_key('#', &test_op), 0) << "no slot: nothing stored";
	EXPECT_EQ(__sysrq_get_key_op('#'), nullptr);
	EXPECT_EQ(__sysrq_get_key_op('x'), &test_op);
	EXPECT_EQ(unregister_sysrq_key('s', &test_op), -1) << "someone else's";
	// The empty slot reads as null, so removing null matches and gives 0, while removing test_op
	// does not match and gives -1.
	EXPECT_EQ(unregister_sysrq_key('#', nullptr), 0);
	EXPECT_EQ(unregister_sysrq_key('#', &test_op), -1);
	EXPECT_EQ(unregister_sysrq_key('x', &test_op), 0);
	EXPECT_EQ(__sysrq_get_key_op('x'), nullptr);
}

} // namespace
