// The memory controller from real user programs (usr/memcg_calls.c, usr/memcg_more.c) on
// the unified hierarchy: the statistics text and what touched anonymous memory adds to it, a
// limit and the refused texts that leave it alone, a process over the limit killed by the
// group's killer with the events counted hierarchically, the group kill of
// memory.oom.group, the owner of a shared address space passing to its other user, the
// group's kernel stacks, and a protection written with spaces; a legacy hierarchy's limits,
// refusals, a toucher that waits for room with the killer off, charges that move with a
// process, and a usage threshold's eventfd; swap limited by a group's swap.max; and a boot
// with the controller disabled.
#include <ombri/errno.h>
#include <ombri/ktest.h>
#include <ombri/printk.h>

#include "../../fs/tests/exec_program.h"
#include "../../usr/memcg_calls_slots.h"
#include "zram_swap.h"


KTEST_INCBIN(memcg_calls_a64, OMBRI_USR_DIR "/memcg_calls.a64.exec");
KTEST_INCBIN(memcg_more_a64, OMBRI_USR_DIR "/memcg_more.a64.exec");
KTEST_INCBIN(memcg_mkswap_page, OMBRI_SWAP_FIXTURES "/mkswap_64m.page");

namespace {

exec_program::results last;

constexpr s64 kSigkill = 9;

struct answer {
	unsigned slot;
	s64 want;
};

// Every slot of the table holds its value.
template <size_t N> void check_answers(struct ktest *t, const answer (&answers)[N])
{
	for (const auto &a : answers)
		if (last.slot(a.slot) != a.want)
			ktest_fail(t, __FILE__, __LINE__, "slot %u is %lld, expected %lld", a.slot, (long long)last.slot(a.slot),
				   (long long)a.want);
}

void live(struct ktest *t)
{
	int status = exec_program::run_image(&last, "/memcg_calls.a64", memcg_calls_a64, memcg_calls_a64_end);
	KTEST_EXPECT_EQ(t, status, 0);
	KTEST_EXPECT_EQ(t, last.slot(MC_DONE), 0x600d);
	static const answer answers[] = {
		{MC_MOUNT, 0},
		{MC_ENABLE, 7},
		{MC_ENABLE_P, 7},
		{MC_STAT_NAMES, 1},
		{MC_MAX_SET, 3},
		{MC_MAX_READ, 1},
		{MC_MAX_BAD, 4},
		{MC_MAX_KEPT, 1},
		{MC_TOUCH_STATUS, kSigkill},
		{MC_EVENTS_LIM, 1},
		{MC_EVENTS_P, 1},
		{MC_EVENTS_P_LOCAL, 1},
		{MC_GROUP_BAD, -EINVAL},
		{MC_GROUP_HEX, 3},
		{MC_GROUP_READ, 1},
		{MC_GROUP_TOUCHER, kSigkill},
		{MC_GROUP_SLEEPER, kSigkill},
		{MC_OWNER_REAPED, 0},
		{MC_LOW_SPACES, 6},
		{MC_LOW_READ, 1},
	};
	check_answers(t, answers);
	pr_info("# memcg_calls: anon %lld before, +%lld bytes and +%lld faults over the touch\n",
		(long long)last.slot(MC_ANON_BEFORE), (long long)last.slot(MC_ANON_DELTA),
		(long long)last.slot(MC_PGFAULT_DELTA));
	KTEST_EXPECT(t, last.slot(MC_ANON_DELTA) >= 8388608);
	KTEST_EXPECT(t, last.slot(MC_PGFAULT_DELTA) >= 2048);
	// 2 MiB of tmpfs pages, of which up to 4 x 32 pages may still wait on their way.
	pr_info("# memcg_calls: tmpfs +%lld shmem, +%lld file\n", (long long)last.slot(MC_SHMEM_DELTA),
		(long long)last.slot(MC_FILE_DELTA));
	KTEST_EXPECT(t, last.slot(MC_SHMEM_DELTA) >= 2097152 - 524288);
	KTEST_EXPECT(t, last.slot(MC_FILE_DELTA) >= 2097152 - 524288);
	pr_info("# memcg_calls: 8 children +%lld bytes of kernel stack\n", (long long)last.slot(MC_STACK_DELTA));
	KTEST_EXPECT(t, last.slot(MC_STACK_DELTA) >= 8 * 32768 - 4 * 32768);
	KTEST_EXPECT(t, last.slot(MC_CURRENT) >= 0 && last.slot(MC_CURRENT) <= 33554432);
	// 4 MiB charged to the group of the space's new owner, none to the old one's. The usage
	// moves in batches of 32 pages, some taken before the first reading: up to 128 KiB of
	// the 4 MiB may have been charged already.
	pr_info("# memcg_calls: new owner's group +%lld bytes, old owner's +%lld\n", (long long)last.slot(MC_OWNER_NEW),
		(long long)last.slot(MC_OWNER_OLD));
	KTEST_EXPECT(t, last.slot(MC_OWNER_NEW) >= 4194304 - 131072);
	KTEST_EXPECT(t, last.slot(MC_OWNER_OLD) < 1048576);
}

void disabled(struct ktest *t)
{
	int status = exec_program::run_image(&last, "/memcg_calls.a64", memcg_calls_a64, memcg_calls_a64_end, 1);
	KTEST_EXPECT_EQ(t, status, 0);
	KTEST_EXPECT_EQ(t, last.slot(MC_DONE), 0x600d);
	KTEST_EXPECT_EQ(t, last.slot(MC_MOUNT), 0);
	KTEST_EXPECT_EQ(t, last.slot(MC_DISABLED_ROW), 1);
	KTEST_EXPECT_EQ(t, last.slot(MC_DISABLED_ENABLE), -EINVAL);
}

void legacy(struct ktest *t)
{
	int status = exec_program::run_image(&last, "/memcg_calls.a64", memcg_calls_a64, memcg_calls_a64_end, 2);
	KTEST_EXPECT_EQ(t, status, 0);
	KTEST_EXPECT_EQ(t, last.slot(MC_DONE), 0x600d);
	static const answer answers[] = {
		{MC_V1_MOUNT, 0},
		{MC_V1_ROOT_LIMIT, -EINVAL},
		{MC_V1_UNLIMIT, 2},
		{MC_V1_UNLIMIT_READ, 1},
		{MC_V1_MAX_WORD, -EINVAL},
		{MC_V1_OOM_CONTROL, 1},
		{MC_V1_BAD, 3},
		{MC_V1_NESTED, 0},
		{MC_V1_UNDER_OOM, 1},
		{MC_V1_TOUCHER, 0},
	};
	check_answers(t, answers);
	// Then the second program on the same hierarchy.
	status = exec_program::run_image(&last, "/memcg_more.a64", memcg_more_a64, memcg_more_a64_end, 0);
	KTEST_EXPECT_EQ(t, status, 0);
	KTEST_EXPECT_EQ(t, last.slot(MC_DONE), 0x600d);
	static const answer more[] = {
		{MC_V1_MOVE_SET, 1},
		{MC_V1_MOVE_ATTACH, 0},
		{MC_V1_THRESH_BAD, -EINVAL},
		{MC_V1_THRESH_SET, 0},
		{MC_V1_THRESH_UP, 1},
		{MC_V1_THRESH_DOWN, 1},
	};
	check_answers(t, more);
	pr_info("# memcg_legacy: the move took +%lld bytes to the new group, -%lld from the old\n",
		(long long)last.slot(MC_V1_MOVE_TO), (long long)last.slot(MC_V1_MOVE_FROM));
	KTEST_EXPECT(t, last.slot(MC_V1_MOVE_TO) >= 8388608);
	KTEST_EXPECT(t, last.slot(MC_V1_MOVE_FROM) >= 8388608);
}

// Swap on a 64 MiB /dev/zram0 (mkswap's header), then a 64 MiB toucher in a group with 32M
// of memory and 16M of swap: it swaps until the group's swap is full, never more, and is
// killed; the group's swap events count the charges refused.
void swap_limit(struct ktest *t)
{
	const char *step = "";
	int err = zram_swap::swapon_zram0(memcg_mkswap_page, &step);
	if (err) {
		ktest_fail(t, __FILE__, __LINE__, "swap on zram0: %s failed with %d", step, err);
		return;
	}
	int status = exec_program::run_image(&last, "/memcg_more.a64", memcg_more_a64, memcg_more_a64_end, 1);
	KTEST_EXPECT_EQ(t, status, 0);
	KTEST_EXPECT_EQ(t, last.slot(MC_DONE), 0x600d);
	static const answer answers[] = {
		{MC_MOUNT, 0},
		{MC_ENABLE, 7},
		{MC_MAX_SET, 3},
		{MC_SWAP_MAX_SET, 3},
		{MC_SWAP_TOUCHER, kSigkill},
	};
	check_answers(t, answers);
	pr_info("# memcg_swap: swap.current up to %lld bytes, swap.events max %lld\n",
		(long long)last.slot(MC_SWAP_PEAK), (long long)last.slot(MC_SWAP_EVENTS_MAX));
	// A charge is added before it is checked against the limit and taken back when refused,
	// so a reader racing a refused one can see the limit passed by that one page.
	KTEST_EXPECT(t, last.slot(MC_SWAP_PEAK) > 0 && last.slot(MC_SWAP_PEAK) <= 16777216 + 4096);
	KTEST_EXPECT(t, last.slot(MC_SWAP_EVENTS_MAX) >= 1);
	struct file *f = filp_open("/dev/zram0", O_RDWR | O_LARGEFILE, 0);
	if (!IS_ERR(f))
		KTEST_EXPECT_EQ(t, swapoff_file(f), 0);
}

const struct ktest_case memcg_swap_cases[] = {
	KTEST_CASE(swap_limit),
	{},
};

const struct ktest_case memcg_calls_cases[] = {
	KTEST_CASE(live),
	{},
};
const struct ktest_case memcg_legacy_cases[] = {
	KTEST_CASE(legacy),
	{},
};
const struct ktest_case memcg_disabled_cases[] = {
	KTEST_CASE(disabled),
	{},
};

} // namespace

KTEST_SUITE(memcg_calls, memcg_calls_cases);
KTEST_SUITE(memcg_legacy, memcg_legacy_cases);
KTEST_SUITE(memcg_disabled, memcg_disabled_cases);
KTEST_SUITE(memcg_swap, memcg_swap_cases);
