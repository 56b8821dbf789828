// Static keys: counting, switching and the checks on misuse.
#include <gtest/gtest.h>
#include <string>

#include "../../lib/tests/console_text.h"

#include <ombri/jump_label.h>

namespace {

using console_text::without_prefixes;

// Runs one call with stderr captured and returns what it printed, console prefixes stripped, so a
// silent call compares equal to "". The call acts on the caller's own key, whose count can be
// checked afterwards.
std::string warnings_of(void (*fn)(struct static_key *), struct static_key *key)
{
	testing::internal::CaptureStderr();
	fn(key);
	return without_prefixes(testing::internal::GetCapturedStderr());
}

TEST(StaticKey, CountedReferencesTurnTheKeyOnAndOff)
{
	struct static_key key = STATIC_KEY_INIT_FALSE;
	EXPECT_FALSE(static_key_false(&key));
	static_key_slow_inc(&key);
	static_key_slow_inc(&key);
	EXPECT_EQ(static_key_count(&key), 2);
	EXPECT_TRUE(static_key_enabled(&key));
	// The count goes from 2 to 1 here, so the key must still read as on; only the next decrement,
	// to 0, turns it off.
	static_key_slow_dec(&key);
	EXPECT_TRUE(static_key_false(&key));
	static_key_slow_dec(&key);
	EXPECT_EQ(static_key_count(&key), 0);
	EXPECT_FALSE(static_key_enabled(&key));
}

TEST(StaticKey, BranchFormsFollowTheirKey)
{
	DEFINE_STATIC_KEY_TRUE(on);
	DEFINE_STATIC_KEY_FALSE(off);
	EXPECT_TRUE(static_branch_likely(&on));
	EXPECT_FALSE(static_branch_unlikely(&off));
	EXPECT_EQ(on.key.type & JUMP_TYPE_MASK, JUMP_TYPE_TRUE);
	static_branch_disable(&on);
	static_branch_enable(&off);
	EXPECT_FALSE(static_key_enabled(&on));
	EXPECT_TRUE(static_key_enabled(&off));
	// Switching a flag twice is no error.
	static_branch_enable(&off);
	// Enabling sets the count to 1 rather than adding to it, so the second enable leaves 1, not 2.
	EXPECT_EQ(static_key_count(&off.key), 1);
	static_branch_inc(&on);
	EXPECT_TRUE(static_branch_likely(&on));
	static_branch_dec(&on);
	EXPECT_FALSE(static_branch_likely(&on));
}

// A counted key is not a flag: enabling or disabling one with other holders warns and
// changes nothing.
TEST(StaticKey, SwitchingACountedKeyWarnsOnceAndChangesNothing)
{
	struct static_key key = STATIC_KEY_INIT_FALSE;
	// Three references put the count above the 0 or 1 that a plain on/off flag can have.
	for (int i = 0; i < 3; i++)
		static_key_slow_inc(&key);
	std::string first = warnings_of(static_key_enable, &key);
	EXPECT_NE(first.find("WARNING"), std::string::npos) << first;
	EXPECT_EQ(static_key_count(&key), 3);
	// The enable warning is given only once, so this repeat is silent though still refused;
	// disable has a warning of its own, which is still unspent below.
	EXPECT_EQ(warnings_of(static_key_enable, &key), "");
	EXPECT_EQ(static_key_count(&key), 3);
	EXPECT_NE(warnings_of(static_key_disable, &key).find("WARNING"), std::string::npos);
	EXPECT_EQ(static_key_count(&key), 3);
}

TEST(StaticKey, UseBeforeInitWarnsWithTheCallerAndTheKey)
{
	static struct static_key early_key = STATIC_KEY_INIT_FALSE;
	static_key_initialized = false;
	std::string out = warnings_of(static_key_slow_inc, &early_key);
	// The flag is global: it goes back before the decrement below, which would otherwise run as a
	// use before init too.
	static_key_initialized = true;
	EXPECT_NE(out.find("static_key_slow_inc_cpuslocked(): static key '"), std::string::npos) << out;
	EXPECT_NE(out.find("' used before call to jump_label_init()"), std::string::npos) << out;
	// The call still goes ahead.
	EXPECT_EQ(static_key_count(&early_key), 1);
	static_key_slow_dec(&early_key);
	jump_label_init();
	EXPECT_TRUE(static_key_initialized);
}

TEST(StaticKey, BeingSwitchedOnCountsAsOne)
{
	struct static_key key = STATIC_KEY_INIT_FALSE;
	// A count of -1 marks a key whose first enable is still under way; readers must get 1, not the
	// raw negative value.
	atomic_set(&key.enabled, -1);
	EXPECT_EQ(static_key_count(&key), 1);
}

TEST(StaticKey, NoTextIsReservedWhileNoSiteIsPatched)
{
	char text[16];
	// The range is a stack buffer holding no branch site, so the answer is 0, no conflict.
	EXPECT_EQ(jump_label_text_reserved(text, text + sizeof(text)), 0);
}

} // namespace
