// The commit thread "jbd2/%s" and its timer, commit requests and waits, the per-journal
// statistics file under /proc/fs/jbd2, and the start-up of the journal code.
#include <ombri/jbd2.h>

#include <ombri/err.h>
#include <ombri/export.h>
#include <ombri/freezer.h>
#include <ombri/fs.h>
#include <ombri/init.h>
#include <ombri/ioprio.h>
#include <ombri/jiffies.h>
#include <ombri/kthread.h>
#include <ombri/printk.h>
#include <ombri/proc_fs.h>
#include <ombri/sched.h>
#include <ombri/sched/mm.h>
#include <ombri/seq_file.h>
#include <ombri/slab.h>
#include <ombri/string.h>
#include <uapi/ombri/ioprio.h>

#include "jbd2_internal.h"

#define TRACE_EVENT_CREATE
#include <trace/events/jbd2.h>

// Runs a journal's commits in a kernel thread. Callers store the ID of the transaction they want
// committed in j_commit_request, the thread commits while j_commit_sequence differs from it, and
// waiters sleep until j_commit_sequence reaches their ID. j_state_lock guards these fields and the
// transaction pointers; j_wait_commit wakes the thread, and j_wait_done_commit wakes those waiting
// for a commit or for the thread to start or stop. Readers of the statistics file get a copy taken
// at open. The boot-time setup creates the slab caches and the proc directory that the per-journal
// entries hang from.
struct proc_dir_entry *proc_jbd2_stats;

// ---- Commit requests and waits ----

int __jbd2_log_start_commit(journal_t *journal, tid_t target)
{
	// The caller holds j_state_lock for writing. A repeated request returns 0 without another
	// wakeup.
	if (journal->j_commit_request == target)
		return 0;
	// Only the running transaction can be newly requested. With request 6 and running transaction
	// 7, target 7 moves the request to 7 and returns 1.
	if (journal->j_running_transaction && journal->j_running_transaction->t_tid == target) {
		journal->j_commit_request = target;
		journal->j_running_transaction->t_requested = jiffies;
		wake_up(&journal->j_wait_commit);
		return 1;
	}
	// A target at or behind the current request is simply old and returns 0 quietly. One ahead of
	// it that is not the running transaction, say 9 while 7 runs, means the caller holds a bad ID.
	if (!tid_geq(journal->j_commit_request, target))
		WARN_ONCE(1, "JBD2: bad log_start_commit: %u %u %u %u\n", journal->j_commit_request,
			  journal->j_commit_sequence, target,
			  journal->j_running_transaction ? journal->j_running_transaction->t_tid : 0);
	return 0;
}
EXPORT_SYMBOL(__jbd2_log_start_commit);

// For callers that do not hold j_state_lock; those that do must use the double-underscore form, or
// they would deadlock here.
int jbd2_log_start_commit(journal_t *journal, tid_t target)
{
	write_lock(&journal->j_state_lock);
	int ret = __jbd2_log_start_commit(journal, target);
	write_unlock(&journal->j_state_lock);
	return ret;
}
EXPORT_SYMBOL(jbd2_log_start_commit);

// Returns 1 when there is a transaction to wait for, even if its commit was requested earlier, so
// the result of the inner call is ignored. *ptid is written only in that case.
int jbd2_journal_start_commit(journal_t *journal, tid_t *ptid)
{
	int ret = 0;
	write_lock(&journal->j_state_lock);
	if (journal->j_running_transaction) {
		tid_t tid = journal->j_running_transaction->t_tid;
		__jbd2_log_start_commit(journal, tid);
		if (ptid)
			*ptid = tid;
		ret = 1;
	} else if (journal->j_committing_transaction) {
		if (ptid)
			*ptid = journal->j_committing_transaction->t_tid;
		ret = 1;
	}
	write_unlock(&journal->j_state_lock);
	return ret;
}
EXPORT_SYMBOL(jbd2_journal_start_commit);

// Waits but does not request: if nobody has asked for tid, the wakeup below gives the thread no
// reason to commit it.
int jbd2_log_wait_commit(journal_t *journal, tid_t tid)
{
	read_lock(&journal->j_state_lock);
	while (tid_gt(tid, journal->j_commit_sequence)) {
		// The thread needs this lock for writing to make progress, so it cannot be held while
		// sleeping. The wait condition therefore reads the sequence with READ_ONCE, and the loop
		// checks again under the lock.
		read_unlock(&journal->j_state_lock);
		wake_up(&journal->j_wait_commit);
		wait_event(journal->j_wait_done_commit, !tid_gt(tid, READ_ONCE(journal->j_commit_sequence)));
		read_lock(&journal->j_state_lock);
	}
	read_unlock(&journal->j_state_lock);
	// An abort also counts as failure when tid itself had already been committed.
	return is_journal_aborted(journal) ? -EIO : 0;
}
EXPORT_SYMBOL(jbd2_log_wait_commit);

namespace {

// Returns 0 if there was nothing to wait for, 1 after a successful wait, or a negative error; the
// two wrappers below fold this into their own results.
int jbd2_force_commit_common(journal_t *journal)
{
	transaction_t *transaction = nullptr;
	int need_to_start = 0;
	read_lock(&journal->j_state_lock);
	// A caller with an open handle must not wait for the running transaction, since its own handle
	// could keep that commit from finishing. It can still wait for one already committing.
	if (journal->j_running_transaction && !journal_current_handle()) {
		transaction = journal->j_running_transaction;
		if (!tid_geq(journal->j_commit_request, transaction->t_tid))
			need_to_start = 1;
	} else if (journal->j_committing_transaction) {
		transaction = journal->j_committing_transaction;
	}
	if (!transaction) {
		read_unlock(&journal->j_state_lock);
		return 0;
	}
	// The ID is copied under the lock because the transaction may be freed once the lock is
	// dropped.
	tid_t tid = transaction->t_tid;
	read_unlock(&journal->j_state_lock);
	if (need_to_start)
		jbd2_log_start_commit(journal, tid);
	int ret = jbd2_log_wait_commit(journal, tid);
	return ret ? ret : 1;
}

} // namespace

// Returns 1 only after a successful wait; an error and an idle journal both give 0.
int jbd2_journal_force_commit_nested(journal_t *journal)
{
	int ret = jbd2_force_commit_common(journal);
	return ret > 0;
}
EXPORT_SYMBOL(jbd2_journal_force_commit_nested);

int jbd2_journal_force_commit(journal_t *journal)
{
	// With a handle open, the common code would pass over the running transaction and the forced
	// commit would be incomplete.
	J_ASSERT(!journal_current_handle());
	int ret = jbd2_force_commit_common(journal);
	return ret > 0 ? 0 : ret;
}
EXPORT_SYMBOL(jbd2_journal_force_commit);

// Requests the commit if needed and waits for it. An ID that is neither running nor committing
// returns 0 at once, without looking at the abort state.
int jbd2_complete_transaction(journal_t *journal, tid_t tid)
{
	int need_to_wait = 1;
	read_lock(&journal->j_state_lock);
	if (journal->j_running_transaction && journal->j_running_transaction->t_tid == tid) {
		if (journal->j_commit_request != tid) {
			read_unlock(&journal->j_state_lock);
			jbd2_log_start_commit(journal, tid);
			goto wait_commit;
		}
	} else if (!(journal->j_committing_transaction && journal->j_committing_transaction->t_tid == tid)) {
		need_to_wait = 0;
	}
	read_unlock(&journal->j_state_lock);
	if (!need_to_wait)
		return 0;
wait_commit:
	return jbd2_log_wait_commit(journal, tid);
}
EXPORT_SYMBOL(jbd2_complete_transaction);

// Infers the answer from absence: any ID that is neither running nor committing yields 1.
int jbd2_transaction_committed(journal_t *journal, tid_t tid)
{
	int ret = 1;
	read_lock(&journal->j_state_lock);
	if (journal->j_running_transaction && journal->j_running_transaction->t_tid == tid)
		ret = 0;
	if (journal->j_committing_transaction && journal->j_committing_transaction->t_tid == tid)
		ret = 0;
	read_unlock(&journal->j_state_lock);
	return ret;
}
EXPORT_SYMBOL(jbd2_transaction_committed);

int jbd2_trans_will_send_data_barrier(journal_t *journal, tid_t tid)
{
	int ret = 0;
	if (!(journal->j_flags & JBD2_BARRIER))
		return 0;
	read_lock(&journal->j_state_lock);
	if (tid_geq(journal->j_commit_sequence, tid))
		goto out;
	{
		transaction_t *commit_trans = journal->j_committing_transaction;
		// The sequence has not reached tid and it is not being committed, so its whole commit,
		// flush included, still lies ahead.
		if (!commit_trans || commit_trans->t_tid != tid) {
			ret = 1;
			goto out;
		}
		// With a separate journal device, the file system device gets its own flush, and only if
		// the transaction needs one. On a shared device the journal flush covers the data too, so
		// the later state decides.
		if (journal->j_fs_dev != journal->j_dev) {
			if (!commit_trans->t_need_data_flush || commit_trans->t_state >= T_COMMIT_DFLUSH)
				goto out;
		} else if (commit_trans->t_state >= T_COMMIT_JFLUSH) {
			goto out;
		}
		ret = 1;
	}
out:
	read_unlock(&journal->j_state_lock);
	return ret;
}
EXPORT_SYMBOL(jbd2_trans_will_send_data_barrier);

// ---- The commit thread ----

namespace {

// Holds j_state_lock at the top of each pass and drops it to commit, freeze or sleep. The unmount
// flag is tested first, so a stop request wins over a pending commit.
int kjournald2(void *arg)
{
	journal_t *journal = (journal_t *)arg;
	set_freezable();
	journal->j_task = current;
	wake_up(&journal->j_wait_done_commit);
	// Nothing the thread allocates may recurse into the file system it commits for.
	memalloc_nofs_save();
	write_lock(&journal->j_state_lock);
loop:
	if (journal->j_flags & JBD2_UNMOUNT)
		goto end_loop;
	if (journal->j_commit_sequence != journal->j_commit_request) {
		write_unlock(&journal->j_state_lock);
		del_timer_sync(&journal->j_commit_timer);
		jbd2_journal_commit_transaction(journal);
		write_lock(&journal->j_state_lock);
		goto loop;
	}
	wake_up(&journal->j_wait_done_commit);
	if (freezing(current)) {
		write_unlock(&journal->j_state_lock);
		try_to_freeze();
		write_lock(&journal->j_state_lock);
	} else {
		DEFINE_WAIT(wait);
		int should_sleep = 1;
		// The thread queues itself before testing the conditions again, so a wakeup that arrives
		// between the tests and schedule() is not lost.
		prepare_to_wait(&journal->j_wait_commit, &wait, TASK_INTERRUPTIBLE);
		if (journal->j_commit_sequence != journal->j_commit_request)
			should_sleep = 0;
		transaction_t *transaction = journal->j_running_transaction;
		if (transaction && time_after_eq(jiffies, transaction->t_expires))
			should_sleep = 0;
		if (journal->j_flags & JBD2_UNMOUNT)
			should_sleep = 0;
		if (should_sleep) {
			write_unlock(&journal->j_state_lock);
			schedule();
			write_lock(&journal->j_state_lock);
		}
		finish_wait(&journal->j_wait_commit, &wait);
	}
	{
		transaction_t *transaction = journal->j_running_transaction;
		// An expired transaction becomes the commit request here, and the next pass commits it as
		// if a caller had asked.
		if (transaction && time_after_eq(jiffies, transaction->t_expires))
			journal->j_commit_request = transaction->t_tid;
	}
	goto loop;
end_loop:
	del_timer_sync(&journal->j_commit_timer);
	// A null j_task is what jbd2_journal_kill_thread waits for, so it must be set before the
	// wakeup.
	journal->j_task = nullptr;
	wake_up(&journal->j_wait_done_commit);
	write_unlock(&journal->j_state_lock);
	return 0;
}

} // namespace

int jbd2_journal_start_thread(journal_t *journal)
{
	struct task_struct *t = kthread_create(kjournald2, journal, "jbd2/%s", journal->j_devname);
	if (IS_ERR(t))
		return (int)PTR_ERR(t);
	set_task_ioprio(t, IOPRIO_PRIO_VALUE(IOPRIO_CLASS_BE, 3));
	wake_up_process(t);
	// Returns only once the thread has published j_task, so a later kill cannot see null and skip
	// a thread that is still starting.
	wait_event(journal->j_wait_done_commit, READ_ONCE(journal->j_task) != nullptr);
	return 0;
}

// Returns once the thread has cleared j_task, or at once if none is running.
void jbd2_journal_kill_thread(journal_t *journal)
{
	write_lock(&journal->j_state_lock);
	journal->j_flags |= JBD2_UNMOUNT;
	while (journal->j_task) {
		write_unlock(&journal->j_state_lock);
		wake_up(&journal->j_wait_commit);
		wait_event(journal->j_wait_done_commit, READ_ONCE(journal->j_task) == nullptr);
		write_lock(&journal->j_state_lock);
	}
	write_unlock(&journal->j_state_lock);
}

// ---- /proc/fs/jbd2/<name>/info ----

namespace {

// Belongs to one open file: allocated in open, together with its copy of the statistics, and freed
// in release.
struct jbd2_stats_proc_session {
	journal_t *journal;
	struct transaction_stats_s *stats;
};

unsigned long ticks_ms(unsigned long ticks) { return jiffies_to_msecs(ticks); }

int jbd2_seq_info_show(struct seq_file *seq, void *v)
{
	struct jbd2_stats_proc_session *s = (struct jbd2_stats_proc_session *)seq->private_;
	struct transaction_stats_s *st = s->stats;
	seq_printf(seq, "%lu transactions (%lu requested), each up to %u blocks\n", st->ts_tid, st->ts_requested,
		   (unsigned)s->journal->j_max_transaction_buffers);
	// Every average below divides by ts_tid, so a journal without transactions stops here.
	if (st->ts_tid == 0)
		return 0;
	// Division comes before conversion and drops the fraction: 250 ticks over 100 transactions
	// give 2 ticks, or 8 ms if a tick lasts 4 ms.
	seq_printf(seq, "average: \n  %ums waiting for transaction\n", (unsigned)ticks_ms(st->run.rs_wait / st->ts_tid));
	seq_printf(seq, "  %ums request delay\n",
		   (unsigned)(st->ts_requested ? ticks_ms(st->run.rs_request_delay / st->ts_requested) : 0));
	seq_printf(seq, "  %ums running transaction\n", (unsigned)ticks_ms(st->run.rs_running / st->ts_tid));
	seq_printf(seq, "  %ums transaction was being locked\n", (unsigned)ticks_ms(st->run.rs_locked / st->ts_tid));
	seq_printf(seq, "  %ums flushing data (in ordered mode)\n", (unsigned)ticks_ms(st->run.rs_flushing / st->ts_tid));
	seq_printf(seq, "  %ums logging transaction\n", (unsigned)ticks_ms(st->run.rs_logging / st->ts_tid));
	seq_printf(seq, "  %lluus average transaction commit time\n",
		   (unsigned long long)(s->journal->j_average_commit_time / 1000));
	seq_printf(seq, "  %lu handles per transaction\n", (unsigned long)st->run.rs_handle_count / st->ts_tid);
	seq_printf(seq, "  %lu blocks per transaction\n", (unsigned long)st->run.rs_blocks / st->ts_tid);
	seq_printf(seq, "  %lu logged blocks per transaction\n", (unsigned long)st->run.rs_blocks_logged / st->ts_tid);
	return 0;
}

int jbd2_seq_info_open(struct inode *inode, struct file *file)
{
	journal_t *journal = (journal_t *)PDE_DATA(inode);
	struct jbd2_stats_proc_session *s =
		(struct jbd2_stats_proc_session *)kmalloc(sizeof(*s), GFP_KERNEL);
	if (!s)
		return -ENOMEM;
	s->stats = (struct transaction_stats_s *)kmalloc(sizeof(*s->stats), GFP_KERNEL);
	if (!s->stats) {
		kfree(s);
		return -ENOMEM;
	}
	// Both allocations come first because GFP_KERNEL may sleep, which is not allowed under a
	// spinlock. The copy keeps the figures consistent for the whole read.
	spin_lock(&journal->j_history_lock);
	memcpy(s->stats, &journal->j_stats, sizeof(*s->stats));
	s->journal = journal;
	spin_unlock(&journal->j_history_lock);
	int rc = single_open(file, jbd2_seq_info_show, s);
	// Release does not run after a failed open, so the session must be freed here.
	if (rc) {
		kfree(s->stats);
		kfree(s);
	}
	return rc;
}

int jbd2_seq_info_release(struct inode *inode, struct file *file)
{
	// The session is fetched first because single_release frees the seq_file that points to it.
	struct seq_file *seq = (struct seq_file *)file->private_data;
	struct jbd2_stats_proc_session *s = (struct jbd2_stats_proc_session *)seq->private_;
	kfree(s->stats);
	kfree(s);
	return single_release(inode, file);
}

const struct file_operations jbd2_info_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = jbd2_seq_info_open,
	.release = jbd2_seq_info_release,
};

} // namespace

void jbd2_stats_proc_init(journal_t *journal)
{
	journal->j_proc_entry = proc_mkdir(journal->j_devname, proc_jbd2_stats);
	// If the directory could not be made, j_proc_entry stays null and jbd2_stats_proc_exit does
	// nothing; the journal works without its statistics.
	if (journal->j_proc_entry)
		proc_create_data("info", 0444, journal->j_proc_entry, &jbd2_info_fops, journal);
}

void jbd2_stats_proc_exit(journal_t *journal)
{
	if (!journal->j_proc_entry)
		return;
	remove_proc_entry("info", journal->j_proc_entry);
	remove_proc_entry(journal->j_devname, proc_jbd2_stats);
	journal->j_proc_entry = nullptr;
}

// ---- Start-up ----

int journal_init(void)
{
	int ret = jbd2_journal_init_revoke_record_cache();
	if (!ret)
		ret = jbd2_journal_init_revoke_table_cache();
	if (!ret) {
		// SLAB_TYPESAFE_BY_RCU keeps the memory a journal_head for an RCU reader, but the object
		// may be freed and reused meanwhile, so such a reader must check it again.
		jbd2_journal_head_cache = kmem_cache_create("jbd2_journal_head", sizeof(struct journal_head), 0,
							    SLAB_TEMPORARY | SLAB_TYPESAFE_BY_RCU, nullptr);
		if (!jbd2_journal_head_cache) {
			pr_emerg("JBD2: no memory for journal_head cache\n");
			ret = -ENOMEM;
		}
	}
	if (!ret)
		ret = jbd2_journal_init_handle_cache();
	if (!ret)
		ret = jbd2_journal_init_transaction_cache();
	// One teardown serves a failure at any step, so it also covers caches that were not created;
	// kmem_cache_destroy accepts null.
	if (ret) {
		jbd2_journal_destroy_revoke_record_cache();
		jbd2_journal_destroy_revoke_table_cache();
		kmem_cache_destroy(jbd2_journal_head_cache);
		jbd2_journal_head_cache = nullptr;
		jbd2_journal_destroy_handle_cache();
		jbd2_journal_destroy_transaction_cache();
		return -ENOMEM;
	}
	proc_jbd2_stats = proc_mkdir("fs/jbd2", nullptr);
	return 0;
}
fs_initcall(journal_init);
