// Control groups from the first task on: the init task is in init_css_set before any
// allocator is up, early controllers get their root states then; the rest follows once
// memory, kernfs and the file-system registry exist. Boot options and initcalls.
#include "cgroup-internal.h"
#include "later_steps.h"

#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/fs.h>
#include <ombri/init.h>
#include <ombri/kobject.h>
#include <ombri/printk.h>
#include <ombri/proc_fs.h>
#include <ombri/string.h>
#include <ombri/sysfs.h>
#include <ombri/task.h>

namespace {

// Brings the control-group core up in two stages that share the default hierarchy's root and the
// boot task's record, init_css_set. cgroup_init_early numbers and names the controllers and sets
// up those marked early_init; cgroup_init later registers the early ids, sets up the remaining
// controllers, adds their files and registers the file systems. The boot-option handlers just
// record choices, and cgroup_init applies the controller masks, so the options have to be parsed
// before it runs. Both stages use cgroup_init_subsys, which relies on the id assigned in the early
// stage.
constexpr u16 CGROUP_FEATURE_PRESSURE = 0x1;
u16 cgroup_feature_disable_mask;

// Creates one controller's root state, puts it in init_css_set and brings it online. It takes
// cgroup_mutex itself, so the caller must not hold it. A failure at any step halts the boot, as
// there is no group to fall back to.
void cgroup_init_subsys(struct cgroup_subsys *ss, bool early)
{
	mutex_lock(&cgroup_mutex);
	idr_init(&ss->css_idr);
	INIT_LIST_HEAD(&ss->cfts);
	ss->root = &cgrp_dfl_root;
	struct cgroup_subsys_state *css = ss->css_alloc(cgroup_css(&cgrp_dfl_root.cgrp, ss));
	BUG_ON(IS_ERR_OR_NULL(css));
	init_and_link_css(css, ss, &cgrp_dfl_root.cgrp);
	// Root states are never counted nor destroyed.
	css->flags |= CSS_NO_REF;
	if (early) {
		// The id is only written down here, without an allocation in the idr; cgroup_init makes
		// the matching entry later.
		css->id = 1;
	} else {
		// The range is 1 up to but not including 2, so the root state gets id 1 or the call fails.
		css->id = idr_alloc(&ss->css_idr, css, 1, 2, GFP_KERNEL);
		BUG_ON(css->id < 0);
	}
	init_css_set.subsys[ss->id] = css;
	// Each controller adds its own bit if it has the callback: with id 3 and a fork callback this
	// ors in 1 << 3 = 8, without one it ors in 0.
	have_fork_callback |= (u16)((bool)ss->fork << ss->id);
	have_exit_callback |= (u16)((bool)ss->exit << ss->id);
	have_release_callback |= (u16)((bool)ss->release << ss->id);
	have_canfork_callback |= (u16)((bool)ss->can_fork << ss->id);
	BUG_ON(online_css(css));
	mutex_unlock(&cgroup_mutex);
}

// Splits the option at commas and matches each token against both names of each controller.
// "memory,pressure" would set the bit of a controller named memory and then the pressure feature
// bit. A controller without a legacy name is compared by its main name twice. Unknown tokens are
// ignored.
int cgroup_disable(char *str)
{
	char *token;
	while ((token = cgroup_strsep(&str, ','))) {
		// Doubled or trailing commas yield empty tokens.
		if (!*token)
			continue;
		struct cgroup_subsys *ss;
		int i;
		for_each_subsys(ss, i)
		{
			if (strcmp(token, ss->name) && strcmp(token, ss->legacy_name ? ss->legacy_name : ss->name))
				continue;
			cgroup_disabled_mask |= (u16)(1 << i);
			pr_info("cgroup: Disabling %s control group subsystem\n", ss->name);
		}
		if (!strcmp(token, "pressure")) {
			cgroup_feature_disable_mask |= CGROUP_FEATURE_PRESSURE;
			pr_info("cgroup: Disabling %s control group feature\n", token);
		}
	}
	// A __setup handler returns 1 to say that the option was consumed.
	return 1;
}
__setup("cgroup_disable=", cgroup_disable);

int enable_cgroup_debug(char *str)
{
	cgroup_debug = true;
	return 1;
}
__setup("cgroup_debug", enable_cgroup_debug);

} // namespace

bool cgroup_no_v1_named;

namespace {

// Collects the controllers to keep out of v1 mounts. "all" sets the 16 mask bits at once, but
// leaves cgroup_no_v1_named alone: named hierarchies need their own "named" token, as in
// "all,named".
int cgroup_no_v1(char *str)
{
	char *token;
	while ((token = cgroup_strsep(&str, ','))) {
		if (!*token)
			continue;
		if (!strcmp(token, "all")) {
			cgroup_no_v1_mask = (u16)~0;
			continue;
		}
		if (!strcmp(token, "named")) {
			cgroup_no_v1_named = true;
			continue;
		}
		struct cgroup_subsys *ss;
		int i;
		for_each_subsys(ss, i) if (!strcmp(token, ss->name) || !strcmp(token, ss->legacy_name))
			cgroup_no_v1_mask |= (u16)(1 << i);
	}
	return 1;
}
__setup("cgroup_no_v1=", cgroup_no_v1);

} // namespace

int cgroup_wq_init(void)
{
	// One item per CPU at a time, so that a burst of removals does not flood the pools.
	cgroup_destroy_wq = alloc_workqueue("cgroup_destroy", 0, 1);
	BUG_ON(!cgroup_destroy_wq);
	return 0;
}
core_initcall(cgroup_wq_init);

int cgroup1_wq_init(void)
{
	// One destruction at a time: they only free memory.
	cgroup_pidlist_destroy_wq = alloc_workqueue("cgroup_pidlist_destroy", 0, 1);
	BUG_ON(!cgroup_pidlist_destroy_wq);
	return 0;
}
core_initcall(cgroup1_wq_init);

int cgroup_sysfs_init(void) { return sysfs_create_group(kernel_kobj, &cgroup_sysfs_attr_group); }
subsys_initcall(cgroup_sysfs_init);

namespace {

int cgroup_namespaces_init(void) { return 0; }
subsys_initcall(cgroup_namespaces_init);

} // namespace

// The mask starts at zero, so pressure tracking is on unless cgroup_disable=pressure was given.
bool cgroup_psi_enabled(void) { return !(cgroup_feature_disable_mask & CGROUP_FEATURE_PRESSURE); }

int cgroup_init_early(void)
{
	struct cgroup_subsys *ss;
	int i;
	cgroup_init_root_group(&cgrp_dfl_root);
	cgrp_dfl_root.cgrp.self.flags |= CSS_NO_REF;
	RCU_INIT_POINTER(init_task.cgroups, &init_css_set);
	for_each_subsys(ss, i)
	{
		// A controller must bring its allocation and free callbacks, and must leave name and id
		// unset because they are filled in just below. A violation is reported, but the boot goes
		// on.
		WARN(!ss->css_alloc || !ss->css_free || ss->name || ss->id,
		     "invalid cgroup_subsys %d:%s css_alloc=%p css_free=%p id:name=%d:%s\n", i, cgroup_subsys_name[i],
		     (void *)ss->css_alloc, (void *)ss->css_free, ss->id, ss->name);
		WARN(strlen(cgroup_subsys_name[i]) > 32, "cgroup_subsys_name %s too long\n", cgroup_subsys_name[i]);
		// Id and name come before the early set-up, which uses the id as slot index and as bit
		// number in the callback masks.
		ss->id = i;
		ss->name = cgroup_subsys_name[i];
		if (!ss->legacy_name)
			ss->legacy_name = cgroup_subsys_name[i];
		if (ss->early_init)
			cgroup_init_subsys(ss, true);
	}
	return 0;
}

// Second stage, run once allocation works. cgroup_mutex is released before the controller loop
// because cgroup_init_subsys takes it again for each controller that was not set up early.
int cgroup_init(void)
{
	struct cgroup_subsys *ss;
	int ssid;
	BUG_ON(cgroup_init_cftypes(nullptr, cgroup_base_files));
	BUG_ON(cgroup_init_cftypes(nullptr, cgroup1_base_files));
	cgroup_rstat_boot();
	mutex_lock(&cgroup_mutex);
	// The boot task's record is hashed under its (still empty) states.
	css_set_hash_add(&init_css_set);
	BUG_ON(cgroup_setup_root(&cgrp_dfl_root, 0));
	mutex_unlock(&cgroup_mutex);
	for_each_subsys(ss, ssid)
	{
		if (ss->early_init) {
			struct cgroup_subsys_state *css = init_css_set.subsys[ss->id];
			// Early states already carry id 1 but have no idr entry; this reserves the same number
			// for them.
			css->id = idr_alloc(&ss->css_idr, css, 1, 2, GFP_KERNEL);
			BUG_ON(css->id < 0);
		} else {
			cgroup_init_subsys(ss, false);
		}
		list_add_tail(&init_css_set.e_cset_node[ssid], &cgrp_dfl_root.cgrp.e_csets[ssid]);
		// A disabled controller still has a root state and its list link, but it gets no bit in
		// subsys_mask, no files and no bind call.
		if (cgroup_disabled_mask & (1 << ssid))
			continue;
		if (cgroup_no_v1_mask & (1 << ssid))
			pr_info("Disabling %s control group subsystem in v1 mounts\n", ss->name);
		cgrp_dfl_root.subsys_mask |= 1U << ss->id;
		WARN_ON(ss->implicit_on_dfl && !ss->threaded);
		// Implicit controllers are tested first, so one without default-hierarchy files is still
		// implicit and not inhibited.
		if (ss->implicit_on_dfl)
			cgrp_dfl_implicit_ss_mask |= (u16)(1 << ss->id);
		else if (!ss->dfl_cftypes)
			cgrp_dfl_inhibit_ss_mask |= (u16)(1 << ss->id);
		if (ss->threaded)
			cgrp_dfl_threaded_ss_mask |= (u16)(1 << ss->id);
		// One shared table is registered once for both kinds of hierarchy; different tables are
		// registered separately. Two null tables also compare equal and take the first branch.
		if (ss->dfl_cftypes == ss->legacy_cftypes) {
			WARN_ON(cgroup_add_cftypes(ss, ss->dfl_cftypes));
		} else {
			WARN_ON(cgroup_add_dfl_cftypes(ss, ss->dfl_cftypes));
			WARN_ON(cgroup_add_legacy_cftypes(ss, ss->legacy_cftypes));
		}
		if (ss->bind)
			ss->bind(init_css_set.subsys[ssid]);
		mutex_lock(&cgroup_mutex);
		css_populate_dir(init_css_set.subsys[ssid]);
		mutex_unlock(&cgroup_mutex);
	}
	// Its states changed under it.
	spin_lock_irq(&css_set_lock);
	css_set_rehash(&init_css_set);
	spin_unlock_irq(&css_set_lock);

	// From here on failures only warn: the boot continues without the entry concerned.
	WARN_ON(sysfs_create_mount_point(fs_kobj, "cgroup"));
	WARN_ON(register_filesystem(&cgroup_fs_type));
	WARN_ON(register_filesystem(&cgroup2_fs_type));
	WARN_ON(!proc_create_single("cgroups", 0, nullptr, proc_cgroupstats_show));
	WARN_ON(register_filesystem(&cpuset_fs_type));
	return 0;
}
