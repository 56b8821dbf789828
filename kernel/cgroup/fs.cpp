// The "cgroup2" file system of the default hierarchy: mount contexts, options, the root of
// a mount inside a cgroup namespace, setting up a hierarchy's kernfs tree, /proc/cgroups,
// and /sys/kernel/cgroup with what delegation and mounts support.
#include "cgroup-internal.h"
#include "later_steps.h"
#include "cgroup_trace.h"

#include <asm/page.h>
#include <ombri/dcache.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/fs.h>
#include <ombri/fs_parser.h>
#include <ombri/kobject.h>
#include <ombri/printk.h>
#include <ombri/seq_file.h>
#include <ombri/slab.h>
#include <ombri/sprintf.h>
#include <ombri/string.h>
#include <ombri/sysfs.h>
#include <ombri/user_namespace.h>

// Turns mount requests into kernfs superblocks over a cgroup hierarchy. cgroup_init_fs_context
// allocates the context and picks an operations table by file system type; parsing only records
// options in the context, the get_tree step picks the root and hands over to cgroup_do_get_tree,
// and cgroup_kill_sb later drops the root reference the superblock held. Separately,
// cgroup_setup_root builds a hierarchy's tree and links its root group to the existing css_sets,
// with cgroup_mutex held by the caller. The default hierarchy's flags live in cgrp_dfl_root and
// are shared by its mounts.
#define CGROUP2_SUPER_MAGIC 0x63677270
#define CGROUP_SUPER_MAGIC 0x27e0eb

namespace {

// Maps hierarchy ids to their roots; it changes only with cgroup_mutex held.
DEFINE_IDR(cgroup_hierarchy_idr);

// fs_parse returns these values, so the table below and the switch in cgroup2_parse_param must
// agree on them.
enum cgroup2_param { Opt_nsdelegate, Opt_memory_localevents };

const struct fs_parameter_spec cgroup2_param_specs[] = {
	fsparam_flag("nsdelegate", Opt_nsdelegate),
	fsparam_flag("memory_localevents", Opt_memory_localevents),
	{},
};

const struct fs_parameter_description cgroup2_fs_parameters = {
	.name = "cgroup2",
	.specs = cgroup2_param_specs,
};

// Collects the options in the context only. The shared root flags change later, in
// apply_cgroup_root_flags, so a mount that fails halfway leaves them as they were.
int cgroup2_parse_param(struct fs_context *fc, struct fs_parameter *param)
{
	struct cgroup_fs_context *ctx = cgroup_fc2context(fc);
	struct fs_parse_result result;
	int opt = fs_parse(fc, &cgroup2_fs_parameters, param, &result);
	if (opt < 0)
		return opt;
	switch (opt) {
	case Opt_nsdelegate:
		ctx->flags |= CGRP_ROOT_NS_DELEGATE;
		return 0;
	case Opt_memory_localevents:
		ctx->flags |= CGRP_ROOT_MEMORY_LOCAL_EVENTS;
		return 0;
	}
	return -EINVAL;
}

// Only the initial namespace sets the default hierarchy's flags; from any other the
// request is ignored.
void apply_cgroup_root_flags(unsigned int root_flags)
{
	if (current_cgroup_ns() != &init_cgroup_ns)
		return;
	// Both flags are assigned, not added, so an option left out is switched off. A remount with
	// only "nsdelegate" sets the first flag and clears the second for the whole hierarchy.
	if (root_flags & CGRP_ROOT_NS_DELEGATE)
		cgrp_dfl_root.flags |= CGRP_ROOT_NS_DELEGATE;
	else
		cgrp_dfl_root.flags &= ~CGRP_ROOT_NS_DELEGATE;
	if (root_flags & CGRP_ROOT_MEMORY_LOCAL_EVENTS)
		cgrp_dfl_root.flags |= CGRP_ROOT_MEMORY_LOCAL_EVENTS;
	else
		cgrp_dfl_root.flags &= ~CGRP_ROOT_MEMORY_LOCAL_EVENTS;
}

// Reads the shared flags, so the options shown are the same whichever mount set them.
int cgroup_show_options(struct seq_file *seq, struct kernfs_root *kf_root)
{
	if (cgrp_dfl_root.flags & CGRP_ROOT_NS_DELEGATE)
		seq_puts(seq, ",nsdelegate");
	if (cgrp_dfl_root.flags & CGRP_ROOT_MEMORY_LOCAL_EVENTS)
		seq_puts(seq, ",memory_localevents");
	return 0;
}

// Returns 0 even from a namespace whose request is ignored.
int cgroup_reconfigure(struct fs_context *fc)
{
	apply_cgroup_root_flags(cgroup_fc2context(fc)->flags);
	return 0;
}

int cgroup_get_tree(struct fs_context *fc)
{
	struct cgroup_fs_context *ctx = cgroup_fc2context(fc);
	// From the first mount on, the per-process "cgroup" file shows the default hierarchy.
	WRITE_ONCE(cgrp_dfl_visible, true);
	// This reference is meant for the superblock. cgroup_do_get_tree puts it again if no new
	// superblock was made; otherwise cgroup_kill_sb puts it at the end.
	cgroup_get(&cgrp_dfl_root.cgrp);
	ctx->root = &cgrp_dfl_root;
	int ret = cgroup_do_get_tree(fc);
	if (!ret)
		apply_cgroup_root_flags(ctx->flags);
	return ret;
}

void cgroup_fs_context_free(struct fs_context *fc)
{
	struct cgroup_fs_context *ctx = cgroup_fc2context(fc);
	kfree(ctx->name);
	kfree(ctx->release_agent);
	put_cgroup_ns(ctx->ns);
	// kfc is embedded in ctx, so ctx itself is freed last.
	kernfs_free_fs_context(fc);
	kfree(ctx);
}

const struct fs_context_operations cgroup_fs_context_ops = {
	.free = cgroup_fs_context_free,
	.parse_param = cgroup2_parse_param,
	.get_tree = cgroup_get_tree,
	.reconfigure = cgroup_reconfigure,
};

const struct fs_context_operations cgroup1_fs_context_ops = {
	.free = cgroup_fs_context_free,
	.parse_param = cgroup1_parse_param,
	.get_tree = cgroup1_get_tree,
	.reconfigure = cgroup1_reconfigure,
};

} // namespace

int cgroup_init_fs_context(struct fs_context *fc)
{
	// Zeroed memory leaves name and release_agent null, and kfree accepts null, so
	// cgroup_fs_context_free can run on a context that no option ever touched.
	auto *ctx = static_cast<struct cgroup_fs_context *>(kzalloc(sizeof(struct cgroup_fs_context), GFP_KERNEL));
	if (!ctx)
		return -ENOMEM;
	// Tasks go on their records' lists from the first mount of any kind on.
	if (!READ_ONCE(cgroup_task_lists_in_use))
		cgroup_enable_task_cg_lists();
	ctx->ns = current_cgroup_ns();
	get_cgroup_ns(ctx->ns);
	// fs_private points at the embedded kfc, not at ctx; cgroup_fc2context leads back to ctx.
	fc->fs_private = &ctx->kfc;
	// Every type other than cgroup2 gets the legacy table here; cpuset_init_fs_context then
	// replaces it with its own.
	fc->ops = fc->fs_type == &cgroup2_fs_type ? &cgroup_fs_context_ops : &cgroup1_fs_context_ops;
	put_user_ns(fc->user_ns);
	fc->user_ns = get_user_ns(&init_user_ns);
	fc->global = true;
	return 0;
}

namespace {

// Appends one line for each delegatable file and returns the length counted. A prefix "cpu" and a
// file "weight" give "cpu.weight"; without a prefix the bare name is written. A null table gives
// 0, and an entry with an empty name ends a table.
ssize_t show_delegatable_files(struct cftype *files, char *buf, ssize_t size, const char *prefix)
{
	ssize_t ret = 0;
	for (struct cftype *cft = files; cft && cft->name[0] != '\0'; cft++) {
		if (!(cft->flags & CFTYPE_NS_DELEGATABLE))
			continue;
		if ((cft->flags & CFTYPE_PRESSURE) && !cgroup_psi_enabled())
			continue;
		if (prefix)
			ret += snprintf(buf + ret, (size_t)(size - ret), "%s.", prefix);
		ret += snprintf(buf + ret, (size_t)(size - ret), "%s\n", cft->name);
		// snprintf returns the length it wanted to write, not what it stored. A 12-byte line in a
		// 10-byte buffer gives ret 12, so reaching size means the text was cut.
		if (WARN_ON(ret >= size))
			break;
	}
	return ret;
}

ssize_t delegate_show(struct kobject *kobj, struct kobj_attribute *attr, char *buf)
{
	ssize_t size = PAGE_SIZE;
	ssize_t ret = show_delegatable_files(cgroup_base_files, buf, size, nullptr);
	struct cgroup_subsys *ss;
	int ssid;
	for_each_subsys(ss, ssid)
	{
		// Each table gets what is left of the page: after 300 bytes of a 4096-byte page, the next
		// one starts at buf + 300 with 3796 bytes to use.
		ret += show_delegatable_files(ss->dfl_cftypes, buf + ret, size - ret, ss->name);
		if (ret >= size)
			break;
	}
	return ret;
}

// The list is written by hand, so an option added to cgroup2_param_specs shows up here only if
// this string is extended too.
ssize_t features_show(struct kobject *kobj, struct kobj_attribute *attr, char *buf)
{
	return snprintf(buf, PAGE_SIZE, "nsdelegate\nmemory_localevents\n");
}

struct kobj_attribute cgroup_delegate_attr = __ATTR_RO(delegate);
struct kobj_attribute cgroup_features_attr = __ATTR_RO(features);
struct attribute *cgroup_sysfs_attrs[] = {&cgroup_delegate_attr.attr, &cgroup_features_attr.attr, nullptr};

} // namespace

const struct attribute_group cgroup_sysfs_attr_group = {
	.name = "cgroup",
	.attrs = cgroup_sysfs_attrs,
};

struct kernfs_syscall_ops cgroup_kf_syscall_ops = {
	.show_options = cgroup_show_options,
	.mkdir = cgroup_mkdir,
	.rmdir = cgroup_rmdir,
	.show_path = cgroup_show_path,
};

void cgroup_kill_sb(struct super_block *sb)
{
	// The root is looked up first, because kernfs_kill_sb at the end tears down the superblock it
	// is read from.
	struct kernfs_root *kf_root = kernfs_root_from_sb(sb);
	struct cgroup *root_cgrp = static_cast<struct cgroup *>(kf_root->kn->priv);
	struct cgroup_root *root = root_cgrp ? root_cgrp->root : nullptr;
	// The default hierarchy is never destroyed; an empty legacy one goes with its mount.
	if (root && list_empty(&root->cgrp.self.children) && root != &cgrp_dfl_root &&
	    !percpu_ref_is_dying(&root->cgrp.self.refcnt))
		percpu_ref_kill(&root->cgrp.self.refcnt);
	// Puts the reference the superblock held. If a legacy root was killed above and this was its
	// last reference, css_release starts the path that ends in cgroup_destroy_root.
	if (root)
		cgroup_put(&root->cgrp);
	kernfs_kill_sb(sb);
}

struct file_system_type cgroup2_fs_type = {
	.name = "cgroup2",
	.fs_flags = FS_USERNS_MOUNT,
	.init_fs_context = cgroup_init_fs_context,
	.kill_sb = cgroup_kill_sb,
};

namespace {

// The old CPU-set file system: a legacy hierarchy of the cpuset controller alone, its
// files without the prefix, with the agent old user space installed. It takes no options.
const struct fs_context_operations cpuset_fs_context_ops = {
	.free = cgroup_fs_context_free,
	.get_tree = cgroup1_get_tree,
};

int cpuset_init_fs_context(struct fs_context *fc)
{
	char *agent = kstrdup("/sbin/cpuset_release_agent", GFP_USER);
	// Until agent is stored in ctx nothing else owns it, so a failure here has to free it.
	// Afterwards cgroup_fs_context_free does.
	int ret = cgroup_init_fs_context(fc);
	if (ret) {
		kfree(agent);
		return ret;
	}
	fc->ops = &cpuset_fs_context_ops;
	struct cgroup_fs_context *ctx = cgroup_fc2context(fc);
	// The mask has one bit for each controller id; an id of 3, for example, would give 1 << 3 = 8.
	ctx->subsys_mask = 1 << cpuset_cgrp_id;
	ctx->flags |= CGRP_ROOT_NOPREFIX;
	ctx->release_agent = agent;
	// The mount is shown as what it is: a "cgroup" one.
	get_filesystem(&cgroup_fs_type);
	// fc->fs_type owns one reference, so the old type's reference is given back as the new one
	// takes its place.
	put_filesystem(fc->fs_type);
	fc->fs_type = &cgroup_fs_type;
	return 0;
}

} // namespace

struct file_system_type cpuset_fs_type = {
	.name = "cpuset",
	.fs_flags = FS_USERNS_MOUNT,
	.init_fs_context = cpuset_init_fs_context,
};

// Last step of a mount. Expects ctx->root to be set and a reference to its root group to be held;
// that reference passes to a new superblock or is put before returning.
int cgroup_do_get_tree(struct fs_context *fc)
{
	struct cgroup_fs_context *ctx = cgroup_fc2context(fc);
	ctx->kfc.root = ctx->root->kf_root;
	ctx->kfc.magic = fc->fs_type == &cgroup2_fs_type ? CGROUP2_SUPER_MAGIC : CGROUP_SUPER_MAGIC;
	int ret = kernfs_get_tree(fc);
	// Inside a cgroup namespace the mount's root is the namespace's own group.
	if (!ret && ctx->ns != &init_cgroup_ns) {
		struct super_block *sb = fc->root->d_sb;
		mutex_lock(&cgroup_mutex);
		spin_lock_irq(&css_set_lock);
		// The namespace's css_set is tied to a group in each hierarchy; this picks the one in the
		// hierarchy being mounted. The locks keep those links still during the lookup.
		struct cgroup *cgrp = cset_cgroup_from_root(ctx->ns->root_cset, ctx->root);
		spin_unlock_irq(&css_set_lock);
		mutex_unlock(&cgroup_mutex);
		struct dentry *nsdentry = kernfs_node_dentry(cgrp->kn, sb);
		// The dentry of the hierarchy's root is given up whether or not the lookup worked. On an
		// error the superblock is released as well, and fc->root becomes null so that no error
		// pointer is left in it.
		dput(fc->root);
		if (IS_ERR(nsdentry)) {
			deactivate_locked_super(sb);
			ret = (int)PTR_ERR(nsdentry);
			nsdentry = nullptr;
		}
		fc->root = nsdentry;
	}
	// A reused superblock already holds a reference from the mount that created it. Putting the
	// extra one keeps a single reference for each superblock, which matches the single put in
	// cgroup_kill_sb.
	if (!ctx->kfc.new_sb_created)
		cgroup_put(&ctx->root->cgrp);
	return ret;
}

// Expects a root prepared by cgroup_init_root_group and cgroup_mutex held. The kernfs nodes are
// created deactivated and shown only by kernfs_activate, when controllers and links are in place.
int cgroup_setup_root(struct cgroup_root *root, u16 ss_mask)
{
	struct cgroup *root_cgrp = &root->cgrp;
	struct list_head tmp_links;
	int ret;
	cgroup_assert_mutex_locked();
	ret = percpu_ref_init(&root_cgrp->self.refcnt, css_release, 0, GFP_KERNEL);
	if (ret)
		return ret;
	// The range from 1 up to but excluding 2 holds one number, so a root group always has id 1;
	// cgroup_create hands out ids from 2.
	root_cgrp->id = idr_alloc(&root->cgroup_idr, root_cgrp, 1, 2, GFP_KERNEL);
	if (root_cgrp->id < 0) {
		ret = root_cgrp->id;
		goto cancel_ref;
	}
	// One link per record; only holders of cgroup_mutex make records.
	INIT_LIST_HEAD(&tmp_links);
	// Allocated ahead because GFP_KERNEL may sleep, which is not allowed under css_set_lock below.
	// With 40 records, 80 links are made; the loop over the table takes 40 and the rest are freed
	// at free_links.
	for (int i = 0; i < 2 * css_set_count; i++) {
		auto *link = static_cast<struct cgrp_cset_link *>(kzalloc(sizeof(struct cgrp_cset_link), GFP_KERNEL));
		if (!link) {
			ret = -ENOMEM;
			goto free_links;
		}
		list_add(&link->cset_link, &tmp_links);
	}
	ret = idr_alloc_cyclic(&cgroup_hierarchy_idr, root, 0, 0, GFP_KERNEL);
	if (ret < 0)
		goto free_links;
	root->hierarchy_id = ret;
	root->kf_root = kernfs_create_root(root == &cgrp_dfl_root ? &cgroup_kf_syscall_ops : &cgroup1_kf_syscall_ops,
					   KERNFS_ROOT_CREATE_DEACTIVATED | KERNFS_ROOT_SUPPORT_EXPORTOP, root_cgrp);
	if (IS_ERR(root->kf_root)) {
		ret = (int)PTR_ERR(root->kf_root);
		goto exit_root_id;
	}
	root_cgrp->kn = root->kf_root->kn;
	// The root is at level 0, so its only ancestor slot holds its own id.
	root_cgrp->ancestor_ids[0] = root_cgrp->id;
	ret = css_populate_dir(&root_cgrp->self);
	if (ret)
		goto destroy_root;
	ret = rebind_subsystems(root, ss_mask);
	if (ret)
		goto destroy_root;
	// Only the default hierarchy runs programs; its root holds the first arrays.
	if (root == &cgrp_dfl_root) {
		ret = cgroup_bpf_inherit(root_cgrp);
		WARN_ON_ONCE(ret);
	}
	trace_cgroup_setup_root(root);
	// Nothing jumps to an error label from here on, so the hierarchy can go on the global list.
	list_add(&root->root_list, &cgroup_roots);
	cgroup_root_count++;
	spin_lock_irq(&css_set_lock);
	for (auto &bucket : css_set_table) {
		struct css_set *cset;
		hlist_for_each_entry(cset, &bucket, hlist)
		{
			// Each existing record gets a link that sits on two lists, the group's and the
			// record's, so either side can find the other. This puts every existing task in the
			// new root group.
			struct cgrp_cset_link *link = list_first_entry(&tmp_links, struct cgrp_cset_link, cset_link);
			link->cset = cset;
			link->cgrp = root_cgrp;
			list_move_tail(&link->cset_link, &root_cgrp->cset_links);
			list_add_tail(&link->cgrp_link, &cset->cgrp_links);
			if (root == &cgrp_dfl_root)
				cset->dfl_cgrp = root_cgrp;
			// The count starts from the present state: of three records, two with tasks, it rises
			// by 2.
			if (css_set_populated(cset))
				root_cgrp->nr_populated_csets++;
		}
	}
	spin_unlock_irq(&css_set_lock);
	BUG_ON(!list_empty(&root_cgrp->self.children));
	BUG_ON(atomic_read(&root->nr_cgrps) != 1);
	kernfs_activate(root_cgrp->kn);
	ret = 0;
	// Success passes through free_links too, to give back the links that were not used.
	goto free_links;
destroy_root:
	kernfs_destroy_root(root->kf_root);
	root->kf_root = nullptr;
exit_root_id:
	idr_remove(&cgroup_hierarchy_idr, (unsigned long)root->hierarchy_id);
cancel_ref:
	percpu_ref_exit(&root_cgrp->self.refcnt);
free_links:
	struct cgrp_cset_link *link, *tmp;
	list_for_each_entry_safe(link, tmp, &tmp_links, cset_link)
	{
		list_del(&link->cset_link);
		kfree(link);
	}
	return ret;
}

// The id table is local to this file, so cgroup_destroy_root returns its id through this call.
void cgroup_exit_root_id(struct cgroup_root *root)
{
	cgroup_assert_mutex_locked();
	idr_remove(&cgroup_hierarchy_idr, (unsigned long)root->hierarchy_id);
}

int proc_cgroupstats_show(struct seq_file *m, void *v)
{
	struct cgroup_subsys *ss;
	int i;
	seq_puts(m, "#subsys_name\thierarchy\tnum_cgroups\tenabled\n");
	// Controllers can move between hierarchies; holding the mutex keeps the hierarchy id and group
	// count in a row consistent.
	mutex_lock(&cgroup_mutex);
	for_each_subsys(ss, i) seq_printf(m, "%s\t%d\t%d\t%d\n", ss->legacy_name, ss->root->hierarchy_id,
					  atomic_read(&ss->root->nr_cgrps), (cgroup_disabled_mask & (1 << i)) ? 0 : 1);
	mutex_unlock(&cgroup_mutex);
	return 0;
}
