// Shared by the tree tests: the node cache exists before any test runs (boot creates it
// in the kernel), and allocations can be made to fail on demand.
#ifndef LIB_TESTS_TREE_FIXTURE_H
#define LIB_TESTS_TREE_FIXTURE_H

#include <gtest/gtest.h>

#include <asm/host.h>
#include <ombri/radix-tree.h>

namespace tree_fixture {

struct NodeCache : ::testing::Environment {
	void SetUp() override { radix_tree_init(); }
};
inline ::testing::Environment *const env = ::testing::AddGlobalTestEnvironment(new NodeCache);

inline int fail_budget = -1; // allocations still allowed; -1: never fail
inline bool fail_some(size_t)
{
	if (fail_budget < 0)
		return false;
	if (fail_budget == 0)
		return true;
	fail_budget--;
	return false;
}

// Every allocation after the first `allowed` fails while this lives.
struct FailAllocations {
	explicit FailAllocations(int allowed = 0)
	{
		fail_budget = allowed;
		host_heap_fail = fail_some;
	}
	~FailAllocations()
	{
		host_heap_fail = nullptr;
		fail_budget = -1;
	}
};

} // namespace tree_fixture

#endif
