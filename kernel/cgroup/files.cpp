// Interface files: cftype tables turned into kernfs files, their names and modes, the
// dispatch of reads and writes to a table's handlers, rate-limited notification of pollers,
// and the core's own default-hierarchy files.
#include "cgroup-internal.h"
#include "later_steps.h"

#include <asm/page.h>
#include <ombri/cred.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/fs.h>
#include <ombri/jiffies.h>
#include <ombri/kernel.h>
#include <ombri/sprintf.h>
#include <ombri/kstrtox.h>
#include <ombri/pid.h>
#include <ombri/pid_namespace.h>
#include <ombri/printk.h>
#include <ombri/psi.h>
#include <ombri/seq_file.h>
#include <ombri/slab.h>
#include <ombri/string.h>

namespace {

// Guards each handle's node pointer and timer.
DEFINE_SPINLOCK(cgroup_file_kn_lock);

// At 250 Hz, 12 ms between two notifications of one file.
constexpr unsigned long CGROUP_FILE_NOTIFY_MIN_INTV = 3;

// Builds the name into the caller's buffer, which must hold CGROUP_FILE_NAME_MAX bytes, and
// returns that buffer so the call can sit inside an argument list. A controller called "memory"
// with an entry "max" gives "memory.max"; core files have no subsystem and use the table's name as
// it stands. Adding and removing both go through here, so the flags and names it reads must not
// change while the file exists.
char *cgroup_file_name(struct cgroup *cgrp, const struct cftype *cft, char *buf)
{
	struct cgroup_subsys *ss = cft->ss;
	if (ss && !(cft->flags & CFTYPE_NO_PREFIX) && !(cgrp->root->flags & CGRP_ROOT_NOPREFIX)) {
		const char *dbg = (cft->flags & CFTYPE_DEBUG) ? ".__DEBUG__." : "";
		snprintf(buf, CGROUP_FILE_NAME_MAX, "%s%s.%s", dbg, cgroup_on_dfl(cgrp) ? ss->name : ss->legacy_name,
			 cft->name);
	} else {
		snprintf(buf, CGROUP_FILE_NAME_MAX, "%s", cft->name);
	}
	return buf;
}

// Derives the permission bits from which handlers the entry has. An entry with seq_show and write
// gets 0444 | 0200 = 0644, and one without either kind of handler gets 0.
umode_t cgroup_file_mode(const struct cftype *cft)
{
	umode_t mode = 0;
	if (cft->read_u64 || cft->read_s64 || cft->seq_show)
		mode |= 0444;
	if (cft->write_u64 || cft->write_s64 || cft->write) {
		if (cft->flags & CFTYPE_WORLD_WRITABLE)
			mode |= 0222;
		else
			mode |= 0200;
	}
	return mode;
}

// Runs when a delayed notification falls due and goes back through cgroup_file_notify, which
// checks again whether the file still exists.
void cgroup_file_notify_timer(struct timer_list *timer)
{
	cgroup_file_notify(container_of(timer, struct cgroup_file, notify_timer));
}

int cgroup_add_file(struct cgroup_subsys_state *css, struct cgroup *cgrp, struct cftype *cft)
{
	char name[CGROUP_FILE_NAME_MAX];
	struct kernfs_node *kn = __kernfs_create_file(cgrp->kn, cgroup_file_name(cgrp, cft, name), cgroup_file_mode(cft),
						      GLOBAL_ROOT_UID, GLOBAL_ROOT_GID, 0, cft->kf_ops, cft, nullptr,
						      nullptr);
	if (IS_ERR(kn))
		return (int)PTR_ERR(kn);
	kuid_t uid = current_fsuid();
	kgid_t gid = current_fsgid();
	// The node was created as root's, so ownership only has to change when the creating task has
	// another filesystem uid or gid.
	if (!uid_eq(uid, GLOBAL_ROOT_UID) || !gid_eq(gid, GLOBAL_ROOT_GID)) {
		struct iattr iattr = {};
		iattr.ia_valid = ATTR_UID | ATTR_GID;
		iattr.ia_uid = uid;
		iattr.ia_gid = gid;
		int ret = kernfs_setattr(kn, &iattr);
		if (ret)
			return ret;
	}
	// A nonzero file_offset is the byte distance from the css to an embedded cgroup_file handle;
	// zero means the file has none and cannot be notified through one.
	if (cft->file_offset) {
		auto *cfile = (struct cgroup_file *)((char *)css + cft->file_offset);
		// The timer must be ready before kn is published, because cgroup_file_notify may arm it as
		// soon as it sees a node.
		timer_setup(&cfile->notify_timer, cgroup_file_notify_timer, 0);
		spin_lock_irq(&cgroup_file_kn_lock);
		cfile->kn = kn;
		spin_unlock_irq(&cgroup_file_kn_lock);
	}
	return 0;
}

void cgroup_rm_file(struct cgroup *cgrp, const struct cftype *cft)
{
	char name[CGROUP_FILE_NAME_MAX];
	cgroup_assert_mutex_locked();
	if (cft->file_offset) {
		struct cgroup_subsys_state *css = cgroup_css(cgrp, cft->ss);
		auto *cfile = (struct cgroup_file *)((char *)css + cft->file_offset);
		spin_lock_irq(&cgroup_file_kn_lock);
		// With kn cleared under the lock, a later cgroup_file_notify does nothing and cannot arm
		// the timer again.
		cfile->kn = nullptr;
		spin_unlock_irq(&cgroup_file_kn_lock);
		// Waits for a running callback to finish. This has to come after the unlock, since the
		// callback takes the same lock and waiting with it held would deadlock.
		del_timer_sync(&cfile->notify_timer);
	}
	kernfs_remove_by_name(cgrp->kn, cgroup_file_name(cgrp, cft, name));
}

// Adds or removes the entries of one table that apply to this group. The same filters run in both
// directions, so a removal visits the entries an add would have created, provided the flags are
// unchanged. Returns 0 or the error of the failed add, in which case the files added by this call
// are gone again.
int cgroup_addrm_files(struct cgroup_subsys_state *css, struct cgroup *cgrp, struct cftype cfts[], bool is_add)
{
	struct cftype *cft, *cft_end = nullptr;
	int ret = 0;
	cgroup_assert_mutex_locked();
restart:
	// On the first pass cft_end is null, so only the entry with an empty name ends the loop.
	for (cft = cfts; cft != cft_end && cft->name[0] != '\0'; cft++) {
		if ((cft->flags & CFTYPE_PRESSURE) && !cgroup_psi_enabled())
			continue;
		if ((cft->flags & __CFTYPE_ONLY_ON_DFL) && !cgroup_on_dfl(cgrp))
			continue;
		if ((cft->flags & __CFTYPE_NOT_ON_DFL) && cgroup_on_dfl(cgrp))
			continue;
		// A group without a parent is the root of its hierarchy.
		if ((cft->flags & CFTYPE_NOT_ON_ROOT) && !cgroup_parent(cgrp))
			continue;
		if ((cft->flags & CFTYPE_ONLY_ON_ROOT) && cgroup_parent(cgrp))
			continue;
		if ((cft->flags & CFTYPE_DEBUG) && !cgroup_debug)
			continue;
		if (is_add) {
			ret = cgroup_add_file(css, cgrp, cft);
			if (ret) {
				pr_warn("cgroup: %s: failed to add %s, err=%d\n", "cgroup_addrm_files", cft->name, ret);
				// The second pass runs as a removal and stops before the failed entry: if the
				// entry at index 2 fails, those at 0 and 1 are removed. Removal does not write
				// ret, so the add's error is what gets returned.
				cft_end = cft;
				is_add = false;
				goto restart;
			}
		} else {
			cgroup_rm_file(cgrp, cft);
		}
	}
	return ret;
}

// Applies one table to the existing groups of its subsystem, parents before children. A failed add
// stops the walk but leaves the files of groups already handled; cgroup_add_cftypes then clears
// those by removing the whole table.
int cgroup_apply_cftypes(struct cftype *cfts, bool is_add)
{
	struct cgroup_subsys *ss = cfts[0].ss;
	struct cgroup *root = &ss->root->cgrp;
	struct cgroup_subsys_state *css;
	int ret = 0;
	cgroup_assert_mutex_locked();
	css_for_each_descendant_pre(css, cgroup_css(root, ss))
	{
		struct cgroup *cgrp = css->cgroup;
		// A css that is not visible has no files yet or has lost them. css_populate_dir will go
		// through the subsystem's table list when it is shown.
		if (!(css->flags & CSS_VISIBLE))
			continue;
		ret = cgroup_addrm_files(css, cgrp, cfts, is_add);
		if (ret)
			break;
	}
	// Activation is done once from the root's node, after the walk has succeeded, rather than
	// group by group.
	if (is_add && !ret)
		kernfs_activate(root->kn);
	return ret;
}

// Returns a table to its unregistered state, so that it can pass cgroup_init_cftypes again. It
// also copes with a table that was only partly set up, because entries not reached have a null
// kf_ops and kfree ignores null.
void cgroup_exit_cftypes(struct cftype *cfts)
{
	for (struct cftype *cft = cfts; cft->name[0] != '\0'; cft++) {
		// This must match the test in cgroup_init_cftypes: only entries with a write length of
		// their own hold an allocated copy, the others point at the shared static operations.
		if (cft->max_write_len && cft->max_write_len != PAGE_SIZE)
			kfree(cft->kf_ops);
		cft->kf_ops = nullptr;
		cft->ss = nullptr;
		cft->flags &= ~(__CFTYPE_ONLY_ON_DFL | __CFTYPE_NOT_ON_DFL);
	}
}

void cgroup_rm_cftypes_locked(struct cftype *cfts)
{
	cgroup_assert_mutex_locked();
	// Leaves the subsystem's list first, then removes the files, and resets the entries last: the
	// removal still needs ss to find names and handles, and the flags to choose entries.
	list_del(&cfts->node);
	cgroup_apply_cftypes(cfts, false);
	cgroup_exit_cftypes(cfts);
}

/* ---- kernfs operations ---- */

int cgroup_file_open(struct kernfs_open_file *of)
{
	struct cftype *cft = of_cft(of);
	auto *ctx = static_cast<struct cgroup_file_ctx *>(kzalloc(sizeof(struct cgroup_file_ctx), GFP_KERNEL));
	if (!ctx)
		return -ENOMEM;
	// The namespace is fixed at open time and pinned by a reference, so the delegation check in
	// cgroup_file_write judges the opener even if another task does the writing.
	ctx->ns = current_cgroup_ns();
	get_cgroup_ns(ctx->ns);
	// Set before the open handler runs, since handlers find their per-open state through of->priv.
	of->priv = ctx;
	if (!cft->open)
		return 0;
	int ret = cft->open(of);
	if (ret) {
		put_cgroup_ns(ctx->ns);
		kfree(ctx);
	}
	return ret;
}

void cgroup_file_release(struct kernfs_open_file *of)
{
	struct cftype *cft = of_cft(of);
	auto *ctx = static_cast<struct cgroup_file_ctx *>(of->priv);
	// The handler goes first because it still uses the context, for example to end a task walk or
	// destroy a pressure trigger.
	if (cft->release)
		cft->release(of);
	put_cgroup_ns(ctx->ns);
	kfree(ctx);
}

ssize_t cgroup_file_write(struct kernfs_open_file *of, char *buf, size_t nbytes, loff_t off)
{
	auto *ctx = static_cast<struct cgroup_file_ctx *>(of->priv);
	struct cgroup *cgrp = static_cast<struct cgroup *>(of->kn->parent->priv);
	struct cftype *cft = of_cft(of);
	if (!nbytes)
		return 0;
	// Inside a delegated namespace its root's own limits stay the delegator's.
	if ((cgrp->root->flags & CGRP_ROOT_NS_DELEGATE) && !(cft->flags & CFTYPE_NS_DELEGATABLE) &&
	    ctx->ns != &init_cgroup_ns && ctx->ns->root_cset->dfl_cgrp == cgrp)
		return -EPERM;
	// A raw write handler gets the text unparsed and its return value is passed on directly. The
	// typed handlers below get a parsed number instead.
	if (cft->write)
		return cft->write(of, buf, nbytes, off);
	rcu_read_lock();
	struct cgroup_subsys_state *css = cgroup_css(cgrp, cft->ss);
	rcu_read_unlock();
	int ret;
	if (cft->write_u64) {
		unsigned long long v;
		// Base 0 lets the prefix choose the base: "16" and "0x10" both give 16, while "010" gives
		// 8.
		ret = kstrtoull(buf, 0, &v);
		if (!ret)
			ret = cft->write_u64(css, cft, v);
	} else if (cft->write_s64) {
		long long v;
		ret = kstrtoll(buf, 0, &v);
		if (!ret)
			ret = cft->write_s64(css, cft, v);
	} else {
		ret = -EINVAL;
	}
	// Typed handlers return 0 on success, which must become the byte count for the writer: "5\n"
	// returns 2. An error is passed through unchanged.
	return ret ?: (ssize_t)nbytes;
}

__poll_t cgroup_file_poll(struct kernfs_open_file *of, struct poll_table_struct *pt)
{
	struct cftype *cft = of_cft(of);
	if (cft->poll)
		return cft->poll(of, pt);
	return kernfs_generic_poll(of, pt);
}

// No null check is needed for seq_start, since cgroup_init_cftypes picks the operations that lead
// here only for entries that have it. Such an entry must supply seq_next too; only seq_stop is
// optional.
void *cgroup_seqfile_start(struct seq_file *seq, loff_t *ppos) { return seq_cft(seq)->seq_start(seq, ppos); }
void *cgroup_seqfile_next(struct seq_file *seq, void *v, loff_t *ppos) { return seq_cft(seq)->seq_next(seq, v, ppos); }
void cgroup_seqfile_stop(struct seq_file *seq, void *v)
{
	if (seq_cft(seq)->seq_stop)
		seq_cft(seq)->seq_stop(seq, v);
}

// A seq_show handler takes precedence over the typed readers, whose value is printed as one
// decimal line. An entry with none of the three fails the read with -EINVAL.
int cgroup_seqfile_show(struct seq_file *m, void *arg)
{
	struct cftype *cft = seq_cft(m);
	struct cgroup_subsys_state *css = seq_css(m);
	if (cft->seq_show)
		return cft->seq_show(m, arg);
	if (cft->read_u64)
		seq_printf(m, "%llu\n", (unsigned long long)cft->read_u64(css, cft));
	else if (cft->read_s64)
		seq_printf(m, "%lld\n", (long long)cft->read_s64(css, cft));
	else
		return -EINVAL;
	return 0;
}

/* ---- the core's files ---- */

struct cgroup_file_ctx *file_ctx(struct seq_file *s)
{
	return static_cast<struct cgroup_file_ctx *>(static_cast<struct kernfs_open_file *>(s->private_)->priv);
}

void cgroup_procs_release(struct kernfs_open_file *of)
{
	auto *ctx = static_cast<struct cgroup_file_ctx *>(of->priv);
	// A file that was opened but never read has no walk to end; started is set only once the
	// iterator has been initialised.
	if (ctx->procs.started)
		css_task_iter_end(&ctx->procs.iter);
}

// The iterator, not v, knows where the walk stands. pos is null when __cgroup_procs_start fetches
// the first task, because that step must not advance the position.
void *cgroup_procs_next(struct seq_file *s, void *v, loff_t *pos)
{
	if (pos)
		(*pos)++;
	return css_task_iter_next(&file_ctx(s)->procs.iter);
}

// Shared start for the process and thread listings, which differ only in iter_flags. The iterator
// lives in the per-open context and survives between reads, so a long listing can continue without
// walking from the beginning.
void *__cgroup_procs_start(struct seq_file *s, loff_t *pos, unsigned int iter_flags)
{
	struct cgroup_file_ctx *ctx = file_ctx(s);
	struct cgroup *cgrp = seq_css(s)->cgroup;
	struct css_task_iter *it = &ctx->procs.iter;
	// Positions are a cursor: a read from the start begins the walk again.
	if (!ctx->procs.started) {
		// Without a walk there is nothing to resume, so the first start must be at position 0.
		if (WARN_ON_ONCE((*pos)))
			return ERR_PTR(-EINVAL);
		css_task_iter_start(&cgrp->self, iter_flags, it);
		ctx->procs.started = true;
	} else if (!(*pos)) {
		// The old walk has to be ended before the iterator is initialised again, or what it still
		// holds would be lost.
		css_task_iter_end(it);
		css_task_iter_start(&cgrp->self, iter_flags, it);
	} else {
		// The task fetched last has not been shown yet when the sequence resumes, so it is handed
		// out again instead of being skipped by another step.
		return it->cur_task;
	}
	return cgroup_procs_next(s, nullptr, nullptr);
}

void *cgroup_procs_start(struct seq_file *s, loff_t *pos)
{
	struct cgroup *cgrp = seq_css(s)->cgroup;
	// The processes of a threaded subtree belong to its domain.
	if (cgroup_is_threaded(cgrp))
		return ERR_PTR(-EOPNOTSUPP);
	return __cgroup_procs_start(s, pos, CSS_TASK_ITER_PROCS | CSS_TASK_ITER_THREADED);
}

// With no flags the iterator yields every thread rather than one task per process, and there is no
// check for a threaded group.
void *cgroup_threads_start(struct seq_file *s, loff_t *pos) { return __cgroup_procs_start(s, pos, 0); }

// Deliberately empty: the iterator must stay alive for the next read and is ended on rewind or in
// cgroup_procs_release.
void cgroup_procs_stop(struct seq_file *s, void *v) {}

int cgroup_procs_show(struct seq_file *s, void *v)
{
	// The number is the one seen from the reader's pid namespace, and 0 for a task that has no pid
	// there.
	seq_printf(s, "%d\n", task_pid_vnr(static_cast<struct task_struct *>(v)));
	return 0;
}

int cgroup_events_show(struct seq_file *seq, void *v)
{
	struct cgroup *cgrp = seq_css(seq)->cgroup;
	seq_printf(seq, "populated %d\n", cgroup_is_populated(cgrp) ? 1 : 0);
	seq_printf(seq, "frozen %d\n", test_bit(CGRP_FROZEN, &cgrp->flags) ? 1 : 0);
	return 0;
}

// INT_MAX stands for no limit, the counterpart of write_limit; writing 2147483647 therefore reads
// back as "max".
void show_limit(struct seq_file *seq, int v)
{
	if (v == INT_MAX)
		seq_puts(seq, "max\n");
	else
		seq_printf(seq, "%d\n", v);
}

int cgroup_max_descendants_show(struct seq_file *seq, void *v)
{
	// The read takes no lock while write_limit may be storing a new value, so READ_ONCE makes it a
	// single load.
	show_limit(seq, READ_ONCE(seq_css(seq)->cgroup->max_descendants));
	return 0;
}

int cgroup_max_depth_show(struct seq_file *seq, void *v)
{
	show_limit(seq, READ_ONCE(seq_css(seq)->cgroup->max_depth));
	return 0;
}

// Parses and stores a limit for both files, with the member pointer choosing the field. Parsing is
// finished before the lock is taken, so bad text changes nothing: "-5" gives -ERANGE and an empty
// string the error of kstrtoint. The value is not compared with the present count, so a limit
// below current use is accepted.
ssize_t write_limit(struct kernfs_open_file *of, char *buf, size_t nbytes, int cgroup::*field)
{
	int v;
	buf = cgroup_strstrip(buf);
	if (!strcmp(buf, "max")) {
		v = INT_MAX;
	} else {
		int ret = kstrtoint(buf, 0, &v);
		if (ret)
			return ret;
		if (v < 0)
			return -ERANGE;
	}
	// Returns null if the group is no longer live, and in that case there is nothing to unlock.
	struct cgroup *cgrp = cgroup_kn_lock_live(of->kn, false);
	if (!cgrp)
		return -ENOENT;
	cgrp->*field = v;
	cgroup_kn_unlock(of->kn);
	return (ssize_t)nbytes;
}

ssize_t cgroup_max_descendants_write(struct kernfs_open_file *of, char *buf, size_t nbytes, loff_t off)
{
	return write_limit(of, buf, nbytes, &cgroup::max_descendants);
}

ssize_t cgroup_max_depth_write(struct kernfs_open_file *of, char *buf, size_t nbytes, loff_t off)
{
	return write_limit(of, buf, nbytes, &cgroup::max_depth);
}

int cgroup_stat_show(struct seq_file *seq, void *v)
{
	struct cgroup *cgroup = seq_css(seq)->cgroup;
	seq_printf(seq, "nr_descendants %d\n", cgroup->nr_descendants);
	seq_printf(seq, "nr_dying_descendants %d\n", cgroup->nr_dying_descendants);
	return 0;
}

// The base CPU time, then what the cpu controller adds when it is live in this group.
int cpu_stat_show(struct seq_file *seq, void *v)
{
	struct cgroup *cgrp = seq_css(seq)->cgroup;
	cgroup_base_stat_cputime_show(seq);
	struct cgroup_subsys *ss = cgroup_subsys[cpu_cgrp_id];
	// A missing controller, or one without extra statistics, is not an error: the base figures
	// already printed are the complete answer.
	if (!ss || !ss->css_extra_stat_show)
		return 0;
	struct cgroup_subsys_state *css = cgroup_css(cgrp, ss);
	if (!css || !css_tryget_online(css))
		return 0;
	int ret = ss->css_extra_stat_show(seq, css);
	css_put(css);
	return ret;
}

/* ---- pressure files ---- */

struct psi_group *cgroup_psi(struct cgroup *cgrp) { return cgroup_parent(cgrp) ? cgrp->psi : &psi_system; }

// A group without a parent reports the system-wide pressure, since cgroup_psi gives psi_system for
// it.
int cgroup_pressure_show(struct seq_file *seq, enum psi_res res)
{
	return psi_show(seq, cgroup_psi(seq_css(seq)->cgroup), res);
}
int cgroup_io_pressure_show(struct seq_file *seq, void *v) { return cgroup_pressure_show(seq, PSI_IO); }
int cgroup_memory_pressure_show(struct seq_file *seq, void *v) { return cgroup_pressure_show(seq, PSI_MEM); }
int cgroup_cpu_pressure_show(struct seq_file *seq, void *v) { return cgroup_pressure_show(seq, PSI_CPU); }

// Creates a pressure trigger from the written text and ties it to this open file. Each exit after
// cgroup_get must drop that reference.
ssize_t cgroup_pressure_write(struct kernfs_open_file *of, char *buf, size_t nbytes, enum psi_res res)
{
	auto *ctx = static_cast<struct cgroup_file_ctx *>(of->priv);
	struct cgroup *cgrp = cgroup_kn_lock_live(of->kn, false);
	if (!cgrp)
		return -ENODEV;
	// A plain reference is enough while the trigger is made.
	cgroup_get(cgrp);
	cgroup_kn_unlock(of->kn);
	// One open file holds at most one trigger. A second write gets -EBUSY, so another threshold
	// needs another open.
	if (ctx->psi.trigger) {
		cgroup_put(cgrp);
		return -EBUSY;
	}
	struct psi_trigger *new_ = psi_trigger_create(cgroup_psi(cgrp), buf, nbytes, res);
	if (IS_ERR(new_)) {
		cgroup_put(cgrp);
		return PTR_ERR(new_);
	}
	// The release store publishes the pointer only after the trigger is fully built, because a
	// poller may load it without taking a lock here.
	smp_store_release(&ctx->psi.trigger, new_);
	cgroup_put(cgrp);
	return (ssize_t)nbytes;
}
ssize_t cgroup_io_pressure_write(struct kernfs_open_file *of, char *buf, size_t nbytes, loff_t off)
{
	return cgroup_pressure_write(of, buf, nbytes, PSI_IO);
}
ssize_t cgroup_memory_pressure_write(struct kernfs_open_file *of, char *buf, size_t nbytes, loff_t off)
{
	return cgroup_pressure_write(of, buf, nbytes, PSI_MEM);
}
ssize_t cgroup_cpu_pressure_write(struct kernfs_open_file *of, char *buf, size_t nbytes, loff_t off)
{
	return cgroup_pressure_write(of, buf, nbytes, PSI_CPU);
}

__poll_t cgroup_pressure_poll(struct kernfs_open_file *of, struct poll_table_struct *pt)
{
	auto *ctx = static_cast<struct cgroup_file_ctx *>(of->priv);
	// The address of the slot is passed, not its value, so that psi_trigger_poll does the load
	// itself and can pair it with the release store in cgroup_pressure_write.
	return psi_trigger_poll((struct psi_trigger **)&ctx->psi.trigger, of->file, pt);
}

void cgroup_pressure_release(struct kernfs_open_file *of)
{
	auto *ctx = static_cast<struct cgroup_file_ctx *>(of->priv);
	psi_trigger_destroy(static_cast<struct psi_trigger *>(ctx->psi.trigger));
}

} // namespace

// Wakes pollers now or, inside the minimum interval, leaves it to the timer. With notified_at 1000
// the interval ends at 1003: a call at 1001 arms the timer for 1003, one at 1002 is merged into
// it, and the callback at 1003 is no longer before 1003, so it notifies. The last change of a
// burst is thus still reported. The lock is taken with interrupts saved, so callers may have them
// disabled.
void cgroup_file_notify(struct cgroup_file *cfile)
{
	unsigned long flags;
	spin_lock_irqsave(&cgroup_file_kn_lock, flags);
	if (cfile->kn) {
		unsigned long last = cfile->notified_at;
		unsigned long next = last + CGROUP_FILE_NOTIFY_MIN_INTV;
		// The first test handles a stamp that appears to lie in the future after jiffies has
		// wrapped: it counts as outside the interval and the notification goes out at once.
		if (time_after_eq(jiffies, last) && time_before(jiffies, next)) {
			// Only ever earlier: an armed timer already covers a later time.
			timer_reduce(&cfile->notify_timer, next);
		} else {
			kernfs_notify(cfile->kn);
			cfile->notified_at = jiffies;
		}
	}
	spin_unlock_irqrestore(&cgroup_file_kn_lock, flags);
}

// Finds the css behind an open file. The file's parent node is the group's directory and its priv
// is the group; a core file, having no subsystem, resolves to the group's own css.
struct cgroup_subsys_state *of_css(struct kernfs_open_file *of)
{
	struct cgroup *cgrp = static_cast<struct cgroup *>(of->kn->parent->priv);
	struct cftype *cft = of_cft(of);
	if (cft->ss)
		return rcu_dereference_raw(cgrp->subsys[cft->ss->id]);
	return &cgrp->self;
}

// For entries without seq_start, whose whole content comes from a single show call.
struct kernfs_ops cgroup_kf_single_ops = {
	.open = cgroup_file_open,
	.release = cgroup_file_release,
	.seq_show = cgroup_seqfile_show,
	.atomic_write_len = PAGE_SIZE,
	.write = cgroup_file_write,
	.poll = cgroup_file_poll,
};

// For entries that iterate. The atomic write length makes kernfs hand over a write in one piece
// and refuse a longer one, so handlers need not join fragments.
struct kernfs_ops cgroup_kf_ops = {
	.open = cgroup_file_open,
	.release = cgroup_file_release,
	.seq_show = cgroup_seqfile_show,
	.seq_start = cgroup_seqfile_start,
	.seq_next = cgroup_seqfile_next,
	.seq_stop = cgroup_seqfile_stop,
	.atomic_write_len = PAGE_SIZE,
	.write = cgroup_file_write,
	.poll = cgroup_file_poll,
};

// The core's files of every default-hierarchy group, in listing order.
constinit struct cftype cgroup_base_files[] = {
	[] {
		struct cftype c = make_cft("cgroup.type", CFTYPE_NOT_ON_ROOT);
		c.seq_show = cgroup_type_show;
		c.write = cgroup_type_write;
		return c;
	}(),
	[] {
		struct cftype c = make_cft("cgroup.procs", CFTYPE_NS_DELEGATABLE);
		// This offset counts from struct cgroup, yet cgroup_add_file adds it to a css pointer.
		// That works because css_populate_dir passes &cgrp->self, so self must remain the first
		// member of struct cgroup.
		c.file_offset = offsetof(struct cgroup, procs_file);
		c.release = cgroup_procs_release;
		c.seq_start = cgroup_procs_start;
		c.seq_next = cgroup_procs_next;
		c.seq_stop = cgroup_procs_stop;
		c.seq_show = cgroup_procs_show;
		c.write = cgroup_procs_write;
		return c;
	}(),
	[] {
		struct cftype c = make_cft("cgroup.threads", CFTYPE_NS_DELEGATABLE);
		c.release = cgroup_procs_release;
		// Only the start differs from cgroup.procs; next, stop, show and release work on the same
		// per-open iterator.
		c.seq_start = cgroup_threads_start;
		c.seq_next = cgroup_procs_next;
		c.seq_stop = cgroup_procs_stop;
		c.seq_show = cgroup_procs_show;
		c.write = cgroup_threads_write;
		return c;
	}(),
	[] {
		struct cftype c = make_cft("cgroup.controllers", 0);
		c.seq_show = cgroup_controllers_show;
		return c;
	}(),
	[] {
		struct cftype c = make_cft("cgroup.subtree_control", CFTYPE_NS_DELEGATABLE);
		c.seq_show = cgroup_subtree_control_show;
		c.write = cgroup_subtree_control_write;
		return c;
	}(),
	[] {
		struct cftype c = make_cft("cgroup.events", CFTYPE_NOT_ON_ROOT);
		// Gives the group a handle through which cgroup_file_notify can wake those polling this
		// file.
		c.file_offset = offsetof(struct cgroup, events_file);
		c.seq_show = cgroup_events_show;
		return c;
	}(),
	[] {
		struct cftype c = make_cft("cgroup.max.descendants", 0);
		c.seq_show = cgroup_max_descendants_show;
		c.write = cgroup_max_descendants_write;
		return c;
	}(),
	[] {
		struct cftype c = make_cft("cgroup.max.depth", 0);
		c.seq_show = cgroup_max_depth_show;
		c.write = cgroup_max_depth_write;
		return c;
	}(),
	[] {
		struct cftype c = make_cft("cgroup.stat", 0);
		c.seq_show = cgroup_stat_show;
		return c;
	}(),
	[] {
		struct cftype c = make_cft("cgroup.freeze", CFTYPE_NOT_ON_ROOT);
		c.seq_show = cgroup_freeze_show;
		c.write = cgroup_freeze_write;
		return c;
	}(),
	[] {
		struct cftype c = make_cft("cpu.stat", CFTYPE_NOT_ON_ROOT);
		c.seq_show = cpu_stat_show;
		return c;
	}(),
	[] {
		struct cftype c = make_cft("io.pressure", CFTYPE_PRESSURE);
		c.seq_show = cgroup_io_pressure_show;
		c.write = cgroup_io_pressure_write;
		// Polling waits on the trigger written through this same open file, not on the generic
		// notification of the node.
		c.poll = cgroup_pressure_poll;
		c.release = cgroup_pressure_release;
		return c;
	}(),
	[] {
		struct cftype c = make_cft("memory.pressure", CFTYPE_PRESSURE);
		c.seq_show = cgroup_memory_pressure_show;
		c.write = cgroup_memory_pressure_write;
		c.poll = cgroup_pressure_poll;
		c.release = cgroup_pressure_release;
		return c;
	}(),
	[] {
		struct cftype c = make_cft("cpu.pressure", CFTYPE_PRESSURE);
		c.seq_show = cgroup_cpu_pressure_show;
		c.write = cgroup_cpu_pressure_write;
		c.poll = cgroup_pressure_poll;
		c.release = cgroup_pressure_release;
		return c;
	}(),
	{},
};

// Prepares a table before it is linked: each entry gets its operations and its subsystem. On
// allocation failure the whole table is reset.
int cgroup_init_cftypes(struct cgroup_subsys *ss, struct cftype *cfts)
{
	for (struct cftype *cft = cfts; cft->name[0] != '\0'; cft++) {
		// Either field being set means the table is already registered, and going on would
		// overwrite state its files still use.
		WARN_ON(cft->ss || cft->kf_ops);
		struct kernfs_ops *kf_ops = cft->seq_start ? &cgroup_kf_ops : &cgroup_kf_single_ops;
		// A table that wants a write length of its own gets its own copy of the operations.
		if (cft->max_write_len && cft->max_write_len != PAGE_SIZE) {
			auto *copy = static_cast<struct kernfs_ops *>(kmemdup(kf_ops, sizeof(*kf_ops), GFP_KERNEL));
			if (!copy) {
				// The failing entry still has a null kf_ops, so the cleanup frees just the copies
				// made for earlier entries.
				cgroup_exit_cftypes(cfts);
				return -ENOMEM;
			}
			// Changing the shared operations instead would alter the limit of every other file
			// that uses them.
			copy->atomic_write_len = cft->max_write_len;
			kf_ops = copy;
		}
		cft->kf_ops = kf_ops;
		cft->ss = ss;
	}
	return 0;
}

int cgroup_add_cftypes(struct cgroup_subsys *ss, struct cftype *cfts)
{
	// A disabled controller reports success but its table stays unprepared, so a later
	// cgroup_rm_cftypes finds no ss and returns -ENOENT. For id 3 the bit tested is 1 << 3 = 8.
	if (cgroup_disabled_mask & (1 << ss->id))
		return 0;
	if (!cfts || cfts[0].name[0] == '\0')
		return 0;
	int ret = cgroup_init_cftypes(ss, cfts);
	if (ret)
		return ret;
	mutex_lock(&cgroup_mutex);
	// Linking and applying happen under one hold of the mutex: existing groups get the files now,
	// and groups shown later find the table in the list. The removal on failure also relies on the
	// table being linked.
	list_add_tail(&cfts->node, &ss->cfts);
	ret = cgroup_apply_cftypes(cfts, true);
	if (ret)
		cgroup_rm_cftypes_locked(cfts);
	mutex_unlock(&cgroup_mutex);
	return ret;
}

// Marks the entries before registering them, so that cgroup_addrm_files skips groups on other
// hierarchies. The mark is taken off again by cgroup_exit_cftypes. A null table is accepted.
int cgroup_add_dfl_cftypes(struct cgroup_subsys *ss, struct cftype *cfts)
{
	for (struct cftype *cft = cfts; cft && cft->name[0] != '\0'; cft++)
		cft->flags |= __CFTYPE_ONLY_ON_DFL;
	return cgroup_add_cftypes(ss, cfts);
}

int cgroup_add_legacy_cftypes(struct cgroup_subsys *ss, struct cftype *cfts)
{
	for (struct cftype *cft = cfts; cft && cft->name[0] != '\0'; cft++)
		cft->flags |= __CFTYPE_NOT_ON_DFL;
	return cgroup_add_cftypes(ss, cfts);
}

int cgroup_rm_cftypes(struct cftype *cfts)
{
	if (!cfts || cfts[0].name[0] == '\0')
		return 0;
	// ss is set while a table is registered and cleared on removal, so a second removal ends here
	// instead of unlinking twice.
	if (!cfts[0].ss)
		return -ENOENT;
	mutex_lock(&cgroup_mutex);
	cgroup_rm_cftypes_locked(cfts);
	mutex_unlock(&cgroup_mutex);
	return 0;
}

// Creates the files of one css. Repeated calls are harmless because CSS_VISIBLE is tested first,
// and a group without a directory is left alone.
int css_populate_dir(struct cgroup_subsys_state *css)
{
	struct cgroup *cgrp = css->cgroup;
	struct cftype *cfts, *failed_cfts;
	int ret;
	if ((css->flags & CSS_VISIBLE) || !cgrp->kn)
		return 0;
	if (!css->ss) {
		ret = cgroup_addrm_files(&cgrp->self, cgrp, cgroup_on_dfl(cgrp) ? cgroup_base_files : cgroup1_base_files,
					 true);
		// No cleanup is needed here: there is a single table, and cgroup_addrm_files has already
		// undone its own partial work.
		if (ret < 0)
			return ret;
	} else {
		list_for_each_entry(cfts, &css->ss->cfts, node)
		{
			ret = cgroup_addrm_files(css, cgrp, cfts, true);
			if (ret < 0) {
				// The failed table has removed its own files, so only those before it remain to be
				// undone. If the second of three tables fails, the loop at err removes the first
				// and stops.
				failed_cfts = cfts;
				goto err;
			}
		}
	}
	// Set only when all tables are in place, so cgroup_apply_cftypes does not treat a partly
	// filled directory as ready.
	css->flags |= CSS_VISIBLE;
	return 0;
err:
	list_for_each_entry(cfts, &css->ss->cfts, node)
	{
		if (cfts == failed_cfts)
			break;
		cgroup_addrm_files(css, cgrp, cfts, false);
	}
	return ret;
}

// Reverses css_populate_dir and does nothing for a css that is not visible, so it may be called
// twice. The base table must be chosen by the same hierarchy test as when the files were made.
void css_clear_dir(struct cgroup_subsys_state *css)
{
	struct cgroup *cgrp = css->cgroup;
	if (!(css->flags & CSS_VISIBLE))
		return;
	css->flags &= ~CSS_VISIBLE;
	if (!css->ss) {
		cgroup_addrm_files(css, cgrp, cgroup_on_dfl(cgrp) ? cgroup_base_files : cgroup1_base_files, false);
	} else {
		struct cftype *cfts;
		list_for_each_entry(cfts, &css->ss->cfts, node) cgroup_addrm_files(css, cgrp, cfts, false);
	}
}
