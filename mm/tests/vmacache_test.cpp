// The per-task area cache: slots by 2 MiB region, the whole-cache scan, invalidation by the
// mm's sequence number, and the tasks that may not use it.
#include <gtest/gtest.h>

#include <memory>

#include <ombri/mm_types.h>
#include <ombri/sched.h>
#include <ombri/task.h>
#include <ombri/vmacache.h>

namespace {

constexpr unsigned long MiB = 1UL << 20;

class Vmacache : public ::testing::Test {
protected:
	std::unique_ptr<struct mm_struct> mm{new struct mm_struct()};
	// Initialised when the fixture is constructed, before SetUp replaces the task's mm and flags,
	// so TearDown can restore the real values.
	struct mm_struct *saved_mm = current->mm;
	unsigned int saved_flags = current->flags;

	void SetUp() override
	{
		current->mm = mm.get();
		current->flags &= ~PF_KTHREAD;
		current->vmacache = {};
		// Differs from the 0 in the cleared task cache, so the look-up below meets a mismatch.
		// Without that early look-up, the first one in a test would empty the slots the test had
		// just filled.
		mm->vmacache_seqnum = 7;
		// The first look-up adopts the mm's number.
		EXPECT_EQ(vmacache_find(mm.get(), 0), nullptr);
	}
	void TearDown() override
	{
		current->mm = saved_mm;
		current->flags = saved_flags;
		// The slots may still point to areas that were locals of the finished test.
		current->vmacache = {};
	}
	struct vm_area_struct area(unsigned long start, unsigned long end, struct mm_struct *owner = nullptr)
	{
		struct vm_area_struct v = {};
		v.vm_start = start;
		v.vm_end = end;
		v.vm_mm = owner ? owner : mm.get();
		return v;
	}
};

TEST_F(Vmacache, FindsAnAreaOnlyInsideIt)
{
	auto a = area(0x400000, 0x402000);
	vmacache_update(0x400000, &a);
	// The end address is exclusive: 0x401fff is the last hit and 0x402000 already misses.
	struct {
		unsigned long addr;
		bool hit;
	} cases[] = {{0x3fffff, false}, {0x400000, true}, {0x401fff, true}, {0x402000, false}};
	for (auto &c : cases)
		EXPECT_EQ(vmacache_find(mm.get(), c.addr), c.hit ? &a : nullptr) << std::hex << c.addr;
}

TEST_F(Vmacache, RegionsTwoMiBApartTakeConsecutiveSlotsAndEightMiBApartShareOne)
{
	auto a = area(0, 2 * MiB), b = area(2 * MiB, 4 * MiB), c = area(8 * MiB, 10 * MiB);
	vmacache_update(0x1000, &a);
	vmacache_update(2 * MiB + 0x1000, &b);
	EXPECT_EQ(current->vmacache.vmas[0], &a);
	EXPECT_EQ(current->vmacache.vmas[1], &b);
	// The slot is the 2 MiB region number modulo four: 8 MiB is region 4, which maps to slot 0 and
	// pushes out a.
	vmacache_update(8 * MiB + 0x1000, &c);
	EXPECT_EQ(current->vmacache.vmas[0], &c) << "8 MiB apart: the same slot";
	EXPECT_EQ(vmacache_find(mm.get(), 0x1000), nullptr);
	EXPECT_EQ(vmacache_find(mm.get(), 8 * MiB), &c);
}

TEST_F(Vmacache, LooksInEverySlot)
{
	// Cached from its first region, found from its last one, three slots further on.
	auto big = area(2 * MiB, 8 * MiB);
	vmacache_update(2 * MiB, &big);
	EXPECT_EQ(current->vmacache.vmas[1], &big);
	// This address is in region 3 while the area sits in slot 1, so a hit needs the search to go
	// beyond the address's own slot.
	EXPECT_EQ(vmacache_find(mm.get(), 8 * MiB - 1), &big);
}

TEST_F(Vmacache, ChangeOfTheMmEmptiesTheCacheOnce)
{
	auto a = area(0, 0x1000), b = area(2 * MiB, 2 * MiB + 0x1000);
	vmacache_update(0, &a);
	vmacache_update(2 * MiB, &b);
	// Moves the mm's number from 7 to 8; the next look-up sees the difference, clears all slots
	// and takes over 8, so the entry cached after that stays valid.
	vmacache_invalidate(mm.get());
	EXPECT_EQ(vmacache_find(mm.get(), 2 * MiB), nullptr);
	for (auto *v : current->vmacache.vmas)
		EXPECT_EQ(v, nullptr);
	EXPECT_EQ(current->vmacache.seqnum, 8u);
	vmacache_update(2 * MiB, &b);
	EXPECT_EQ(vmacache_find(mm.get(), 2 * MiB), &b);
}

TEST_F(Vmacache, OnlyTheTasksOwnMmAndNeverAKernelThread)
{
	struct mm_struct other = {};
	auto foreign = area(0, 0x1000, &other);
	vmacache_update(0, &foreign);
	EXPECT_EQ(current->vmacache.vmas[0], nullptr) << "an area of another mm is not cached";
	EXPECT_EQ(vmacache_find(&other, 0), nullptr);

	// A kernel thread that borrowed the mm neither fills nor reads the cache.
	auto a = area(0, 0x1000);
	vmacache_update(0, &a);
	// The area cached above stays in slot 0, so the miss that follows comes from the flag and not
	// from an empty cache.
	current->flags |= PF_KTHREAD;
	EXPECT_EQ(vmacache_find(mm.get(), 0), nullptr);
	auto b = area(2 * MiB, 2 * MiB + 0x1000);
	vmacache_update(2 * MiB, &b);
	EXPECT_EQ(current->vmacache.vmas[1], nullptr);
	current->flags &= ~PF_KTHREAD;
	// Found again without another update: the refused look-up left the slots as they were.
	EXPECT_EQ(vmacache_find(mm.get(), 0), &a);
}

} // namespace
