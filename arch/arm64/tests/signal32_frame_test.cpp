// The 32-bit signal frames' conversions: the VFP record against the FP/SIMD state, the CPSR
// against PSTATE, a handler's starting state and the write bit of error_code.
#include <gtest/gtest.h>

#include <string.h>

#include <asm/processor.h>
#include <asm/signal32.h>
#include <ombri/errno.h>
#include <ombri/string.h>

namespace {

struct user_fpsimd_state patterned()
{
	struct user_fpsimd_state st = {};
	for (int i = 0; i < 32; i++)
		st.vregs[i] = ((__uint128_t)(0xa0a0a0a000000000ULL | i) << 64) | (0x5050505000000000ULL | i);
	st.fpsr = 0xffffffff;
	st.fpcr = 0xffffffff;
	return st;
}

TEST(Signal32Frame, VfpRecordHoldsTheLowSixteenVRegisters)
{
	struct user_fpsimd_state st = patterned();
	st.fpsr = 0x08000010; // QC and IXC
	st.fpcr = 0x03c00000; // DN, FZ and the rounding mode
	struct compat_vfp_sigframe vfp;
	memset(&vfp, 0xee, sizeof(vfp));
	compat_vfp_from_fpsimd(&vfp, &st);
	EXPECT_EQ(vfp.magic, 0x56465001u);
	EXPECT_EQ(vfp.size, 288u);
	EXPECT_EQ(vfp.vfp_dregs[0], 0x5050505000000000ULL) << "d0: v0's low half";
	EXPECT_EQ(vfp.vfp_dregs[1], 0xa0a0a0a000000000ULL) << "d1: v0's high half";
	EXPECT_EQ(vfp.vfp_dregs[30], 0x505050500000000fULL) << "d30: v15's low half";
	EXPECT_EQ(vfp.vfp_dregs[31], 0xa0a0a0a00000000fULL);
	EXPECT_EQ(vfp.vfp_fpscr, 0x0bc00010u);
	EXPECT_EQ(vfp.vfp_exc, 0x40000000u);
	EXPECT_EQ(vfp.vfp_inst, 0u);
	EXPECT_EQ(vfp.vfp_inst2, 0u);

	// Every bit of both registers: only the bits FPSCR has survive.
	st = patterned();
	compat_vfp_from_fpsimd(&vfp, &st);
	EXPECT_EQ(vfp.vfp_fpscr, 0xfff79f9fu);
}

TEST(Signal32Frame, VfpRecordRestoresV0ToV15AndSplitsFpscr)
{
	struct user_fpsimd_state st = patterned();
	struct compat_vfp_sigframe vfp = {};
	vfp.magic = 0x56465001;
	vfp.size = 288;
	for (int i = 0; i < 32; i++)
		vfp.vfp_dregs[i] = 0x1000 + i;
	vfp.vfp_fpscr = 0xffffffff;
	ASSERT_EQ(compat_fpsimd_from_vfp(&st, &vfp), 0);
	EXPECT_EQ((u64)st.vregs[3], 0x1006u);
	EXPECT_EQ((u64)(st.vregs[3] >> 64), 0x1007u);
	EXPECT_EQ((u64)st.vregs[16], 0x5050505000000010ULL) << "v16 up are not in the record";
	EXPECT_EQ(st.fpsr, 0xf800009fu);
	EXPECT_EQ(st.fpcr, 0x07f79f00u);

	struct bad {
		u32 magic, size;
	} bads[] = {{0x56465001, 280}, {0x56465001, 296}, {0x56465002, 288}, {0, 0}};
	for (const bad &b : bads) {
		SCOPED_TRACE(b.size);
		struct user_fpsimd_state before = patterned(), after = patterned();
		vfp.magic = b.magic;
		vfp.size = b.size;
		EXPECT_EQ(compat_fpsimd_from_vfp(&after, &vfp), -EINVAL);
		EXPECT_EQ(memcmp(&before, &after, sizeof(before)), 0) << "a refused record changes nothing";
	}
}

TEST(Signal32Frame, CpsrMovesDitBetweenBits21And24)
{
	struct {
		u64 pstate;
		u32 psr;
	} cases[] = {
		{0x10, 0x10},
		{0x01000010, 0x00200010},      // DIT
		{0xf80f0030, 0xf80f0030},      // flags, Q, GE, Thumb
		{0x00200010, 0x10},            // a pending step is not the 32-bit DIT
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.pstate);
		EXPECT_EQ(pstate_to_compat_psr(c.pstate), c.psr);
	}
	EXPECT_EQ(compat_psr_to_pstate(0x00200010), 0x01000010u);
	EXPECT_EQ(compat_psr_to_pstate(0xf80f0030), 0xf80f0030u);
}

TEST(Signal32Frame, HandlerStateDropsFlagsAndPicksTheInstructionSet)
{
	// Flags, Q, IT, J and E go; masks, mode, T by the handler and GE stay.
	EXPECT_EQ(compat_handler_pstate(0xffffffff, false), 0x00ff01dfu);
	EXPECT_EQ(compat_handler_pstate(0xffffffff, true), 0x00ff01ffu);
	EXPECT_EQ(compat_handler_pstate(0x10, true), 0x30u);
	EXPECT_EQ(compat_handler_pstate(0x30, false), 0x10u);
}

TEST(Signal32Frame, WriteFaultSetsBit11)
{
	EXPECT_EQ(compat_error_code(0x92000047), 0x800u) << "a data abort with WnR";
	EXPECT_EQ(compat_error_code(0x92000007), 0u) << "a read";
	EXPECT_EQ(compat_error_code(0), 0u);
}

} // namespace
