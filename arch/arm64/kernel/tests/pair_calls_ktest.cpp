// The 32-bit calls that carry 64-bit values in register pairs, and the 16-bit owner calls,
// from a real 32-bit program (usr/pair_calls.c): sizes past 4 GiB, the moved advice and
// flags words, 0xffff as "unchanged", and the refusals of bad descriptors and values.
#include <asm/cpufeature.h>
#include <ombri/errno.h>
#include <ombri/ktest.h>

#include "../../../../fs/tests/exec_program.h"
#include "../../../../usr/pair_calls_slots.h"

KTEST_INCBIN(pair_calls_a32, OMBRI_USR_DIR "/pair_calls.a32.exec");

namespace {

exec_program::results last;

s64 slot(unsigned i) { return last.slot(i); }

constexpr s64 GiB4 = 1ll << 32;

void compat_program(struct ktest *t)
{
	if (!system_supports_32bit_el0()) {
		ktest_skip(t, "no AArch32 at EL0");
		return;
	}
	int status = exec_program::run_image(&last, "/pair_calls.a32", pair_calls_a32, pair_calls_a32 + (pair_calls_a32_end - pair_calls_a32));
	KTEST_EXPECT(t, status != -1);
	KTEST_EXPECT_EQ(t, slot(P_SETUP), 0);
	KTEST_EXPECT_EQ(t, status, 0);
	KTEST_EXPECT_EQ(t, slot(P_DONE), 0x600d);

	static const struct {
		unsigned slot;
		s64 want;
	} answers[] = {
		{P_FTRUNC, 0},
		{P_FTRUNC_SIZE, GiB4 + 0x1000},
		{P_FTRUNC_NEG, -EINVAL},
		{P_FTRUNC_BADF, -EBADF},
		{P_TRUNC, 0},
		{P_TRUNC_SIZE, GiB4 + 5},
		{P_TRUNC_NEG, -EINVAL},
		{P_FALLOC, 0},
		{P_FALLOC_SIZE, GiB4 + 0x3000},
		{P_FALLOC_KEEP, 0},
		{P_FALLOC_KEEP_SIZE, GiB4 + 0x3000},
		{P_FALLOC_NEG, -EINVAL},
		{P_RA, 0},
		{P_RA_BADF, -EBADF},
		{P_ADV, 0},
		{P_ADV_BAD, -EINVAL},
		{P_ADV_NEG, -EINVAL},
		{P_ADV_BADF, -EBADF},
		{P_SFR, 0},
		{P_SFR_BAD, -EINVAL},
		{P_SFR_NEG, -EINVAL},
		{P_SFR_BADF, -EBADF},
		{P_FCHOWN, 0},
		{P_FCHOWN_UID, 0},
		{P_FCHOWN_GID, 7},
		{P_CHOWN, 0},
		{P_CHOWN_UID, 0x1234},
		{P_CHOWN_GID, 0x4321},
		{P_LCHOWN, 0},
		{P_LCHOWN_UID, 5},
		{P_LCHOWN_GID, 0x4321},
		{P_FCHOWN_BADF, -EBADF},
		{P_USTAT, 0},
		{P_USTAT_NODEV, -EINVAL},
	};
	for (const auto &a : answers)
		if (slot(a.slot) != a.want)
			ktest_fail(t, __FILE__, __LINE__, "slot %u is %lld, expected %lld", a.slot, (long long)slot(a.slot),
				   (long long)a.want);
}

const struct ktest_case pair_calls_cases[] = {
	KTEST_CASE(compat_program),
	{},
};

} // namespace

KTEST_SUITE(pair_calls, pair_calls_cases);
