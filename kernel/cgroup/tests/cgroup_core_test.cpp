// The control-group core on the host: walks, effective states and ancestors; membership,
// populated counting and the task iterator; subtree control with dependent, threaded,
// inhibited and failing controllers; limits, dying descendants and notifications.
#include "cgroup_fixture.h"
#include "../cgroup_trace.h"
#include "../../sched/tests/sched_test_helpers.h"

#include <ombri/jiffies.h>
#include <ombri/kernfs.h>

// Each case runs its body inside a simulated task, mounts cgroup2, builds a small tree of groups
// and drives it through control-file writes or direct calls into the core. It then compares return
// values, file texts and internal fields. The booted core, its default hierarchy and the test
// controllers' counters and failure switches are shared by the whole program. A case therefore
// ends by withdrawing the controllers it enabled and removing its groups, deepest first, with
// drain() letting the staged destruction finish. Successful writes return the number of bytes
// written, which is where expected values such as 7 for "+memory" come from.
extern "C" unsigned long cgroup_threadgroup_write_locks;

namespace {

using namespace cgroup_test;

// SetUp() runs before each case, but boot() sets the core up only on its first call, so state left
// by one case is visible to the next.
struct Cgroup : testing::Test {
	void SetUp() override { boot(); }
	static void run(std::function<void()> fn)
	{
		// movable() changes the flags of the current task, so it has to run inside the new task
		// and before the body; a task still bound to its CPU would be refused by the procs files.
		proc_test::run_in_task([fn] {
			movable();
			fn();
		});
	}
};

/* ---- records and walks ---- */

TEST_F(Cgroup, WalkFromARemovedChildContinuesAtTheNextYoungerSibling)
{
	run([] {
		cgroup_mount m;
		for (const char *p : {"w", "w/x", "w/y", "w/z"})
			ASSERT_EQ(cg_mkdir(p), 0) << p;
		// The pointers are taken while the groups still exist, because a removed group can no
		// longer be found by its path.
		struct cgroup *w = group("w"), *x = group("w/x"), *y = group("w/y"), *z = group("w/z");
		// The walker sits on x while x and then its next sibling are removed and released
		// (their memory stays until the grace period the release stage queues): the walk
		// goes on at the first sibling made after x that is still there.
		ASSERT_EQ(cg_rmdir("w/x"), 0);
		ASSERT_EQ(cg_rmdir("w/y"), 0);
		// The loop stops as soon as both groups carry CSS_RELEASED, and gives up after 20 rounds.
		// drain() would not do here: it runs its rounds regardless, and a further grace period
		// could free x and y, which are still read below.
		for (int i = 0; i < 20 && !((x->self.flags & y->self.flags) & CSS_RELEASED); i++) {
			rcu_barrier();
			flush_workqueue(system_wq);
			flush_workqueue(cgroup_destroy_wq);
		}
		EXPECT_TRUE(x->self.flags & y->self.flags & CSS_RELEASED);
		// In creation order y lies between x and z, but it is released as well, so z is the one
		// right answer.
		EXPECT_EQ(css_next_child(&x->self, &w->self), &z->self);
		remove_all({"w", "w/z"});
	});
}

TEST_F(Cgroup, EffectiveStateOfAllDyingStatesIsTheRootState)
{
	run([] {
		cgroup_mount m;
		ASSERT_EQ(cg_mkdir("e"), 0);
		ASSERT_EQ(cg_mkdir("e/f"), 0);
		// Enabling a controller in a group gives states to that group's children: this write makes
		// the one for e, the next the one for f. The order is top down, since e can only hand on
		// what it was given.
		ASSERT_EQ(m.write("cgroup.subtree_control", "+memory"), 7);
		ASSERT_EQ(m.write("e/cgroup.subtree_control", "+memory"), 7);
		struct cgroup *e = group("e"), *f = group("e/f");
		struct cgroup_subsys *mem = ss_of(memory_cgrp_id);
		struct cgroup_subsys_state *fcss = cgroup_css(f, mem);
		ASSERT_NE(fcss, nullptr);
		// Alive, the group's own state is the answer, with a reference.
		struct cgroup_subsys_state *got = cgroup_get_e_css(f, mem);
		EXPECT_EQ(got, fcss);
		css_put(got);
		// kill_css() is called with cgroup_mutex held, child before parent. With both states
		// dying, the search from f finds nothing usable in f or in e and has to go on to the root.
		mutex_lock(&cgroup_mutex);
		kill_css(cgroup_css(f, mem));
		kill_css(cgroup_css(e, mem));
		mutex_unlock(&cgroup_mutex);
		got = cgroup_get_e_css(f, mem);
		// init_css_set holds the root's states, so this compares against the root's memory state.
		// It comes with a reference like the first answer did, hence the css_put() below.
		EXPECT_EQ(got, init_css_set.subsys[memory_cgrp_id]);
		css_put(got);
		drain();
		remove_all({"e", "e/f"});
		ASSERT_EQ(m.write("cgroup.subtree_control", "-memory"), 7);
		drain();
	});
}

TEST_F(Cgroup, ThreeDeepHasFourAncestorIds)
{
	run([] {
		cgroup_mount m;
		for (const char *p : {"a1", "a1/b", "a1/b/c"})
			ASSERT_EQ(cg_mkdir(p), 0);
		struct cgroup *root = group(""), *a = group("a1"), *b = group("a1/b"), *c = group("a1/b/c");
		ASSERT_EQ(c->level, 3);
		// The index into ancestor_ids is the level: slot 0 is the root, slot 1 is a1, slot 2 is b,
		// and slot 3 is c itself, which is why the loop includes 3.
		int want[] = {root->id, a->id, b->id, c->id};
		for (int i = 0; i <= 3; i++)
			EXPECT_EQ(c->ancestor_ids[i], want[i]) << i;
		EXPECT_TRUE(cgroup_is_descendant(c, a));
		EXPECT_FALSE(cgroup_is_descendant(a, c));
		remove_all({"a1", "a1/b", "a1/b/c"});
	});
}

/* ---- membership ---- */

using notify_probe = event_probe<register_trace_cgroup_notify_populated, unregister_trace_cgroup_notify_populated>;

TEST_F(Cgroup, LastTaskLeavingFlipsEachGroupOnceBottomUp)
{
	run([] {
		cgroup_mount m;
		for (const char *p : {"p", "p/q", "p/q/r"})
			ASSERT_EQ(cg_mkdir(p), 0);
		// The probe is registered before the member joins, so that it records the flips to 1 as
		// well as those to 0.
		notify_probe probe;
		{
			// The member writes "0" to the procs file from its own task, which moves the writer;
			// the result 1 is the length of that text.
			member t(m, "p/q/r");
			ASSERT_EQ(t.result, 1);
			EXPECT_EQ(m.read("p/cgroup.events"), "populated 1\nfrozen 0\n");
			// Moving between two records of one group: "+memory" on p re-homes the task
			// into a record with the new state.
			struct css_set *before = task_css_set(t.task());
			ASSERT_EQ(m.write("cgroup.subtree_control", "+memory"), 7);
			ASSERT_EQ(m.write("p/cgroup.subtree_control", "+memory"), 7);
			EXPECT_NE(task_css_set(t.task()), before);
			// leave() returns only once the task has an exit state, so the flips to 0 are recorded
			// before the lines are compared.
			t.leave();
		}
		// Three lines come from the arrival and three from the exit, each run starting at the
		// deepest group. The two writes of "+memory" in between add none: a change of record
		// treated as a departure and an arrival would show up as extra pairs.
		EXPECT_EQ(probe.lines, (std::vector<std::string>{"/p/q/r 1", "/p/q 1", "/p 1", "/p/q/r 0", "/p/q 0", "/p 0"}));
		EXPECT_EQ(m.read("p/cgroup.events"), "populated 0\nfrozen 0\n");
		// Controllers are withdrawn from the lower group first, because a parent is refused with
		// -EBUSY while a child still hands the controller on.
		ASSERT_EQ(m.write("p/cgroup.subtree_control", "-memory"), 7);
		drain();
		ASSERT_EQ(m.write("cgroup.subtree_control", "-memory"), 7);
		drain();
		remove_all({"p", "p/q", "p/q/r"});
	});
}

TEST_F(Cgroup, IteratorOnAnExitingTaskReturnsTheNextTask)
{
	run([] {
		cgroup_mount m;
		ASSERT_EQ(cg_mkdir("it"), 0);
		// The members live on the heap so that t2 can leave in the middle of the walk and each can
		// be deleted in a chosen order. They join one after another, and the walk is expected to
		// give them in that order.
		auto *t1 = new member(m, "it", 2);
		auto *t2 = new member(m, "it", 3);
		auto *t3 = new member(m, "it", 2);
		struct css_task_iter iter;
		css_task_iter_start(&group("it")->self, 0, &iter);
		EXPECT_EQ(css_task_iter_next(&iter), t1->task());
		// The iterator now points at t2, which exits.
		t2->leave();
		// The exit has to complete while the iterator is still open; the count going from 3 to 2
		// shows that t2 has been unlinked before the walk goes on.
		EXPECT_TRUE(wait_until([&] { return cgroup_task_count(group("it")) == 2; }));
		EXPECT_EQ(css_task_iter_next(&iter), t3->task());
		EXPECT_EQ(css_task_iter_next(&iter), nullptr);
		css_task_iter_end(&iter);
		delete t1;
		delete t3;
		// t2 has already finished, so the leave() in its destructor returns at once.
		delete t2;
		remove_all({"it"});
	});
}

TEST_F(Cgroup, ThreadedChildMakesItsDomainPopulated)
{
	run([] {
		cgroup_mount m;
		ASSERT_EQ(cg_mkdir("P"), 0);
		ASSERT_EQ(cg_mkdir("P/t"), 0);
		ASSERT_EQ(cg_mkdir("P/d"), 0);
		// One threaded child turns P into the root of a threaded subtree. Its other child d is
		// still a domain, which cannot work below such a root, so d reads as "domain invalid"
		// without having been written to.
		ASSERT_EQ(m.write("P/t/cgroup.type", "threaded"), 8);
		EXPECT_EQ(m.read("P/cgroup.type"), "domain threaded\n");
		EXPECT_EQ(m.read("P/t/cgroup.type"), "threaded\n");
		EXPECT_EQ(m.read("P/d/cgroup.type"), "domain invalid\n");
		{
			member t(m, "P");
			// Read after t has joined, so that growth seen later comes from the mover and not from
			// t's own arrival.
			unsigned long locks = cgroup_threadgroup_write_locks;
			struct completion moved, done;
			init_completion(&moved);
			init_completion(&done);
			// The member moves its own thread: "0" to cgroup.threads.
			sim_task mover;
			std::atomic<long> r{0};
			mover.start(3, [&] {
				movable();
				// The mover first joins P as a whole process, because a single thread can move
				// only between groups of one threaded subtree.
				ASSERT_EQ(m.write("P/cgroup.procs", "0"), 1);
				// Taken after the procs write, which does take the threadgroup lock for writing.
				// The move through cgroup.threads concerns only the writing thread and must leave
				// the counter as it is.
				unsigned long before = cgroup_threadgroup_write_locks;
				r = m.write("P/t/cgroup.threads", "0");
				EXPECT_EQ(cgroup_threadgroup_write_locks, before);
				complete(&moved);
				wait_for_completion(&done);
			});
			wait_for_completion(&moved);
			EXPECT_EQ(r, 1);
			EXPECT_GT(cgroup_threadgroup_write_locks, locks);
			struct cgroup *P = group("P");
			// The child t counts once as a populated threaded child.
			EXPECT_EQ(P->nr_populated_threaded_children, 1);
			// Processes cannot be listed in a threaded group, only threads; the helper gives a
			// failed read as text, here with the number of EOPNOTSUPP.
			EXPECT_EQ(m.read("P/t/cgroup.procs"), "error -95");
			// A domain invalid group takes no tasks.
			EXPECT_EQ(m.write("P/d/cgroup.procs", "0"), -EOPNOTSUPP);
			complete(&done);
			EXPECT_TRUE(mover.finish());
			t.leave();
		}
		remove_all({"P", "P/t", "P/d"});
	});
}

/* ---- subtree control ---- */

TEST_F(Cgroup, SubtreeControlParsing)
{
	run([] {
		cgroup_mount m;
		// The later word for the same controller wins, so nothing is enabled, yet the full 7 + 1 +
		// 7 = 15 bytes count as written.
		EXPECT_EQ(m.write("cgroup.subtree_control", "+memory -memory"), 15);
		drain();
		EXPECT_EQ(m.read("cgroup.subtree_control"), "");
		// cpuacct is absent because the fixture gives it no files for the default hierarchy, and
		// the freezer's slot is empty.
		EXPECT_EQ(m.read("cgroup.controllers"), "cpuset cpu io memory\n");
		struct {
			const char *text;
			long result;
		} cases[] = {
			{"+nosuch", -EINVAL}, {"+cpuacct", -EINVAL}, {"+freezer", -EINVAL}, {"memory", -EINVAL},
			{"+memory +", -EINVAL}, {"  +cpu   -cpu  ", 15},
		};
		// Refusals come before any lock: they return while another task holds the mutex.
		struct completion held, release;
		init_completion(&held);
		init_completion(&release);
		sim_task holder;
		holder.start(3, [&] {
			mutex_lock(&cgroup_mutex);
			complete(&held);
			wait_for_completion(&release);
			mutex_unlock(&cgroup_mutex);
		});
		wait_for_completion(&held);
		// Only the refused texts are tried here. The valid one needs the mutex, and the holder
		// lets go only after this loop, so it would wait forever.
		for (auto &c : cases)
			if (c.result < 0)
				EXPECT_EQ(m.write("cgroup.subtree_control", c.text), c.result) << c.text;
		complete(&release);
		EXPECT_TRUE(holder.finish());
		// The second pass runs with the mutex free and includes the valid text, whose 15 bytes
		// count the blanks too.
		for (auto &c : cases)
			EXPECT_EQ(m.write("cgroup.subtree_control", c.text), c.result) << c.text;
		EXPECT_EQ(m.read("cgroup.subtree_control"), "");
	});
}

TEST_F(Cgroup, DependencyMakesHiddenStates)
{
	run([] {
		cgroup_mount m;
		ASSERT_EQ(cg_mkdir("dep"), 0);
		// The fixture's io controller depends on memory, so enabling io alone also creates a
		// memory state in dep.
		ASSERT_EQ(m.write("cgroup.subtree_control", "+io"), 3);
		struct cgroup *dep = group("dep");
		EXPECT_NE(cgroup_css(dep, ss_of(io_cgrp_id)), nullptr);
		EXPECT_NE(cgroup_css(dep, ss_of(memory_cgrp_id)), nullptr);
		EXPECT_EQ(cgroup_css(dep, ss_of(cpu_cgrp_id)), nullptr);
		// The memory state stays hidden: it is not listed as a controller, and memory.x does not
		// exist, so reading it gives ENOENT.
		EXPECT_EQ(m.read("dep/cgroup.controllers"), "io\n");
		EXPECT_EQ(m.read("dep/io.x"), "0\n");
		EXPECT_EQ(m.read("dep/memory.x"), "error -2");
		ASSERT_EQ(m.write("cgroup.subtree_control", "-io"), 3);
		drain();
		drain();
		EXPECT_EQ(cgroup_css(dep, ss_of(memory_cgrp_id)), nullptr);
		remove_all({"dep"});
	});
}

TEST_F(Cgroup, BusyRefusals)
{
	run([] {
		cgroup_mount m;
		ASSERT_EQ(cg_mkdir("b"), 0);
		ASSERT_EQ(cg_mkdir("b/c"), 0);
		ASSERT_EQ(m.write("cgroup.subtree_control", "+memory"), 7);
		{
			member t(m, "b");
			// No internal tasks in a group that distributes a domain controller; the
			// root may.
			EXPECT_EQ(m.write("b/cgroup.subtree_control", "+memory"), -EBUSY);
			EXPECT_EQ(cg_rmdir("b"), -EBUSY);
			t.leave();
		}
		// The same write that was refused above succeeds now that the group has no task of its
		// own.
		ASSERT_EQ(m.write("b/cgroup.subtree_control", "+memory"), 7);
		// An empty text is valid and changes nothing.
		ASSERT_EQ(m.write("b/c/cgroup.subtree_control", ""), 0);
		ASSERT_EQ(cg_mkdir("b/c/d"), 0);
		ASSERT_EQ(m.write("b/c/cgroup.subtree_control", "+memory"), 7);
		// A child still hands it on.
		EXPECT_EQ(m.write("b/cgroup.subtree_control", "-memory"), -EBUSY);
		// The refused write must leave the mask as it was.
		EXPECT_EQ(m.read("b/cgroup.subtree_control"), "memory\n");
		ASSERT_EQ(m.write("b/c/cgroup.subtree_control", "-memory"), 7);
		drain();
		ASSERT_EQ(m.write("b/cgroup.subtree_control", "-memory"), 7);
		drain();
		ASSERT_EQ(m.write("cgroup.subtree_control", "-memory"), 7);
		drain();
		remove_all({"b", "b/c", "b/c/d"});
	});
}

TEST_F(Cgroup, ThreadRootTakesThreadedControllersOnly)
{
	run([] {
		cgroup_mount m;
		ASSERT_EQ(cg_mkdir("T"), 0);
		ASSERT_EQ(cg_mkdir("T/t"), 0);
		ASSERT_EQ(m.write("cgroup.subtree_control", "+cpu +memory"), 12);
		// This makes T a thread root, which may hand on only controllers marked threaded. Of the
		// two enabled above, that is cpu in the fixture and not memory.
		ASSERT_EQ(m.write("T/t/cgroup.type", "threaded"), 8);
		EXPECT_EQ(m.write("T/cgroup.subtree_control", "+memory"), -EOPNOTSUPP);
		EXPECT_EQ(m.write("T/cgroup.subtree_control", "+cpu"), 4);
		EXPECT_EQ(m.read("T/t/cgroup.controllers"), "cpu\n");
		// A threaded group cannot be turned back by writing "domain".
		EXPECT_EQ(m.write("T/t/cgroup.type", "domain"), -EINVAL);
		ASSERT_EQ(m.write("T/cgroup.subtree_control", "-cpu"), 4);
		drain();
		ASSERT_EQ(m.write("cgroup.subtree_control", "-cpu -memory"), 12);
		drain();
		remove_all({"T", "T/t"});
	});
}

TEST_F(Cgroup, FailingOnlineLeavesSubtreeControlAndKillsOnlyTheAttempt)
{
	run([] {
		cgroup_mount m;
		ASSERT_EQ(cg_mkdir("fo"), 0);
		ASSERT_EQ(cg_mkdir("fo/g"), 0);
		ASSERT_EQ(m.write("cgroup.subtree_control", "+cpuset"), 7);
		ASSERT_EQ(m.write("fo/cgroup.subtree_control", "+cpuset"), 7);
		// The cpuset state of the nested group is kept for comparison by address: a state
		// destroyed and made anew by the failed write would be noticed.
		struct cgroup_subsys_state *kept = cgroup_css(group("fo/g"), ss_of(cpuset_cgrp_id));
		drain();
		// The counters run on across cases, so only differences are compared. The drain() before
		// keeps frees still pending from earlier work out of them.
		int alloc = count[memory_cgrp_id].alloc, freed = count[memory_cgrp_id].freed;
		// The switch makes test_online() return -ENOSPC for states that have a parent. It is
		// global, so it is cleared right after the one write that should fail.
		fail_online[memory_cgrp_id] = true;
		EXPECT_EQ(m.write("cgroup.subtree_control", "+memory"), -ENOSPC);
		fail_online[memory_cgrp_id] = false;
		drain();
		EXPECT_EQ(m.read("cgroup.subtree_control"), "cpuset\n");
		EXPECT_EQ(cgroup_css(group("fo"), ss_of(memory_cgrp_id)), nullptr);
		EXPECT_EQ(count[memory_cgrp_id].alloc - alloc, count[memory_cgrp_id].freed - freed);
		// Without this check the balance above would also hold if nothing had been allocated at
		// all.
		EXPECT_GT(count[memory_cgrp_id].alloc, alloc);
		EXPECT_EQ(cgroup_css(group("fo/g"), ss_of(cpuset_cgrp_id)), kept);
		ASSERT_EQ(m.write("fo/cgroup.subtree_control", "-cpuset"), 7);
		drain();
		ASSERT_EQ(m.write("cgroup.subtree_control", "-cpuset"), 7);
		drain();
		remove_all({"fo", "fo/g"});
	});
}

TEST_F(Cgroup, NestedGroupOfABrokenControllerWarnsOnce)
{
	// As after a boot: no warning yet.
	ss_of(cpuset_cgrp_id)->warned_broken_hierarchy = false;
	std::string log = captured([] {
		run([] {
			cgroup_mount m;
			for (const char *p : {"nw", "nw/a", "nw/a/b"})
				ASSERT_EQ(cg_mkdir(p), 0);
			ASSERT_EQ(m.write("cgroup.subtree_control", "+cpuset"), 7);
			ASSERT_EQ(m.write("nw/cgroup.subtree_control", "+cpuset"), 7);
			// With this third write nw, nw/a and nw/a/b each have a cpuset state, so nesting
			// happens more than once while the warning may appear only once.
			ASSERT_EQ(m.write("nw/a/cgroup.subtree_control", "+cpuset"), 7);
			ASSERT_EQ(m.write("nw/a/cgroup.subtree_control", "-cpuset"), 7);
			drain();
			ASSERT_EQ(m.write("nw/cgroup.subtree_control", "-cpuset"), 7);
			drain();
			ASSERT_EQ(m.write("cgroup.subtree_control", "-cpuset"), 7);
			drain();
			remove_all({"nw", "nw/a", "nw/a/b"});
		});
	});
	EXPECT_EQ(vfs_test::count_of(log, "created nested cgroup for controller \"cpuset\" which has incomplete hierarchy "
					  "support. Nested cgroups may change behavior in the future."),
		  (size_t)1)
		<< log;
}

/* ---- limits and counts ---- */

TEST_F(Cgroup, MaxDepthAndDescendants)
{
	run([] {
		cgroup_mount m;
		ASSERT_EQ(cg_mkdir("md"), 0);
		// Depth counts from md: md/a is at depth 1 and allowed, md/a/b would be at depth 2 and is
		// refused with -EAGAIN.
		ASSERT_EQ(m.write("md/cgroup.max.depth", "1"), 1);
		EXPECT_EQ(m.read("md/cgroup.max.depth"), "1\n");
		EXPECT_EQ(cg_mkdir("md/a"), 0);
		EXPECT_EQ(cg_mkdir("md/a/b"), -EAGAIN);
		// A limit below the present depth is accepted; md/a stays, and only new groups are
		// refused.
		ASSERT_EQ(m.write("md/cgroup.max.depth", "0"), 1);
		EXPECT_EQ(cg_mkdir("md/z"), -EAGAIN);
		ASSERT_EQ(m.write("md/cgroup.max.depth", "max"), 3);
		EXPECT_EQ(m.read("md/cgroup.max.depth"), "max\n");
		// Hexadecimal input is accepted and read back in decimal.
		ASSERT_EQ(m.write("md/cgroup.max.descendants", "0x2"), 3);
		EXPECT_EQ(m.read("md/cgroup.max.descendants"), "2\n");
		// The limit covers the whole subtree: md/a and md/a/b use up the 2, so md/c is refused
		// although it would sit directly under md.
		EXPECT_EQ(cg_mkdir("md/a/b"), 0);
		EXPECT_EQ(cg_mkdir("md/c"), -EAGAIN);
		struct {
			const char *file, *text;
			long result;
		} bad[] = {
			{"cgroup.max.depth", "-1", -ERANGE},
			{"cgroup.max.depth", "2147483648", -ERANGE},
			{"cgroup.max.depth", "2147483647", 10},
			{"cgroup.max.descendants", "abc", -EINVAL},
		};
		for (auto &b : bad)
			EXPECT_EQ(m.write(path_of("md", b.file), b.text), b.result) << b.file << " " << b.text;
		// 2147483647, the largest int, was the last depth accepted and is shown as "max"; one more
		// is out of range.
		EXPECT_EQ(m.read("md/cgroup.max.depth"), "max\n");
		remove_all({"md", "md/a", "md/a/b"});
	});
}

TEST_F(Cgroup, StatCountsDyingDescendantsUntilRelease)
{
	run([] {
		cgroup_mount m;
		for (const char *p : {"st", "st/c1", "st/c2"})
			ASSERT_EQ(cg_mkdir(p), 0);
		ASSERT_EQ(m.write("st/cgroup.max.descendants", "2"), 1);
		struct cgroup *c1 = group("st/c1");
		// The extra reference keeps c1 from being released after its removal, which holds it in
		// the dying state for as long as the case needs.
		cgroup_get(c1);
		ASSERT_EQ(cg_rmdir("st/c1"), 0);
		drain();
		EXPECT_EQ(m.read("st/cgroup.stat"), "nr_descendants 1\nnr_dying_descendants 1\n");
		// Dying groups do not use up the limit: with c2 alone alive, c3 is the second of the 2
		// allowed.
		EXPECT_EQ(cg_mkdir("st/c3"), 0);
		// This drops the last hold on c1, so the pointer must not be used after it.
		cgroup_put(c1);
		drain();
		EXPECT_EQ(m.read("st/cgroup.stat"), "nr_descendants 2\nnr_dying_descendants 0\n");
		remove_all({"st", "st/c2", "st/c3"});
	});
}

TEST_F(Cgroup, NameWithANewlineIsRefused)
{
	run([] {
		cgroup_mount m;
		// Group paths are printed one to a line, as in /proc/<pid>/cgroup, so a newline in a name
		// would make such files ambiguous.
		EXPECT_EQ(cg_mkdir("a\nb"), -EINVAL);
		EXPECT_EQ(group("a\nb"), nullptr);
	});
}

TEST_F(Cgroup, NotificationsAreRateLimited)
{
	run([] {
		cgroup_mount m;
		ASSERT_EQ(cg_mkdir("nt"), 0);
		struct cgroup_file *events = &group("nt")->events_file;
		// Far from the last one: at once.
		jiffies_advance(10);
		cgroup_file_notify(events);
		unsigned long first = events->notified_at;
		EXPECT_EQ(first, jiffies);
		EXPECT_FALSE(timer_pending(&events->notify_timer));
		// Two jiffies later: deferred to three after the first.
		jiffies_advance(2);
		cgroup_file_notify(events);
		EXPECT_EQ(events->notified_at, first);
		EXPECT_TRUE(timer_pending(&events->notify_timer));
		EXPECT_EQ(events->notify_timer.expires, first + 3);
		// The timer is removed before time moves on, so that the next notification is the direct
		// call and not the deferred one.
		del_timer_sync(&events->notify_timer);
		// Three jiffies after the first: at once again.
		jiffies_advance(1);
		cgroup_file_notify(events);
		// 2 + 1 jiffies have passed since the first, and a distance of exactly 3 already counts as
		// far enough.
		EXPECT_EQ(events->notified_at, first + 3);
		EXPECT_FALSE(timer_pending(&events->notify_timer));
		remove_all({"nt"});
	});
}

/* ---- migration ---- */

TEST_F(Cgroup, ProcsWriteRefusals)
{
	run([] {
		cgroup_mount m;
		ASSERT_EQ(cg_mkdir("pw"), 0);
		// The first three are not valid process numbers, while 99999 is well formed but names no
		// task, hence the different error.
		struct {
			const char *text;
			long result;
		} cases[] = {{"abc", -EINVAL}, {"-1", -EINVAL}, {"1x", -EINVAL}, {"99999", -ESRCH}};
		for (auto &c : cases)
			EXPECT_EQ(m.write("pw/cgroup.procs", c.text), c.result) << c.text;
		// A task bound to its CPU, as the stoppers are, cannot be moved.
		std::string bound = std::to_string(current->pid);
		// run() cleared this flag for the task, so it is set again here.
		current->flags |= PF_NO_SETAFFINITY;
		EXPECT_EQ(m.write("pw/cgroup.procs", bound), -EINVAL);
		EXPECT_EQ(m.read("pw/cgroup.procs"), "");
		remove_all({"pw"});
	});
}

TEST_F(Cgroup, OpenersRightsDecideNotTheWriters)
{
	run([] {
		cgroup_mount m;
		ASSERT_EQ(cg_mkdir("own"), 0);
		// The group's procs file is the user's; the root's is not.
		struct iattr ia = {};
		ia.ia_valid = ATTR_UID | ATTR_GID;
		ia.ia_uid = KUIDT_INIT(1000);
		ia.ia_gid = KGIDT_INIT(1000);
		ASSERT_EQ(kernfs_setattr(group("own")->procs_file.kn, &ia), 0);
		ASSERT_EQ(kernfs_setattr(group("own")->kn, &ia), 0);
		// Only the open runs as user 1000; the write further down is made with root's rights
		// through the same file.
		struct file *f;
		{
			proc_test::as_user user(1000);
			f = m.open("own/cgroup.procs", O_WRONLY);
		}
		ASSERT_FALSE(IS_ERR(f));
		// The task starts in the root group, so moving it to "own" also needs rights over the
		// root's procs file, which the user who opened the file lacks.
		member t(m, "");
		std::string pid = std::to_string(t.task()->pid);
		loff_t pos = 0;
		EXPECT_EQ(kernel_write(f, pid.data(), pid.size(), &pos), -EACCES);
		fput(f);
		flush_delayed_fput();
		EXPECT_EQ(m.read("own/cgroup.procs"), "");
		// Through a descriptor of its own, root may.
		EXPECT_EQ(m.write("own/cgroup.procs", pid), (long)pid.size());
		EXPECT_EQ(m.read("own/cgroup.procs"), pid + "\n");
		t.leave();
		remove_all({"own"});
	});
}

TEST_F(Cgroup, MoveIntoTheSameGroupCallsNoController)
{
	run([] {
		cgroup_mount m;
		ASSERT_EQ(cg_mkdir("same"), 0);
		ASSERT_EQ(m.write("cgroup.subtree_control", "+memory"), 7);
		member t(m, "same");
		// Read after the member has joined, because that first move into the group calls the
		// controller itself.
		int attach = count[memory_cgrp_id].attach, can = count[memory_cgrp_id].can_attach;
		std::string pid = std::to_string(t.task()->pid);
		EXPECT_EQ(m.write("same/cgroup.procs", pid), (long)pid.size());
		EXPECT_EQ(count[memory_cgrp_id].attach, attach);
		EXPECT_EQ(count[memory_cgrp_id].can_attach, can);
		// A veto moves nothing.
		fail_can_attach[memory_cgrp_id] = -EPERM;
		EXPECT_EQ(m.write("cgroup.procs", pid), -EPERM);
		// The veto is global and would otherwise stop the later moves as well.
		fail_can_attach[memory_cgrp_id] = 0;
		EXPECT_EQ(m.read("same/cgroup.procs"), pid + "\n");
		EXPECT_EQ(m.write("cgroup.procs", pid), (long)pid.size());
		// The real move raises the count by exactly one, which shows that the unchanged counts
		// above were not due to a dead counter.
		EXPECT_EQ(count[memory_cgrp_id].attach, attach + 1);
		t.leave();
		ASSERT_EQ(m.write("cgroup.subtree_control", "-memory"), 7);
		drain();
		remove_all({"same"});
	});
}

TEST_F(Cgroup, RootListsEveryProcess)
{
	run([] {
		cgroup_mount m;
		// A newline is put before the text and the number is looked up with one on each side, so
		// that 12 is not found inside 112.
		std::string procs = m.read("cgroup.procs");
		// The boot's tasks made before the first mount are there too.
		EXPECT_NE(("\n" + procs).find("\n" + std::to_string(current->pid) + "\n"), std::string::npos);
		EXPECT_EQ(m.read("cgroup.stat").substr(0, 15), "nr_descendants ");
		// The root has neither an events nor a type file, so both reads give ENOENT.
		EXPECT_EQ(m.read("cgroup.events"), "error -2");
		EXPECT_EQ(m.read("cgroup.type"), "error -2");
	});
}

/* ---- pressure ---- */

// Two tasks runnable on one CPU in a group: CPU pressure in that group and the system's,
// none in a sibling; the counts move with the tasks and go back to zero when they stop.
TEST_F(Cgroup, GroupsKeepPressureOfTheirOwn)
{
	run([] {
		cgroup_mount m;
		ASSERT_EQ(cg_mkdir("pg"), 0);
		ASSERT_EQ(cg_mkdir("pq"), 0);
		host_spinner a, b;
		for (host_spinner *s : {&a, &b}) {
			s->task = pinned_task(host_spin, s, 3, "cg-spin");
			ASSERT_NE(s->task, nullptr);
			wake_up_process(s->task);
			ASSERT_TRUE(wait_until([&] {
				jiffy_passes();
				return s->started.load();
			}));
			// The attach call is made directly, so the locks a procs write would take are taken
			// here: cgroup_mutex outside, the attach lock inside, released in reverse.
			mutex_lock(&cgroup_mutex);
			cgroup_attach_lock(true);
			EXPECT_EQ(cgroup_attach_task(group("pg"), s->task, false), 0);
			cgroup_attach_unlock(true);
			mutex_unlock(&cgroup_mutex);
		}
		struct psi_group *pg = group("pg")->psi, *pq = group("pq")->psi;
		ASSERT_NE(pg, nullptr);
		ASSERT_NE(pq, nullptr);
		// The pressure state needs both spinners runnable on CPU 3, one of them waiting for the
		// other, so it is polled for while time passes.
		EXPECT_TRUE(wait_until([&] {
			jiffy_passes();
			return READ_ONCE(pg->pcpu[3].state_mask) & (1U << PSI_CPU_SOME);
		}));
		EXPECT_EQ(READ_ONCE(pg->pcpu[3].tasks[NR_RUNNING]), 2U);
		EXPECT_TRUE(READ_ONCE(psi_system.pcpu[3].state_mask) & (1U << PSI_CPU_SOME));
		EXPECT_EQ(READ_ONCE(pq->pcpu[3].state_mask), 0U);
		EXPECT_EQ(m.read("pg/cpu.pressure").substr(0, 11), "some avg10=");
		for (host_spinner *s : {&a, &b}) {
			s->stop = true;
			// The spinner has to be off the run queue before it is stopped, and the group's count
			// of running tasks can be back at zero only when both are.
			wait_until([&] {
				jiffy_passes();
				return !__atomic_load_n(&s->task->on_rq, __ATOMIC_ACQUIRE);
			});
			kthread_stop(s->task);
		}
		EXPECT_EQ(READ_ONCE(pg->pcpu[3].tasks[NR_RUNNING]), 0U);
		remove_all({"pg", "pq"});
	});
}

} // namespace
