// Cache levels and leaves from CLIDR_EL1 and the device tree: the tree's CPU 0 names a
// chain up to a level-3 cache, its CPU 1 names no cache node at all.
#include "../../../drivers/of/tests/of_fixture.h"

#include <asm/cpufeature.h>
#include <asm/host.h>
#include <ombri/cacheinfo.h>
#include <ombri/cpu_logical_map.h>

#include <utility>
#include <vector>

namespace {

u64 clidr;
u64 read_clidr(u32 id) { return id == SYS_CLIDR_EL1 ? clidr : 0; }

class Cacheinfo : public of_test::live_tree {
protected:
	Cacheinfo() : live_tree("base") {}
	void SetUp() override
	{
		live_tree::SetUp();
		__cpu_logical_map[0] = 0x0;
		__cpu_logical_map[1] = 0x1;
		host_id_reg_reader = read_clidr;
	}
	void TearDown() override
	{
		host_id_reg_reader = nullptr;
		__cpu_logical_map[0] = __cpu_logical_map[1] = CPU_HWID_INVALID;
		for (unsigned int cpu = 0; cpu < 2; cpu++)
			*get_cpu_cacheinfo(cpu) = {};
		live_tree::TearDown();
	}

	// The leaves the generic code would get: a zeroed list of the counted length, filled.
	static std::vector<std::pair<unsigned, int>> leaves_of(unsigned int cpu)
	{
		struct cpu_cacheinfo *ci = get_cpu_cacheinfo(cpu);
		std::vector<struct cacheinfo> list(ci->num_leaves);
		ci->info_list = list.data();
		EXPECT_EQ(populate_cache_leaves(cpu), 0);
		ci->info_list = nullptr;
		std::vector<std::pair<unsigned, int>> out;
		for (const struct cacheinfo &l : list)
			out.emplace_back(l.level, (int)l.type);
		return out;
	}
};

constexpr int N = CACHE_TYPE_NOCACHE, I = CACHE_TYPE_INST, D = CACHE_TYPE_DATA, U = CACHE_TYPE_UNIFIED;

TEST_F(Cacheinfo, LevelsAndLeavesFromClidrAndTree)
{
	struct Case {
		const char *what;
		u64 clidr;
		unsigned int cpu;
		unsigned int levels;
		std::vector<std::pair<unsigned, int>> leaves;
	} cases[] = {
		// A separate L1 and a unified L2 (QEMU's cortex-a76); the tree adds an L3 leaf left
		// untyped for the generic code to complete from its node.
		{"a76, tree L3", 0x82000023, 0, 3, {{1, D}, {1, I}, {2, U}, {3, N}}},
		{"a76, no tree caches", 0x82000023, 1, 2, {{1, D}, {1, I}, {2, U}}},
		// The tree naming as many levels as CLIDR adds nothing.
		{"CLIDR L3 = tree L3", 0x123, 0, 3, {{1, D}, {1, I}, {2, U}, {3, U}}},
		// Seven levels are all CLIDR encodes: the LoUIS field above them (4 here) is no
		// eighth level.
		{"seven levels", 0x924924, 1, 7, {{1, U}, {2, U}, {3, U}, {4, U}, {5, U}, {6, U}, {7, U}}},
		{"six levels", 0x824924, 1, 6, {{1, U}, {2, U}, {3, U}, {4, U}, {5, U}, {6, U}}},
		{"no caches at all", 0x0, 1, 0, {}},
		{"tree caches only", 0x0, 0, 3, {{1, N}, {2, N}, {3, N}}},
		// Counting stops at the first level without a cache; the tree's extra levels still
		// read their types from CLIDR.
		{"gap at L2", 0x103, 1, 1, {{1, D}, {1, I}}},
		{"gap at L2, tree L3", 0x103, 0, 3, {{1, D}, {1, I}, {2, N}, {3, U}}},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		clidr = c.clidr;
		ASSERT_EQ(init_cache_level(c.cpu), 0);
		EXPECT_EQ(get_cpu_cacheinfo(c.cpu)->num_levels, c.levels);
		EXPECT_EQ(get_cpu_cacheinfo(c.cpu)->num_leaves, c.leaves.size());
		EXPECT_EQ(leaves_of(c.cpu), c.leaves);
	}
}

TEST_F(Cacheinfo, FillStaysInsideTheList)
{
	// Counted as one unified L1, filled under a CLIDR with a separate one: the data leaf is
	// written, the instruction leaf has no room (the sanitizer sees any write past the list).
	clidr = 0x4;
	ASSERT_EQ(init_cache_level(1), 0);
	clidr = 0x3;
	EXPECT_EQ(leaves_of(1), (std::vector<std::pair<unsigned, int>>{{1, D}}));

	// No list to fill.
	clidr = 0x23;
	ASSERT_EQ(init_cache_level(1), 0);
	EXPECT_EQ(populate_cache_leaves(1), -EINVAL);
}

} // namespace
