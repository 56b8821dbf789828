// The overcommit policy: the strict limit on both sides of each reserve, the heuristic's
// one refusal, the handlers that clear each other's limit, the reserves computed from free
// memory and the committed counter's batch.
#include <gtest/gtest.h>

#include "page_alloc_fixture.h"
#include "../../kernel/tests/cred_fixture.h"
#include <ombri/mm_struct.h>
#include <ombri/mman.h>
#include <ombri/security.h>
#include <ombri/sysctl.h>
#include <uapi/ombri/capability.h>

using namespace page_alloc_test;

namespace {

class Overcommit : public slab_boot {
protected:
	int saved_mode = sysctl_overcommit_memory, saved_ratio = sysctl_overcommit_ratio;
	unsigned long saved_kbytes = sysctl_overcommit_kbytes;
	unsigned long saved_user = sysctl_user_reserve_kbytes, saved_admin = sysctl_admin_reserve_kbytes;

	void SetUp() override
	{
		slab_boot::SetUp();
		mmap_init();
		// A strict limit of 10000 pages whatever the window holds, with the default
		// reserves: 2048 pages for the administrator, 32768 for a user.
		sysctl_overcommit_memory = OVERCOMMIT_NEVER;
		sysctl_overcommit_kbytes = 40000;
		sysctl_admin_reserve_kbytes = 8192;
		sysctl_user_reserve_kbytes = 131072;
	}
	void TearDown() override
	{
		percpu_counter_destroy(&vm_committed_as);
		sysctl_overcommit_memory = saved_mode;
		sysctl_overcommit_ratio = saved_ratio;
		sysctl_overcommit_kbytes = saved_kbytes;
		sysctl_user_reserve_kbytes = saved_user;
		sysctl_admin_reserve_kbytes = saved_admin;
		slab_boot::TearDown();
	}
	static long committed() { return percpu_counter_sum(&vm_committed_as); }
};

// The committed total after the charge must stay below the limit: the last request that
// passes and the first that does not, for each reserve the limit loses.
TEST_F(Overcommit, StrictLimitOnEachSideOfTheReserves)
{
	struct mm_struct small_mm = {}, big_mm = {};
	small_mm.total_vm = 3200;      // a thirty-second is 100 pages, below the user reserve
	big_mm.total_vm = 32 * 1000;   // 1000 pages, above a user reserve of 100 pages
	struct {
		const char *what;
		struct mm_struct *mm;
		int admin;
		unsigned long user_reserve_kb;
		long prior, last_ok;
	} cases[] = {
		{"no mm, no admin right", nullptr, 0, 131072, 0, 7951},
		{"admin right: no admin reserve", nullptr, 1, 131072, 0, 9999},
		{"earlier commits count", nullptr, 0, 131072, 5000, 2951},
		{"mm: a thirty-second of its size", &small_mm, 0, 131072, 0, 7851},
		{"mm: at most the user reserve", &big_mm, 0, 400, 0, 7851},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		sysctl_user_reserve_kbytes = c.user_reserve_kb;
		percpu_counter_set(&vm_committed_as, c.prior);
		EXPECT_EQ(__vm_enough_memory(c.mm, c.last_ok + 1, c.admin), -ENOMEM);
		EXPECT_EQ(committed(), c.prior) << "a refusal charges nothing";
		EXPECT_EQ(__vm_enough_memory(c.mm, c.last_ok, c.admin), 0);
		EXPECT_EQ(committed(), c.prior + c.last_ok) << "an admission is charged";
	}
}

TEST_F(Overcommit, RatioLimitIsAShareOfRam)
{
	sysctl_overcommit_kbytes = 0;
	sysctl_overcommit_ratio = 50;
	unsigned long ram = totalram_pages();
	ASSERT_GT(ram, 10000ul);
	EXPECT_EQ(vm_commit_limit(), ram / 2);
	sysctl_overcommit_ratio = 0;
	EXPECT_EQ(vm_commit_limit(), 0ul);
	// More than half of RAM less the administrator's reserve is refused.
	sysctl_overcommit_ratio = 50;
	long half = (long)(ram / 2) - 2048;
	EXPECT_EQ(__vm_enough_memory(nullptr, half, 0), -ENOMEM);
	EXPECT_EQ(__vm_enough_memory(nullptr, half - 1, 0), 0);
}

TEST_F(Overcommit, HeuristicRefusesOnlyMoreThanAllMemory)
{
	sysctl_overcommit_memory = OVERCOMMIT_GUESS;
	long ram = (long)totalram_pages();
	EXPECT_EQ(__vm_enough_memory(nullptr, ram + 1, 1), -ENOMEM);
	EXPECT_EQ(committed(), 0);
	EXPECT_EQ(__vm_enough_memory(nullptr, ram, 0), 0);
	EXPECT_EQ(__vm_enough_memory(nullptr, ram, 0), 0) << "the heuristic ignores what is committed";
	sysctl_overcommit_memory = OVERCOMMIT_ALWAYS;
	EXPECT_EQ(__vm_enough_memory(nullptr, 100 * ram, 0), 0);
	EXPECT_EQ(committed(), 102 * ram);
}

// The security hook grants the administrator's right from CAP_SYS_ADMIN.
TEST_F(Overcommit, HookTakesTheRightFromTheCapability)
{
	EXPECT_EQ(security_vm_enough_memory_mm(nullptr, 9999), 0);
	vm_unacct_memory(9999);
	{
		cred_test::without_capability no_admin(CAP_SYS_ADMIN);
		EXPECT_EQ(security_vm_enough_memory_mm(nullptr, 9999), -ENOMEM);
		EXPECT_EQ(security_vm_enough_memory_mm(nullptr, 7951), 0);
	}
	EXPECT_EQ(committed(), 7951);
}

TEST_F(Overcommit, EachLimitHandlerClearsTheOther)
{
	auto write = [](const char *row, const char *text) {
		for (struct ctl_table *t = vm_overcommit_table; t->procname; t++)
			if (!strcmp(t->procname, row)) {
				char buf[32];
				strcpy(buf, text);
				size_t len = strlen(buf);
				loff_t pos = 0;
				return t->proc_handler(t, 1, buf, &len, &pos);
			}
		ADD_FAILURE() << row;
		return -1;
	};
	sysctl_overcommit_ratio = 50;
	sysctl_overcommit_kbytes = 0;
	EXPECT_EQ(write("overcommit_kbytes", "1024"), 0);
	EXPECT_EQ(sysctl_overcommit_kbytes, 1024ul);
	EXPECT_EQ(sysctl_overcommit_ratio, 0);
	EXPECT_EQ(write("overcommit_ratio", "30"), 0);
	EXPECT_EQ(sysctl_overcommit_ratio, 30);
	EXPECT_EQ(sysctl_overcommit_kbytes, 0ul);
	// A refused write clears nothing.
	sysctl_overcommit_kbytes = 4096;
	EXPECT_NE(write("overcommit_ratio", "x"), 0);
	EXPECT_EQ(sysctl_overcommit_kbytes, 4096ul);
	EXPECT_EQ(sysctl_overcommit_ratio, 30);
}

// A thirty-second of free memory, capped at 128 MiB for a user and 8 MiB for the
// administrator: each cap from both sides.
TEST_F(Overcommit, ReservesFollowFreeMemory)
{
	long saved_free = atomic_long_read(&vm_zone_stat[NR_FREE_PAGES]);
	struct {
		long free_pages;
		unsigned long user_kb, admin_kb;
	} cases[] = {
		{1048576, 131072, 8192},
		{1048575, 131071, 8192},
		{65536, 8192, 8192},
		{65535, 8191, 8191},
		{0, 0, 0},
	};
	for (auto &c : cases) {
		atomic_long_set(&vm_zone_stat[NR_FREE_PAGES], c.free_pages);
		EXPECT_EQ(init_user_reserve(), 0);
		EXPECT_EQ(init_admin_reserve(), 0);
		EXPECT_EQ(sysctl_user_reserve_kbytes, c.user_kb) << c.free_pages;
		EXPECT_EQ(sysctl_admin_reserve_kbytes, c.admin_kb) << c.free_pages;
	}
	atomic_long_set(&vm_zone_stat[NR_FREE_PAGES], saved_free);
}

TEST_F(Overcommit, BatchGrowsWithMemoryPerCpu)
{
	struct cpumask saved_present = __cpu_present_mask;
	long saved_ram = atomic_long_read(&_totalram_pages);
	struct {
		unsigned cpus;
		long ram;
		s32 batch;
	} cases[] = {
		{8, 2000000, 976},
		{32, 100000, 64},
		{1, 1000, 32},
		{1, 8192, 32},
		{1, 8448, 33},
	};
	for (auto &c : cases) {
		cpumask_clear(&__cpu_present_mask);
		for (unsigned i = 0; i < c.cpus; i++)
			cpumask_set_cpu(i, &__cpu_present_mask);
		atomic_long_set(&_totalram_pages, c.ram);
		mm_compute_batch();
		EXPECT_EQ(vm_committed_as_batch, c.batch) << c.cpus << " CPUs, " << c.ram << " pages";
	}
	__cpu_present_mask = saved_present;
	atomic_long_set(&_totalram_pages, saved_ram);
}

} // namespace
