// Host tests of control groups: the core booted once per test program with test controllers
// in five of the six slots (the freezer's stays empty unless a program asks for the real
// legacy freezer), a "cgroup2" mount beside proc's,
// and helpers that make, remove and look up groups, write and read their files, and wait
// for the staged destruction to finish.
//
// The slots: cpuset a domain controller with broken_hierarchy; cpu a threaded one; cpuacct
// one without default-hierarchy files; io one that depends on memory; memory a domain
// controller whose css_online can be made to fail. Each keeps counts of its callbacks.
#pragma once

#include "../../../fs/proc/tests/proc_fixture.h"
#include "../../../lib/tests/console_text.h"
#include "../cgroup-internal.h"
#include "../cgroup_trace.h"
#include "../../../fs/kernfs/kernfs-internal.h"

#include <atomic>
#include <string>
#include <vector>

#include <ombri/cgroup.h>
#include <ombri/kobject.h>
#include <ombri/memcontrol.h>
#include <ombri/mount.h>
#include <ombri/rcupdate.h>
#include <ombri/sched/signal.h>
#include <ombri/slab.h>
#include <ombri/workqueue.h>

extern "C" int ksysfs_init(void);
extern struct cgroup_subsys io_cgrp_subsys;

namespace cgroup_test {

struct counts {
	std::atomic<int> alloc{0}, online{0}, offline{0}, freed{0}, can_attach{0}, attach{0}, cancel_attach{0};
};
inline counts count[CGROUP_SUBSYS_COUNT];
inline std::atomic<bool> fail_online[CGROUP_SUBSYS_COUNT];
inline std::atomic<int> fail_can_attach[CGROUP_SUBSYS_COUNT];

template <int N> struct cgroup_subsys_state *test_alloc(struct cgroup_subsys_state *parent)
{
	count[N].alloc++;
	return static_cast<struct cgroup_subsys_state *>(kzalloc(sizeof(struct cgroup_subsys_state), GFP_KERNEL));
}
template <int N> int test_online(struct cgroup_subsys_state *css)
{
	if (fail_online[N] && css->parent)
		return -ENOSPC;
	count[N].online++;
	return 0;
}
template <int N> void test_offline(struct cgroup_subsys_state *css) { count[N].offline++; }
template <int N> void test_free(struct cgroup_subsys_state *css)
{
	count[N].freed++;
	kfree(css);
}
template <int N> int test_can_attach(struct cgroup_taskset *tset)
{
	count[N].can_attach++;
	return fail_can_attach[N];
}
template <int N> void test_attach(struct cgroup_taskset *tset) { count[N].attach++; }
template <int N> void test_cancel_attach(struct cgroup_taskset *tset) { count[N].cancel_attach++; }

inline int x_show(struct seq_file *sf, void *v)
{
	seq_puts(sf, "0\n");
	return 0;
}

// One file each ("<name>.x"), in tables of their own.
inline struct cftype files[CGROUP_SUBSYS_COUNT][2];

template <int N> void fill(struct cgroup_subsys *ss, bool with_files)
{
	ss->css_alloc = test_alloc<N>;
	ss->css_online = test_online<N>;
	ss->css_offline = test_offline<N>;
	ss->css_free = test_free<N>;
	ss->can_attach = test_can_attach<N>;
	ss->attach = test_attach<N>;
	ss->cancel_attach = test_cancel_attach<N>;
	if (with_files) {
		files[N][0] = {};
		files[N][0].name[0] = 'x';
		files[N][0].seq_show = x_show;
		ss->dfl_cftypes = files[N];
		ss->legacy_cftypes = files[N];
	}
}

inline struct cgroup_subsys test_ss[CGROUP_SUBSYS_COUNT];

inline struct cgroup_subsys *ss_of(int id) { return cgroup_subsys[id]; }

// Set before the first boot() by the programs that test the real legacy freezer, and by
// those that test the real CPU-set controller in slot 0.
inline bool with_legacy_freezer;
inline bool with_cpuset;
// Set before the first boot() by the programs that test the real memory controller.
inline bool with_memory_controller;
// Set before the first boot() by the programs that test the real I/O controller.
inline bool with_io_controller;

// Boots the core once, as start_kernel and the initcalls would. With sched_controllers
// the cpu and cpuacct slots keep the scheduler's real controllers.
inline void boot(bool sched_controllers = false)
{
	static bool up;
	proc_test::machine_up();
	if (up)
		return;
	up = true;
	if (!kernel_kobj)
		ASSERT_EQ(ksysfs_init(), 0);
	fill<cpuset_cgrp_id>(&test_ss[cpuset_cgrp_id], true);
	test_ss[cpuset_cgrp_id].broken_hierarchy = true;
	fill<cpu_cgrp_id>(&test_ss[cpu_cgrp_id], true);
	test_ss[cpu_cgrp_id].threaded = true;
	fill<cpuacct_cgrp_id>(&test_ss[cpuacct_cgrp_id], false);
	fill<io_cgrp_id>(&test_ss[io_cgrp_id], true);
	test_ss[io_cgrp_id].depends_on = 1 << memory_cgrp_id;
	fill<memory_cgrp_id>(&test_ss[memory_cgrp_id], true);
	for (int i = 0; i < freezer_cgrp_id; i++)
		if ((!sched_controllers || (i != cpu_cgrp_id && i != cpuacct_cgrp_id)) && !(with_cpuset && i == cpuset_cgrp_id))
			cgroup_subsys[i] = &test_ss[i];
	if (with_memory_controller)
		cgroup_subsys[memory_cgrp_id] = &memory_cgrp_subsys;
	if (with_io_controller)
		cgroup_subsys[io_cgrp_id] = &io_cgrp_subsys;
	// The legacy freezer only where a test program asks for it.
	if (!with_legacy_freezer)
		cgroup_subsys[freezer_cgrp_id] = nullptr;
	ASSERT_EQ(cgroup_init_early(), 0);
	ASSERT_EQ(cgroup_wq_init(), 0);
	ASSERT_EQ(cgroup1_wq_init(), 0);
	ASSERT_EQ(cgroup_init(), 0);
	ASSERT_EQ(cgroup_sysfs_init(), 0);
}

// Waits for every queued destruction stage (grace periods, then the queues: the group's
// program state lets its group go from the system queue) to run.
inline void drain(int rounds = 6)
{
	for (int i = 0; i < rounds; i++) {
		rcu_barrier();
		flush_workqueue(system_wq);
		flush_workqueue(cgroup_destroy_wq);
	}
}

// Tasks of the test are kernel tasks bound to their CPU; here they play user processes,
// which may be moved.
inline void movable() { current->flags &= ~PF_NO_SETAFFINITY; }

// One mount parameter from "key" or "key=value".
inline int parse_option(struct fs_context *fc, const std::string &o)
{
	size_t eq = o.find('=');
	std::string key = o.substr(0, eq);
	return eq == std::string::npos ? vfs_parse_fs_string(fc, key.c_str(), nullptr, 0)
				       : vfs_parse_fs_string(fc, key.c_str(), o.c_str() + eq + 1, o.size() - eq - 1);
}

// A mount of the given type with its options, or null with the error; the context is the
// caller's to put.
inline struct vfsmount *mount_with(const char *type_name, const std::vector<std::string> &opts, struct fs_context **fc,
				   int *error)
{
	struct file_system_type *type = get_fs_type(type_name);
	EXPECT_NE(type, nullptr);
	*fc = fs_context_for_mount(type, 0);
	put_filesystem(type);
	EXPECT_FALSE(IS_ERR(*fc));
	for (auto &o : opts) {
		*error = parse_option(*fc, o);
		if (*error)
			return nullptr;
	}
	struct vfsmount *m = fc_mount(*fc);
	if (IS_ERR(m)) {
		*error = (int)PTR_ERR(m);
		return nullptr;
	}
	return m;
}

struct cgroup_mount : vfs_test::mount_paths {
	struct fs_context *fc = nullptr;
	int error = 0;
	explicit cgroup_mount(std::vector<std::string> flags = {})
	{
		mnt = mount_with("cgroup2", flags, &fc, &error);
	}
	~cgroup_mount()
	{
		flush_delayed_fput();
		if (mnt)
			mntput(mnt);
		if (fc)
			put_fs_context(fc);
	}
};

// A group by path from a hierarchy's root group ("" is the root).
inline struct cgroup *group_below(struct cgroup *root, const std::string &path)
{
	if (path.empty())
		return root;
	struct kernfs_node *kn = kernfs_walk_and_get(root->kn, path.c_str());
	if (!kn)
		return nullptr;
	auto *cgrp = static_cast<struct cgroup *>(kn->priv);
	kernfs_put(kn);
	return cgrp;
}

// A group by path from the default root.
inline struct cgroup *group(const std::string &path) { return group_below(&cgrp_dfl_root.cgrp, path); }

inline int mkdir_below(struct cgroup *root, const std::string &path)
{
	size_t slash = path.rfind('/');
	std::string parent = slash == std::string::npos ? "" : path.substr(0, slash);
	std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
	struct cgroup *p = group_below(root, parent);
	if (!p)
		return -ENOENT;
	// As the directory operation of kernfs calls it: with the parent held active.
	if (!kernfs_active_get(p->kn))
		return -ENODEV;
	int ret = cgroup_mkdir(p->kn, name.c_str(), 0755);
	kernfs_active_put(p->kn);
	return ret;
}

inline int cg_mkdir(const std::string &path) { return mkdir_below(&cgrp_dfl_root.cgrp, path); }

inline int rmdir_below(struct cgroup *root, const std::string &path)
{
	struct cgroup *c = group_below(root, path);
	if (!c)
		return -ENOENT;
	struct kernfs_node *kn = c->kn;
	kernfs_get(kn);
	if (!kernfs_active_get(kn)) {
		kernfs_put(kn);
		return -ENODEV;
	}
	int ret = cgroup_rmdir(kn);
	kernfs_active_put(kn);
	kernfs_put(kn);
	return ret;
}

inline int cg_rmdir(const std::string &path) { return rmdir_below(&cgrp_dfl_root.cgrp, path); }


// Removes groups deepest first and waits until they are freed.
inline void remove_all(std::vector<std::string> paths)
{
	for (auto it = paths.rbegin(); it != paths.rend(); ++it)
		EXPECT_EQ(cg_rmdir(*it), 0) << *it;
	drain();
}

inline std::string path_of(const std::string &group_path, const std::string &file)
{
	return group_path.empty() ? file : group_path + "/" + file;
}

// A kernel task that moves itself into a group and stays there until released.
struct member {
	sim_task t;
	struct completion moved, release;
	std::atomic<long> result{1};
	member(vfs_test::mount_paths &m, const std::string &grp, unsigned int cpu = 2, const char *file = "cgroup.procs")
	{
		init_completion(&moved);
		init_completion(&release);
		t.start(cpu, [this, &m, grp, file] {
			movable();
			result = m.write(path_of(grp, file), "0");
			complete(&moved);
			wait_for_completion(&release);
		});
		wait_for_completion(&moved);
	}
	~member() { leave(); }
	void leave()
	{
		if (t.done())
			return;
		complete(&release);
		EXPECT_TRUE(t.finish());
		// Its group counts it until it has gone through the exit.
		EXPECT_TRUE(wait_until([&] { return READ_ONCE(t.task()->exit_state) != 0; }));
	}
	struct task_struct *task() const { return t.task(); }
};

// The "<path> <value>" lines one of the core's notification events (populated, frozen) gave
// while the probe lived.
using notify_fn = void (*)(void *, struct cgroup *, const char *, int);
template <int (*reg)(notify_fn, void *), int (*unreg)(notify_fn, void *)> struct event_probe {
	std::vector<std::string> lines;
	static void probe(void *data, struct cgroup *cgrp, const char *path, int val)
	{
		static_cast<event_probe *>(data)->lines.push_back(std::string(path) + " " + std::to_string(val));
	}
	event_probe() { EXPECT_EQ(reg(probe, this), 0); }
	~event_probe()
	{
		unreg(probe, this);
		tracepoint_synchronize_unregister();
	}
};

// A "cgroup" mount from options of the form "key" or "key=value".
struct legacy_mount : vfs_test::mount_paths {
	struct fs_context *fc = nullptr;
	int error = 0;
	explicit legacy_mount(std::vector<std::string> opts)
	{
		mnt = mount_with("cgroup", opts, &fc, &error);
		// Unmounted at once, not by a deferred work of the mount code.
		if (mnt)
			mnt->mnt_flags |= MNT_INTERNAL;
	}
	~legacy_mount() { umount(); }
	void umount()
	{
		flush_delayed_fput();
		if (mnt)
			mntput(mnt);
		mnt = nullptr;
		if (fc)
			put_fs_context(fc);
		fc = nullptr;
		// The hierarchy goes when its last mount does; its controllers return home.
		drain();
	}
	struct cgroup_root *root() const
	{
		return static_cast<struct cgroup *>(kernfs_root_from_sb(mnt->mnt_sb)->kn->priv)->root;
	}
	struct cgroup *group(const std::string &path) const { return group_below(&root()->cgrp, path); }
	int mkdir(const std::string &path) { return mkdir_below(&root()->cgrp, path); }
	int rmdir(const std::string &path) { return rmdir_below(&root()->cgrp, path); }
};

inline std::string captured(std::function<void()> fn) { return vfs_test::captured(std::move(fn)); }

} // namespace cgroup_test
