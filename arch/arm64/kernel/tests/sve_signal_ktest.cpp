// SVE state over a signal: usr/sve_signal.c fills its Z registers, takes a fault whose
// handler clobbers them all and rewrites z5 in the frame, and records what came back and the
// frame's records; at the default length and at the longest, where the SVE record moves to
// the extra area.
#include <asm/cpufeature.h>
#include <asm/fpsimd.h>
#include <ombri/errno.h>
#include <ombri/kernel.h>
#include <ombri/ktest.h>
#include <ombri/printk.h>

#include "../../../../fs/tests/exec_program.h"
#include "../../../../usr/sve_signal_slots.h"

KTEST_INCBIN(sve_signal_a64, OMBRI_USR_DIR "/sve_signal.a64.exec");

namespace {

exec_program::results last;

constexpr u32 FPSIMD_REC = 0x46508001, ESR_REC = 0x45535201, SVE_REC = 0x53564501, EXTRA_REC = 0x45585401;

s64 slot(unsigned i) { return last.slot(i); }

// What one round must show at vector length vl: every Z register as before the signal
// (z5 past its first 16 bytes as the handler wrote it into the SVE record; the first 16 come
// from the untouched fpsimd record), and the records: fpsimd, esr (a fault), then
// the full SVE record, after an extra record when it does not fit the fixed frame.
void check_round(struct ktest *t, unsigned round, s64 vl)
{
	const unsigned b = ROUND_BASE(round);
	pr_info("sve_signal: round %u at vector length %lld\n", round, (long long)vl);
	KTEST_EXPECT_EQ(t, slot(b + S_VL), vl);
	KTEST_EXPECT_EQ(t, slot(b + S_HANDLED), 1);
	KTEST_EXPECT_EQ(t, slot(b + S_Z_MISMATCH), 0);
	KTEST_EXPECT_EQ(t, slot(b + S_REC_VL), vl);
	const s64 vq = vl / 16, sve_size = round_up(16 + 546 * vq, 16);
	KTEST_EXPECT_EQ(t, slot(b + S_REC_SIZE), sve_size);
	const bool extra = 528 + 16 + sve_size + 16 > 4096;
	KTEST_EXPECT_EQ(t, slot(b + S_MAGIC0), FPSIMD_REC);
	KTEST_EXPECT_EQ(t, slot(b + S_MAGIC0 + 1), ESR_REC);
	if (extra) {
		KTEST_EXPECT_EQ(t, slot(b + S_NMAGIC), 4);
		KTEST_EXPECT_EQ(t, slot(b + S_MAGIC0 + 2), EXTRA_REC);
		KTEST_EXPECT_EQ(t, slot(b + S_MAGIC0 + 3), SVE_REC);
		KTEST_EXPECT_EQ(t, slot(b + S_DATAP_OK), 1);
		// The extra area holds the SVE record and its terminator.
		KTEST_EXPECT_EQ(t, slot(b + S_EXTRA_SIZE), sve_size + 16);
	} else {
		KTEST_EXPECT_EQ(t, slot(b + S_NMAGIC), 3);
		KTEST_EXPECT_EQ(t, slot(b + S_MAGIC0 + 2), SVE_REC);
	}
}

void z_registers_over_a_signal(struct ktest *t)
{
	int status = exec_program::run_image(&last, "/sve_signal.a64", sve_signal_a64, sve_signal_a64 + (sve_signal_a64_end - sve_signal_a64));
	KTEST_EXPECT(t, status != -1);
	KTEST_EXPECT_EQ(t, status, 0);
	KTEST_EXPECT_EQ(t, slot(S_DONE), 0x600d);
	if (!system_supports_sve()) {
		KTEST_EXPECT_EQ(t, slot(S_GET_VL), -EINVAL);
		ktest_skip(t, "no SVE");
		return;
	}
	KTEST_EXPECT_EQ(t, slot(S_MMAP), 0x80000000LL);
	KTEST_EXPECT_EQ(t, slot(S_SIGALTSTACK_RET), 0);
	KTEST_EXPECT_EQ(t, slot(S_SIGACTION_RET), 0);
	// Both machines default to 64 bytes; a request past the longest length gets the longest.
	KTEST_EXPECT_EQ(t, slot(S_GET_VL) & 0xffff, 64);
	KTEST_EXPECT_EQ(t, slot(S_SET_VL) & 0xffff, (s64)sve_max_vl);
	check_round(t, 0, 64);
	check_round(t, 1, sve_max_vl);
}

const struct ktest_case sve_signal_cases[] = {
	KTEST_CASE(z_registers_over_a_signal),
	{},
};

} // namespace

KTEST_SUITE(sve_signal, sve_signal_cases);
