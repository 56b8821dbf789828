// The sysctl value handlers, called as the proc files call them: kernel text in, kernel text out.
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "../../lib/tests/console_text.h"
#include "cred_fixture.h"

#include <ombri/capability.h>
#include <ombri/errno.h>
#include <ombri/jump_label.h>
#include <ombri/panic.h>
#include <ombri/sched_coredump.h>
#include <ombri/sysctl.h>

namespace {

using console_text::without_prefixes;

// Calls proc handlers directly on tables built on the stack, so that parsing, bounds, unit
// conversion and privilege checks run without a proc mount. A handler takes length and position by
// pointer and updates them; write_at and read_at wrap that call, and result keeps what came back.
// strict_mode switches the global sysctl_writes_strict, which decides what a write at a nonzero
// position does. The last group leaves the tables and drives compat_sys_sysctl with 32-bit records
// placed in the fixture's user memory.
struct result {
	int ret;
	size_t len;
	loff_t pos;
};

// The text is taken by value because the handler needs a mutable buffer. len goes in as the bytes
// offered and comes back as the bytes consumed.
result write_at(struct ctl_table *t, std::string text, loff_t pos = 0)
{
	size_t len = text.size();
	int ret = t->proc_handler(t, 1, text.data(), &len, &pos);
	return {ret, len, pos};
}

// len goes in as the room and comes back as the bytes produced, and only those become the string,
// so a small room shows up as cut text.
std::string read_at(struct ctl_table *t, loff_t pos = 0, size_t room = 256, int *ret = nullptr)
{
	std::vector<char> buf(room);
	size_t len = room;
	int r = t->proc_handler(t, 0, buf.data(), &len, &pos);
	if (ret)
		*ret = r;
	return std::string(buf.data(), len);
}

// The destructor restores the old mode even when a fatal assertion leaves the scope early, so a
// mode cannot leak into the next test.
struct strict_mode {
	int saved = sysctl_writes_strict;
	explicit strict_mode(int mode) { sysctl_writes_strict = mode; }
	~strict_mode() { sysctl_writes_strict = saved; }
};

TEST(SysctlInt, TextGrammar)
{
	int v = 0;
	struct ctl_table t = {"v", &v, sizeof(v), 0644, nullptr, proc_dointvec};
	// The prefix picks the base: 0x10 is 16 and 010 is octal 8.
	struct Case {
		const char *text;
		int ret, value;
	} cases[] = {
		{"  7\n", 0, 7},
		{"7x", -EINVAL, 7},
		{"0x10", 0, 16},
		{"010", 0, 8},
		{"-2147483648", 0, INT_MIN},
		{"2147483647", 0, INT_MAX},
		{"2147483648", -EINVAL, INT_MAX},
		{"-2147483649", -EINVAL, INT_MAX},
		{"\t-5\t", 0, -5},
		{"1-2", -EINVAL, -5},
		{"--1", -EINVAL, -5},
		{"-", -EINVAL, -5},
		// An empty write changes nothing and is no error.
		{"", 0, -5},
		{"   ", -EINVAL, -5},
		// 20 characters still parse; a number that fills all 21 is refused.
		{"00000000000000000007", 0, 7},
		{"000000000000000000010", -EINVAL, 7},
		{"18446744073709551616", -EINVAL, 7},
	};
	// v carries over from row to row, so the order of the rows matters: a refused text must leave
	// the previous row's value, which is why both overflowing numbers still expect INT_MAX.
	for (const auto &c : cases) {
		EXPECT_EQ(write_at(&t, c.text).ret, c.ret) << c.text;
		EXPECT_EQ(v, c.value) << c.text;
	}
}

TEST(SysctlInt, VectorsConsumeWhatTheyStore)
{
	int v[2] = {0, 0};
	struct ctl_table t = {"v", v, sizeof(v), 0644, nullptr, proc_dointvec};
	// The table holds two ints, so parsing ends after "1 2 ". The separator counts as consumed,
	// giving length and position 4, and the "3" is left over.
	result r = write_at(&t, "1 2 3");
	EXPECT_EQ(r.ret, 0);
	EXPECT_EQ(r.len, 4u);
	EXPECT_EQ(r.pos, 4);
	EXPECT_EQ(v[0], 1);
	EXPECT_EQ(v[1], 2);
	EXPECT_EQ(read_at(&t), "1\t2\n");
	// An int table yields nothing at a position other than 0, which is how a looping reader finds
	// the end.
	EXPECT_EQ(read_at(&t, 1), "");
	// A reader with room for part of the text gets that part.
	EXPECT_EQ(read_at(&t, 0, 2), "1\t");
	// A bad second value keeps the first one's store and reports the error.
	EXPECT_EQ(write_at(&t, "5 x").ret, -EINVAL);
	EXPECT_EQ(v[0], 5);
	EXPECT_EQ(v[1], 2);
}

TEST(SysctlInt, WritesAtAnOffsetByMode)
{
	int v = 1;
	struct ctl_table t = {"offset_v", &v, sizeof(v), 0644, nullptr, proc_dointvec};
	{
		strict_mode m(SYSCTL_WRITES_STRICT);
		// In strict mode the write succeeds and the position moves from 3 to 5, yet nothing is
		// stored: the caller sees both bytes taken while v stays 1.
		result r = write_at(&t, "42", 3);
		EXPECT_EQ(r.ret, 0);
		EXPECT_EQ(r.len, 2u);
		EXPECT_EQ(r.pos, 5);
		EXPECT_EQ(v, 1);
	}
	{
		// Legacy mode ignores the position, stores the value as if written at 0 and logs nothing.
		strict_mode m(SYSCTL_WRITES_LEGACY);
		testing::internal::CaptureStderr();
		EXPECT_EQ(write_at(&t, "42", 3).ret, 0);
		EXPECT_EQ(v, 42);
		EXPECT_EQ(without_prefixes(testing::internal::GetCapturedStderr()), "");
	}
	{
		// Warn mode stores like legacy mode but also logs the table's name. The message comes only
		// once, so this block passes only if no earlier test in the process has set it off.
		strict_mode m(SYSCTL_WRITES_WARN);
		testing::internal::CaptureStderr();
		EXPECT_EQ(write_at(&t, "43", 3).ret, 0);
		EXPECT_EQ(write_at(&t, "44", 3).ret, 0);
		std::string log = without_prefixes(testing::internal::GetCapturedStderr());
		EXPECT_EQ(v, 44);
		EXPECT_NE(log.find(" wrote to offset_v when file position was not 0!\n"
				   "This will not be supported in the future. To silence this\n"
				   "warning, set kernel.sysctl_writes_strict = -1\n"),
			  std::string::npos)
			<< log;
		// Once for the whole system.
		EXPECT_EQ(log.find("wrote to", log.find("wrote to") + 1), std::string::npos) << log;
	}
}

TEST(SysctlInt, BoundsOnEachSide)
{
	int v = 500, lo = 301, hi = 4194304;
	struct ctl_table t = {"pid_max", &v, sizeof(v), 0644, nullptr, proc_dointvec_minmax, nullptr, &lo, &hi};
	struct Case {
		const char *text;
		int ret, value;
	} cases[] = {{"300", -EINVAL, 500}, {"301", 0, 301}, {"4194304", 0, 4194304}, {"4194305", -EINVAL, 4194304}};
	// Both bounds are inclusive: 301 and 4194304 are stored, while the numbers just outside leave
	// the previous value in place.
	for (const auto &c : cases) {
		EXPECT_EQ(write_at(&t, c.text).ret, c.ret) << c.text;
		EXPECT_EQ(v, c.value) << c.text;
	}
	// Without bounds only the int range limits it.
	t.extra1 = t.extra2 = nullptr;
	EXPECT_EQ(write_at(&t, "-1").ret, 0);
	EXPECT_EQ(v, -1);
}

TEST(SysctlInt, UnitConversions)
{
	int v = 0;
	struct ctl_table t = {"v", &v, sizeof(v), 0644, nullptr, proc_dointvec_jiffies};
	// At 250 jiffies a second, 8589934 s is 2147483500 jiffies and still fits an int; one second
	// more is 2147483750, above INT_MAX, and is refused.
	EXPECT_EQ(write_at(&t, "8589934").ret, 0);
	EXPECT_EQ(v, 8589934 * 250);
	EXPECT_EQ(write_at(&t, "8589935").ret, -EINVAL);
	v = 1249; // rounds down to 4 s
	EXPECT_EQ(read_at(&t), "4\n");
	v = -500;
	EXPECT_EQ(read_at(&t), "-2\n");

	t.proc_handler = proc_dointvec_ms_jiffies;
	EXPECT_EQ(write_at(&t, "1").ret, 0);
	EXPECT_EQ(v, 1); // a millisecond rounds up to a whole jiffy
	EXPECT_EQ(write_at(&t, "1000").ret, 0);
	EXPECT_EQ(v, 250);
	EXPECT_EQ(read_at(&t), "1000\n");

	t.proc_handler = proc_dointvec_userhz_jiffies;
	// User ticks run at 100 a second, so one tick is 2.5 jiffies: 100 ticks store 250, and 5
	// jiffies read back as 2.
	EXPECT_EQ(write_at(&t, "100").ret, 0);
	EXPECT_EQ(v, 250);
	v = 5;
	EXPECT_EQ(read_at(&t), "2\n");
}

TEST(SysctlUint, SingleValues)
{
	unsigned int v = 0;
	struct ctl_table t = {"v", &v, sizeof(v), 0644, nullptr, proc_douintvec};
	struct Case {
		const char *text;
		int ret;
		unsigned int value;
	} cases[] = {{"4294967295", 0, 4294967295u}, {"4294967296", -EINVAL, 4294967295u}, {"-1", -EINVAL, 4294967295u},
		     {" 12\n", 0, 12}, {" ", -EINVAL, 12}, {"12 13", 0, 12}};
	// Unlike the int handler, this one takes a single number and ignores what follows the
	// separator, so "12 13" stores 12 and succeeds.
	for (const auto &c : cases) {
		result r = write_at(&t, c.text);
		EXPECT_EQ(r.ret, c.ret) << c.text;
		EXPECT_EQ(v, c.value) << c.text;
		if (!r.ret) {
			// The whole write counts as consumed, at the position it was given.
			EXPECT_EQ(r.len, strlen(c.text)) << c.text;
			EXPECT_EQ(r.pos, 0) << c.text;
		}
	}
	EXPECT_EQ(read_at(&t), "12\n");
	// The table keeps its bounds as untyped pointers, so they must point at the type the handler
	// works in: unsigned int here, int or unsigned long for the other minmax handlers.
	unsigned int lo = 500, hi = 5000;
	t.proc_handler = proc_douintvec_minmax;
	t.extra1 = &lo;
	t.extra2 = &hi;
	EXPECT_EQ(write_at(&t, "499").ret, -EINVAL);
	EXPECT_EQ(write_at(&t, "500").ret, 0);
	EXPECT_EQ(write_at(&t, "5000").ret, 0);
	EXPECT_EQ(write_at(&t, "5001").ret, -EINVAL);
	EXPECT_EQ(v, 5000u);
	// Only single variables.
	unsigned int two[2];
	// A maxlen of two elements is refused outright, with nothing consumed.
	struct ctl_table t2 = {"two", two, sizeof(two), 0644, nullptr, proc_douintvec};
	result r = write_at(&t2, "1");
	EXPECT_EQ(r.ret, -EINVAL);
	EXPECT_EQ(r.len, 0u);
}

TEST(SysctlUlong, NegativesSkipAndScaling)
{
	unsigned long v[3] = {7, 8, 9}, lo = 1, hi = 100;
	struct ctl_table t = {"v", v, sizeof(v), 0644, nullptr, proc_doulongvec_minmax, nullptr, &lo, &hi};
	// A negative number is passed over together with its slot: v[0] keeps 7, while 5 and 6 land in
	// the second and third. A number outside the bounds is an error instead.
	EXPECT_EQ(write_at(&t, "-4 5 6").ret, 0);
	EXPECT_EQ(v[0], 7u);
	EXPECT_EQ(v[1], 5u);
	EXPECT_EQ(v[2], 6u);
	EXPECT_EQ(write_at(&t, "0").ret, -EINVAL);
	EXPECT_EQ(write_at(&t, "101").ret, -EINVAL);
	// Writing fewer numbers than the vector holds leaves the remaining elements as they were,
	// hence 5 and 6 in the read below.
	EXPECT_EQ(write_at(&t, "100").ret, 0);
	EXPECT_EQ(read_at(&t), "100\t5\t6\n");
	unsigned long j = 0;
	struct ctl_table ms = {"ms", &j, sizeof(j), 0644, nullptr, proc_doulongvec_ms_jiffies_minmax};
	EXPECT_EQ(write_at(&ms, "1000").ret, 0);
	EXPECT_EQ(j, 250u);
	EXPECT_EQ(read_at(&ms), "1000\n");
}

TEST(SysctlString, StrictContinuesLegacyRestarts)
{
	char s[8] = "core";
	struct ctl_table t = {"s", s, sizeof(s), 0644, nullptr, proc_dostring};
	EXPECT_EQ(read_at(&t), "core\n");
	// Strings, unlike ints, can be read in pieces. "core" plus its newline is 5 bytes, so position
	// 4 gives just the newline and position 5 the end.
	EXPECT_EQ(read_at(&t, 2), "re\n");
	EXPECT_EQ(read_at(&t, 4), "\n");
	EXPECT_EQ(read_at(&t, 5), "");
	EXPECT_EQ(read_at(&t, 0, 3), "cor");
	{
		strict_mode m(SYSCTL_WRITES_STRICT);
		// All 11 bytes count as written although only 7 fit beside the terminator, so the writer
		// does not see a short write.
		result r = write_at(&t, "abcdefghij\n");
		EXPECT_EQ(r.ret, 0);
		EXPECT_EQ(r.pos, 11);
		EXPECT_STREQ(s, "abcdefg"); // maxlen - 1 characters
		// The two characters before the position stay, and the string now ends after the new text,
		// dropping the old tail.
		EXPECT_EQ(write_at(&t, "XY", 2).ret, 0);
		EXPECT_STREQ(s, "abXY");
		// At the end of the string it continues; beyond it the write is ignored.
		EXPECT_EQ(write_at(&t, "Z", 4).ret, 0);
		EXPECT_STREQ(s, "abXYZ");
		// The string is 5 long, so position 6 would leave a gap; the call still reports success.
		EXPECT_EQ(write_at(&t, "Q", 6).ret, 0);
		EXPECT_STREQ(s, "abXYZ");
		// A newline ends the value, and the rest of the text is dropped.
		EXPECT_EQ(write_at(&t, "new\nline").ret, 0);
		EXPECT_STREQ(s, "new");
	}
	{
		strict_mode m(SYSCTL_WRITES_LEGACY);
		// The position is ignored here: continuing at 2 would have made "nexy".
		EXPECT_EQ(write_at(&t, "xy", 2).ret, 0);
		EXPECT_STREQ(s, "xy");
	}
}

TEST(SysctlBitmap, RangesInAndOut)
{
	unsigned long bits = 0, *map = &bits;
	// data is the address of the pointer to the bitmap, and maxlen counts bits, not bytes, so
	// valid numbers are 0 to 15.
	struct ctl_table t = {"b", &map, 16, 0644, nullptr, proc_do_large_bitmap};
	// Bits 0 to 3 give 0xf and bit 8 gives 0x100, together 0x10f.
	result r = write_at(&t, "0-3,8");
	EXPECT_EQ(r.ret, 0);
	EXPECT_EQ(r.len, 5u);
	EXPECT_EQ(bits, 0x10fu);
	EXPECT_EQ(read_at(&t), "0-3,8\n");
	// A later position adds to the bitmap, position 0 replaces it.
	EXPECT_EQ(write_at(&t, "15\n", 5).ret, 0);
	EXPECT_EQ(read_at(&t), "0-3,8,15\n");
	EXPECT_EQ(write_at(&t, "\n9-10\n").ret, 0);
	EXPECT_EQ(read_at(&t), "9-10\n");
	// A refused write must leave bits 9 and 10 (0x600) alone, even when its beginning parses, as
	// in "1;2" or "1-2-3".
	for (const char *bad : {"16", "3-16", "5-4", "-1", "1;2", "1-2-3"}) {
		EXPECT_EQ(write_at(&t, bad).ret, -EINVAL) << bad;
		EXPECT_EQ(bits, 0x600u) << bad;
	}
	EXPECT_EQ(write_at(&t, "15").ret, 0);
	EXPECT_EQ(bits, 0x8000u);
}

TEST(SysctlBitmap, LongTextLeavesACutNumberForTheNextCall)
{
	std::vector<unsigned long> bits(65536 / 64);
	unsigned long *map = bits.data();
	struct ctl_table t = {"b", &map, 65536, 0644, nullptr, proc_do_large_bitmap};
	// "10000," repeated past one page: the number at the cut is parsed on the next call.
	std::string text;
	// Each item is 6 characters, so the loop stops after 684 items at 4104; with the final "7" the
	// text is 4105 long.
	for (int i = 0; text.size() < 4100; i++)
		text += std::to_string(10000 + i) + ",";
	text += "7";
	result r = write_at(&t, text);
	ASSERT_EQ(r.ret, 0);
	EXPECT_LT(r.len, 4095u);
	EXPECT_EQ(r.len % 6, 0u) << "stops at an item's start";
	// The rest goes in at the position the first call returned. Being nonzero, it adds to the
	// bitmap; position 0 would wipe the first part.
	result rest = write_at(&t, text.substr(r.len), r.pos);
	ASSERT_EQ(rest.ret, 0);
	EXPECT_EQ(rest.len, text.size() - r.len);
	size_t n = 0;
	for (unsigned long w : bits)
		n += __builtin_popcountl(w);
	// 4105 / 6 gives the 684 distinct numbers, plus one for the 7. A number split at the cut would
	// change this count or set a wrong bit.
	EXPECT_EQ(n, text.size() / 6 + 1);
	EXPECT_TRUE(bits[0] & (1UL << 7));
}

TEST(SysctlConversions, CapacityAndWindow)
{
	int v = 0;
	struct ctl_table t = {"v", &v, sizeof(v), 0644, nullptr, proc_douintvec_capacity};
	EXPECT_EQ(read_at(&t), "0\n");
	for (const char *bad : {"0", "101", "-5"})
		EXPECT_EQ(write_at(&t, bad).ret, -EINVAL) << bad;
	// The stored value is 102400 divided by the percentage written, so 1 becomes 102400 and 100
	// becomes 1024, and a larger input stores a smaller number. Reading inverts this, with a
	// stored 0 shown as 0.
	EXPECT_EQ(write_at(&t, "1").ret, 0);
	EXPECT_EQ(v, 102400);
	EXPECT_EQ(write_at(&t, "100").ret, 0);
	EXPECT_EQ(v, 1024);
	EXPECT_EQ(read_at(&t), "100\n");
	t.proc_handler = proc_douintvec_ravg_window;
	EXPECT_EQ(write_at(&t, "4").ret, 0);
	EXPECT_EQ(v, 4);
	// 6 lies between the accepted 4 and 8, so a plain range check would not be enough.
	for (const char *bad : {"6", "1", "9", "-2"})
		EXPECT_EQ(write_at(&t, bad).ret, -EINVAL) << bad;
	EXPECT_EQ(write_at(&t, "8").ret, 0);
	EXPECT_EQ(v, 8);
}

class SysctlPrivileged : public cred_test::Creds {};

TEST_F(SysctlPrivileged, TaintOnlyAdds)
{
	// data is null because this handler works on the kernel's taint mask rather than on a variable
	// of the table.
	struct ctl_table t = {"tainted", nullptr, sizeof(long), 0644, nullptr, sysctl_taint_handler};
	unsigned long before = get_taint();
	EXPECT_EQ(write_at(&t, "0").ret, 0);
	EXPECT_EQ(get_taint(), before);
	// The number written is a mask of taint bits to add, so a flag is passed as 1 shifted by its
	// index.
	EXPECT_EQ(write_at(&t, std::to_string(1UL << TAINT_WARN)).ret, 0);
	EXPECT_TRUE(test_taint(TAINT_WARN));
	EXPECT_NE(std::string(print_tainted()).find('W'), std::string::npos);
	EXPECT_EQ(read_at(&t), std::to_string(get_taint()) + "\n");
	{
		cred_test::without_capability no(CAP_SYS_ADMIN);
		EXPECT_EQ(write_at(&t, "1").ret, -EPERM);
		EXPECT_FALSE(test_taint(TAINT_PROPRIETARY_MODULE));
		EXPECT_EQ(read_at(&t), std::to_string(get_taint()) + "\n");
	}
}

TEST_F(SysctlPrivileged, AdministratorGates)
{
	int v = 0;
	struct ctl_table t = {"kptr_restrict", &v, sizeof(v), 0644, nullptr, sysctl_sysadmin_minmax_handler,
			      nullptr, SYSCTL_ZERO, (void *)&sysctl_vals[1]};
	EXPECT_EQ(write_at(&t, "1").ret, 0);
	EXPECT_EQ(write_at(&t, "2").ret, -EINVAL);
	{
		// 0 is within the bounds, so only the missing capability can cause the refusal. Reading
		// needs no capability.
		cred_test::without_capability no(CAP_SYS_ADMIN);
		EXPECT_EQ(write_at(&t, "0").ret, -EPERM);
		EXPECT_EQ(read_at(&t), "1\n");
	}
	int two = 2;
	int bpf = 0;
	struct ctl_table b = {"unprivileged_bpf_disabled", &bpf, sizeof(bpf), 0644, nullptr,
			      sysctl_bpf_unpriv_handler, nullptr, SYSCTL_ZERO, &two};
	// 2 and 0 can replace each other, but 1 is final, so it has to be written last. Writing 1
	// again changes nothing and is accepted.
	EXPECT_EQ(write_at(&b, "2").ret, 0);
	EXPECT_EQ(write_at(&b, "0").ret, 0);
	EXPECT_EQ(write_at(&b, "1").ret, 0);
	// 1 cannot be left again.
	EXPECT_EQ(write_at(&b, "0").ret, -EPERM);
	EXPECT_EQ(write_at(&b, "2").ret, -EPERM);
	EXPECT_EQ(write_at(&b, "1").ret, 0);
	EXPECT_EQ(bpf, 1);
}

TEST_F(SysctlPrivileged, StaticKey)
{
	static struct static_key key = STATIC_KEY_INIT_FALSE;
	struct ctl_table t = {"bpf_stats_enabled", &key, sizeof(key), 0644, nullptr, proc_do_static_key};
	EXPECT_EQ(read_at(&t), "0\n");
	EXPECT_EQ(write_at(&t, "1").ret, 0);
	EXPECT_EQ(static_key_count(&key), 1);
	EXPECT_EQ(write_at(&t, "2").ret, -EINVAL);
	EXPECT_EQ(read_at(&t), "1\n");
	{
		cred_test::without_capability no(CAP_SYS_ADMIN);
		EXPECT_EQ(write_at(&t, "0").ret, -EPERM);
	}
	// The key is static and outlives this body, so it is switched off again for a repeated run,
	// which expects to read 0 first.
	EXPECT_EQ(write_at(&t, "0").ret, 0);
	EXPECT_EQ(static_key_count(&key), 0);
}

TEST(SysctlCoreDump, UnsafePatternWarns)
{
	int saved = suid_dumpable;
	int zero = 0, two = 2;
	struct ctl_table pat = {"core_pattern", core_pattern, CORENAME_MAX_SIZE, 0644, nullptr,
				sysctl_core_pattern_handler};
	struct ctl_table dump = {"suid_dumpable", &suid_dumpable, sizeof(int), 0644, nullptr,
				 sysctl_suid_dumpable_handler, nullptr, &zero, &two};
	const std::string warning = "Unsafe core_pattern used with fs.suid_dumpable=2.\n"
				    "Pipe handler or fully qualified core dump path required.\n"
				    "Set kernel.core_pattern before fs.suid_dumpable.\n";
	EXPECT_EQ(read_at(&pat), "core\n");
	struct Case {
		const char *pattern, *dumpable;
		bool warns;
	} cases[] = {{"core", "2", true}, {"/var/core", "2", false}, {"|/bin/dump", "2", false}, {"core", "1", false}};
	// The warning needs dumpable 2 and a pattern starting with neither a slash nor a pipe.
	// Dumpable goes to 0 before each pattern change, so the captured write alone decides what is
	// logged.
	for (const auto &c : cases) {
		write_at(&dump, "0");
		write_at(&pat, c.pattern);
		testing::internal::CaptureStderr();
		EXPECT_EQ(write_at(&dump, c.dumpable).ret, 0);
		EXPECT_EQ(without_prefixes(testing::internal::GetCapturedStderr()), c.warns ? warning : "") << c.pattern;
	}
	EXPECT_EQ(write_at(&dump, "3").ret, -EINVAL);
	// core_pattern and suid_dumpable are globals, so both are put back; the test itself expects to
	// start from "core".
	write_at(&pat, "core");
	suid_dumpable = saved;
}

} // namespace

namespace {

class SysctlBinary : public cred_test::Creds {
protected:
	// The 32-bit record at user address `at`, its name integers right after it.
	struct compat_sysctl_args *args(std::initializer_list<int> name, int nlen, u32 oldval = 0, u32 oldlenp = 0)
	{
		auto a = um.alloc<struct compat_sysctl_args>();
		// An empty name still gets one int, so the record holds a valid pointer.
		auto n = um.alloc<int>(name.size() ? name.size() : 1);
		size_t i = 0;
		for (int v : name)
			n[i++] = v;
		*a = {};
		// The record has 32-bit pointer fields, so the fixture's user addresses must fit in 32
		// bits or this cast would cut them.
		a->name = (u32)(unsigned long)n.u;
		a->nlen = nlen;
		a->oldval = oldval;
		a->oldlenp = oldlenp;
		return a.u;
	}
};

TEST_F(SysctlBinary, ChecksThenRefuses)
{
	auto len = um.alloc<u32>();
	*len = 77;
	auto buf = um.alloc<char>(16);
	u32 lenp = (u32)(unsigned long)len.u, bufp = (u32)(unsigned long)buf.u;
	// Name lengths 0 and 10 pass while -1 and 11 give -ENOTDIR. An old-value buffer without a
	// length pointer gives -EFAULT, and a call that passes the checks still ends in -ENOSYS.
	struct Case {
		int nlen;
		u32 oldval, oldlenp;
		long ret;
	} cases[] = {
		{11, 0, 0, -ENOTDIR}, {-1, 0, 0, -ENOTDIR}, {10, 0, 0, -ENOSYS}, {0, 0, 0, -ENOSYS},
		{2, bufp, 0, -EFAULT}, {2, bufp, lenp, -ENOSYS}, {11, 0, lenp, -ENOTDIR},
	};
	for (const auto &c : cases) {
		testing::internal::CaptureStderr();
		EXPECT_EQ(compat_sys_sysctl(args({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, c.nlen, c.oldval, c.oldlenp)), c.ret)
			<< c.nlen;
		testing::internal::GetCapturedStderr();
	}
	// The old length went back unchanged.
	EXPECT_EQ(*len, 77u);
	// A name that cannot be read, and a record outside user memory.
	auto k = um.alloc<struct compat_sysctl_args>();
	*k = {};
	// um.end yields an address outside the usable user memory, so the record itself can be read
	// but its name faults.
	k->name = (u32)(unsigned long)um.end<int>();
	k->nlen = 1;
	EXPECT_EQ(compat_sys_sysctl(k.u), -EFAULT);
	EXPECT_EQ(compat_sys_sysctl(um.end<struct compat_sysctl_args>()), -EFAULT);
	// An old-length pointer that faults.
	EXPECT_EQ(compat_sys_sysctl(args({1}, 1, 0, (u32)(unsigned long)um.end<u32>())), -EFAULT);
}

TEST_F(SysctlBinary, WarnsOncePerName)
{
	// Returns the log of one call and also checks that the call is refused whether or not it
	// warns.
	auto warn_of = [&](std::initializer_list<int> name) {
		testing::internal::CaptureStderr();
		EXPECT_EQ(compat_sys_sysctl(args(name, (int)name.size())), -ENOSYS);
		return without_prefixes(testing::internal::GetCapturedStderr());
	};
	std::string first = warn_of({7, 31, 5});
	EXPECT_NE(first.find("warning: process `"), std::string::npos) << first;
	EXPECT_NE(first.find("' used the deprecated sysctl system call with 7.31.5.\n"), std::string::npos) << first;
	EXPECT_EQ(warn_of({7, 31, 5}), "");
	// kernel.version is asked by every C library: never worth a line.
	EXPECT_EQ(warn_of({1, 4}), "");
	// Only the last number differs from the name already reported, so the whole name decides
	// whether a warning is a repeat.
	EXPECT_NE(warn_of({7, 31, 6}), "");
}

} // namespace
