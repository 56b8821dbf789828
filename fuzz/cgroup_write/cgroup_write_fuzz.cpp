// Bytes as user space writes them into the files of a small tree of groups (g, g/h, g/h/i
// with the root handing cpu, io and memory on, cpu being the scheduler's controller and
// memory the memory controller): the first byte picks the file (its top bit the cpu
// controller's files, the next the memory controller's), the rest is written in one piece. A refused write leaves the text of every file of the tree as it was;
// whatever the answer, every group's masks stay inside what its parent lets it use and its
// freezer counts agree with its frozen state; and once the tree's tasks are back at the root
// and the tree is removed, nothing it made is left allocated. A named legacy hierarchy's
// tree (l, l/m) offers its core files the same way, under the same rules, and so does a
// legacy CPU-set tree (c, c/d, without load balancing so that no input rebuilds the
// scheduler's domains) for the top bit's inputs: there every set keeps its effective CPUs
// and nodes what it asked for within its parent's, on active CPUs.
#include <string>
#include <vector>

#include "../../kernel/cgroup/tests/cgroup_fixture.h"
#include "../../kernel/cgroup/cpuset-internal.h"
#include "fuzz_kernel.h"

#include <ombri/errno.h>
#include <ombri/rcupdate.h>
#include <ombri/workqueue.h>

namespace {

using namespace cgroup_test;

// One mount for the whole run, as a system keeps /sys/fs/cgroup.
cgroup_mount *mount;
legacy_mount *legacy;
legacy_mount *cpusets;

const std::vector<std::string> groups = {"g", "g/h", "g/h/i"};
const std::vector<std::string> writable = {"cgroup.procs", "cgroup.threads", "cgroup.subtree_control", "cgroup.type",
					   "cgroup.max.depth", "cgroup.max.descendants", "cgroup.freeze"};
const std::vector<std::string> cpu_writable = {"cpu.uclamp.min", "cpu.uclamp.max", "cpu.uclamp.latency_sensitive",
					       "cpu.uclamp.sched_boost_no_override", "cpu.uclamp.colocate"};
const std::vector<std::string> memory_writable = {"memory.min", "memory.low", "memory.high", "memory.max",
						  "memory.oom.group"};
const std::vector<std::string> shown = {"memory.min", "memory.low", "memory.high", "memory.max", "memory.oom.group",
					"memory.current", "memory.events", "memory.events.local", "memory.stat", "cpu.uclamp.min", "cpu.uclamp.max", "cpu.uclamp.latency_sensitive",
					"cpu.uclamp.sched_boost_no_override", "cpu.uclamp.colocate", "cpu.stat","cgroup.subtree_control", "cgroup.type", "cgroup.max.depth",
					"cgroup.max.descendants", "cgroup.controllers", "cgroup.events", "cgroup.stat",
					"cgroup.procs", "cgroup.threads", "cgroup.freeze"};

const std::vector<std::string> legacy_groups = {"l", "l/m"};
const std::vector<std::string> legacy_writable = {"cgroup.procs", "tasks", "notify_on_release", "cgroup.clone_children",
						  "release_agent"};
// The root's pid lists would outlive an input by a second: its lists are not read.
const std::vector<std::string> legacy_shown = {"cgroup.procs", "tasks", "notify_on_release", "cgroup.clone_children"};

const std::vector<std::string> cpuset_groups = {"c", "c/d"};
const std::vector<std::string> cpuset_writable = {"cpuset.cpus",	   "cpuset.mems",	   "cpuset.cpu_exclusive",
						  "cpuset.mem_exclusive",  "cpuset.mem_hardwall",  "cpuset.memory_migrate",
						  "cpuset.memory_spread_page"};
const std::vector<std::string> cpuset_shown = {"cpuset.cpus",	       "cpuset.mems",	       "cpuset.effective_cpus",
					       "cpuset.effective_mems", "cpuset.cpu_exclusive", "cpuset.mem_exclusive",
					       "cpuset.mem_hardwall",  "cpuset.memory_migrate", "cpuset.memory_spread_page"};

std::vector<std::string> cpuset_texts(legacy_mount &c)
{
	std::vector<std::string> out;
	for (auto &g : cpuset_groups)
		for (auto &f : cpuset_shown)
			out.push_back(c.read(g + "/" + f));
	return out;
}

void check_cpusets(legacy_mount &c)
{
	using namespace cpuset_detail;
	rcu_read_lock();
	for (auto &g : cpuset_groups) {
		struct cpuset *cs = css_cs(cgroup_css(c.group(g), &cpuset_cgrp_subsys));
		struct cpuset *parent = parent_cs(cs);
		FUZZ_CHECK_MSG(cpumask_equal(&cs->effective_cpus, &cs->cpus_allowed), "%s effective CPUs", g.c_str());
		FUZZ_CHECK_MSG(cpumask_subset(&cs->effective_cpus, cpu_active_mask), "%s on inactive CPUs", g.c_str());
		FUZZ_CHECK_MSG(cpumask_subset(&cs->cpus_requested, &parent->cpus_requested), "%s outside its parent",
			       g.c_str());
		FUZZ_CHECK_MSG(nodes_subset(cs->mems_allowed, parent->mems_allowed), "%s nodes outside", g.c_str());
		FUZZ_CHECK(nodes_equal(cs->effective_mems, cs->mems_allowed));
	}
	rcu_read_unlock();
}

std::vector<std::string> legacy_texts(legacy_mount &l)
{
	std::vector<std::string> out = {l.read("release_agent"), l.read("notify_on_release"),
					l.read("cgroup.clone_children")};
	for (auto &g : legacy_groups)
		for (auto &f : legacy_shown)
			out.push_back(l.read(g + "/" + f));
	return out;
}

std::vector<std::string> texts(cgroup_mount &m)
{
	std::vector<std::string> out;
	for (auto &g : groups)
		for (auto &f : shown)
			out.push_back(m.read(g + "/" + f));
	return out;
}

void check_masks()
{
	mutex_lock(&cgroup_mutex);
	for (auto &g : groups) {
		struct cgroup *c = group(g);
		FUZZ_CHECK(c);
		FUZZ_CHECK_MSG((c->subtree_control & ~cgroup_control(c)) == 0, "%s hands on %#x of %#x", g.c_str(),
			       c->subtree_control, cgroup_control(c));
		FUZZ_CHECK((c->subtree_ss_mask & c->subtree_control) == c->subtree_control);
		FUZZ_CHECK((c->subtree_ss_mask & ~cgroup_ss_mask(c)) == 0);
	}
	mutex_unlock(&cgroup_mutex);
}

// A group reads frozen exactly when it must freeze and its own tasks and every descendant
// are frozen; its effective count is the number of freezing groups on its path.
void check_freezer()
{
	mutex_lock(&cgroup_mutex);
	spin_lock_irq(&css_set_lock);
	for (auto &g : groups) {
		struct cgroup *c = group(g);
		int tasks = 0, e_freeze = 0;
		struct cgrp_cset_link *link;
		list_for_each_entry(link, &c->cset_links, cset_link) tasks += link->cset->nr_tasks;
		for (struct cgroup *a = c; a; a = cgroup_parent(a))
			e_freeze += a->freezer.freeze;
		FUZZ_CHECK_MSG(c->freezer.e_freeze == e_freeze, "%s e_freeze %d of %d", g.c_str(), c->freezer.e_freeze,
			       e_freeze);
		FUZZ_CHECK(test_bit(CGRP_FREEZE, &c->flags) == (e_freeze > 0));
		bool frozen = e_freeze > 0 && c->freezer.nr_frozen_tasks == tasks &&
			      c->freezer.nr_frozen_descendants == c->nr_descendants;
		FUZZ_CHECK_MSG(test_bit(CGRP_FROZEN, &c->flags) == frozen, "%s frozen flag", g.c_str());
	}
	spin_unlock_irq(&css_set_lock);
	mutex_unlock(&cgroup_mutex);
}

// Every task the input moved into a tree goes back to the tree's root.
void evacuate_below(struct cgroup *root, const std::vector<std::string> &tree)
{
	for (;;) {
		struct task_struct *task = nullptr;
		for (auto it = tree.rbegin(); it != tree.rend() && !task; ++it) {
			struct css_task_iter iter;
			css_task_iter_start(&group_below(root, *it)->self, 0, &iter);
			if ((task = css_task_iter_next(&iter)))
				get_task_struct(task);
			css_task_iter_end(&iter);
		}
		if (!task)
			return;
		mutex_lock(&cgroup_mutex);
		cgroup_attach_lock(true);
		FUZZ_CHECK(cgroup_attach_task(root, task->group_leader, true) == 0);
		cgroup_attach_unlock(true);
		mutex_unlock(&cgroup_mutex);
		put_task_struct(task);
	}
}

// The legacy tree empties with no agent to run for its groups.
void evacuate_legacy(legacy_mount &l)
{
	FUZZ_CHECK(l.write("release_agent", "\n") == 1);
	FUZZ_CHECK(l.write("notify_on_release", "0") == 1);
	for (auto &g : legacy_groups)
		FUZZ_CHECK(l.write(g + "/notify_on_release", "0") == 1);
	evacuate_below(&l.root()->cgrp, legacy_groups);
}

void one_input(const uint8_t *data, size_t size)
{
	cgroup_mount &m = *mount;
	legacy_mount &l = *legacy;
	legacy_mount &c = *cpusets;
	fuzz::heap_watch watch;
	for (auto &g : groups)
		FUZZ_CHECK(cg_mkdir(g) == 0);
	for (auto &g : legacy_groups)
		FUZZ_CHECK(l.mkdir(g) == 0);
	for (auto &g : cpuset_groups) {
		FUZZ_CHECK(c.mkdir(g) == 0);
		FUZZ_CHECK(c.write(g + "/cpuset.sched_load_balance", "0") == 1);
	}
	// The top bit chooses the cpu controller's files in place of the core's on the default
	// hierarchy, the next the memory controller's; the rest picks a group and a file there
	// or on the legacy tree.
	const std::vector<std::string> &files = data[0] & 0x80 ? cpu_writable : data[0] & 0x40 ? memory_writable : writable;
	size_t v2_files = groups.size() * files.size();
	size_t legacy_files = (legacy_groups.size() + 1) * legacy_writable.size();
	size_t cpuset_files = data[0] & 0x80 ? cpuset_groups.size() * cpuset_writable.size() : 0;
	size_t pick = (data[0] & 0x3f) % (v2_files + legacy_files + cpuset_files);
	bool on_cpusets = pick >= v2_files + legacy_files;
	bool on_legacy = pick >= v2_files && !on_cpusets;
	std::string file;
	if (on_cpusets) {
		pick -= v2_files + legacy_files;
		file = cpuset_groups[pick / cpuset_writable.size()] + "/" + cpuset_writable[pick % cpuset_writable.size()];
	} else if (!on_legacy) {
		file = groups[pick / files.size()] + "/" + files[pick % files.size()];
	} else {
		pick -= v2_files;
		size_t g = pick / legacy_writable.size();
		file = (g ? legacy_groups[g - 1] + "/" : std::string()) + legacy_writable[pick % legacy_writable.size()];
	}
	std::string text((const char *)data + 1, size - 1);
	std::vector<std::string> before = texts(m), legacy_before = legacy_texts(l), cpuset_before = cpuset_texts(c);
	long r = on_cpusets ? c.write(file, text) : on_legacy ? l.write(file, text) : m.write(file, text);
	FUZZ_CHECK_MSG(r == (long)text.size() || (r < 0 && r > -4096) || (text.empty() && r == 0), "%s: %ld", file.c_str(),
		       r);
	if (r < 0) {
		FUZZ_CHECK_MSG(texts(m) == before, "%s failed with %ld and changed a file", file.c_str(), r);
		FUZZ_CHECK_MSG(legacy_texts(l) == legacy_before, "%s failed with %ld and changed a legacy file",
			       file.c_str(), r);
		FUZZ_CHECK_MSG(cpuset_texts(c) == cpuset_before, "%s failed with %ld and changed a CPU-set file",
			       file.c_str(), r);
	}
	check_masks();
	check_freezer();
	check_cpusets(c);
	evacuate_below(&cgrp_dfl_root.cgrp, groups);
	evacuate_legacy(l);
	for (auto it = legacy_groups.rbegin(); it != legacy_groups.rend(); ++it)
		FUZZ_CHECK_MSG(l.rmdir(*it) == 0, "rmdir %s", it->c_str());
	for (auto it = cpuset_groups.rbegin(); it != cpuset_groups.rend(); ++it)
		FUZZ_CHECK_MSG(c.rmdir(*it) == 0, "rmdir %s", it->c_str());
	for (auto it = groups.rbegin(); it != groups.rend(); ++it)
		FUZZ_CHECK_MSG(cg_rmdir(*it) == 0, "rmdir %s", it->c_str());
	drain();
	// The dentries the input looked up are a cache of what the tree was.
	shrink_dcache_sb(m.mnt->mnt_sb);
	shrink_dcache_sb(l.mnt->mnt_sb);
	// The set-up's writes leave their files to the deferred put.
	flush_delayed_fput();
	shrink_dcache_sb(c.mnt->mnt_sb);
	flush_delayed_fput();
	rcu_barrier();
	flush_scheduled_work();
	drain();
	watch.check();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	fuzz::quiet_console();
	sleepers::machine_env->SetUp();
	with_memory_controller = true;
	with_cpuset = true;
	boot(true);
	vfs_test::run_in_task([] {
		movable();
		mount = new cgroup_mount;
		cgroup_mount &m = *mount;
		FUZZ_CHECK(m.write("cgroup.subtree_control", "+cpu +io +memory") == 16);
		legacy = new legacy_mount({"none", "name=fz"});
		FUZZ_CHECK(legacy->error == 0);
		legacy_mount &l = *legacy;
		for (auto &g : legacy_groups)
			FUZZ_CHECK(l.mkdir(g) == 0);
		legacy_texts(l);
		for (auto it = legacy_groups.rbegin(); it != legacy_groups.rend(); ++it)
			FUZZ_CHECK(l.rmdir(*it) == 0);
		shrink_dcache_sb(l.mnt->mnt_sb);
		cpusets = new legacy_mount({"cpuset"});
		FUZZ_CHECK(cpusets->error == 0);
		for (auto &g : cpuset_groups)
			FUZZ_CHECK(cpusets->mkdir(g) == 0);
		cpuset_texts(*cpusets);
		for (auto it = cpuset_groups.rbegin(); it != cpuset_groups.rend(); ++it)
			FUZZ_CHECK(cpusets->rmdir(*it) == 0);
		shrink_dcache_sb(cpusets->mnt->mnt_sb);
		// What a first tree leaves for good (caches, the root's records) exists before any
		// input is watched.
		for (auto &g : groups)
			FUZZ_CHECK(cg_mkdir(g) == 0);
		for (auto it = groups.rbegin(); it != groups.rend(); ++it)
			FUZZ_CHECK(cg_rmdir(*it) == 0);
		drain();
		for (auto &g : groups)
			FUZZ_CHECK(cg_mkdir(g) == 0);
		texts(m);
		for (auto it = groups.rbegin(); it != groups.rend(); ++it)
			FUZZ_CHECK(cg_rmdir(*it) == 0);
		drain();
		shrink_dcache_sb(m.mnt->mnt_sb);
		flush_delayed_fput();
		rcu_barrier();
		flush_scheduled_work();
		drain();
	});
	fuzz::watch_allocations();
	fuzz::quiet_console();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1 || size > 512)
		return -1;
	vfs_test::run_in_task([&] {
		movable();
		one_input(data, size);
	});
	return 0;
}
