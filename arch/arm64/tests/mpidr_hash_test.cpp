// The MPIDR hash over sets of CPU affinities: the packed shifts, and that every possible
// CPU lands in its own bucket below 2^bits.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "../../../lib/tests/console_text.h"
#include "../kernel/mpidr_hash.h"
#include <ombri/cpu_logical_map.h>
#include <ombri/cpumask.h>

namespace {

// One set of MPIDRs and its expected packing: mask holds the bits in which they differ, shift_aff
// how far right each level moves, bits the width of the hash. In "two clusters" level 0 keeps bits
// 0 and 1 in place and level 1's bit 8 moves right by 6 to bit 2, so 0x103 hashes to 7.
struct Case {
	const char *name;
	std::vector<u64> mpidrs;
	u64 mask;
	u32 shift_aff[4];
	u32 bits;
	bool warns;
};

const Case cases[] = {
	{"one cluster of four", {0x0, 0x1, 0x2, 0x3}, 0x3, {0, 6, 14, 30}, 2, false},
	{"two clusters", {0x000, 0x001, 0x002, 0x003, 0x100, 0x101, 0x102, 0x103}, 0x103, {0, 6, 13, 29}, 3, false},
	{"sparse levels", {0x0, 0x80, 0x10000}, 0x10080, {7, 7, 15, 30}, 2, false},
	{"level three", {0x0, 0x100000000}, 0x100000000, {0, 8, 16, 32}, 1, false},
	{"too sparse", {0x0, 0x81}, 0x81, {0, 0, 8, 24}, 8, true},
	{"one CPU", {0x80000001}, 0, {0, 8, 16, 32}, 0, false},
};

// Isolates each 8-bit affinity field and shifts it down to its packed place. Level 3 starts at bit
// 32, not 24, because MPIDR bits 24 to 31 hold no affinity.
u64 hash_of(u64 mpidr)
{
	const unsigned level_shift[4] = {0, 8, 16, 32};
	u64 h = 0, m = mpidr & mpidr_hash.mask;
	for (int i = 0; i < 4; i++)
		h |= (m & (0xffULL << level_shift[i])) >> mpidr_hash.shift_aff[i];
	return h;
}

TEST(MpidrHash, PacksTheDifferingBits)
{
	unsigned saved_ids = nr_cpu_ids;
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		// Slots past this case's CPUs are invalidated, or the IDs of a longer earlier case would
		// remain.
		for (unsigned i = 0; i < NR_CPUS; i++)
			__cpu_logical_map[i] = i < c.mpidrs.size() ? c.mpidrs[i] : CPU_HWID_INVALID;
		nr_cpu_ids = (unsigned)c.mpidrs.size();
		testing::internal::CaptureStderr();
		arm64_build_mpidr_hash();
		std::string out = console_text::without_prefixes(testing::internal::GetCapturedStderr());
		EXPECT_EQ(out, c.warns ? "Large number of MPIDR hash buckets detected\n" : "");
		EXPECT_EQ(mpidr_hash.mask, c.mask);
		for (int i = 0; i < 4; i++)
			EXPECT_EQ(mpidr_hash.shift_aff[i], c.shift_aff[i]) << "level " << i;
		EXPECT_EQ(mpidr_hash.bits, c.bits);
		std::set<u64> seen;
		for (u64 m : c.mpidrs) {
			u64 h = hash_of(m);
			// With 0 bits there is a single bucket, so the lone CPU must hash to 0.
			EXPECT_LT(h, 1ULL << mpidr_hash.bits);
			EXPECT_TRUE(seen.insert(h).second) << "collision at " << std::hex << m;
		}
	}
	for (unsigned i = 0; i < NR_CPUS; i++)
		__cpu_logical_map[i] = CPU_HWID_INVALID;
	nr_cpu_ids = saved_ids;
}

} // namespace
