// The memory controller from a real user program (usr/memcg_calls.c) on the unified
// hierarchy: the statistics text and what touched anonymous memory adds to it, a limit and
// the refused texts that leave it alone, a process over the limit killed by the group's
// killer with the events counted hierarchically, the group kill of memory.oom.group, the
// owner of a shared address space passing to its other user, and a protection written with
// spaces; a legacy hierarchy's limits, refusals and a toucher that waits for room with the
// killer off; and a boot with the controller disabled.
#include <ombri/errno.h>
#include <ombri/ktest.h>
#include <ombri/printk.h>

#include "../../fs/tests/exec_program.h"
#include "../../usr/memcg_calls_slots.h"

KTEST_INCBIN(memcg_calls_a64, OMBRI_USR_DIR "/memcg_calls.a64.exec");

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
}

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
