// The 64-bit signal frame's records over a buffer of user memory: their layout for each kind
// of task, the bytes delivery writes, and the walk the signal return makes over frames a
// handler may have forged.
#include <gtest/gtest.h>

#include <stddef.h>
#include <string.h>
#include <vector>

// The host's C library has a machine context of its own under the same name.
#define sigcontext arm64_sigcontext
#include <asm/signal_frame.h>
#include <asm/uaccess.h>
#include <ombri/errno.h>
#include <ombri/task.h>

namespace {

constexpr unsigned long USER_BASE = 0x10000000;
// The frame sits a page into the window, so that reads before it stay inside too.
constexpr unsigned long SF = USER_BASE + 0x1000;

struct layout_case {
	const char *what;
	arm64_sigframe_needs needs;
	int ret;
	unsigned long fpsimd, esr, sve, sve_size, extra, extra_data, end, size;
};

// Offsets from the frame's start; __reserved begins at 592 and holds 4096 bytes, of which
// 16 stay for its terminator and 32 for a possible extra record.
const layout_case layouts[] = {
	{"FP/SIMD only", {false, false, false, 0}, 0, 592, 0, 0, 0, 0, 0, 1120, 1136},
	{"after a fault", {true, false, false, 0}, 0, 592, 1120, 0, 0, 0, 0, 1136, 1152},
	{"SVE system, task without SVE state", {false, true, false, 32}, 0, 592, 0, 1120, 16, 0, 0, 1136, 1152},
	{"VL 16", {false, true, true, 16}, 0, 592, 0, 1120, 576, 0, 0, 1696, 1712},
	{"VL 64 with the syndrome", {true, true, true, 64}, 0, 592, 1120, 1136, 2208, 0, 0, 3344, 3360},
	// The last vector length whose registers fit __reserved, and the first that needs the
	// extra area.
	{"VL 96 fits", {true, true, true, 96}, 0, 592, 1120, 1136, 3296, 0, 0, 4432, 4448},
	{"VL 112 moves out", {true, true, true, 112}, 0, 592, 1120, 1184, 3840, 1136, 1184, 5024, 5040},
	{"VL 256", {false, true, true, 256}, 0, 592, 0, 1168, 8752, 1120, 1168, 9920, 9936},
	// The largest frame is 64 KiB: the last length that fits it and the first that does not.
	{"VL 1872 fills 64 KiB", {false, true, true, 1872}, 0, 592, 0, 1168, 63904, 1120, 1168, 65072, 65088},
	{"VL 1888 is too large", {false, true, true, 1888}, -ENOMEM, 0, 0, 0, 0, 0, 0, 0, 0},
};

TEST(SignalFrameLayout, FixedPartOfTheFrame)
{
	EXPECT_EQ(offsetof(struct rt_sigframe, uc), 128u);
	EXPECT_EQ(offsetof(struct rt_sigframe, uc.uc_stack), 144u);
	EXPECT_EQ(offsetof(struct rt_sigframe, uc.uc_sigmask), 168u);
	EXPECT_EQ(offsetof(struct rt_sigframe, uc.uc_mcontext), 304u);
	EXPECT_EQ(offsetof(struct rt_sigframe, uc.uc_mcontext.regs), 312u);
	EXPECT_EQ(offsetof(struct rt_sigframe, uc.uc_mcontext.pstate), 576u);
	EXPECT_EQ(offsetof(struct rt_sigframe, uc.uc_mcontext.__reserved), 592u);
	EXPECT_EQ(sizeof(struct rt_sigframe), 4688u);
	EXPECT_EQ(sizeof(struct fpsimd_context), 528u);
	EXPECT_EQ(sizeof(struct extra_context), 32u);
}

TEST(SignalFrameLayout, RecordsForEachKindOfTask)
{
	for (const layout_case &c : layouts) {
		SCOPED_TRACE(c.what);
		arm64_sigframe_layout_state st = {};
		ASSERT_EQ(arm64_sigframe_layout(&st, &c.needs), c.ret);
		if (c.ret)
			continue;
		EXPECT_EQ(st.fpsimd_offset, c.fpsimd);
		EXPECT_EQ(st.esr_offset, c.esr);
		EXPECT_EQ(st.sve_offset, c.sve);
		EXPECT_EQ(st.sve_size, c.sve_size);
		EXPECT_EQ(st.extra_offset, c.extra);
		EXPECT_EQ(st.extra_data_offset, c.extra_data);
		EXPECT_EQ(st.end_offset, c.end);
		EXPECT_EQ(st.size, c.size);
	}
}

// A window of user memory holding a frame, and the task state the writer reads.
class SignalFrame : public ::testing::Test {
protected:
	std::vector<unsigned char> mem = std::vector<unsigned char>(0x1000 + SIGFRAME_MAXSZ + 0x1000, 0xa5);
	struct thread_struct saved;
	std::vector<unsigned char> sve_regs;

	void SetUp() override
	{
		host_user_window(USER_BASE, mem.data(), mem.size());
		saved = current->thread;
		clear_ti_thread_flag(&current->thread_info, TIF_SVE);
	}
	void TearDown() override
	{
		current->thread = saved;
		host_user_window(0, nullptr, 0);
	}

	unsigned char *at(unsigned long off) { return mem.data() + (SF - USER_BASE) + off; }
	u32 word(unsigned long off)
	{
		u32 v;
		memcpy(&v, at(off), 4);
		return v;
	}
	u64 dword(unsigned long off)
	{
		u64 v;
		memcpy(&v, at(off), 8);
		return v;
	}
	void put(unsigned long off, u32 v) { memcpy(at(off), &v, 4); }
	void put64(unsigned long off, u64 v) { memcpy(at(off), &v, 8); }

	// Lays out and writes a frame for the current task.
	arm64_sigframe_layout_state write(const arm64_sigframe_needs &needs)
	{
		arm64_sigframe_layout_state st = {};
		EXPECT_EQ(arm64_sigframe_layout(&st, &needs), 0);
		st.sigframe = SF;
		EXPECT_EQ(arm64_sigframe_write_records(&st, current), 0);
		return st;
	}
};

TEST_F(SignalFrame, WritesTheTasksRegistersIntoTheRecords)
{
	struct user_fpsimd_state &fp = current->thread.uw.fpsimd_state;
	for (int i = 0; i < 32; i++)
		fp.vregs[i] = ((__uint128_t)(0x1111111111111111ULL * (i & 15)) << 64) | (0x100u + i);
	fp.fpsr = 0x8000009f;
	fp.fpcr = 0x03c00000;
	current->thread.fault_code = 0x92000047;

	write({true, false, false, 0});
	EXPECT_EQ(word(592), 0x46508001u);
	EXPECT_EQ(word(596), 528u);
	EXPECT_EQ(word(600), 0x8000009fu) << "fpsr";
	EXPECT_EQ(word(604), 0x03c00000u) << "fpcr";
	EXPECT_EQ(dword(608 + 16 * 5), 0x105u) << "v5, low half";
	EXPECT_EQ(dword(608 + 16 * 5 + 8), 0x5555555555555555ULL) << "v5, high half";
	EXPECT_EQ(dword(608 + 16 * 31), 0x11fu) << "v31";
	EXPECT_EQ(word(1120), 0x45535201u);
	EXPECT_EQ(word(1124), 16u);
	EXPECT_EQ(dword(1128), 0x92000047u);
	EXPECT_EQ(dword(1136), 0u) << "the terminator";
	EXPECT_EQ(at(1144)[0], 0xa5) << "nothing written past the frame's records";

	// The record parses back into the same registers.
	arm64_user_ctxs user;
	ASSERT_EQ(parse_user_sigframe(&user, SF, true, false), 0);
	EXPECT_EQ(user.fpsimd, SF + 592);
	EXPECT_EQ(user.sve, 0u);
	struct user_fpsimd_state back = {};
	ASSERT_EQ(arm64_read_fpsimd_context(user.fpsimd, &back), 0);
	EXPECT_EQ(memcmp(back.vregs, fp.vregs, sizeof(fp.vregs)), 0);
	EXPECT_EQ(back.fpsr, 0x8000009fu);
	EXPECT_EQ(back.fpcr, 0x03c00000u);
}

TEST_F(SignalFrame, SveRegistersOverflowIntoTheExtraArea)
{
	// VL 256: 16 vector-length units, 8736 bytes of registers.
	sve_regs.resize(8736);
	for (size_t i = 0; i < sve_regs.size(); i++)
		sve_regs[i] = (unsigned char)(i * 7);
	current->thread.sve_state = sve_regs.data();
	current->thread.sve_vl = 256;

	write({false, true, true, 256});
	EXPECT_EQ(word(1120), 0x45585401u) << "the extra record follows the fpsimd one";
	EXPECT_EQ(word(1124), 32u);
	EXPECT_EQ(dword(1128), SF + 1168) << "datap: right after the terminator";
	EXPECT_EQ(word(1136), 9936u - 1168) << "the extra area runs to the frame's end";
	EXPECT_EQ(dword(1152), 0u) << "the terminator that ends __reserved";
	EXPECT_EQ(word(1168), 0x53564501u);
	EXPECT_EQ(word(1172), 8752u);
	EXPECT_EQ(word(1176) & 0xffff, 256u) << "vl";
	EXPECT_EQ(memcmp(at(1184), sve_regs.data(), sve_regs.size()), 0);
	EXPECT_EQ(dword(9920), 0u) << "the end terminator";

	arm64_user_ctxs user;
	ASSERT_EQ(parse_user_sigframe(&user, SF, true, true), 0);
	EXPECT_EQ(user.fpsimd, SF + 592);
	EXPECT_EQ(user.sve, SF + 1168);
	EXPECT_EQ(parse_user_sigframe(&user, SF, true, false), -EINVAL) << "an SVE record without SVE";
}

TEST_F(SignalFrame, TaskWithoutSveStateGetsTheBareRecord)
{
	current->thread.sve_vl = 32;
	write({false, true, false, 32});
	EXPECT_EQ(word(1120), 0x53564501u);
	EXPECT_EQ(word(1124), 16u);
	EXPECT_EQ(word(1128) & 0xffff, 32u);
	EXPECT_EQ(dword(1136), 0u);
}

// Frames a handler could hand back: records written by hand after the fpsimd one.
struct rec {
	u32 magic, size;
};

struct parse_case {
	const char *what;
	std::vector<rec> recs;
	int ret;
};

constexpr u32 FP = FPSIMD_MAGIC, ESR = ESR_MAGIC, SVE = SVE_MAGIC;

const parse_case parses[] = {
	{"the fpsimd record alone", {{FP, 528}, {0, 0}}, 0},
	{"no fpsimd record", {{ESR, 16}, {0, 0}}, -EINVAL},
	{"two fpsimd records", {{FP, 528}, {FP, 528}, {0, 0}}, -EINVAL},
	{"an fpsimd record too short", {{FP, 512}, {0, 0}}, -EINVAL},
	{"an unknown magic", {{FP, 528}, {0x12345678, 16}, {0, 0}}, -EINVAL},
	{"the syndrome is skipped", {{FP, 528}, {ESR, 16}, {0, 0}}, 0},
	{"a terminator with a size", {{FP, 528}, {0, 16}}, -EINVAL},
	{"a record of size 0", {{FP, 528}, {ESR, 0}}, -EINVAL},
	{"a record of size 24 misaligns the next", {{FP, 528}, {ESR, 24}, {0, 0}}, -EINVAL},
	// __reserved holds 4096 bytes: a record may end 16 before its end, leaving the
	// terminator room; one that reaches the end leaves none, one past it is refused.
	{"a record ending 16 before the end", {{FP, 528}, {ESR, 4096 - 528 - 16}, {0, 0}}, 0},
	{"a record ending at the end", {{FP, 528}, {ESR, 4096 - 528}}, -EINVAL},
	{"a record past the end", {{FP, 528}, {ESR, 4096 - 528 + 16}}, -EINVAL},
	{"a size past 4096", {{FP, 528}, {ESR, 0x10000}}, -EINVAL},
	{"an SVE record", {{FP, 528}, {SVE, 16}, {0, 0}}, 0},
	{"two SVE records", {{FP, 528}, {SVE, 16}, {SVE, 16}, {0, 0}}, -EINVAL},
	{"an SVE record of 8 bytes", {{FP, 528}, {SVE, 8}, {0, 0}}, -EINVAL},
};

class SignalFrameParse : public SignalFrame {
protected:
	void records(const std::vector<rec> &recs)
	{
		unsigned long off = 592;
		for (const rec &r : recs) {
			put(off, r.magic);
			put(off + 4, r.size);
			off += r.size ? r.size : 8;
		}
	}
	// {fpsimd, extra, terminator} in __reserved and recs in the extra area at datap.
	void extra_frame(u64 datap, u32 size, const std::vector<rec> &recs)
	{
		records({{FP, 528}, {EXTRA_MAGIC, 32}, {0, 0}});
		put64(1128, datap);
		put(1136, size);
		put64(1152, 0);
		unsigned long off = datap - SF;
		for (const rec &r : recs) {
			put(off, r.magic);
			put(off + 4, r.size);
			off += r.size ? r.size : 8;
		}
	}
};

TEST_F(SignalFrameParse, RefusesMalformedRecords)
{
	for (const parse_case &c : parses) {
		SCOPED_TRACE(c.what);
		std::fill(mem.begin(), mem.end(), 0xa5);
		records(c.recs);
		arm64_user_ctxs user;
		EXPECT_EQ(parse_user_sigframe(&user, SF, true, true), c.ret);
	}
}

TEST_F(SignalFrameParse, TheExtraAreaIsBoundedAndFollowsItsTerminator)
{
	const unsigned long datap = SF + 1168;
	struct extra_case {
		const char *what;
		u64 datap;
		u32 size;
		int ret;
	} cases[] = {
		{"in place", datap, 32, 0},
		{"datap 16 bytes further", datap + 16, 32, -EINVAL},
		{"datap in __reserved's terminator", datap - 16, 32, -EINVAL},
		{"datap unaligned", datap + 8, 32, -EINVAL},
		{"size unaligned", datap, 40, -EINVAL},
		// The frame ends 64 KiB from its start: an area reaching there is whole, one
		// 16 bytes longer reaches past it.
		{"up to 64 KiB", datap, (u32)(SIGFRAME_MAXSZ - 1168), 0},
		{"past 64 KiB", datap, (u32)(SIGFRAME_MAXSZ - 1168 + 16), -EINVAL},
		{"a size that would wrap", datap, 0xfffffff0u, -EINVAL},
	};
	for (const extra_case &c : cases) {
		SCOPED_TRACE(c.what);
		std::fill(mem.begin(), mem.end(), 0xa5);
		// The area holds an SVE record and ends in a terminator at its last 16 bytes.
		extra_frame(c.datap, c.size, {{SVE, 16}, {0, 0}});
		if (c.size >= 32 && c.size < SIGFRAME_MAXSZ && c.datap + c.size <= SF + SIGFRAME_MAXSZ) {
			for (unsigned long off = c.datap - SF + 16; off + 16 <= c.datap - SF + c.size; off += 16) {
				put(off, ESR);
				put(off + 4, 16);
			}
			put64(c.datap - SF + c.size - 16, 0);
		}
		arm64_user_ctxs user;
		EXPECT_EQ(parse_user_sigframe(&user, SF, true, true), c.ret);
		if (!c.ret)
			EXPECT_EQ(user.sve, c.datap);
	}

	std::fill(mem.begin(), mem.end(), 0xa5);
	extra_frame(datap, 48, {{SVE, 16}, {EXTRA_MAGIC, 32}});
	arm64_user_ctxs user;
	EXPECT_EQ(parse_user_sigframe(&user, SF, true, true), -EINVAL) << "a second extra record";

	std::fill(mem.begin(), mem.end(), 0xa5);
	extra_frame(datap, 32, {{SVE, 16}, {0, 0}});
	put(1152, 16);
	EXPECT_EQ(parse_user_sigframe(&user, SF, true, true), -EINVAL) << "a terminator of size 16 after it";
	put(1152, 0);
	put(1120 + 4, 16);
	EXPECT_EQ(parse_user_sigframe(&user, SF, true, true), -EINVAL) << "an extra record of 16 bytes";
}

TEST_F(SignalFrameParse, UnreadableOrMisplacedFrames)
{
	records({{FP, 528}, {ESR, 16}, {0, 0}});
	arm64_user_ctxs user;
	EXPECT_EQ(parse_user_sigframe(&user, SF + 8, true, false), -EINVAL) << "__reserved not 16-aligned";
	EXPECT_EQ(parse_user_sigframe(&user, SF, false, false), -EINVAL) << "an fpsimd record without FP/SIMD";
	host_user_fault_from(SF + 1120);
	EXPECT_EQ(parse_user_sigframe(&user, SF, true, false), -EFAULT) << "the second header faults";
	host_user_fault_from(~0UL);
	EXPECT_EQ(parse_user_sigframe(&user, SF, true, false), 0);
}

TEST_F(SignalFrameParse, TheFpsimdRecordIsExactly528Bytes)
{
	struct user_fpsimd_state st;
	for (u32 size : {512u, 528u, 544u}) {
		SCOPED_TRACE(size);
		records({{FP, size}, {0, 0}});
		EXPECT_EQ(arm64_read_fpsimd_context(SF + 592, &st), size == 528 ? 0 : -EINVAL);
	}
	put(592, ESR);
	put(596, 528);
	EXPECT_EQ(arm64_read_fpsimd_context(SF + 592, &st), -EINVAL) << "another magic";
}

} // namespace
