// Affinity spreading over a machine of 8 CPUs whose present and possible sets and sibling
// pairs each case chooses.
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "../../../drivers/of/tests/of_fixture.h"

#include <ombri/cpumask.h>
#include <ombri/irq_affinity.h>
#include <ombri/irqdesc.h>
#include <ombri/slab.h>
#include <ombri/topology.h>

namespace {

// Checks how interrupt vectors are divided among CPUs by rewriting the kernel's global CPU masks
// and comparing the masks that come back. Each test first calls machine() to shape the topology,
// then fills an irq_affinity and passes it to irq_create_affinity_masks() or
// irq_calc_affinity_vectors(). Expected masks are written as the low word of a CPU bitmap, so 0x11
// means CPUs 0 and 4. The globals are shared by the whole process, so the fixture saves them when
// it is constructed and puts them back in TearDown(). A returned mask array belongs to the test,
// which frees it.
unsigned long bits(const struct cpumask &m) { return cpumask_bits(&m)[0]; }

struct Machine : testing::Test {
	unsigned int saved_ids = nr_cpu_ids;
	struct cpumask saved_possible = __cpu_possible_mask, saved_present = __cpu_present_mask,
		       saved_default = irq_default_affinity;

	// CPUs 0..possible-1 possible, 0..present-1 present; siblings pairs {n, n + pair_step}.
	void machine(unsigned int possible, unsigned int present, unsigned int pair_step)
	{
		nr_cpu_ids = possible;
		cpumask_clear(&__cpu_possible_mask);
		cpumask_clear(&__cpu_present_mask);
		// Runs to NR_CPUS, not to possible, so that siblings from an earlier, larger machine in
		// the same test do not linger.
		for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++)
			cpumask_clear(&cpu_topology[cpu].thread_sibling);
		for (unsigned int cpu = 0; cpu < possible; cpu++) {
			cpumask_set_cpu(cpu, &__cpu_possible_mask);
			if (cpu < present)
				cpumask_set_cpu(cpu, &__cpu_present_mask);
			cpumask_set_cpu(cpu, &cpu_topology[cpu].thread_sibling);
			if (pair_step) {
				// Pairs are formed within blocks of 2 * pair_step: with step 4, CPU 1 gets 5 and
				// CPU 5 gets 1; with step 1, CPU 2 gets 3.
				unsigned int other = cpu % (2 * pair_step) < pair_step ? cpu + pair_step : cpu - pair_step;
				// A partner past the last possible CPU is left out, so with 3 CPUs and step 1 CPU
				// 2 has only itself.
				if (other < possible)
					cpumask_set_cpu(other, &cpu_topology[cpu].thread_sibling);
			}
		}
		// Vectors outside the spread get this mask, which is why the reserved ones are expected to
		// hold every possible CPU.
		cpumask_clear(&irq_default_affinity);
		for (unsigned int cpu = 0; cpu < possible; cpu++)
			cpumask_set_cpu(cpu, &irq_default_affinity);
	}
	void TearDown() override
	{
		nr_cpu_ids = saved_ids;
		__cpu_possible_mask = saved_possible;
		__cpu_present_mask = saved_present;
		irq_default_affinity = saved_default;
		// Sibling masks are not saved; each CPU is left as its own only sibling.
		for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++) {
			cpumask_clear(&cpu_topology[cpu].thread_sibling);
			cpumask_set_cpu(cpu, &cpu_topology[cpu].thread_sibling);
		}
	}
};

struct spread_case {
	const char *name;
	unsigned int possible, present, pair_step;
	unsigned int nvecs, pre, post;
	std::vector<unsigned long> masks;	// one CPU bitmap per vector
	std::vector<int> managed;
};

// An odd count gives the extra vector to the second set: 5 becomes 2 and 3.
void set_two(struct irq_affinity *affd, unsigned int nvecs)
{
	affd->nr_sets = 2;
	affd->set_size[0] = nvecs / 2;
	affd->set_size[1] = nvecs - nvecs / 2;
}

TEST_F(Machine, SpreadsVectorsOverCpus)
{
	// In the sibling cases each vector gets a whole pair: 0x11 is CPUs 0 and 4, 0x0c is CPUs 2 and
	// 3. In the last case both masks are 0xff and only the managed flag tells the reserved vector
	// from the spread one.
	const spread_case cases[] = {
		{"10 vectors, pre 1, post 1, 8 CPUs", 8, 8, 0, 10, 1, 1,
		 {0xff, 0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80, 0xff}, {0, 1, 1, 1, 1, 1, 1, 1, 1, 0}},
		{"4 vectors on 8 CPUs, siblings n and n+4", 8, 8, 4, 4, 0, 0, {0x11, 0x22, 0x44, 0x88}, {1, 1, 1, 1}},
		{"4 vectors on 8 CPUs, siblings n and n+1", 8, 8, 1, 4, 0, 0, {0x03, 0x0c, 0x30, 0xc0}, {1, 1, 1, 1}},
		// 3 CPUs over 2 vectors: the remainder goes to the first.
		{"2 vectors on 3 CPUs", 3, 3, 0, 2, 0, 0, {0x3, 0x4}, {1, 1}},
		// One spread vector takes the whole node.
		{"1 vector, pre 1", 8, 8, 0, 2, 1, 0, {0xff, 0xff}, {0, 1}},
	};
	for (const auto &c : cases) {
		machine(c.possible, c.present, c.pair_step);
		struct irq_affinity affd = {};
		affd.pre_vectors = c.pre;
		affd.post_vectors = c.post;
		struct irq_affinity_desc *masks = irq_create_affinity_masks(c.nvecs, &affd);
		ASSERT_NE(masks, nullptr) << c.name;
		for (unsigned int v = 0; v < c.nvecs; v++) {
			EXPECT_EQ(bits(masks[v].mask), c.masks[v]) << c.name << ": vector " << v;
			EXPECT_EQ(masks[v].is_managed, (unsigned)c.managed[v]) << c.name << ": vector " << v;
		}
		kfree(masks);
	}
}

TEST_F(Machine, PresentFirstThenAbsentCpus)
{
	// 4 vectors, CPUs 0-3 present of 0-7: the present pass gives each vector one present
	// CPU and uses all four, so the absent pass starts over at the first vector.
	machine(8, 4, 0);
	struct irq_affinity affd = {};
	struct irq_affinity_desc *masks = irq_create_affinity_masks(4, &affd);
	ASSERT_NE(masks, nullptr);
	const unsigned long want[] = {0x11, 0x22, 0x44, 0x88};
	for (unsigned int v = 0; v < 4; v++)
		EXPECT_EQ(bits(masks[v].mask), want[v]) << v;
	kfree(masks);

	// 6 vectors, 2 present CPUs: the present pass uses vectors 0-1, the absent CPUs 2-7
	// continue at vector 2, one each, and the last two wrap onto vectors 0 and 1.
	machine(8, 2, 0);
	affd = {};
	masks = irq_create_affinity_masks(6, &affd);
	ASSERT_NE(masks, nullptr);
	// 0x41 is CPU 0 from the present pass plus CPU 6 from the wrap; 0x82 is CPUs 1 and 7 in the
	// same way.
	const unsigned long want6[] = {0x41, 0x82, 0x04, 0x08, 0x10, 0x20};
	for (unsigned int v = 0; v < 6; v++)
		EXPECT_EQ(bits(masks[v].mask), want6[v]) << v;
	kfree(masks);
}

TEST_F(Machine, SetsAreSpreadEachOverAllCpus)
{
	machine(4, 4, 0);
	struct irq_affinity affd = {};
	affd.pre_vectors = 1;
	affd.calc_sets = set_two;
	struct irq_affinity_desc *masks = irq_create_affinity_masks(5, &affd);
	ASSERT_NE(masks, nullptr);
	EXPECT_EQ(affd.nr_sets, 2u);
	// Vector 0 is reserved, so set_two() divides the other four into 2 and 2; each pair covers all
	// four CPUs again, as 0x3 and 0xc.
	const unsigned long want[] = {0xf, 0x3, 0xc, 0x3, 0xc};
	for (unsigned int v = 0; v < 5; v++) {
		EXPECT_EQ(bits(masks[v].mask), want[v]) << v;
		EXPECT_EQ(masks[v].is_managed, v ? 1u : 0u) << v;
	}
	kfree(masks);
}

void five_sets(struct irq_affinity *affd, unsigned int nvecs)
{
	// The loop stops at IRQ_AFFINITY_MAX_SETS, not at nr_sets, so claiming five sets writes no
	// size beyond that bound.
	affd->nr_sets = 5;
	for (unsigned int i = 0; i < IRQ_AFFINITY_MAX_SETS; i++)
		affd->set_size[i] = nvecs / 5;
}

void four_sets(struct irq_affinity *affd, unsigned int nvecs)
{
	affd->nr_sets = 4;
	for (unsigned int i = 0; i < IRQ_AFFINITY_MAX_SETS; i++)
		affd->set_size[i] = nvecs / 4;
}

TEST_F(Machine, NothingToSpreadOrTooManySets)
{
	machine(8, 8, 0);
	struct irq_affinity affd = {};
	affd.pre_vectors = 2;
	affd.post_vectors = 1;
	EXPECT_EQ(irq_create_affinity_masks(3, &affd), nullptr) << "pre + post take all three";
	// The default callback is filled in even though the call had nothing to spread and returned
	// null.
	EXPECT_EQ(affd.calc_sets, irq_affinity_default_sets);

	affd = {};
	affd.calc_sets = four_sets;
	struct irq_affinity_desc *masks = irq_create_affinity_masks(8, &affd);
	EXPECT_NE(masks, nullptr) << "four sets are allowed";
	kfree(masks);
	// The previous call wrote its set count and sizes into affd, so it is cleared before reuse.
	affd = {};
	affd.calc_sets = five_sets;
	// Must exist before the call, since the warning is logged during it.
	of_test::log_capture cap;
	EXPECT_EQ(irq_create_affinity_masks(10, &affd), nullptr);
	EXPECT_NE(cap.text().find("WARNING"), std::string::npos) << cap.text();
}

TEST_F(Machine, MoreVectorsThanCpusWarnsAndLeavesTheRestEmpty)
{
	machine(4, 4, 0);
	struct irq_affinity affd = {};
	of_test::log_capture cap;
	struct irq_affinity_desc *masks = irq_create_affinity_masks(6, &affd);
	ASSERT_NE(masks, nullptr);
	// Four vectors get one CPU each; the surplus two have empty masks, yet the call still returns
	// the array.
	const unsigned long want[] = {0x1, 0x2, 0x4, 0x8, 0x0, 0x0};
	for (unsigned int v = 0; v < 6; v++)
		EXPECT_EQ(bits(masks[v].mask), want[v]) << v;
	kfree(masks);
	EXPECT_NE(cap.text().find("WARNING"), std::string::npos) << cap.text();
}

TEST_F(Machine, VectorsWorthAllocating)
{
	machine(8, 8, 0);
	// The result is the reserved vectors plus the smaller of the possible CPUs and what maxvec
	// leaves: 2 + min(8, 14) = 10, and 2 + min(8, 4) = 6. With a calc_sets callback the CPU count
	// does not limit it: 2 + 14 = 16.
	const struct {
		unsigned int minvec, maxvec, pre, post;
		bool sets;
		unsigned int want;
	} cases[] = {
		{1, 16, 1, 1, false, 0},	// minvec below pre + post
		{2, 16, 1, 1, false, 10},	// the last minvec that passes: 2 + 8 possible CPUs
		{2, 6, 1, 1, false, 6},		// bounded by maxvec
		{2, 16, 1, 1, true, 16},	// sets use everything after the reserved vectors
		{0, 4, 0, 0, false, 4},
	};
	for (const auto &c : cases) {
		struct irq_affinity affd = {};
		affd.pre_vectors = c.pre;
		affd.post_vectors = c.post;
		if (c.sets)
			affd.calc_sets = set_two;
		EXPECT_EQ(irq_calc_affinity_vectors(c.minvec, c.maxvec, &affd), c.want)
			<< c.minvec << " " << c.maxvec << " " << c.sets;
	}
}

} // namespace
