// The proc mount: the "proc" file system type with its "gid" and "hidepid" options, one super
// block per pid namespace, the root directory that joins the registered entries with the
// process directories, and the boot's set-up of the tree.
#include "internal.h"

#include <ombri/cred.h>
#include <ombri/dcache.h>
#include <ombri/fs_context.h>
#include <ombri/fs_parser.h>
#include <ombri/mount.h>
#include <ombri/pid.h>
#include <ombri/pid_namespace.h>
#include <ombri/printk.h>
#include <ombri/sched.h>
#include <ombri/task.h>
#include <ombri/seq_file.h>
#include <ombri/slab.h>
#include <ombri/stat.h>
#include <ombri/user_namespace.h>

namespace {

// The values double as bit numbers in the context's mask: gid is bit 0 and hidepid bit 1, so
// "hidepid=2" alone gives a mask of 2.
enum proc_param { Opt_gid, Opt_hidepid };

const struct fs_parameter_spec proc_param_specs[] = {
	fsparam_u32("gid", Opt_gid),
	fsparam_u32("hidepid", Opt_hidepid),
	{},
};

const struct fs_parameter_description proc_fs_parameters = {
	.name = "proc",
	.specs = proc_param_specs,
};

// Only records an option in the context; the namespace is untouched until proc_apply_options runs.
// A parameter that fs_parse refuses returns its negative result.
int proc_parse_param(struct fs_context *fc, struct fs_parameter *param)
{
	auto *ctx = static_cast<struct proc_mount_options *>(fc->fs_private);
	struct fs_parse_result result;
	int opt = fs_parse(fc, &proc_fs_parameters, param, &result);
	if (opt < 0)
		return opt;
	switch (opt) {
	case Opt_gid:
		// The number is read in the caller's user namespace, so equal numbers from different
		// namespaces may name different groups.
		ctx->gid = make_kgid(current_user_ns(), result.uint_32);
		break;
	case Opt_hidepid:
		ctx->hidepid = result.uint_32;
		if (ctx->hidepid < HIDEPID_OFF || ctx->hidepid > HIDEPID_INVISIBLE)
			return invalf(fc, "proc: hidepid value must be between 0 and 2.\n");
		break;
	default:
		return -EINVAL;
	}
	// Set last, so a refused value adds no bit and proc_apply_options can tell a given option from
	// a field still zero.
	ctx->mask |= 1U << opt;
	return 0;
}

// The options belong to the namespace: every proc mount of it shows them.
void proc_apply_options(struct pid_namespace *pid_ns, struct proc_mount_options *ctx)
{
	if (ctx->mask & (1U << Opt_gid))
		pid_ns->pid_gid = ctx->gid;
	if (ctx->mask & (1U << Opt_hidepid))
		pid_ns->hide_pid = (int)ctx->hidepid;
}

// Runs only when the namespace has no super block yet. The error returns undo nothing themselves:
// the VFS ends a half-built super block through proc_kill_sb, where dput accepts a link that is
// still null.
int proc_fill_super(struct super_block *s, struct fs_context *fc)
{
	auto *ctx = static_cast<struct proc_mount_options *>(fc->fs_private);
	struct pid_namespace *pid_ns = ctx->pid_ns;
	proc_apply_options(pid_ns, ctx);

	s->s_iflags |= SB_I_USERNS_VISIBLE | SB_I_NOEXEC | SB_I_NODEV;
	s->s_flags |= SB_NODIRATIME | SB_NOSUID | SB_NOEXEC;
	s->s_blocksize = 1024;
	// Must stay the base-2 logarithm of s_blocksize: 1 << 10 is 1024.
	s->s_blocksize_bits = 10;
	s->s_magic = PROC_SUPER_MAGIC;
	s->s_op = &proc_sops;
	s->s_time_gran = 1;
	// Nothing may be stacked on proc.
	s->s_stack_depth = 2; // the deepest stacking the VFS allows
	// Proc's dentries and inodes cost no I/O to make again.
	s->s_shrink.seeks = 0;

	// The one static root entry serves the super blocks of all namespaces, so each takes its own
	// reference before making an inode from it.
	proc_entry_get(&proc_root_entry);
	struct inode *root_inode = proc_entry_make_inode(s, &proc_root_entry);
	if (!root_inode) {
		pr_err("proc_fill_super: get root inode failed\n");
		return -ENOMEM;
	}
	// d_make_root takes over the inode and drops it on failure, so no iput is needed below.
	s->s_root = d_make_root(root_inode);
	if (!s->s_root) {
		pr_err("proc_fill_super: allocate dentry failed\n");
		return -ENOMEM;
	}
	// Both links are hung under s_root, so they can only be made once it is set.
	int ret = proc_setup_self(s);
	if (ret)
		return ret;
	return proc_setup_thread_self(s);
}

int proc_get_tree(struct fs_context *fc)
{
	auto *ctx = static_cast<struct proc_mount_options *>(fc->fs_private);
	// Before the super block is found: a second mount's options apply to the first too.
	proc_apply_options(ctx->pid_ns, ctx);
	// The namespace is the key: a second mount of it finds the first super block and skips
	// proc_fill_super. The key is also kept as s_fs_info, from which the other functions get the
	// namespace.
	return get_tree_keyed(fc, proc_fill_super, ctx->pid_ns);
}

int proc_reconfigure(struct fs_context *fc)
{
	struct super_block *sb = fc->root->d_sb;
	auto *ctx = static_cast<struct proc_mount_options *>(fc->fs_private);
	sync_filesystem(sb);
	// The namespace comes from the super block, as the one in the context is that of the
	// remounting task and may differ. Options not given keep their values.
	proc_apply_options(static_cast<struct pid_namespace *>(sb->s_fs_info), ctx);
	return 0;
}

void proc_fs_context_free(struct fs_context *fc) { kfree(fc->fs_private); }

const struct fs_context_operations proc_fs_context_ops = {
	.free = proc_fs_context_free,
	.parse_param = proc_parse_param,
	.get_tree = proc_get_tree,
	.reconfigure = proc_reconfigure,
};

int proc_init_fs_context(struct fs_context *fc)
{
	// Zeroed, so the mask starts empty and a mount without options changes nothing.
	auto *ctx = static_cast<struct proc_mount_options *>(kzalloc(sizeof(struct proc_mount_options), GFP_KERNEL));
	if (!ctx)
		return -ENOMEM;
	ctx->pid_ns = task_active_pid_ns(current);
	fc->fs_private = ctx;
	fc->ops = &proc_fs_context_ops;
	return 0;
}

void proc_kill_sb(struct super_block *sb)
{
	auto *ns = static_cast<struct pid_namespace *>(sb->s_fs_info);
	// The namespace's references to the two links must go before kill_anon_super, which expects no
	// dentry to be still in use.
	dput(ns->proc_self);
	ns->proc_self = nullptr;
	dput(ns->proc_thread_self);
	ns->proc_thread_self = nullptr;
	kill_anon_super(sb);
}

struct file_system_type proc_fs_type = {
	.name = "proc",
	.fs_flags = FS_USERNS_MOUNT,
	.init_fs_context = proc_init_fs_context,
	.parameters = &proc_fs_parameters,
	.kill_sb = proc_kill_sb,
};

int proc_root_getattr(const struct path *path, struct kstat *stat, u32 request_mask, unsigned int query_flags)
{
	generic_fillattr(d_inode(path->dentry), stat);
	// Each process counts as a subdirectory: a stored count of 12 with 100 processes shows 112.
	stat->nlink = proc_root_entry.nlink + (unsigned int)nr_processes();
	return 0;
}

struct dentry *proc_root_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags)
{
	struct dentry *found = proc_pid_lookup(dentry, flags);
	// Only -ENOENT from the process lookup passes the name on to the registered entries; success
	// or another error is final.
	if (!IS_ERR(found) || PTR_ERR(found) != -ENOENT)
		return found;
	return proc_entry_lookup(&proc_root_entry, dir, dentry);
}

// The registered entries first, then from FIRST_PROCESS_ENTRY on the processes.
int proc_root_readdir(struct file *file, struct dir_context *ctx)
{
	if (ctx->pos < FIRST_PROCESS_ENTRY) {
		int error = proc_entry_readdir(&proc_root_entry, file, ctx);
		// Only a positive result moves on to the processes. On zero or an error the position stays
		// where the entry listing left it, and the next call resumes there.
		if (error <= 0)
			return error;
		ctx->pos = FIRST_PROCESS_ENTRY;
	}
	return proc_pid_readdir(file, ctx);
}

const struct file_operations proc_root_operations = {
	.llseek = generic_file_llseek,
	.read = generic_read_dir,
	.iterate_shared = proc_root_readdir,
};

const struct inode_operations proc_root_inode_operations = {
	.lookup = proc_root_lookup,
	.getattr = proc_root_getattr,
};

} // namespace

// Static and born with one reference of its own, which the mounts' references add to. It is its
// own parent, so an upward walk must stop here by comparison, not by waiting for null. name_len
// must match the five characters of short_name.
struct proc_dir_entry proc_root_entry = {
	.active_users = ATOMIC_INIT(0),
	.refs = REFCOUNT_INIT(1),
	.openers = LIST_HEAD_INIT(proc_root_entry.openers),
	.openers_lock = __SPIN_LOCK_UNLOCKED(proc_root_entry.openers_lock),
	.drained = nullptr,
	.iops = &proc_root_inode_operations,
	.fops = &proc_root_operations,
	.dops = nullptr,
	.seq_ops = nullptr,
	.write = nullptr,
	.data = nullptr,
	.state_size = 0,
	.ino = PROC_ROOT_INO,
	.nlink = 2,
	.uid = GLOBAL_ROOT_UID,
	.gid = GLOBAL_ROOT_GID,
	.size = 0,
	.parent = &proc_root_entry,
	.children = RB_ROOT,
	.sibling_link = {},
	.name = proc_root_entry.short_name,
	.mode = S_IFDIR | S_IRUGO | S_IXUGO,
	.name_len = 5,
	.short_name = "/proc",
};

int proc_show_options(struct seq_file *seq, struct dentry *root)
{
	auto *pid_ns = static_cast<struct pid_namespace *>(root->d_sb->s_fs_info);
	// Defaults are left out: root's gid and hidepid 0 print nothing, while hide_pid 2 prints
	// ",hidepid=2".
	if (!gid_eq(pid_ns->pid_gid, GLOBAL_ROOT_GID))
		seq_printf(seq, ",gid=%u", from_kgid_munged(&init_user_ns, pid_ns->pid_gid));
	if (pid_ns->hide_pid != HIDEPID_OFF)
		seq_printf(seq, ",hidepid=%u", (unsigned int)pid_ns->hide_pid);
	return 0;
}

int pid_ns_prepare_proc(struct pid_namespace *ns)
{
	struct fs_context *fc = fs_context_for_mount(&proc_fs_type, SB_KERNMOUNT);
	if (IS_ERR(fc))
		return (int)PTR_ERR(fc);
	// The context starts with the creating task's namespace; it must be replaced before fc_mount,
	// which uses it as the super block's key.
	static_cast<struct proc_mount_options *>(fc->fs_private)->pid_ns = ns;
	struct vfsmount *mnt = fc_mount(fc);
	// Released on success and failure alike, since the mount does not depend on the context.
	put_fs_context(fc);
	if (IS_ERR(mnt))
		return (int)PTR_ERR(mnt);
	ns->proc_mnt = mnt;
	return 0;
}

void pid_ns_release_proc(struct pid_namespace *ns)
{
	kern_unmount(ns->proc_mnt);
	ns->proc_mnt = nullptr;
}

// Results of the single steps are not checked, so one failed entry does not stop the rest. Parents
// come before children: "fs" before "fs/nfsd".
void proc_root_init(void)
{
	proc_init_kmemcache();
	set_proc_pid_nlink();
	proc_self_init();
	proc_thread_self_init();
	proc_symlink("mounts", nullptr, "self/mounts");
	proc_net_init();
	proc_mkdir("fs", nullptr);
	proc_mkdir("driver", nullptr);
	proc_create_mount_point("fs/nfsd");
	proc_tty_init();
	proc_mkdir("bus", nullptr);
	proc_sys_init();
	// Last, so that a mount finds the tree built and the links' inode numbers allotted.
	register_filesystem(&proc_fs_type);
}
