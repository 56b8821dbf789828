/*
 * Checks the command line parsers, wrapped CPU mask iteration and the "decrement and lock"
 * helpers. The parsers work as cursors: each call consumes a piece of the text and returns or
 * updates the position where the next one starts, so the tests check the remainder as well as the
 * value. The CPU mask test changes global CPU state and has to put it back before it ends.
 */
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include <ombri/cmdline.h>
#include <ombri/cpumask.h>
#include <ombri/dec_and_lock.h>
#include <ombri/gfp.h>

TEST(Cmdline, NextArgSplitsQuotedValues)
{
	// A writable array, since next_arg takes a plain char pointer and hands out pieces of the line
	// as strings of their own.
	char line[] = "foo=\"a b\" bar \"quoted arg\"  x=1";
	char *param, *val;
	char *rest = next_arg(line, &param, &val);
	EXPECT_STREQ("foo", param);
	EXPECT_STREQ("a b", val);
	EXPECT_STREQ("bar \"quoted arg\"  x=1", rest);
	rest = next_arg(rest, &param, &val);
	EXPECT_STREQ("bar", param);
	EXPECT_EQ(nullptr, val);
	rest = next_arg(rest, &param, &val);
	EXPECT_STREQ("quoted arg", param);
	EXPECT_EQ(nullptr, val);
	EXPECT_STREQ("x=1", rest) << "leading blanks skipped";
	rest = next_arg(rest, &param, &val);
	EXPECT_STREQ("x", param);
	EXPECT_STREQ("1", val);
	EXPECT_STREQ("", rest);

	// The first character is not considered as a separator, so the split happens at the second
	// '='.
	char eq[] = "=a=b";
	next_arg(eq, &param, &val);
	EXPECT_STREQ("=a", param) << "an '=' at the start names no parameter";
	EXPECT_STREQ("b", val);
}

TEST(Cmdline, GetOptionAndOptions)
{
	// The return value tells what follows the number: 2 for a comma, which is consumed, 3 for a
	// hyphen, which is left in place for the caller, and 0 when there is no number.
	char text[] = "0x10,-3-7";
	char *p = text;
	int v;
	EXPECT_EQ(2, get_option(&p, &v));
	EXPECT_EQ(16, v);
	EXPECT_EQ(3, get_option(&p, &v));
	EXPECT_EQ(-3, v);
	EXPECT_EQ('-', *p);
	char empty[] = "";
	p = empty;
	EXPECT_EQ(0, get_option(&p, &v));
	char junk[] = "x";
	p = junk;
	EXPECT_EQ(0, get_option(&p, &v));

	int ints[10];
	// ints[0] receives the count and the values start at ints[1], so the range 1-4 and the 7 make
	// five.
	get_options("1-4,7", 10, ints);
	EXPECT_EQ(5, ints[0]);
	EXPECT_EQ((std::vector<int>{ 1, 2, 3, 4, 7 }), std::vector<int>(ints + 1, ints + 6));
	// 9 is stored, then 5-2 runs downwards and is dropped; parsing stops just after the hyphen.
	const char *rest = get_options("9,5-2,8", 10, ints);
	EXPECT_EQ(1, ints[0]) << "a falling range stops the list";
	EXPECT_EQ(9, ints[1]);
	EXPECT_STREQ("2,8", rest);
	// The size includes the count slot, so 3 leaves room for two values.
	get_options("1,2,3,4,5", 3, ints);
	EXPECT_EQ(2, ints[0]);
	get_options("3-3,6", 10, ints);
	EXPECT_EQ(2, ints[0]);
	EXPECT_EQ(3, ints[1]);
	EXPECT_EQ(6, ints[2]);
	// With a size of 1 only the count fits, and the old 99 must be overwritten by 0.
	ints[0] = 99;
	get_options("1,2", 1, ints);
	EXPECT_EQ(0, ints[0]);
}

// A range longer than the room left must not report more values than the array holds.
TEST(Cmdline, GetOptionsRangeBeyondTheRoom)
{
	int ints[4] = { -1, -1, -1, -1 };
	get_options("1-100", 4, ints);
	EXPECT_EQ(3, ints[0]);
	EXPECT_EQ((std::vector<int>{ 1, 2, 3 }), std::vector<int>(ints + 1, ints + 4));
	int more[5];
	// 7 takes one of the four value slots and the range 1-3 fills the rest exactly.
	get_options("7,1-3", 5, more);
	EXPECT_EQ(4, more[0]);
	EXPECT_EQ((std::vector<int>{ 7, 1, 2, 3 }), std::vector<int>(more + 1, more + 5));
}

TEST(Cmdline, MemparseAndOptionLists)
{
	// end is the number of characters consumed, suffix included: "0x10k" is 16 * 1024 = 16384
	// after 5 characters, while "1x" stops before the x.
	struct {
		const char *s;
		unsigned long long want;
		size_t end;
	} cases[] = {
		{ "64K", 65536, 3 }, { "1x", 1, 1 },       { "2m", 2ULL << 20, 2 }, { "1G", 1ULL << 30, 2 },
		{ "3t", 3ULL << 40, 2 }, { "1P", 1ULL << 50, 2 }, { "1e", 1ULL << 60, 2 }, { "0x10k", 16384, 5 },
		{ "", 0, 0 },
	};
	for (auto &c : cases) {
		char *end;
		EXPECT_EQ(c.want, memparse(c.s, &end)) << c.s;
		EXPECT_EQ(c.end, (size_t)(end - c.s)) << c.s;
	}
	EXPECT_TRUE(parse_option_str("a,bc,d", "bc"));
	// Entries are compared whole, so "bcd" does not match "bc".
	EXPECT_FALSE(parse_option_str("a,bcd", "bc"));
	EXPECT_TRUE(parse_option_str("xx,bc", "bc"));
	EXPECT_FALSE(parse_option_str("", "bc"));
}

TEST(Cmdline, ArgvSplit)
{
	int argc = -1;
	// Runs of blanks produce no empty arguments, and the array ends with a null pointer that argc
	// does not count.
	char **argv = argv_split(GFP_KERNEL, "  a  b ", &argc);
	ASSERT_NE(nullptr, argv);
	EXPECT_EQ(2, argc);
	EXPECT_STREQ("a", argv[0]);
	EXPECT_STREQ("b", argv[1]);
	EXPECT_EQ(nullptr, argv[2]);
	argv_free(argv);

	argv = argv_split(GFP_KERNEL, "", &argc);
	ASSERT_NE(nullptr, argv);
	EXPECT_EQ(0, argc);
	EXPECT_EQ(nullptr, argv[0]);
	argv_free(argv);
}

TEST(Cpumask, WrapIterationAndAnyBut)
{
	struct cpumask m;
	cpumask_clear(&m);
	cpumask_set_cpu(2, &m);
	cpumask_set_cpu(5, &m);
	cpumask_set_cpu(7, &m);
	std::vector<unsigned> seen;
	// The walk starts at 5 and passes false on the first call only. It visits 5 and 7, wraps to 2,
	// and ends before reaching 5 again, returning the mask width, 32 here.
	unsigned n = cpumask_next_wrap(4, &m, 5, false);
	seen.push_back(n);
	while (n < nr_cpumask_bits) {
		n = cpumask_next_wrap((int)n, &m, 5, true);
		seen.push_back(n);
	}
	EXPECT_EQ((std::vector<unsigned>{ 5, 7, 2, 32 }), seen);

	int cpu;
	seen.clear();
	for_each_cpu_wrap(cpu, &m, 6)
		seen.push_back((unsigned)cpu);
	EXPECT_EQ((std::vector<unsigned>{ 7, 2, 5 }), seen);

	// cpumask_any_but is bounded by nr_cpu_ids, a global, so the old value is kept for the end of
	// the test.
	unsigned saved = nr_cpu_ids;
	nr_cpu_ids = 8;
	EXPECT_EQ(2u, cpumask_any_but(&m, 5));
	EXPECT_EQ(5u, cpumask_any_but(&m, 2));
	struct cpumask one;
	cpumask_clear(&one);
	cpumask_set_cpu(3, &one);
	// CPU 3 is the only one set, so excluding it leaves nothing, reported as a value at or above
	// nr_cpu_ids.
	EXPECT_GE(cpumask_any_but(&one, 3), nr_cpu_ids);

	struct cpumask other;
	cpumask_clear(&other);
	cpumask_set_cpu(7, &other);
	EXPECT_EQ(7u, cpumask_next_and(-1, &m, &other));
	EXPECT_EQ(32u, cpumask_next_and(7, &m, &other));

	// Spreading over the online CPUs {0, 2, 3}: the i-th modulo their number.
	struct cpumask saved_online = __cpu_online_mask;
	cpumask_clear(&__cpu_online_mask);
	for (unsigned c : { 0u, 2u, 3u })
		cpumask_set_cpu(c, &__cpu_online_mask);
	EXPECT_EQ(0u, cpumask_local_spread(0, -1));
	EXPECT_EQ(3u, cpumask_local_spread(2, -1));
	// 4 modulo 3 is 1, and the CPU at position 1 of the online set is 2.
	EXPECT_EQ(2u, cpumask_local_spread(4, 0));
	__cpu_online_mask = saved_online;
	nr_cpu_ids = saved;
}

TEST(DecAndLock, LastReferenceTakesTheLock)
{
	DEFINE_SPINLOCK(lock);
	atomic_t count = ATOMIC_INIT(2);
	// 2 drops to 1, so the lock is left alone; the next call reaches 0 and returns with the lock
	// held, for the caller to release.
	EXPECT_EQ(0, atomic_dec_and_lock(&count, &lock));
	EXPECT_FALSE(spin_is_locked(&lock));
	EXPECT_EQ(1, atomic_read(&count));
	EXPECT_EQ(1, atomic_dec_and_lock(&count, &lock));
	EXPECT_TRUE(spin_is_locked(&lock));
	EXPECT_EQ(0, atomic_read(&count));
	spin_unlock(&lock);

	unsigned long flags = 0;
	atomic_set(&count, 1);
	// Interrupts are on beforehand, so the saved flags must say "enabled" although they are off
	// while the lock is held; restoring them turns interrupts back on.
	local_irq_enable();
	EXPECT_EQ(1, atomic_dec_and_lock_irqsave(&count, &lock, flags));
	EXPECT_TRUE(irqs_disabled());
	EXPECT_FALSE(irqs_disabled_flags(flags));
	spin_unlock_irqrestore(&lock, flags);
	EXPECT_FALSE(irqs_disabled());
	atomic_set(&count, 3);
	// 3 drops to 2: no lock is taken, so interrupts must be on again when the call returns.
	EXPECT_EQ(0, atomic_dec_and_lock_irqsave(&count, &lock, flags));
	EXPECT_FALSE(irqs_disabled());
}
