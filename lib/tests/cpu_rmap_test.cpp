// CPU reverse maps: the initial spread, nearest objects by thread, core and node, and the
// full-map refusal.
#include <gtest/gtest.h>
#include <vector>

#include <ombri/cpu_rmap.h>
#include <ombri/errno.h>
#include <ombri/topology.h>

namespace {

// Gives each test a machine of eight possible and online CPUs. The member initialisers save the
// global masks before SetUp changes them.
class CpuRmap : public ::testing::Test {
protected:
	unsigned saved_ids = nr_cpu_ids;
	struct cpumask saved_possible = __cpu_possible_mask, saved_online = __cpu_online_mask;
	void SetUp() override
	{
		nr_cpu_ids = 8;
		for (unsigned c = 0; c < 8; c++) {
			cpumask_set_cpu(c, &__cpu_possible_mask);
			cpumask_set_cpu(c, &__cpu_online_mask);
		}
	}
	// Runs after a failed assertion too, so altered sibling masks and CPU counts do not leak into
	// other tests.
	void TearDown() override
	{
		reset_cpu_topology();
		nr_cpu_ids = saved_ids;
		__cpu_possible_mask = saved_possible;
		__cpu_online_mask = saved_online;
	}
	// Takes the object index for each of the eight CPUs, so a whole map compares as one vector;
	// dists does the same for the distances.
	static std::vector<unsigned> indexes(struct cpu_rmap *r)
	{
		std::vector<unsigned> v;
		for (unsigned c = 0; c < 8; c++)
			v.push_back(r->near[c].index);
		return v;
	}
	static std::vector<unsigned> dists(struct cpu_rmap *r)
	{
		std::vector<unsigned> v;
		for (unsigned c = 0; c < 8; c++)
			v.push_back(r->near[c].dist);
		return v;
	}
	static struct cpumask mask_of(std::initializer_list<unsigned> cpus)
	{
		struct cpumask m;
		cpumask_clear(&m);
		for (unsigned c : cpus)
			cpumask_set_cpu(c, &m);
		return m;
	}
};

using V = std::vector<unsigned>;
constexpr unsigned INF = CPU_RMAP_DIST_INF;

TEST_F(CpuRmap, AllocSpreadsAndBoundsTheSize)
{
	// 0xffff is the largest size accepted; one more is refused with a null pointer.
	EXPECT_EQ(nullptr, alloc_cpu_rmap(0x10000, GFP_KERNEL));
	struct cpu_rmap *r = alloc_cpu_rmap(0xffff, GFP_KERNEL);
	ASSERT_NE(nullptr, r);
	cpu_rmap_put(r);
	r = alloc_cpu_rmap(3, GFP_KERNEL);
	ASSERT_NE(nullptr, r);
	// Before any affinity is known, CPU c gets object c modulo 3 at infinite distance, which
	// spreads the load while leaving real updates free to replace it.
	EXPECT_EQ((V{ 0, 1, 2, 0, 1, 2, 0, 1 }), indexes(r));
	EXPECT_EQ(V(8, INF), dists(r));
	EXPECT_EQ(1, cpu_rmap_put(r)) << "the last reference frees it";
}

TEST_F(CpuRmap, NearestByThreadCoreAndNode)
{
	// CPUs 2 and 3 share a core; 0-3 and 4-7 are clusters.
	for (unsigned c = 0; c < 8; c++)
		cpu_topology[c].core_sibling = c < 4 ? mask_of({ 0, 1, 2, 3 }) : mask_of({ 4, 5, 6, 7 });
	cpu_topology[2].thread_sibling = cpu_topology[3].thread_sibling = mask_of({ 2, 3 });
	struct cpu_rmap *r = alloc_cpu_rmap(2, GFP_KERNEL);
	int a = 0, b = 1;
	// cpu_rmap_add returns the index of the new object, which later updates refer to: 0 for a and
	// 1 for b.
	ASSERT_EQ(0, cpu_rmap_add(r, &a));
	ASSERT_EQ(1, cpu_rmap_add(r, &b));

	struct cpumask m = mask_of({ 2 });
	EXPECT_EQ(0, cpu_rmap_update(r, 1, &m));
	EXPECT_EQ(1, cpu_rmap_lookup_index(r, 2));
	EXPECT_EQ(0u, r->near[2].dist);
	EXPECT_EQ(1, cpu_rmap_lookup_index(r, 3));
	EXPECT_EQ(1u, r->near[3].dist) << "a thread sibling";
	// Object 1 sits on CPU 2: distance 0 there, 1 for thread sibling 3, 2 for CPUs 0 and 1 in the
	// same cluster, and 3 for the other cluster on the same node.
	EXPECT_EQ((V{ 2, 2, 0, 1, 3, 3, 3, 3 }), dists(r));
	EXPECT_EQ(V(8, 1), indexes(r));
	EXPECT_EQ(&b, cpu_rmap_lookup_obj(r, 6));

	m = mask_of({ 5 });
	cpu_rmap_update(r, 0, &m);
	// Object 0 on CPU 5 takes over 4 to 7, now at distance 2 or less instead of 3. CPUs 0 to 3
	// keep object 1, which is nearer to them.
	EXPECT_EQ((V{ 1, 1, 1, 1, 0, 0, 0, 0 }), indexes(r));
	EXPECT_EQ((V{ 2, 2, 0, 1, 2, 0, 2, 2 }), dists(r));

	// Object 1 moves to nothing: its CPUs find object 0 through the node.
	cpumask_clear(&m);
	cpu_rmap_update(r, 1, &m);
	EXPECT_EQ(V(8, 0), indexes(r));
	EXPECT_EQ((V{ 3, 3, 3, 3, 2, 0, 2, 2 }), dists(r));
	// And when object 0 goes too, nothing is near at any level.
	cpu_rmap_update(r, 0, &m);
	EXPECT_EQ(V(8, INF), dists(r));
	cpu_rmap_put(r);
}

TEST_F(CpuRmap, FullMapRefusesOnce)
{
	struct cpu_rmap *r = alloc_cpu_rmap(1, GFP_KERNEL);
	int a, b;
	ASSERT_EQ(0, cpu_rmap_add(r, &a));
	// One capture spans both refused adds, so finding the same "WARNING" from either end proves
	// that the second stayed silent.
	testing::internal::CaptureStderr();
	EXPECT_EQ(-ENOSPC, cpu_rmap_add(r, &b));
	EXPECT_EQ(-ENOSPC, irq_cpu_rmap_add(r, 5)) << "passed on by the interrupt glue";
	std::string log = testing::internal::GetCapturedStderr();
	EXPECT_NE(std::string::npos, log.find("WARNING"));
	EXPECT_EQ(log.find("WARNING"), log.rfind("WARNING")) << "warned once";
	EXPECT_EQ(1u, r->used);
	EXPECT_EQ(1u, kref_read(&r->refcount)) << "the glue's reference was given back";
	EXPECT_EQ(1, cpu_rmap_put(r));
	// Releasing a null map must be accepted as a no-op.
	free_irq_cpu_rmap(NULL);
	// A map with no interrupts added only drops its reference.
	r = alloc_irq_cpu_rmap(4);
	free_irq_cpu_rmap(r);
}

} // namespace
