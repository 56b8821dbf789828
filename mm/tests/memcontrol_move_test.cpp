// Charge moving with a task on the legacy hierarchy, on the host: a process with anonymous
// pages and a shared-memory mapping moves between groups of a "cgroup" mount, and each
// group's move_charge_at_immigrate decides which of its pages' charges come along; the
// owner rule; and the step that gives back an unused pre-charge.
#include "../../kernel/cgroup/tests/cgroup_fixture.h"
#include "../../fs/tests/file_fixture.h"
#include "tmpfs_fixture.h"
#include "../memcontrol_internal.h"

#include <string>

#include <ombri/mman.h>
#include <ombri/smp.h>
#include <ombri/swap.h>

namespace {

using namespace cgroup_test;
using tmpfs_test::map_anon;
using tmpfs_test::user_write;

constexpr unsigned long kPg = 4096, kAnon = 0x20000000UL, kShared = 0x30000000UL;

struct MemCgroupMove : testing::Test {
	static void SetUpTestSuite()
	{
		with_memory_controller = true;
		boot();
		ASSERT_EQ(mem_cgroup_init(), 0);
		// The move drains every CPU's page vectors on the queue the boot makes.
		proc_test::run_in_task([] {
			if (!mm_percpu_wq)
				mm_percpu_wq = alloc_workqueue("mm_percpu_wq", WQ_MEM_RECLAIM, 0);
			ASSERT_NE(mm_percpu_wq, nullptr);
		});
	}
	static void run(std::function<void(struct mm_struct *)> fn)
	{
		proc_test::run_in_task([fn] {
			tmpfs_test::tmpfs_up();
			movable();
			file_test::own_files files;
			tmpfs_test::with_address_space([&](struct mm_struct *mm) {
				mm->owner = current;
				fn(mm);
				mm->owner = nullptr;
			});
		});
	}
};

struct mem_cgroup *memcg_at(struct cgroup *c) { return c ? mem_cgroup_from_css(c->subsys[memory_cgrp_id]) : nullptr; }

// Pages charged to memcg, less what this CPU's stock holds for it.
long charged(struct mem_cgroup *memcg)
{
	struct mem_cgroup *cached = nullptr;
	unsigned int stock = memcg_stock_pages(smp_processor_id(), &cached);
	return (long)page_counter_read(&memcg->memory) - (cached == memcg ? (long)stock : 0);
}

TEST_F(MemCgroupMove, EachGroupTakesTheKindsOfPagesItAsksFor)
{
	run([](struct mm_struct *mm) {
		legacy_mount l({"memory"});
		ASSERT_EQ(l.error, 0);
		for (const char *g : {"a", "b", "c", "d"})
			ASSERT_EQ(l.mkdir(g), 0) << g;
		struct mem_cgroup *a = memcg_at(l.group("a")), *b = memcg_at(l.group("b")), *c = memcg_at(l.group("c")),
				  *d = memcg_at(l.group("d"));
		struct {
			const char *text;
			long result;
			const char *reads;
		} writes[] = {{"4", -EINVAL, "0\n"}, {"3", 1, "3\n"}, {"2", 1, "2\n"}};
		for (auto &w : writes) {
			EXPECT_EQ(l.write("b/memory.move_charge_at_immigrate", w.text), w.result) << w.text;
			EXPECT_EQ(l.read("b/memory.move_charge_at_immigrate"), w.reads) << w.text;
		}
		EXPECT_EQ(l.write("c/memory.move_charge_at_immigrate", "1"), 1);
		EXPECT_EQ(l.write("d/memory.move_charge_at_immigrate", "3"), 1);

		ASSERT_EQ(l.write("a/cgroup.procs", "0"), 1);
		ASSERT_EQ(map_anon(kAnon, 8 * kPg), (long)kAnon);
		struct file *file = shmem_file_setup("moved", 4 * kPg, VM_NORESERVE);
		ASSERT_FALSE(IS_ERR(file));
		ASSERT_EQ(vm_mmap(file, kShared, 4 * kPg, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, 0), kShared);
		fput(file);
		for (unsigned long i = 0; i < 8; i++)
			ASSERT_TRUE(user_write(kAnon + i * kPg, "x"));
		for (unsigned long i = 0; i < 4; i++)
			ASSERT_TRUE(user_write(kShared + i * kPg, "y"));
		lru_add_drain_all();
		charge_stock_drain_all(root_mem_cgroup);
		long a_start = charged(a);
		EXPECT_GE(a_start, 12);

		// b asks for file pages only: the four shared pages come along, the anonymous stay.
		ASSERT_EQ(l.write("b/cgroup.procs", "0"), 1);
		EXPECT_EQ(charged(b), 4);
		EXPECT_EQ(charged(a), a_start - 4);
		// a asks for nothing; c for anonymous pages, which are a's, not those of b it
		// leaves: nothing; back in a and then to c, the eight anonymous pages.
		ASSERT_EQ(l.write("c/cgroup.procs", "0"), 1);
		EXPECT_EQ(charged(c), 0);
		ASSERT_EQ(l.write("a/cgroup.procs", "0"), 1);
		EXPECT_EQ(charged(b), 4);
		ASSERT_EQ(l.write("c/cgroup.procs", "0"), 1);
		EXPECT_EQ(charged(c), 8);
		EXPECT_EQ(charged(a), a_start - 12);
		// Not the owner of its address space: nothing moves.
		mm->owner = nullptr;
		ASSERT_EQ(l.write("d/cgroup.procs", "0"), 1);
		EXPECT_EQ(charged(d), 0);
		EXPECT_EQ(charged(c), 8);
		mm->owner = current;
		// Moved pages are on their new group's lists, as reclaim of it needs.
		lru_add_drain_all();
		EXPECT_EQ(mem_cgroup_lru_size(mem_cgroup_lruvec(c, NODE_DATA(0)), LRU_ACTIVE_ANON, MAX_NR_ZONES - 1) +
				  mem_cgroup_lru_size(mem_cgroup_lruvec(c, NODE_DATA(0)), LRU_INACTIVE_ANON, MAX_NR_ZONES - 1),
			  8u);

		ASSERT_EQ(l.write("cgroup.procs", "0"), 1);
		ASSERT_EQ(vm_munmap(kAnon, 8 * kPg), 0);
		ASSERT_EQ(vm_munmap(kShared, 4 * kPg), 0);
		flush_delayed_fput();
		rcu_barrier();
		lru_add_drain_all();
		charge_stock_drain_all(root_mem_cgroup);
		EXPECT_EQ(charged(c), 0);
		drain();
		for (const char *g : {"a", "b", "c", "d"})
			EXPECT_EQ(l.rmdir(g), 0) << g;
	});
}

// Ten pages pre-charged, seven used by the move: three go back to the destination's
// counter, and the seven leave the source's.
TEST_F(MemCgroupMove, ClearingGivesBackTheUnusedPreCharge)
{
	run([](struct mm_struct *) {
		legacy_mount l({"memory"});
		ASSERT_EQ(l.error, 0);
		ASSERT_EQ(l.mkdir("from"), 0);
		ASSERT_EQ(l.mkdir("to"), 0);
		struct mem_cgroup *from = memcg_at(l.group("from")), *to = memcg_at(l.group("to"));
		ASSERT_EQ(memcg_try_charge_pages(from, GFP_KERNEL, 7), 0);
		charge_stock_drain_all(root_mem_cgroup);
		ASSERT_EQ(memcg_try_charge_pages(to, GFP_KERNEL, 10), 0);
		charge_stock_drain_all(root_mem_cgroup);
		ASSERT_EQ(charged(from), 7);
		ASSERT_EQ(charged(to), 10);
		mc.from = from;
		mc.to = to;
		mc.precharge = 3;
		mc.moved_charge = 7;
		__mem_cgroup_clear_mc();
		EXPECT_EQ(charged(to), 7);
		EXPECT_EQ(charged(from), 0);
		EXPECT_EQ(mc.precharge, 0u);
		EXPECT_EQ(mc.moved_charge, 0u);
		mc.from = mc.to = nullptr;
		// What is left stands for pages the destination now holds.
		mem_cgroup_cancel_pages(to, 7);
		EXPECT_EQ(charged(to), 0);
		drain();
		EXPECT_EQ(l.rmdir("from"), 0);
		EXPECT_EQ(l.rmdir("to"), 0);
	});
}

} // namespace
