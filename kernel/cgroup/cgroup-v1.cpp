// Legacy hierarchies: the "cgroup" file system with its options, choosing or making the
// hierarchy a mount asks for, remount, rename, the legacy core files with the per-namespace
// pid lists behind "tasks" and "cgroup.procs", the release agent, and the calls other
// subsystems use to count or move the tasks of legacy groups.
#include "cgroup-internal.h"
#include "cgroup_trace.h"
#include "later_steps.h"

#include <asm/thread_info.h>
#include <ombri/capability.h>
#include <ombri/cred.h>
#include <ombri/ctype.h>
#include <ombri/delay.h>
#include <ombri/delayacct.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/export.h>
#include <ombri/fs.h>
#include <ombri/fs_parser.h>
#include <ombri/jiffies.h>
#include <ombri/pid.h>
#include <ombri/pid_namespace.h>
#include <ombri/printk.h>
#include <ombri/sched/signal.h>
#include <ombri/seq_file.h>
#include <ombri/slab.h>
#include <ombri/sort.h>
#include <ombri/sprintf.h>
#include <ombri/string.h>
#include <ombri/umh.h>
#include <ombri/user_namespace.h>
#include <trace/hooks/cgroup.h>
#include <uapi/ombri/cgroupstats.h>

// Mount options collect in a cgroup_fs_context; cgroup1_get_tree then checks them and finds or
// makes the cgroup_root under cgroup_mutex, and a positive result on the way becomes a restarted
// call. Reads of the two id files share sorted arrays kept on the group: the start step takes
// pidlist_mutex, the stop step arms delayed destruction and releases it. Writes to those files
// find a task, compare credentials and attach it. When a group empties, cgroup1_check_for_release
// queues work that holds a reference and runs the root's agent. Where locks nest, cgroup_mutex is
// the outer one, with css_set_lock or release_agent_path_lock inside.
DEFINE_TRACE(virelan_vh_cgroup_set_task, TP_PROTO(int ret, struct task_struct *task), TP_ARGS(ret, task));

// Show-options runs without cgroup_mutex, so the agent's path has a lock of its own.
DEFINE_SPINLOCK(release_agent_path_lock);

namespace {

enum cgroup1_param {
	Opt_all,
	Opt_clone_children,
	Opt_cpuset_v2_mode,
	Opt_name,
	Opt_none,
	Opt_noprefix,
	Opt_release_agent,
	Opt_xattr,
};

// Controller names are not in this table: fs_parse answers -ENOPARAM for them, and
// cgroup1_parse_param then looks them up by legacy_name. "source" takes the same way. The empty
// entry ends the table.
const struct fs_parameter_spec cgroup1_param_specs[] = {
	fsparam_flag("all", Opt_all),
	fsparam_flag("clone_children", Opt_clone_children),
	fsparam_flag("cpuset_v2_mode", Opt_cpuset_v2_mode),
	fsparam_string("name", Opt_name),
	fsparam_flag("none", Opt_none),
	fsparam_flag("noprefix", Opt_noprefix),
	fsparam_string("release_agent", Opt_release_agent),
	fsparam_flag("xattr", Opt_xattr),
	{},
};

const struct fs_parameter_description cgroup1_fs_parameters = {
	.name = "cgroup1",
	.specs = cgroup1_param_specs,
};

bool cgroup_ssid_enabled(int ssid) { return !(cgroup_disabled_mask & (1 << ssid)); }

// The controllers a legacy mount may carry: present, enabled at boot, not refused for
// legacy mounts.
u16 cgroup1_usable_mask(void)
{
	u16 mask = 0;
	struct cgroup_subsys *ss;
	int i;
	// A bit in either mask takes a controller out. With ids 0 to 3 present, bit 1 disabled and bit
	// 3 refused for legacy mounts, the result is 0b0101.
	for_each_subsys(ss, i) if (cgroup_ssid_enabled(i) && !(cgroup_no_v1_mask & (1 << i))) mask |= (u16)(1 << i);
	return mask;
}

// The root node of a hierarchy carries its root group in priv, and the group leads on to the
// cgroup_root.
struct cgroup_root *cgroup_root_from_kf(struct kernfs_root *kf_root)
{
	return static_cast<struct cgroup *>(kf_root->kn->priv)->root;
}

// Settles the controller mask and refuses options that contradict each other, for a first mount
// and a remount alike. It can change ctx->subsys_mask, so it has to run before that mask is
// compared with an existing hierarchy's.
int check_cgroupfs_options(struct fs_context *fc)
{
	struct cgroup_fs_context *ctx = cgroup_fc2context(fc);
	u16 enabled = cgroup1_usable_mask();
	ctx->subsys_mask &= enabled;
	// Nothing asked for at all means everything.
	if (!ctx->subsys_mask && !ctx->none && !ctx->name)
		ctx->all_ss = true;
	// A mount without options arrives here through the default above and gets the whole usable
	// mask. Naming a controller beside "all" is refused, not merged.
	if (ctx->all_ss) {
		if (ctx->subsys_mask)
			return invalf(fc, "cgroup1: subsys name conflicts with all");
		ctx->subsys_mask = enabled;
	}
	// The mask can still be empty, with "none" for example, and then only a name can identify the
	// hierarchy. So "none" alone fails while "none,name=x" passes.
	if (!ctx->subsys_mask && !ctx->name)
		return invalf(fc, "cgroup1: Need name or subsystem set");
	// Unprefixed names are the CPU-set files' old spelling only.
	if ((ctx->flags & CGRP_ROOT_NOPREFIX) && (ctx->subsys_mask & ~(1 << cpuset_cgrp_id)))
		return invalf(fc, "cgroup1: noprefix used incorrectly");
	// This catches "all,none" as well, because "all" has filled the mask by now.
	if (ctx->subsys_mask && ctx->none)
		return invalf(fc, "cgroup1: none used incorrectly");
	return 0;
}

// Fills a freshly allocated root from the mount options. The path lock is not taken because the
// caller has not set the root up yet. Both texts are copied, so the context keeps its own strings.
void init_cgroup_root(struct cgroup_fs_context *ctx)
{
	struct cgroup_root *root = ctx->root;
	cgroup_init_root_group(root);
	root->flags = ctx->flags;
	if (ctx->release_agent)
		snprintf(root->release_agent_path, sizeof(root->release_agent_path), "%s", ctx->release_agent);
	if (ctx->name)
		snprintf(root->name, MAX_CGROUP_ROOT_NAMELEN, "%s", ctx->name);
	if (ctx->cpuset_clone_children)
		set_bit(CGRP_CPUSET_CLONE_CHILDREN, &root->cgrp.flags);
}

// With cgroup_mutex held: the hierarchy the mount asks for, made if none fits. A positive
// return asks the caller to restart the mount.
int cgroup1_root_to_use(struct fs_context *fc)
{
	struct cgroup_fs_context *ctx = cgroup_fc2context(fc);
	struct cgroup_subsys *ss;
	int i, ret = check_cgroupfs_options(fc);
	if (ret)
		return ret;
	// A controller still bound to a dying hierarchy comes back to the default one soon.
	do_each_subsys_mask(ss, i, ctx->subsys_mask)
	{
		if (ss->root == &cgrp_dfl_root)
			continue;
		// A failed tryget means the hierarchy's root group is already dying, so the mount has to
		// start over. The reference serves only as that test and goes back at once.
		if (!percpu_ref_tryget_live(&ss->root->cgrp.self.refcnt))
			return 1;
		cgroup_put(&ss->root->cgrp);
	}
	struct cgroup_root *root;
	list_for_each_entry(root, &cgroup_roots, root_list)
	{
		bool name_match = false;
		if (root == &cgrp_dfl_root)
			continue;
		// The name is compared first, the controllers second. "name=x" alone accepts a hierarchy
		// of that name whatever it carries. With controllers given too, the masks must be equal:
		// asking for 0b01 when x carries 0b11 gives -EBUSY, while without a name that hierarchy is
		// just passed over.
		if (ctx->name) {
			if (strcmp(ctx->name, root->name))
				continue;
			name_match = true;
		}
		if ((ctx->subsys_mask || ctx->none) && ctx->subsys_mask != root->subsys_mask) {
			if (!name_match)
				continue;
			return -EBUSY;
		}
		// Differing flags do not stop the mount; the existing hierarchy keeps its own.
		if (root->flags ^ ctx->flags)
			pr_warn("cgroup: new mount options do not match the existing superblock, will be ignored\n");
		// No reference is taken here. cgroup1_get_tree takes one before it drops cgroup_mutex.
		ctx->root = root;
		return 0;
	}
	// Reached with just a name that matched nothing: making a hierarchy also needs controllers or
	// an explicit "none".
	if (!ctx->subsys_mask && !ctx->none)
		return invalf(fc, "cgroup1: No subsys list or none specified");
	// Hierarchies are made from the initial namespace only.
	if (ctx->ns != &init_cgroup_ns)
		return -EPERM;
	root = static_cast<struct cgroup_root *>(kzalloc(sizeof(*root), GFP_KERNEL));
	if (!root)
		return -ENOMEM;
	// Set before init_cgroup_root, which reads the root from the context.
	ctx->root = root;
	init_cgroup_root(ctx);
	ret = cgroup_setup_root(root, ctx->subsys_mask);
	if (ret) {
		// The root is freed here on failure, and ctx->root is cleared so that the context does not
		// keep a pointer to freed memory.
		idr_destroy(&root->cgroup_idr);
		kfree(root);
		ctx->root = nullptr;
	}
	return ret;
}

long restart_mount(void)
{
	// Give a dying hierarchy the time to finish, then run the call again.
	msleep(10);
	// The flag sends the task through signal handling on its way back to user space, and there
	// -ERESTARTNOINTR makes the kernel issue the same system call again.
	set_ti_thread_flag(&current->thread_info, TIF_SIGPENDING);
	return -ERESTARTNOINTR;
}

int cgroup1_show_options(struct seq_file *seq, struct kernfs_root *kf_root)
{
	struct cgroup_root *root = cgroup_root_from_kf(kf_root);
	struct cgroup_subsys *ss;
	int ssid;
	// seq_show_option writes the leading comma itself, as the literal strings below do; a null
	// value prints the bare name.
	for_each_subsys(ss, ssid) if (root->subsys_mask & (1 << ssid)) seq_show_option(seq, ss->legacy_name, nullptr);
	if (root->flags & CGRP_ROOT_NOPREFIX)
		seq_puts(seq, ",noprefix");
	if (root->flags & CGRP_ROOT_XATTR)
		seq_puts(seq, ",xattr");
	if (root->flags & CGRP_ROOT_CPUSET_V2_MODE)
		seq_puts(seq, ",cpuset_v2_mode");
	spin_lock(&release_agent_path_lock);
	if (root->release_agent_path[0])
		seq_show_option(seq, "release_agent", root->release_agent_path);
	spin_unlock(&release_agent_path_lock);
	if (test_bit(CGRP_CPUSET_CLONE_CHILDREN, &root->cgrp.flags))
		seq_puts(seq, ",clone_children");
	if (root->name[0])
		seq_show_option(seq, "name", root->name);
	return 0;
}

int cgroup1_rename(struct kernfs_node *kn, struct kernfs_node *new_parent, const char *new_name_str)
{
	struct cgroup *cgrp = static_cast<struct cgroup *>(kn->priv);
	// A newline in a name would break files that print one group path per line, such as
	// /proc/<pid>/cgroup.
	if (strchr(new_name_str, '\n'))
		return -EINVAL;
	if (kernfs_type(kn) != KERNFS_DIR)
		return -ENOTDIR;
	// A group stays under its parent: moving it would change what it inherits.
	if (kn->parent != new_parent)
		return -EIO;
	// The rename waits for cgroup_mutex, which writers to these nodes hold while they wait
	// for the nodes' active references: break them first.
	kernfs_break_active_protection(new_parent);
	kernfs_break_active_protection(kn);
	mutex_lock(&cgroup_mutex);
	int ret = kernfs_rename(kn, new_parent, new_name_str);
	if (!ret)
		TRACE_CGROUP_PATH(rename, cgrp);
	mutex_unlock(&cgroup_mutex);
	// Undone in reverse order, after a failed rename too, because each break needs its matching
	// unbreak.
	kernfs_unbreak_active_protection(kn);
	kernfs_unbreak_active_protection(new_parent);
	return ret;
}

/* ---- legacy pid lists ---- */

// One second at 250 Hz after the last read.
constexpr unsigned long CGROUP_PIDLIST_DESTROY_DELAY = HZ;

// Runs when a list has gone unread for the delay, or at once when cgroup1_pidlist_destroy_all asks
// for it. The mutex is reached through l->owner, so the group has to outlive its lists.
void cgroup_pidlist_destroy_work_fn(struct work_struct *work)
{
	struct delayed_work *dwork = to_delayed_work(work);
	struct legacy_pid_list *l = container_of(dwork, struct legacy_pid_list, destroy_dwork);
	struct legacy_pid_list *tofree = nullptr;
	mutex_lock(&l->owner->pidlist_mutex);
	// A read that re-armed the timer meanwhile keeps the list.
	if (!delayed_work_pending(dwork)) {
		list_del(&l->links);
		kvfree(l->list);
		tofree = l;
	}
	mutex_unlock(&l->owner->pidlist_mutex);
	// Null if the list was kept, which kfree ignores.
	kfree(tofree);
}

// Ascending order, which both pidlist_uniq and the binary search in cgroup_pidlist_start depend
// on.
int cmppid(const void *a, const void *b)
{
	pid_t x = *static_cast<const pid_t *>(a), y = *static_cast<const pid_t *>(b);
	return x < y ? -1 : x > y;
}

// Squeezes repeats out in place and returns the new length. Only neighbours are compared, so the
// array must be sorted: {5, 5, 9, 9, 12} gives 3 with {5, 9, 12} in front, and what lies beyond is
// leftover.
int pidlist_uniq(pid_t *list, int length)
{
	if (length < 2)
		return length;
	int dest = 1;
	for (int src = 1; src < length; src++)
		if (list[src] != list[dest - 1])
			list[dest++] = list[src];
	return dest;
}

// Lists are kept per type and reader's pid namespace, since one task can have different ids in
// different namespaces. The result may be destroyed once the caller drops pidlist_mutex.
struct legacy_pid_list *cgroup_pidlist_find(struct cgroup *cgrp, enum cgroup_filetype type)
{
	struct pid_namespace *ns = task_active_pid_ns(current);
	struct legacy_pid_list *l;
	WARN_ON_ONCE(!mutex_is_locked(&cgrp->pidlist_mutex));
	list_for_each_entry(l, &cgrp->pidlists, links) if (l->key.type == type && l->key.ns == ns) return l;
	return nullptr;
}

struct legacy_pid_list *cgroup_pidlist_find_create(struct cgroup *cgrp, enum cgroup_filetype type)
{
	struct legacy_pid_list *l = cgroup_pidlist_find(cgrp, type);
	if (l)
		return l;
	// Zeroed memory gives the new entry a null list and length 0; pidlist_array_load fills it
	// before the mutex is dropped.
	l = static_cast<struct legacy_pid_list *>(kzalloc(sizeof(*l), GFP_KERNEL));
	if (!l)
		return nullptr;
	INIT_DELAYED_WORK(&l->destroy_dwork, cgroup_pidlist_destroy_work_fn);
	l->key.type = type;
	// Namespaces live as long as a task of theirs does; the list goes with the group, and
	// a namespace's readers keep it while they read.
	l->key.ns = task_active_pid_ns(current);
	l->owner = cgrp;
	list_add(&l->links, &cgrp->pidlists);
	return l;
}

// Builds the array first and attaches it last, so a failed allocation leaves an older list
// untouched. Replacing the array changes it for other open files sharing the entry too; they
// resume by id and keep no pointer into it between reads.
int pidlist_array_load(struct cgroup *cgrp, enum cgroup_filetype type, struct legacy_pid_list **lp)
{
	WARN_ON_ONCE(!mutex_is_locked(&cgrp->pidlist_mutex));
	// The count only sizes the array. Tasks can come and go before the walk ends, so n, not
	// length, says how many entries are valid. An empty group still asks for one entry rather than
	// zero bytes.
	int length = cgroup_task_count(cgrp);
	auto *array = static_cast<pid_t *>(kvmalloc(sizeof(pid_t) * (size_t)(length ? length : 1), GFP_KERNEL));
	if (!array)
		return -ENOMEM;
	int n = 0;
	struct css_task_iter it;
	struct task_struct *tsk;
	css_task_iter_start(&cgrp->self, 0, &it);
	while ((tsk = css_task_iter_next(&it))) {
		// Tasks that joined since the count are not listed in this pass.
		if (n == length)
			break;
		pid_t pid = type == CGROUP_FILE_PROCS ? task_tgid_vnr(tsk) : task_pid_vnr(tsk);
		// Not visible from the reader's namespace.
		if (pid > 0)
			array[n++] = pid;
	}
	css_task_iter_end(&it);
	sort(array, (size_t)n, sizeof(pid_t), cmppid, nullptr);
	// Threads of a process share its tgid, so without this a process would be listed once per
	// visible thread. The ids for "tasks" are distinct already.
	if (type == CGROUP_FILE_PROCS)
		n = pidlist_uniq(array, n);
	struct legacy_pid_list *l = cgroup_pidlist_find_create(cgrp, type);
	if (!l) {
		kvfree(array);
		return -ENOMEM;
	}
	// Null for a new entry, which kvfree ignores.
	kvfree(l->list);
	l->list = array;
	l->length = n;
	*lp = l;
	return 0;
}

struct cgroup_file_ctx *seq_ctx(struct seq_file *s)
{
	return static_cast<struct cgroup_file_ctx *>(static_cast<struct kernfs_open_file *>(s->private_)->priv);
}

// The position is the id due next, not an index: a reader that goes on after the list was
// rebuilt resumes at the first id not below it.
void *cgroup_pidlist_start(struct seq_file *s, loff_t *pos)
{
	struct cgroup_file_ctx *ctx = seq_ctx(s);
	struct cgroup *cgrp = seq_css(s)->cgroup;
	auto type = static_cast<enum cgroup_filetype>(seq_cft(s)->private_);
	pid_t pid = (pid_t)*pos;
	// Held until cgroup_pidlist_stop, on the error return as well, so the array cannot be freed or
	// replaced while ids are being printed.
	mutex_lock(&cgrp->pidlist_mutex);
	// The list an earlier read used may have been destroyed since.
	if (ctx->procs1.pidlist)
		ctx->procs1.pidlist = cgroup_pidlist_find(cgrp, type);
	// An open file without a list, or whose list is gone, builds a fresh one; otherwise it goes on
	// with the list it used before.
	if (!ctx->procs1.pidlist) {
		struct legacy_pid_list *l;
		int ret = pidlist_array_load(cgrp, type, &l);
		if (ret)
			return ERR_PTR(ret);
		ctx->procs1.pidlist = l;
	}
	auto *l = static_cast<struct legacy_pid_list *>(ctx->procs1.pidlist);
	int index = 0;
	// Finds the first id not below pid. In {3, 7, 12}, pid 8 looks at 7, moves index to 2, looks
	// at 12, sets end to 2 and stops at 12. Pid 13 drives index to 3, the length, which ends the
	// read. Position 0 skips the search and starts at the first id.
	if (pid) {
		int end = l->length;
		while (index < end) {
			int mid = (index + end) / 2;
			if (l->list[mid] == pid) {
				index = mid;
				break;
			}
			if (l->list[mid] < pid)
				index = mid + 1;
			else
				end = mid;
		}
	}
	if (index >= l->length)
		return nullptr;
	pid_t *iter = l->list + index;
	*pos = *iter;
	return iter;
}

void *cgroup_pidlist_next(struct seq_file *s, void *v, loff_t *pos)
{
	auto *l = static_cast<struct legacy_pid_list *>(seq_ctx(s)->procs1.pidlist);
	pid_t *p = static_cast<pid_t *>(v) + 1;
	// The position has to move past the last id, or the next start would find that id and print it
	// again. After a last id of 12 it becomes 13.
	if (p >= l->list + l->length) {
		(*pos)++;
		return nullptr;
	}
	*pos = *p;
	return p;
}

void cgroup_pidlist_stop(struct seq_file *s, void *v)
{
	struct cgroup *cgrp = seq_css(s)->cgroup;
	auto *l = static_cast<struct legacy_pid_list *>(seq_ctx(s)->procs1.pidlist);
	// The list is null when start could not build one. Otherwise each stop pushes destruction back
	// by the full delay, so a list that is read steadily stays.
	if (l)
		mod_delayed_work(cgroup_pidlist_destroy_wq, &l->destroy_dwork, CGROUP_PIDLIST_DESTROY_DELAY);
	mutex_unlock(&cgrp->pidlist_mutex);
}

int cgroup_pidlist_show(struct seq_file *s, void *v)
{
	seq_printf(s, "%d\n", *static_cast<pid_t *>(v));
	return 0;
}

// The legacy move rule: the opener's effective uid must be root's or the target's real or
// saved uid, unless the writer may renice the target.
bool cgroup1_may_move(const struct cred *cred, const struct cred *tcred)
{
	if (uid_eq(cred->euid, GLOBAL_ROOT_UID) || uid_eq(cred->euid, tcred->uid) || uid_eq(cred->euid, tcred->suid))
		return true;
	// Asked last, because a yes marks the writing task with PF_SUPERPRIV; a uid match above avoids
	// that.
	return ns_capable(tcred->user_ns, CAP_SYS_NICE);
}

// Moves a whole thread group for "cgroup.procs" and a single thread for "tasks".
// cgroup_kn_lock_live gives null when the group is gone; otherwise cgroup_kn_unlock has to follow
// on each path out. cgroup_procs_write_start turns the written text into a task or an error
// pointer.
ssize_t __cgroup1_procs_write(struct kernfs_open_file *of, char *buf, size_t nbytes, bool threadgroup)
{
	struct cgroup *cgrp = cgroup_kn_lock_live(of->kn, false);
	if (!cgrp)
		return -ENODEV;
	bool locked;
	ssize_t ret;
	struct task_struct *task = cgroup_procs_write_start(buf, threadgroup, &locked);
	// With an error pointer there is no task to hand back, so cgroup_procs_write_finish is
	// skipped.
	ret = PTR_ERR_OR_ZERO(task);
	if (ret)
		goto out_unlock;
	{
		// The braces end the scope of these variables before out_unlock, since C++ does not let a
		// goto jump past their initialisation into their scope.
		const struct cred *tcred = get_task_cred(task);
		bool allowed = cgroup1_may_move(of->file->f_cred, tcred);
		put_cred(tcred);
		if (!allowed) {
			ret = -EACCES;
		} else {
			ret = cgroup_attach_task(cgrp, task, threadgroup);
			// Fires for failed attaches too, with the error in ret, but not for moves refused by
			// the credential check.
			trace_virelan_vh_cgroup_set_task((int)ret, task);
		}
	}
	cgroup_procs_write_finish(task, locked);
out_unlock:
	cgroup_kn_unlock(of->kn);
	// Zero means success, and then the whole write counts as consumed.
	return ret ?: (ssize_t)nbytes;
}

ssize_t cgroup1_procs_write(struct kernfs_open_file *of, char *buf, size_t nbytes, loff_t off)
{
	return __cgroup1_procs_write(of, buf, nbytes, true);
}

ssize_t cgroup1_tasks_write(struct kernfs_open_file *of, char *buf, size_t nbytes, loff_t off)
{
	return __cgroup1_procs_write(of, buf, nbytes, false);
}

/* ---- the other legacy core files ---- */

ssize_t cgroup_release_agent_write(struct kernfs_open_file *of, char *buf, size_t nbytes, loff_t off)
{
	auto *ctx = static_cast<struct cgroup_file_ctx *>(of->priv);
	// The program runs with full rights: only an opener that had them may name it, and a
	// descriptor handed to a privileged writer does not lend them.
	if (ctx->ns->user_ns != &init_user_ns || !file_ns_capable(of->file, &init_user_ns, CAP_SYS_ADMIN))
		return -EPERM;
	struct cgroup *cgrp = cgroup_kn_lock_live(of->kn, false);
	if (!cgrp)
		return -ENODEV;
	spin_lock(&release_agent_path_lock);
	// Stripping removes the newline a shell's echo adds. A blank write stores an empty path, which
	// cgroup1_release_agent takes as no agent.
	snprintf(cgrp->root->release_agent_path, sizeof(cgrp->root->release_agent_path), "%s", cgroup_strstrip(buf));
	spin_unlock(&release_agent_path_lock);
	cgroup_kn_unlock(of->kn);
	return (ssize_t)nbytes;
}

int cgroup_release_agent_show(struct seq_file *seq, void *v)
{
	struct cgroup *cgrp = seq_css(seq)->cgroup;
	spin_lock(&release_agent_path_lock);
	seq_puts(seq, cgrp->root->release_agent_path);
	spin_unlock(&release_agent_path_lock);
	seq_putc(seq, '\n');
	return 0;
}

int cgroup_sane_behavior_show(struct seq_file *seq, void *v)
{
	seq_puts(seq, "0\n");
	return 0;
}

u64 cgroup_read_notify_on_release(struct cgroup_subsys_state *css, struct cftype *cft)
{
	return test_bit(CGRP_NOTIFY_ON_RELEASE, &css->cgroup->flags);
}

int cgroup_write_notify_on_release(struct cgroup_subsys_state *css, struct cftype *cft, u64 val)
{
	// A nonzero value of whatever size sets the flag and reads back as 1.
	if (val)
		set_bit(CGRP_NOTIFY_ON_RELEASE, &css->cgroup->flags);
	else
		clear_bit(CGRP_NOTIFY_ON_RELEASE, &css->cgroup->flags);
	return 0;
}

u64 cgroup_clone_children_read(struct cgroup_subsys_state *css, struct cftype *cft)
{
	return test_bit(CGRP_CPUSET_CLONE_CHILDREN, &css->cgroup->flags);
}

int cgroup_clone_children_write(struct cgroup_subsys_state *css, struct cftype *cft, u64 val)
{
	// The same flag that the "clone_children" mount option sets on the root group.
	if (val)
		set_bit(CGRP_CPUSET_CLONE_CHILDREN, &css->cgroup->flags);
	else
		clear_bit(CGRP_CPUSET_CLONE_CHILDREN, &css->cgroup->flags);
	return 0;
}

/* ---- the release agent ---- */

void cgroup1_release_agent(struct work_struct *work)
{
	// There are two ways out: "out" still holds cgroup_mutex, "out_free" has dropped it already.
	// Both free the buffers and give back the group reference.
	struct cgroup *cgrp = container_of(work, struct cgroup, release_agent_work);
	auto *pathbuf = static_cast<char *>(kmalloc(PATH_MAX, GFP_KERNEL));
	auto *agentbuf = static_cast<char *>(kmalloc(PATH_MAX, GFP_KERNEL));
	mutex_lock(&cgroup_mutex);
	if (!pathbuf || !agentbuf)
		goto out;
	spin_lock(&release_agent_path_lock);
	// Works on a private copy, so the path may be rewritten while the agent is being started.
	snprintf(agentbuf, PATH_MAX, "%s", cgrp->root->release_agent_path);
	spin_unlock(&release_agent_path_lock);
	if (!agentbuf[0])
		goto out;
	{
		spin_lock_irq(&css_set_lock);
		int ret = cgroup_path_ns_locked(cgrp, pathbuf, PATH_MAX, &init_cgroup_ns);
		spin_unlock_irq(&css_set_lock);
		// A length of PATH_MAX or more means the path was cut short and could name a different
		// group, so the agent is not run.
		if (ret < 0 || ret >= PATH_MAX)
			goto out;
		char *argv[] = {agentbuf, pathbuf, nullptr};
		char home[] = "HOME=/", path[] = "PATH=/sbin:/bin:/usr/sbin:/usr/bin";
		char *envp[] = {home, path, nullptr};
		// The agent is a user program and may look at the hierarchy: not under the mutex.
		mutex_unlock(&cgroup_mutex);
		// UMH_WAIT_EXEC waits until the program has been started, not until it ends; after that
		// the strings are no longer needed and can be freed.
		call_usermodehelper(argv[0], argv, envp, UMH_WAIT_EXEC);
		goto out_free;
	}
out:
	mutex_unlock(&cgroup_mutex);
out_free:
	kfree(agentbuf);
	kfree(pathbuf);
	// The queued work held the group.
	cgroup_put(cgrp);
}

} // namespace

struct workqueue_struct *cgroup_pidlist_destroy_wq;

// Destroys the group's lists and returns only when the work has finished. The mutex must be
// released before the flush, because the destruction work takes it too and the two would wait for
// each other.
void cgroup1_pidlist_destroy_all(struct cgroup *cgrp)
{
	struct legacy_pid_list *l, *tmp;
	mutex_lock(&cgrp->pidlist_mutex);
	// Most groups were never listed: nothing to wait for.
	if (list_empty(&cgrp->pidlists)) {
		mutex_unlock(&cgrp->pidlist_mutex);
		return;
	}
	// A zero delay queues the work immediately. flush_workqueue would not wait for work whose
	// timer is still running.
	list_for_each_entry_safe(l, tmp, &cgrp->pidlists, links)
		mod_delayed_work(cgroup_pidlist_destroy_wq, &l->destroy_dwork, 0);
	mutex_unlock(&cgrp->pidlist_mutex);
	flush_workqueue(cgroup_pidlist_destroy_wq);
	BUG_ON(!list_empty(&cgrp->pidlists));
}

void cgroup1_release_agent_init(struct cgroup *cgrp) { INIT_WORK(&cgrp->release_agent_work, cgroup1_release_agent); }

// The agent is due only for an online group that asks for it and has neither tasks nor online
// children.
void cgroup1_check_for_release(struct cgroup *cgrp)
{
	if (test_bit(CGRP_NOTIFY_ON_RELEASE, &cgrp->flags) && !cgroup_is_populated(cgrp) &&
	    !css_has_online_children(&cgrp->self) && (cgrp->self.flags & CSS_ONLINE)) {
		// The work holds the group until it ran, so that its path can still be printed.
		cgroup_get(cgrp);
		// False means the work is queued already and has its own reference, so the one just taken
		// goes back.
		if (!schedule_work(&cgrp->release_agent_work))
			cgroup_put(cgrp);
	}
}

// The legacy groups' core files, in listing order.
constinit struct cftype cgroup1_base_files[] = {
	[] {
		// Shares its read functions with "tasks"; private_ selects process or thread ids, and
		// cgroup_pidlist_start casts it back to cgroup_filetype.
		struct cftype c = make_cft("cgroup.procs", 0);
		c.seq_start = cgroup_pidlist_start;
		c.seq_next = cgroup_pidlist_next;
		c.seq_stop = cgroup_pidlist_stop;
		c.seq_show = cgroup_pidlist_show;
		c.private_ = CGROUP_FILE_PROCS;
		c.write = cgroup1_procs_write;
		return c;
	}(),
	[] {
		struct cftype c = make_cft("cgroup.clone_children", 0);
		c.read_u64 = cgroup_clone_children_read;
		c.write_u64 = cgroup_clone_children_write;
		return c;
	}(),
	[] {
		struct cftype c = make_cft("cgroup.sane_behavior", CFTYPE_ONLY_ON_ROOT);
		c.seq_show = cgroup_sane_behavior_show;
		return c;
	}(),
	[] {
		struct cftype c = make_cft("tasks", 0);
		c.seq_start = cgroup_pidlist_start;
		c.seq_next = cgroup_pidlist_next;
		c.seq_stop = cgroup_pidlist_stop;
		c.seq_show = cgroup_pidlist_show;
		c.private_ = CGROUP_FILE_TASKS;
		c.write = cgroup1_tasks_write;
		return c;
	}(),
	[] {
		struct cftype c = make_cft("notify_on_release", 0);
		c.read_u64 = cgroup_read_notify_on_release;
		c.write_u64 = cgroup_write_notify_on_release;
		return c;
	}(),
	[] {
		struct cftype c = make_cft("release_agent", CFTYPE_ONLY_ON_ROOT);
		c.seq_show = cgroup_release_agent_show;
		c.write = cgroup_release_agent_write;
		// One byte less than the agent buffer in cgroup1_release_agent, which leaves room for the
		// terminating zero.
		c.max_write_len = PATH_MAX - 1;
		return c;
	}(),
	{},
};

struct kernfs_syscall_ops cgroup1_kf_syscall_ops = {
	.show_options = cgroup1_show_options,
	.mkdir = cgroup_mkdir,
	.rmdir = cgroup_rmdir,
	.rename = cgroup1_rename,
	.show_path = cgroup_show_path,
};

// Handles one option per call. When a string is kept, its pointer moves to the context and
// param->string becomes null, so that the parameter's owner does not free it as well.
int cgroup1_parse_param(struct fs_context *fc, struct fs_parameter *param)
{
	struct cgroup_fs_context *ctx = cgroup_fc2context(fc);
	struct fs_parse_result result;
	int opt = fs_parse(fc, &cgroup1_fs_parameters, param, &result);
	if (opt == -ENOPARAM) {
		if (strcmp(param->key, "source") == 0) {
			if (param->type != fs_value_is_string)
				return invalf(fc, "Non-string source");
			if (fc->source)
				return invalf(fc, "Multiple sources not supported");
			fc->source = param->string;
			param->string = nullptr;
			return 0;
		}
		struct cgroup_subsys *ss;
		int i;
		for_each_subsys(ss, i)
		{
			if (strcmp(param->key, ss->legacy_name))
				continue;
			// Refused by name here, because check_cgroupfs_options would just mask the bit out
			// without telling the user.
			if (!cgroup_ssid_enabled(i) || (cgroup_no_v1_mask & (1 << i)))
				return invalf(fc, "Disabled controller '%s'", param->key);
			ctx->subsys_mask |= (u16)(1 << i);
			return 0;
		}
		return invalf(fc, "cgroup1: Unknown subsys name '%s'", param->key);
	}
	if (opt < 0)
		return opt;
	switch (opt) {
	case Opt_none:
		ctx->none = true;
		break;
	case Opt_all:
		ctx->all_ss = true;
		break;
	case Opt_noprefix:
		ctx->flags |= CGRP_ROOT_NOPREFIX;
		break;
	case Opt_clone_children:
		ctx->cpuset_clone_children = true;
		break;
	case Opt_cpuset_v2_mode:
		ctx->flags |= CGRP_ROOT_CPUSET_V2_MODE;
		break;
	case Opt_xattr:
		ctx->flags |= CGRP_ROOT_XATTR;
		break;
	case Opt_release_agent:
		if (ctx->release_agent)
			return invalf(fc, "cgroup1: release_agent respecified");
		// The agent runs with full rights on every release: only the initial namespace's
		// administrator names it.
		if (current_user_ns() != &init_user_ns || !capable(CAP_SYS_ADMIN))
			return invalf(fc, "cgroup1: Setting release_agent not allowed");
		ctx->release_agent = param->string;
		param->string = nullptr;
		break;
	case Opt_name: {
		if (cgroup_no_v1_named)
			return -ENOENT;
		if (!param->size)
			return invalf(fc, "cgroup1: Empty name");
		// Leaves room for the terminating zero: init_cgroup_root would cut a longer name, and a
		// later mount's strcmp would then not match it.
		if (param->size > MAX_CGROUP_ROOT_NAMELEN - 1)
			return invalf(fc, "cgroup1: Name too long");
		// The narrow character set keeps commas and line breaks out of the option text that
		// cgroup1_show_options prints.
		for (size_t i = 0; i < param->size; i++) {
			unsigned char c = (unsigned char)param->string[i];
			if (!isalnum(c) && c != '.' && c != '-' && c != '_')
				return invalf(fc, "cgroup1: Invalid name");
		}
		if (ctx->name)
			return invalf(fc, "cgroup1: name respecified");
		ctx->name = param->string;
		param->string = nullptr;
		break;
	}
	}
	return 0;
}

int cgroup1_get_tree(struct fs_context *fc)
{
	struct cgroup_fs_context *ctx = cgroup_fc2context(fc);
	if (!ns_capable(ctx->ns->user_ns, CAP_SYS_ADMIN))
		return -EPERM;
	// Comes back with cgroup_mutex held; the unlock below pairs with it.
	cgroup_lock_and_drain_offline(&cgrp_dfl_root.cgrp);
	int ret = cgroup1_root_to_use(fc);
	// Taken under the mutex, so the root cannot go away before cgroup_do_get_tree uses it. A root
	// that is already dying leads to a retry.
	if (!ret && !percpu_ref_tryget_live(&ctx->root->cgrp.self.refcnt))
		ret = 1;
	mutex_unlock(&cgroup_mutex);
	if (!ret)
		ret = cgroup_do_get_tree(fc);
	// The hierarchy may have begun to die after the mutex was released. The tree just obtained is
	// then dropped and the mount runs again.
	if (!ret && percpu_ref_is_dying(&ctx->root->cgrp.self.refcnt)) {
		fc_drop_locked(fc);
		ret = 1;
	}
	if (unlikely(ret > 0))
		return (int)restart_mount();
	return ret;
}

// Changes the controllers and the agent of a mounted hierarchy; its flags and name have to stay as
// they are. The checks come before the first rebind, so a remount they refuse changes nothing.
int cgroup1_reconfigure(struct fs_context *fc)
{
	struct cgroup_fs_context *ctx = cgroup_fc2context(fc);
	struct kernfs_root *kf_root = kernfs_root_from_sb(fc->root->d_sb);
	struct cgroup_root *root = cgroup_root_from_kf(kf_root);
	u16 added_mask, removed_mask;
	cgroup_lock_and_drain_offline(&cgrp_dfl_root.cgrp);
	int ret = check_cgroupfs_options(fc);
	if (ret)
		goto out_unlock;
	if (ctx->subsys_mask != root->subsys_mask || ctx->release_agent)
		pr_warn("cgroup: option changes via remount are deprecated (pid=%d comm=%s)\n", task_tgid_nr(current),
			current->comm);
	// With 0b0011 bound and 0b0110 asked for, added_mask is 0b0100 and removed_mask is 0b0001.
	added_mask = (u16)(ctx->subsys_mask & ~root->subsys_mask);
	removed_mask = (u16)(root->subsys_mask & ~ctx->subsys_mask);
	// Leaving the name out is accepted, even for a named hierarchy.
	if ((ctx->flags ^ root->flags) || (ctx->name && strcmp(ctx->name, root->name))) {
		errorf(fc, "option or name mismatch, new: 0x%x \"%s\", old: 0x%x \"%s\"", ctx->flags,
		       ctx->name ?: "", root->flags, root->name);
		ret = -EINVAL;
		goto out_unlock;
	}
	// Child groups block a remount even when the controller masks are equal.
	if (!list_empty(&root->cgrp.self.children)) {
		ret = -EBUSY;
		goto out_unlock;
	}
	// Taking controllers can fail, so it comes before giving any back; on an error the ones to be
	// removed are still bound here.
	ret = rebind_subsystems(root, added_mask);
	if (ret)
		goto out_unlock;
	WARN_ON(rebind_subsystems(&cgrp_dfl_root, removed_mask));
	// Without the option the old path stays.
	if (ctx->release_agent) {
		spin_lock(&release_agent_path_lock);
		snprintf(root->release_agent_path, sizeof(root->release_agent_path), "%s", ctx->release_agent);
		spin_unlock(&release_agent_path_lock);
	}
	trace_cgroup_remount(root);
out_unlock:
	mutex_unlock(&cgroup_mutex);
	return ret;
}

// FS_USERNS_MOUNT admits mounts from user namespaces; cgroup1_get_tree still asks for
// CAP_SYS_ADMIN in the one that owns the cgroup namespace.
struct file_system_type cgroup_fs_type = {
	.name = "cgroup",
	.fs_flags = FS_USERNS_MOUNT,
	.init_fs_context = cgroup_init_fs_context,
	.parameters = &cgroup1_fs_parameters,
	.kill_sb = cgroup_kill_sb,
};

// Adds one per counted task to the caller's counters without clearing them first. cgroup_mutex
// stays held from the online test to the end of the walk.
int cgroupstats_build(struct cgroupstats *stats, struct dentry *dentry)
{
	struct kernfs_node *kn = kernfs_node_from_dentry(dentry);
	// Only a legacy group's directory has statistics to give.
	if (dentry->d_sb->s_type != &cgroup_fs_type || !kn || kernfs_type(kn) != KERNFS_DIR)
		return -EINVAL;
	mutex_lock(&cgroup_mutex);
	rcu_read_lock();
	auto *cgrp = static_cast<struct cgroup *>(READ_ONCE(kn->priv));
	if (!cgrp || !(cgrp->self.flags & CSS_ONLINE)) {
		rcu_read_unlock();
		mutex_unlock(&cgroup_mutex);
		return -ENOENT;
	}
	rcu_read_unlock();
	struct css_task_iter it;
	struct task_struct *tsk;
	css_task_iter_start(&cgrp->self, 0, &it);
	while ((tsk = css_task_iter_next(&it))) {
		// The state is compared as a whole, so a value with extra bits goes to the default case. A
		// task in plain TASK_UNINTERRUPTIBLE is counted as such even if it waits for I/O.
		switch (READ_ONCE(tsk->state)) {
		case TASK_RUNNING:
			stats->nr_running++;
			break;
		case TASK_INTERRUPTIBLE:
			stats->nr_sleeping++;
			break;
		case TASK_UNINTERRUPTIBLE:
			stats->nr_uninterruptible++;
			break;
		case TASK_STOPPED:
			stats->nr_stopped++;
			break;
		default:
			if (delayacct_is_task_waiting_on_io(tsk))
				stats->nr_io_wait++;
			break;
		}
	}
	css_task_iter_end(&it);
	mutex_unlock(&cgroup_mutex);
	return 0;
}

// Puts tsk, without its other threads, into the group from has in each legacy hierarchy. The first
// failure ends the loop, and moves already made are not undone.
int cgroup_attach_task_all(struct task_struct *from, struct task_struct *tsk)
{
	struct cgroup_root *root;
	int retval = 0;
	mutex_lock(&cgroup_mutex);
	cgroup_attach_lock(true);
	list_for_each_entry(root, &cgroup_roots, root_list)
	{
		if (root == &cgrp_dfl_root)
			continue;
		spin_lock_irq(&css_set_lock);
		struct cgroup *from_cgrp = task_cgroup_from_root(from, root);
		spin_unlock_irq(&css_set_lock);
		retval = cgroup_attach_task(from_cgrp, tsk, false);
		if (retval)
			break;
	}
	cgroup_attach_unlock(true);
	mutex_unlock(&cgroup_mutex);
	return retval;
}
EXPORT_SYMBOL_GPL(cgroup_attach_task_all);

// Moves the tasks one at a time, to a legacy group only. After a failure the tasks moved so far
// stay in the new group.
int cgroup_transfer_tasks(struct cgroup *to, struct cgroup *from)
{
	if (cgroup_on_dfl(to))
		return -EINVAL;
	int ret = cgroup_migrate_vet_dst(to);
	if (ret)
		return ret;
	struct cgroup_mgctx mgctx;
	cgroup_mgctx_init(&mgctx);
	mutex_lock(&cgroup_mutex);
	// The callers move tasks off CPUs going away and hold the hotplug lock already.
	down_write(&cgroup_threadgroup_rwsem);
	spin_lock_irq(&css_set_lock);
	struct cgrp_cset_link *link;
	// A group's tasks are spread over the css_sets linked to it. They are all registered as
	// sources, so that the destinations are prepared before the first task moves.
	list_for_each_entry(link, &from->cset_links, cset_link) cgroup_migrate_add_src(link->cset, to, &mgctx);
	spin_unlock_irq(&css_set_lock);
	ret = cgroup_migrate_prepare_dst(&mgctx);
	if (ret)
		goto out_err;
	struct task_struct *task;
	do {
		struct css_task_iter it;
		// The walk starts afresh for each task, because migrating one changes the lists being
		// walked. The extra task reference covers the time between the end of the walk and the end
		// of the migration.
		css_task_iter_start(&from->self, 0, &it);
		do {
			// Exiting tasks are passed over. Once only they are left, task is null and the outer
			// loop ends.
			task = css_task_iter_next(&it);
		} while (task && (task->flags & PF_EXITING));
		if (task)
			get_task_struct(task);
		css_task_iter_end(&it);
		if (task) {
			ret = cgroup_migrate(task, false, &mgctx);
			if (!ret)
				TRACE_CGROUP_PATH(transfer_tasks, to, task, false);
			put_task_struct(task);
		}
	} while (task && !ret);
out_err:
	// Runs after a failed preparation too, since sources have been collected by then.
	cgroup_migrate_finish(&mgctx);
	up_write(&cgroup_threadgroup_rwsem);
	mutex_unlock(&cgroup_mutex);
	return ret;
}
