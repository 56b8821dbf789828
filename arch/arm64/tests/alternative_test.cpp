// The alternatives patcher over records and "text" of the test's own: which records are
// patched (mask, detected capabilities, callback sites), and how a replacement's
// PC-relative instructions move to the site.
#include <gtest/gtest.h>

#include <string>

#include "../../../lib/tests/console_text.h"
#include <asm/alternative.h>
#include <asm/insn.h>

namespace {

constexpr u32 NOP = 0xd503201f;
constexpr unsigned long PAGE = 4096;

// Records and text sit together in the image's data, so every offset fits 32 bits. The
// site is on page 1, replacements on page 3.
alignas(4096) u32 text[4 * PAGE / 4];
struct alt_instr records[8];

u32 *site(unsigned i = 0) { return &text[PAGE / 4 + i]; }
u32 *repl(unsigned i = 0) { return &text[3 * PAGE / 4 + i]; }

s32 rel(const void *to, const void *field) { return (s32)((const char *)to - (const char *)field); }

void set_record(struct alt_instr *a, u32 *orig, const void *alt, u16 cap, u8 orig_len, u8 alt_len)
{
	a->orig_offset = rel(orig, &a->orig_offset);
	a->alt_offset = rel(alt, &a->alt_offset);
	a->cpufeature = cap;
	a->orig_len = orig_len;
	a->alt_len = alt_len;
}

unsigned long mask_of(std::initializer_list<unsigned> bits)
{
	unsigned long m = 0;
	for (unsigned b : bits)
		m |= 1UL << b;
	return m;
}

int patch(unsigned n, unsigned long mask, unsigned long present)
{
	struct alt_range r = {records, records + n};
	return alt_apply_region(&r, true, &mask, &present);
}

void fill_site(unsigned n)
{
	for (unsigned i = 0; i < n; i++)
		*site(i) = NOP;
}

// The announcement is once per boot, so this case runs first.
TEST(AltApplyRegion, AnnouncesOnceAndOnlyWhenItPatches)
{
	fill_site(1);
	*repl(0) = 0x8b020020;
	set_record(&records[0], site(), repl(), 9, 4, 4);
	testing::internal::CaptureStderr();
	EXPECT_EQ(0, patch(1, mask_of({9}), 0));
	std::string none = testing::internal::GetCapturedStderr();
	testing::internal::CaptureStderr();
	EXPECT_EQ(1, patch(1, mask_of({9}), mask_of({9})));
	EXPECT_EQ(1, patch(1, mask_of({9}), mask_of({9})));
	std::string out = console_text::without_prefixes(testing::internal::GetCapturedStderr());
	EXPECT_EQ("", none);
	EXPECT_EQ("alternatives: patching kernel code\n", out);
}

TEST(AltPatchDefault, BranchesOutOfTheReplacementAreReaimedFromTheSite)
{
	struct Case {
		const char *what;
		u32 insn; // at replacement word 0 of a two-word replacement (alt_len 8)
		bool kept;
		s32 target_from_repl; // where it aims, from replacement word 0
		u32 offset_field;     // the bits that hold the offset
	};
	const Case cases[] = {
		{"B to the replacement's end", 0x14000002, true, 8, 0x03ffffff},
		{"B one past the end", 0x14000003, false, 12, 0x03ffffff},
		{"B to its own start", 0x14000000, true, 0, 0x03ffffff},
		{"B before the start", 0x17ffffff, false, -4, 0x03ffffff},
		{"BL one past the end", 0x94000003, false, 12, 0x03ffffff},
		{"CBZ x1 to the end", 0xb4000041, true, 8, 0x00ffffe0},
		{"CBZ x1 one past", 0xb4000061, false, 12, 0x00ffffe0},
		{"B.eq one past", 0x54000060, false, 12, 0x00ffffe0},
		{"TBNZ w2, #1 to the end", 0x37080042, true, 8, 0x0007ffe0},
		{"TBNZ w2, #1 one past", 0x37080062, false, 12, 0x0007ffe0},
	};
	for (const auto &c : cases) {
		fill_site(2);
		*repl(0) = c.insn;
		*repl(1) = NOP;
		set_record(&records[0], site(), repl(), 5, 8, 8);
		ASSERT_EQ(1, patch(1, mask_of({5}), mask_of({5}))) << c.what;
		u32 got = *site(0);
		if (c.kept) {
			EXPECT_EQ(c.insn, got) << c.what;
		} else {
			EXPECT_EQ(c.insn & ~c.offset_field, got & ~c.offset_field) << c.what;
			// The same target, now reached from the site two pages lower.
			EXPECT_EQ(c.target_from_repl + (s32)(2 * PAGE), aarch64_get_branch_offset(got)) << c.what;
		}
		EXPECT_EQ(NOP, *site(1)) << c.what;
	}
}

TEST(AltPatchDefault, AdrpKeepsItsPage)
{
	fill_site(1);
	// ADRP x0, #0 in the replacement: its own page (page 3), reached from page 1 as +2 pages.
	*repl(0) = 0x90000000;
	set_record(&records[0], site(), repl(), 7, 4, 4);
	ASSERT_EQ(1, patch(1, mask_of({7}), mask_of({7})));
	EXPECT_EQ(0xd0000000U, *site(0)); // ADRP x0, #+2 pages: immlo 2
	EXPECT_EQ((s32)(2 * PAGE), aarch64_insn_adrp_get_offset(*site(0)));

	// Ordinary instructions are copied as they are.
	*repl(0) = 0x8b020020; // add x0, x1, x2
	ASSERT_EQ(1, patch(1, mask_of({7}), mask_of({7})));
	EXPECT_EQ(0x8b020020U, *site(0));
}

void marking_callback(struct alt_instr *alt, u32 *origptr, u32 *updptr, int nr_inst)
{
	for (int i = 0; i < nr_inst; i++)
		updptr[i] = 0xd2800300 | (u32)i; // movz x0, #24 (+i in Rd)
}

TEST(AltApplyRegion, PatchesWhatTheMaskAndTheCapabilitiesAllow)
{
	struct Case {
		const char *what;
		unsigned long mask, present;
		bool patched;
	};
	const Case cases[] = {
		{"in the mask and present", mask_of({3}), mask_of({3}), true},
		{"in the mask, not present", mask_of({3}), mask_of({4}), false},
		{"present, not in the mask", mask_of({4}), mask_of({3}), false},
		{"bit 61 present and asked for", mask_of({61}), mask_of({61}), true},
	};
	for (const auto &c : cases) {
		fill_site(1);
		*repl(0) = 0xd503233f; // paciasp
		u16 cap = c.mask & mask_of({61}) ? 61 : 3;
		set_record(&records[0], site(), repl(), cap, 4, 4);
		EXPECT_EQ(c.patched ? 1 : 0, patch(1, c.mask, c.present)) << c.what;
		EXPECT_EQ(c.patched ? 0xd503233fU : NOP, *site(0)) << c.what;
	}

	// A callback site needs no detected capability, only its bit in the mask.
	fill_site(2);
	set_record(&records[0], site(), (const void *)marking_callback, ARM64_CB_PATCH, 8, 0);
	EXPECT_EQ(0, patch(1, mask_of({3}), ~0UL));
	EXPECT_EQ(NOP, *site(0));
	EXPECT_EQ(1, patch(1, mask_of({ARM64_CB_PATCH}), 0));
	EXPECT_EQ(0xd2800300U, *site(0));
	EXPECT_EQ(0xd2800301U, *site(1));
}

TEST(AltApplyRegion, AppliedCapsHoldOnlyWhatIsPresent)
{
	fill_site(1);
	*repl(0) = NOP;
	set_record(&records[0], site(), repl(), 6, 4, 4);
	struct alt_range r = {records, records + 1};
	// Asked for 6, 7, 61 and the callback bit (and 63); 6 and 61 present, and 40 present
	// but not asked for.
	unsigned long mask = mask_of({6, 7, 61, ARM64_CB_PATCH, 63});
	unsigned long present = mask_of({6, 40, 61, ARM64_CB_PATCH, 63});
	alt_applied_caps[0] = 0;
	EXPECT_EQ(1, alt_apply_region(&r, false, &mask, &present));
	EXPECT_EQ(mask_of({6, 61}), alt_applied_caps[0]);
	EXPECT_TRUE(alternative_is_applied(6));
	EXPECT_TRUE(alternative_is_applied(61));
	EXPECT_FALSE(alternative_is_applied(7));
	EXPECT_FALSE(alternative_is_applied(40));

	// A module's pass leaves the kernel's record alone.
	unsigned long all = ~0UL;
	EXPECT_EQ(1, alt_apply_region(&r, true, &all, &all));
	EXPECT_EQ(mask_of({6, 61}), alt_applied_caps[0]);

	testing::internal::CaptureStderr();
	EXPECT_FALSE(alternative_is_applied(ARM64_NCAPS));
	std::string out = testing::internal::GetCapturedStderr();
	EXPECT_NE(out.find("WARNING: CPU:"), std::string::npos) << out;
}

TEST(AltApplyRegionDeathTest, MismatchedLengthsAndUnmovableLiteralsAreFatal)
{
	fill_site(2);
	*repl(0) = 0x58000041; // ldr x1, #8: cannot be moved
	set_record(&records[0], site(), repl(), 2, 4, 4);
	EXPECT_DEATH(patch(1, mask_of({2}), mask_of({2})), "");
	*repl(0) = NOP;
	set_record(&records[0], site(), repl(), 2, 8, 4);
	EXPECT_DEATH(patch(1, mask_of({2}), mask_of({2})), "");
	set_record(&records[0], site(), (const void *)marking_callback, ARM64_CB_PATCH, 8, 4);
	EXPECT_DEATH(patch(1, mask_of({ARM64_CB_PATCH}), 0), "");
}

} // namespace
