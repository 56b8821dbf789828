// The isolation trampoline's patch sites in the built test image (ombri-test.elf), patched by
// the real patcher for each set of capabilities: the barrier after the switch to the
// kernel's table is dropped only for Morlan erratum 1041, the prefetch of the vectors' slot
// only with VHE. QEMU models neither a Morlan core nor (but at EL2) VHE, so the selection is
// shown here from the image's own records.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "a64_interp.h"

#include <asm/alternative.h>
#include <asm/cpufeature.h>

namespace {

constexpr u32 MSR_TTBR1_X30 = 0xd518203e, ISB = 0xd5033fdf, NOP = 0xd503201f;
constexpr u32 LDR_X30_X30 = 0xf94003de; // ldr x30, [x30]: the vectors' address

bool is_slot_prefetch(u32 insn) { return (insn & 0xffc003ff) == 0xf98003c9; } // prfm plil1strm, [x30, #n]

// The trampoline's text, its records and their replacements together in this program's data,
// so that every record's offsets fit in 32 bits.
constexpr size_t kText = 8192 / 4, kRecords = 256, kRepl = 256;
u32 text[kText];
struct alt_instr records[kRecords];
u32 replacements[kRepl];

s32 rel(const void *to, const void *field) { return (s32)((const char *)to - (const char *)field); }

class TrampAlternatives : public ::testing::Test {
protected:
	a64::image img;
	size_t words = 0, nrec = 0;
	std::vector<u32> pristine;

	void SetUp() override
	{
		ASSERT_TRUE(img.load(a64::test_image_elf())) << "no image at " << a64::test_image_elf() << " (make builds it)";
		uint64_t start = img.symbols["__entry_tramp_text_start"], end = img.symbols["tramp_exit_native"];
		ASSERT_LT(start, end);
		words = (end - start) / 4;
		ASSERT_LE(words, kText);
		for (size_t i = 0; i < words; i++)
			ASSERT_TRUE(img.fetch(start + 4 * i, &text[i]));
		pristine.assign(text, text + words);
		// The records of sites in the trampoline, with their replacements moved beside them.
		uint64_t begin = img.symbols["__alt_instructions"], stop = img.symbols["__alt_instructions_end"];
		ASSERT_LT(begin, stop);
		size_t nrepl = 0;
		for (uint64_t a = begin; a + sizeof(struct alt_instr) <= stop; a += sizeof(struct alt_instr)) {
			struct alt_instr rec;
			ASSERT_TRUE(img.read(a, &rec, sizeof(rec)));
			uint64_t site = a + rec.orig_offset;
			if (site < start || site >= end)
				continue;
			// Every site there is one of ours or a callback's, which the final pass runs.
			if (rec.cpufeature == ARM64_CB_PATCH)
				continue;
			ASSERT_LT(nrec, kRecords);
			ASSERT_LE(nrepl + rec.alt_len / 4, kRepl);
			struct alt_instr *r = &records[nrec++];
			*r = rec;
			r->orig_offset = rel(&text[(site - start) / 4], &r->orig_offset);
			for (unsigned i = 0; i < rec.alt_len / 4u; i++)
				ASSERT_TRUE(img.read(a + 4 + rec.alt_offset + 4 * i, &replacements[nrepl + i], 4));
			r->alt_offset = rel(&replacements[nrepl], &r->alt_offset);
			nrepl += rec.alt_len / 4;
		}
	}

	void patch_for(std::initializer_list<unsigned> caps)
	{
		std::copy(pristine.begin(), pristine.end(), text);
		unsigned long present = 0, all = ~0UL >> (64 - ARM64_NCAPS);
		for (unsigned c : caps)
			present |= 1UL << c;
		struct alt_range r = {records, records + nrec};
		alt_apply_region(&r, true, &all, &present);
	}

	// What follows each switch to the kernel's table, and each load of the vectors' address.
	void expect_sites(bool barrier, bool prefetch, const char *what)
	{
		int switches = 0, loads = 0;
		for (size_t i = 0; i + 1 < words; i++) {
			if (text[i] == MSR_TTBR1_X30) {
				switches++;
				EXPECT_EQ(text[i + 1], barrier ? ISB : NOP) << what << " at +" << 4 * (i + 1);
			}
			if (text[i] == LDR_X30_X30) {
				loads++;
				if (prefetch)
					EXPECT_TRUE(is_slot_prefetch(text[i + 1])) << what << " at +" << 4 * (i + 1);
				else
					EXPECT_EQ(text[i + 1], NOP) << what << " at +" << 4 * (i + 1);
			}
		}
		// Eight EL0 slots in each of the four tables.
		EXPECT_EQ(switches, 32) << what;
		EXPECT_EQ(loads, 32) << what;
	}
};

TEST_F(TrampAlternatives, EachSiteFollowsItsOwnCapability)
{
	// One record per site and capability: 32 of each.
	int e1041 = 0, vhe = 0;
	for (size_t i = 0; i < nrec; i++) {
		e1041 += records[i].cpufeature == ARM64_WORKAROUND_BNQE_MORLAN_E1041;
		vhe += records[i].cpufeature == ARM64_HAS_VIRT_HOST_EXTN;
	}
	EXPECT_EQ(e1041, 32);
	EXPECT_EQ(vhe, 32);

	patch_for({});
	expect_sites(true, true, "no capability");
	// Capabilities that patch elsewhere leave the trampoline as it was.
	patch_for({ARM64_HAS_PAN, ARM64_UNMAP_KERNEL_AT_EL0, ARM64_WORKAROUND_BNQE_MORLAN_E1003, ARM64_SSBS});
	expect_sites(true, true, "others");
	patch_for({ARM64_WORKAROUND_BNQE_MORLAN_E1041});
	expect_sites(false, true, "Morlan 1041");
	patch_for({ARM64_HAS_VIRT_HOST_EXTN});
	expect_sites(true, false, "VHE");
	patch_for({ARM64_WORKAROUND_BNQE_MORLAN_E1041, ARM64_HAS_VIRT_HOST_EXTN});
	expect_sites(false, false, "both");
}

} // namespace
