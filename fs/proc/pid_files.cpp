// Control and information files of process and thread directories: the name, the OOM
// adjustments, limits, personality, scheduler statistics, boosts and timer slack.
#include "pid_entry.h"

#include <ombri/audit.h>
#include <ombri/capability.h>
#include <ombri/cred.h>
#include <ombri/ctype.h>
#include <ombri/kstrtox.h>
#include <ombri/mm_struct.h>
#include <ombri/mutex.h>
#include <ombri/oom.h>
#include <ombri/page_alloc.h>
#include <ombri/printk.h>
#include <ombri/ptrace.h>
#include <ombri/sched.h>
#include <ombri/sched/debug.h>
#include <ombri/sched_clock.h>
#include <ombri/security.h>
#include <ombri/seq_file.h>
#include <ombri/signal.h>
#include <ombri/signal_struct.h>
#include <ombri/sprintf.h>
#include <ombri/string.h>
#include <ombri/swap.h>
#include <ombri/task.h>
#include <ombri/uaccess.h>
#include <uapi/ombri/resource.h>
#include <trace/events/oom.h>

namespace {

// Most handlers here follow one path: a write is cut to a short text and parsed, the inode's task
// is looked up with a reference, permission is checked where the file demands it, and the field is
// changed before the reference is dropped. Reads format one value into a small stack buffer and
// copy out the part at the file position, or go through seq_file. The functions that take a pid
// namespace, pid and task are given the task by their caller. This mutex serializes writers of the
// two OOM adjustment files, which share the same fields of the signal structure.
DEFINE_MUTEX(proc_oom_adj_mutex);

// The part of a short kernel text at and after *ppos, copied to the reader.
ssize_t read_text(char __user *buf, size_t count, loff_t *ppos, const char *text, size_t len)
{
	if (*ppos < 0)
		return -EINVAL;
	// At or past the end the reader gets 0, which is end of file.
	if ((size_t)*ppos >= len)
		return 0;
	// For the four bytes of "100\n" at position 1, a count of 2 copies "00" and leaves the
	// position at 3; the next read returns just the newline.
	size_t n = min(count, len - (size_t)*ppos);
	if (copy_to_user(buf, text + *ppos, n))
		return -EFAULT;
	*ppos += (loff_t)n;
	return (ssize_t)n;
}

} // namespace

// At most `max` bytes of the writer's text, zero-terminated with surrounding blanks cut.
int proc_take_text(char *out, size_t size, const char __user *buf, size_t count, size_t max, char **start)
{
	// The zero fill is what terminates the text, so max must be smaller than size; the callers in
	// this file pass size - 1.
	memset(out, 0, size);
	// Longer input is cut without an error. The writers built on this still report their whole
	// count as written, so the caller does not send the rest as a second value.
	if (count > max)
		count = max;
	if (copy_from_user(out, buf, count))
		return -EFAULT;
	char *s = out;
	// The terminator is not a blank, so the loop stops at the end of an all-blank text.
	while (isspace(*s))
		s++;
	char *end = s + strlen(s);
	// " 42\n" ends as "42". The test against s keeps an empty or all-blank text from being walked
	// backwards past its start.
	while (end > s && isspace(end[-1]))
		*--end = '\0';
	*start = s;
	return 0;
}

namespace {

// The caller owns the returned reference and must drop it with put_task_struct; nullptr means the
// task has gone.
struct task_struct *file_task(struct file *file) { return get_proc_task(file_inode(file)); }

// One value of the file's task, formatted by show into a short buffer, read at the position.
template <typename Show> ssize_t read_task_value(struct file *file, char __user *buf, size_t count, loff_t *ppos, Show show)
{
	struct task_struct *task = file_task(file);
	if (!task)
		return -ESRCH;
	char buffer[24];
	// show returns the snprintf length, which read_text takes as the number of valid bytes, so its
	// text must fit in 24 bytes with the terminator.
	int len = show(task, buffer, sizeof(buffer));
	// The value now sits in the local buffer, so the task is not held across the copy to user
	// space.
	put_task_struct(task);
	return read_text(buf, count, ppos, buffer, (size_t)len);
}

// The writer's text (at most 12 bytes, blanks cut) parsed by parse into *value.
template <typename T, typename Parse>
int parse_written(const char __user *buf, size_t count, T *value, Parse parse)
{
	// Twelve bytes hold the longest int with its newline, "-2147483648\n", and the thirteenth is
	// the terminator.
	char buffer[13], *text;
	int err = proc_take_text(buffer, sizeof(buffer), buf, count, sizeof(buffer) - 1, &text);
	return err ? err : parse(text, value);
}

// Base 0 takes the base from the prefix: "16", "0x10" and "020" all give 16.
int parse_int(const char *text, int *value) { return kstrtoint(text, 0, value); }

// ---- comm ----

int comm_show(struct seq_file *m, void *v)
{
	// The inode that comm_open handed to single_open; the task is looked up again on each show, so
	// a file kept open past the task's end answers -ESRCH.
	struct inode *inode = static_cast<struct inode *>(m->private_);
	struct task_struct *p = get_proc_task(inode);
	if (!p)
		return -ESRCH;
	char name[sizeof(p->comm)];
	// The name is copied under the lock comm_write takes, so a rename is not seen half done, and
	// printed after the unlock.
	task_lock(p);
	memcpy(name, p->comm, sizeof(name));
	task_unlock(p);
	name[sizeof(name) - 1] = '\0';
	seq_puts(m, name);
	seq_putc(m, '\n');
	put_task_struct(p);
	return 0;
}

int comm_open(struct inode *inode, struct file *filp) { return single_open(filp, comm_show, inode); }

ssize_t comm_write(struct file *file, const char __user *buf, size_t count, loff_t *offset)
{
	// One byte is kept for the terminator: a write of 20 bytes stores the first 15 and still
	// returns 20.
	char buffer[16] = {};
	size_t n = min(count, sizeof(buffer) - 1);
	if (copy_from_user(buffer, buf, n))
		return -EFAULT;
	struct task_struct *p = file_task(file);
	if (!p)
		return -ESRCH;
	// Any thread may rename any other thread of its own process, but no one else's.
	if (same_thread_group(current, p)) {
		task_lock(p);
		memcpy(p->comm, buffer, sizeof(p->comm));
		task_unlock(p);
	} else {
		// count doubles as the result; the error survives the trip through size_t because the
		// return converts it back to a signed value.
		count = (size_t)-EINVAL;
	}
	put_task_struct(p);
	return (ssize_t)count;
}

// ---- sched ----

int sched_show(struct seq_file *m, void *v)
{
	struct inode *inode = static_cast<struct inode *>(m->private_);
	struct task_struct *p = get_proc_task(inode);
	if (!p)
		return -ESRCH;
	proc_sched_show_task(p, proc_pid_ns(inode), m);
	put_task_struct(p);
	return 0;
}

int sched_open(struct inode *inode, struct file *filp) { return single_open(filp, sched_show, inode); }

// Any text written starts the task's statistics again.
ssize_t sched_write(struct file *file, const char __user *, size_t count, loff_t *)
{
	struct task_struct *p = file_task(file);
	if (!p)
		return -ESRCH;
	// The text is not even copied in: the write itself is the request.
	proc_sched_set_task(p);
	put_task_struct(p);
	return (ssize_t)count;
}

// ---- oom_adj and oom_score_adj ----

int proc_set_oom_adj(struct file *file, int oom_adj, bool legacy)
{
	// Read and set only under the mutex, so the notice is printed once for the whole system, not
	// once per task.
	static bool warned;
	int err = 0;
	struct task_struct *task = file_task(file);
	if (!task)
		return -ESRCH;
	// Covers check and store together, so two writers cannot both pass against an old value or
	// floor.
	mutex_lock(&proc_oom_adj_mutex);
	if (legacy) {
		// The legacy file measures against the current value: at 500, a write of 3, scaled to 176,
		// needs the capability.
		if (oom_adj < task->signal->oom_score_adj && !capable(CAP_SYS_RESOURCE)) {
			err = -EACCES;
			goto err_unlock;
		}
		if (!warned) {
			warned = true;
			pr_warn("%s (%d): /proc/%d/oom_adj is deprecated, please use /proc/%d/oom_score_adj instead.\n",
				current->comm, task_pid_nr(current), task_pid_nr(task), task_pid_nr(task));
		}
	} else {
		// Here the limit is the floor, not the current value: at 500 with a floor of 0, anyone
		// permitted to write may go down to 200.
		if ((short)oom_adj < task->signal->oom_score_adj_min && !capable(CAP_SYS_RESOURCE)) {
			err = -EACCES;
			goto err_unlock;
		}
	}
	// Both writers have limited the value to -1000..1000, so narrowing it to short loses nothing.
	task->signal->oom_score_adj = (short)oom_adj;
	// A privileged write also moves the floor, so after it sets 300 an unprivileged writer can go
	// no lower than 300. The capability is only a question here, not a demand, so the variant that
	// leaves no audit record is used.
	if (!legacy && has_capability_noaudit(current, CAP_SYS_RESOURCE))
		task->signal->oom_score_adj_min = (short)oom_adj;
	trace_oom_score_adj_update(task);
err_unlock:
	mutex_unlock(&proc_oom_adj_mutex);
	put_task_struct(task);
	return err;
}

ssize_t oom_adj_read(struct file *file, char __user *buf, size_t count, loff_t *ppos)
{
	return read_task_value(file, buf, count, ppos, [](struct task_struct *task, char *out, size_t size) {
		int adj = task->signal->oom_score_adj;
		// 500 reads as 8 and -1000 as -17. The top of the scale is handled apart because 1000 * 17
		// / 1000 would be 17; 999 still gives 16, which the next line cuts to 15.
		int oom_adj = adj == 1000 ? 15 : adj * 17 / 1000;
		return snprintf(out, size, "%d\n", oom_adj > 15 ? 15 : oom_adj);
	});
}

ssize_t oom_adj_write(struct file *file, const char __user *buf, size_t count, loff_t *ppos)
{
	int oom_adj;
	int err = parse_written(buf, count, &oom_adj, parse_int);
	if (err)
		return err;
	// Checked on the legacy scale, before the conversion below.
	if (oom_adj < -17 || oom_adj > 15)
		return -EINVAL;
	// The legacy scale's ends are the new one's ends; between them it scales and truncates.
	if (oom_adj == 15)
		oom_adj = 1000;
	else
		oom_adj = oom_adj * 1000 / 17;
	// By now 8 has become 470, -17 has become -1000 and 15 has become 1000.
	err = proc_set_oom_adj(file, oom_adj, true);
	return err ? err : (ssize_t)count;
}

ssize_t oom_score_adj_read(struct file *file, char __user *buf, size_t count, loff_t *ppos)
{
	return read_task_value(file, buf, count, ppos, [](struct task_struct *task, char *out, size_t size) {
		return snprintf(out, size, "%hd\n", task->signal->oom_score_adj);
	});
}

ssize_t oom_score_adj_write(struct file *file, const char __user *buf, size_t count, loff_t *ppos)
{
	int oom_score_adj;
	int err = parse_written(buf, count, &oom_score_adj, parse_int);
	if (err)
		return err;
	// Rejected rather than clamped; proc_set_oom_adj relies on this range when it narrows the
	// value.
	if (oom_score_adj < -1000 || oom_score_adj > 1000)
		return -EINVAL;
	err = proc_set_oom_adj(file, oom_score_adj, false);
	return err ? err : (ssize_t)count;
}

// ---- loginuid and sessionid ----

ssize_t loginuid_read(struct file *file, char __user *buf, size_t count, loff_t *ppos)
{
	// Ids are shown as the user namespace of the file's opener maps them, which is not necessarily
	// that of whoever reads. An id without a mapping, the unset one included, reads as 4294967295.
	struct user_namespace *ns = file->f_cred->user_ns;
	return read_task_value(file, buf, count, ppos, [ns](struct task_struct *task, char *out, size_t size) {
		return snprintf(out, size, "%u", from_kuid(ns, audit_get_loginuid(task)));
	});
}

// Only a process itself may say who logged in for it, in one write from the start.
ssize_t loginuid_write(struct file *file, const char __user *buf, size_t count, loff_t *ppos)
{
	struct task_struct *task = file_task(file);
	if (!task)
		return -ESRCH;
	// Compares single tasks, not thread groups: unlike comm, another thread of the same process is
	// refused. The reference can go at once, since the rest of the function concerns only the
	// running task.
	bool self = task == current;
	put_task_struct(task);
	if (!self)
		return -EPERM;
	// A later offset would be the tail of a number split over two writes, and must not be taken as
	// a number of its own.
	if (*ppos != 0)
		return -EINVAL;
	unsigned int value;
	// Always decimal, so "010" is 10 here, unlike in the files that parse with base 0.
	int err = parse_written(buf, count, &value, [](const char *text, unsigned int *v) { return kstrtouint(text, 10, v); });
	if (err)
		return err;
	// Mapped through the opener's namespace, as in loginuid_read, so a value reads back as it was
	// written. 4294967295 has no mapping but passes the next test, and asks for the login uid to
	// be unset.
	kuid_t kloginuid = make_kuid(file->f_cred->user_ns, value);
	// All ones is the unset value, not an unmappable id.
	if (!uid_valid(kloginuid) && value != (unsigned int)-1)
		return -EINVAL;
	err = audit_set_loginuid(kloginuid);
	return err ? err : (ssize_t)count;
}

ssize_t sessionid_read(struct file *file, char __user *buf, size_t count, loff_t *ppos)
{
	return read_task_value(file, buf, count, ppos, [](struct task_struct *task, char *out, size_t size) {
		return snprintf(out, size, "%u", audit_get_sessionid(task));
	});
}

// ---- the boosts ----

// Anyone may open these files (0666): a write changes how another process is scheduled, so
// it needs the right to attach to that process as a tracer, as "mem" does. store runs only
// for a writer that has it and answers 0 or an error.
template <typename Store> ssize_t boost_write(struct file *file, size_t count, Store store)
{
	struct task_struct *task = file_task(file);
	if (!task)
		return -ESRCH;
	// The check comes before store, so a refused writer changes nothing; the error of store is
	// passed on as it is.
	int err = ptrace_may_access(task, PTRACE_MODE_ATTACH_FSCREDS) ? store(task) : -EPERM;
	put_task_struct(task);
	return err ? err : (ssize_t)count;
}

ssize_t sched_boost_read(struct file *file, char __user *buf, size_t count, loff_t *ppos)
{
	return read_task_value(file, buf, count, ppos, [](struct task_struct *task, char *out, size_t size) {
		return snprintf(out, size, "%d\n", task->boost);
	});
}

ssize_t sched_boost_write(struct file *file, const char __user *buf, size_t count, loff_t *ppos)
{
	int boost;
	int err = parse_written(buf, count, &boost, parse_int);
	if (err)
		return err;
	// Checked before the task is looked up, so a bad value gives -EINVAL even to a writer without
	// permission.
	if (boost < 0 || boost > 3)
		return -EINVAL;
	return boost_write(file, count, [&](struct task_struct *task) {
		task->boost = boost;
		// Ending the boost also clears its period, which keeps the rule of the period file that a
		// period exists only beside a boost.
		if (boost == 0)
			task->boost_period = 0;
		return 0;
	});
}

ssize_t sched_boost_period_read(struct file *file, char __user *buf, size_t count, loff_t *ppos)
{
	return read_task_value(file, buf, count, ppos, [](struct task_struct *task, char *out, size_t size) {
		// Kept in nanoseconds, shown in milliseconds: 5000000000 reads as 5000.
		return snprintf(out, size, "%llu\n", (unsigned long long)(task->boost_period / 1000000));
	});
}

ssize_t sched_boost_period_write(struct file *file, const char __user *buf, size_t count, loff_t *ppos)
{
	unsigned int period_ms;
	int err = parse_written(buf, count, &period_ms,
				[](const char *text, unsigned int *v) { return kstrtouint(text, 0, v); });
	if (err)
		return err;
	return boost_write(file, count, [&](struct task_struct *task) {
		// A period means nothing without a boost to end.
		if (task->boost == 0 && period_ms)
			return -EINVAL;
		// Widened before the multiplication: 5000 ms is 5000000000 ns, which no longer fits in 32
		// bits.
		task->boost_period = (u64)period_ms * 1000000;
		// The end is counted from this write, so writing the same period again extends a running
		// boost.
		task->boost_expires = sched_clock() + task->boost_period;
		return 0;
	});
}

int sched_low_latency_show(struct seq_file *m, void *v)
{
	struct task_struct *p = get_proc_task(static_cast<struct inode *>(m->private_));
	if (!p)
		return -ESRCH;
	// Read through seq_file, with the inode passed by the open function as for comm and sched.
	seq_printf(m, "%d\n", p->low_latency);
	put_task_struct(p);
	return 0;
}

int sched_low_latency_open(struct inode *inode, struct file *filp)
{
	return single_open(filp, sched_low_latency_show, inode);
}

ssize_t sched_low_latency_write(struct file *file, const char __user *buf, size_t count, loff_t *ppos)
{
	bool low_latency;
	// kstrtobool already has the signature parse_written expects, so it is passed without a
	// wrapper.
	int err = parse_written(buf, count, &low_latency, kstrtobool);
	if (err)
		return err;
	return boost_write(file, count, [&](struct task_struct *task) {
		task->low_latency = low_latency;
		return 0;
	});
}

// ---- coredump_filter, timerslack_ns ----

// The nine filter bits of the address space's flags, above the dump-ability bits.
constexpr unsigned int MMF_DUMP_FILTER_BITS = 9;

ssize_t coredump_filter_read(struct file *file, char __user *buf, size_t count, loff_t *ppos)
{
	struct mm_struct *mm;
	int err = proc_file_task_mm(file, &mm);
	// A task without an address space gives err 0 and a null mm, so the file reads as empty rather
	// than failing.
	if (err || !mm)
		return err;
	char buffer[24];
	// Mask first, then shift, so the first filter bit is printed as bit 0 and the other flags of
	// the word stay out.
	unsigned long filter = (READ_ONCE(mm->flags) & MMF_DUMP_FILTER_MASK) >> MMF_DUMP_FILTER_SHIFT;
	int len = snprintf(buffer, sizeof(buffer), "%08lx\n", filter);
	// Gives back the use taken by proc_file_task_mm; the text is already in the local buffer.
	mmput(mm);
	return read_text(buf, count, ppos, buffer, (size_t)len);
}

ssize_t coredump_filter_write(struct file *file, const char __user *buf, size_t count, loff_t *ppos)
{
	unsigned int val;
	int err = parse_written(buf, count, &val, [](const char *text, unsigned int *v) { return kstrtouint(text, 0, v); });
	if (err)
		return err;
	struct mm_struct *mm;
	err = proc_file_task_mm(file, &mm);
	if (err)
		return err;
	// Without an address space there is nothing to set, and the write still succeeds.
	if (mm) {
		// Each bit is set or cleared by its own atomic operation, so flags that others change in
		// the same word are not overwritten. Writing 0x23 sets filter bits 0, 1 and 5, clears the
		// other six and ignores anything from bit 9 up.
		for (unsigned int i = 0; i < MMF_DUMP_FILTER_BITS; i++) {
			unsigned long bit = 1UL << (i + MMF_DUMP_FILTER_SHIFT);
			if (val & (1U << i))
				__atomic_fetch_or(&mm->flags, bit, __ATOMIC_RELAXED);
			else
				__atomic_fetch_and(&mm->flags, ~bit, __ATOMIC_RELAXED);
		}
		mmput(mm);
	}
	return (ssize_t)count;
}

// Another process's slack is its scheduling: reading or changing it needs the nice
// capability in its user namespace and the security module's consent.
int timerslack_allowed(struct task_struct *p, bool write)
{
	// A task needs no permission for its own slack.
	if (p == current)
		return 0;
	// The target's credentials can be replaced at any time; the RCU section keeps the ones being
	// looked at alive through the check.
	rcu_read_lock();
	bool may = ns_capable(__task_cred(p)->user_ns, CAP_SYS_NICE);
	rcu_read_unlock();
	if (!may)
		return -EPERM;
	return write ? security_task_setscheduler(p) : security_task_getscheduler(p);
}

ssize_t timerslack_ns_read(struct file *file, char __user *buf, size_t count, loff_t *ppos)
{
	struct task_struct *p = file_task(file);
	if (!p)
		return -ESRCH;
	int err = timerslack_allowed(p, false);
	char buffer[24];
	// The value is formatted only when access was granted, and while the reference still holds the
	// task.
	int len = err ? 0 : snprintf(buffer, sizeof(buffer), "%llu\n", (unsigned long long)p->timer_slack_ns);
	put_task_struct(p);
	return err ? err : read_text(buf, count, ppos, buffer, (size_t)len);
}

ssize_t timerslack_ns_write(struct file *file, const char __user *buf, size_t count, loff_t *ppos)
{
	// Too long for parse_written: the largest 64-bit value has 20 digits, 21 bytes with a newline.
	char buffer[24], *text;
	int err = proc_take_text(buffer, sizeof(buffer), buf, count, sizeof(buffer) - 1, &text);
	unsigned long long slack_ns;
	if (!err)
		err = kstrtoull(text, 10, &slack_ns);
	if (err)
		return err;
	struct task_struct *p = file_task(file);
	if (!p)
		return -ESRCH;
	err = timerslack_allowed(p, true);
	if (!err) {
		task_lock(p);
		// Writing 0 does not mean no slack; it brings back the task's default.
		p->timer_slack_ns = slack_ns ? slack_ns : p->default_timer_slack_ns;
		task_unlock(p);
	}
	put_task_struct(p);
	return err ? err : (ssize_t)count;
}

// ---- limits, personality, schedstat ----

const struct {
	// Indexed by resource number, so the rows must stay in the order of the RLIMIT_ constants.
	const char *name;
	// nullptr for limits that are plain numbers; their lines end without a unit.
	const char *unit;
} lnames[RLIM_NLIMITS] = {
	{"Max cpu time", "seconds"},    {"Max file size", "bytes"},     {"Max data size", "bytes"},
	{"Max stack size", "bytes"},    {"Max core file size", "bytes"}, {"Max resident set", "bytes"},
	{"Max processes", "processes"}, {"Max open files", "files"},    {"Max locked memory", "bytes"},
	{"Max address space", "bytes"}, {"Max file locks", "locks"},    {"Max pending signals", "signals"},
	{"Max msgqueue size", "bytes"}, {"Max nice priority", nullptr}, {"Max realtime priority", nullptr},
	{"Max realtime timeout", "us"},
};

} // namespace

int proc_pid_limits(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *task)
{
	struct rlimit rlim[RLIM_NLIMITS];
	unsigned long flags;
	// An exiting task may have no signal handlers left to lock; its file then reads as empty
	// instead of failing.
	if (!__lock_task_sighand(task, &flags))
		return 0;
	// All limits are copied in one go, so each soft and hard pair belongs together, and the
	// printing runs after the spinlock is released and interrupts are restored.
	memcpy(rlim, task->signal->rlim, sizeof(rlim));
	spin_unlock_irqrestore(&task->sighand->siglock, flags);

	seq_puts(m, "Limit                     Soft Limit           Hard Limit           Units     \n");
	for (int i = 0; i < RLIM_NLIMITS; i++) {
		// The widths of 25, 20, 20 and 10 repeat those of the header line; change them together.
		if (rlim[i].rlim_cur == RLIM_INFINITY)
			seq_printf(m, "%-25s %-20s ", lnames[i].name, "unlimited");
		else
			seq_printf(m, "%-25s %-20lu ", lnames[i].name, (unsigned long)rlim[i].rlim_cur);
		if (rlim[i].rlim_max == RLIM_INFINITY)
			seq_printf(m, "%-20s ", "unlimited");
		else
			seq_printf(m, "%-20lu ", (unsigned long)rlim[i].rlim_max);
		if (lnames[i].unit)
			seq_printf(m, "%-10s\n", lnames[i].unit);
		else
			seq_putc(m, '\n');
	}
	return 0;
}

// Under the exec credential mutex, for a caller that may attach to the task.
namespace {

// The exec credential mutex, held while the file is produced, for a caller that passes the
// ptrace check of mode; else `refused`.
int lock_trace_mode(struct task_struct *task, unsigned int mode, int refused)
{
	// Waiting can be ended by a fatal signal, which comes back as an error with the mutex not
	// held.
	int err = mutex_lock_killable(&task->signal->cred_guard_mutex);
	if (err)
		return err;
	// Checked with the mutex held, so an exec cannot change the task's credentials between the
	// check and the output.
	if (!ptrace_may_access(task, mode)) {
		mutex_unlock(&task->signal->cred_guard_mutex);
		return refused;
	}
	return 0;
}

} // namespace

// Only a result of 0 leaves the mutex held; the caller must then pair it with proc_unlock_trace,
// and must not call that after an error.
int proc_lock_trace(struct task_struct *task) { return lock_trace_mode(task, PTRACE_MODE_ATTACH_FSCREDS, -EPERM); }

void proc_unlock_trace(struct task_struct *task) { mutex_unlock(&task->signal->cred_guard_mutex); }

namespace {

// The I/O counters of one thread, or of every thread of the process.
int do_io_accounting(struct seq_file *m, struct task_struct *task, bool whole)
{
	// Reading rights are enough here, where proc_lock_trace asks for attach rights, and a refusal
	// is -EACCES instead of -EPERM.
	int err = lock_trace_mode(task, PTRACE_MODE_READ_FSCREDS, -EACCES);
	if (err)
		return err;
	struct task_struct::task_io_accounting acct = task->ioac;
	if (whole) {
		// The walk below visits the given task too, so the sum starts from zero rather than from
		// its copied counters.
		acct = {};
		rcu_read_lock();
		struct task_struct *t;
		for_each_thread(task, t) {
			acct.rchar += t->ioac.rchar;
			acct.wchar += t->ioac.wchar;
			acct.syscr += t->ioac.syscr;
			acct.syscw += t->ioac.syscw;
			acct.read_bytes += t->ioac.read_bytes;
		}
		rcu_read_unlock();
	}
	// acct is a local copy, so the mutex is not needed for the printing.
	mutex_unlock(&task->signal->cred_guard_mutex);
	// Written bytes are not counted at storage level yet: they read 0.
	seq_printf(m, "rchar: %llu\nwchar: %llu\nsyscr: %llu\nsyscw: %llu\nread_bytes: %llu\nwrite_bytes: %llu\n"
		      "cancelled_write_bytes: %llu\n",
		   (unsigned long long)acct.rchar, (unsigned long long)acct.wchar, (unsigned long long)acct.syscr,
		   (unsigned long long)acct.syscw, (unsigned long long)acct.read_bytes, 0ULL, 0ULL);
	return 0;
}

} // namespace

int proc_tgid_io_accounting(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *task)
{
	return do_io_accounting(m, task, true);
}

int proc_tid_io_accounting(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *task)
{
	return do_io_accounting(m, task, false);
}

// The killer's badness on a scale a user can compare: 0 for a task it never takes, else
// 1000 plus the score per thousand of memory, scaled to 0..1333.
int proc_oom_score(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *task)
{
	// The sum of memory and swap, in pages, is the whole against which the badness is measured.
	unsigned long totalpages = totalram_pages() + total_swap_pages;
	unsigned long points = 0;
	long badness = oom_badness(task, totalpages);
	// With 1000000 pages in total, a badness of 250000 gives 1250 points and prints 833; a badness
	// of 0 gives 1000 and prints 666. LONG_MIN marks the task that is never taken and leaves 0.
	// The cast of totalpages keeps the division signed for a negative badness.
	if (badness != LONG_MIN)
		points = (unsigned long)(1000 + badness * 1000 / (long)totalpages);
	seq_printf(m, "%lu\n", points * 2 / 3);
	return 0;
}

int proc_pid_personality(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *task)
{
	int err = proc_lock_trace(task);
	if (!err) {
		// Eight hexadecimal digits, padded with zeros; a caller that fails the attach check gets
		// the error and no output.
		seq_printf(m, "%08x\n", task->personality);
		proc_unlock_trace(task);
	}
	return err;
}

int proc_pid_schedstat(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *task)
{
	// The three numbers carry no labels, so their order is part of the format.
	seq_printf(m, "%llu %llu %lu\n", (unsigned long long)task->se.sum_exec_runtime,
		   (unsigned long long)task->sched_info.run_delay, task->sched_info.pcount);
	return 0;
}

// Reads go through seq_file, but comm_write works on the task directly and ignores the file
// position.
const struct file_operations proc_comm_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.write = comm_write,
	.open = comm_open,
	.release = single_release,
};

// With no open hook, the task is looked up anew on each read and write.
const struct file_operations proc_oom_adj_operations = {
	.llseek = generic_file_llseek,
	.read = oom_adj_read,
	.write = oom_adj_write,
};

const struct file_operations proc_oom_score_adj_operations = {
	.llseek = generic_file_llseek,
	.read = oom_score_adj_read,
	.write = oom_score_adj_write,
};

const struct file_operations proc_loginuid_operations = {
	.llseek = generic_file_llseek,
	.read = loginuid_read,
	.write = loginuid_write,
};

// No write hook: the session id can only be read here.
const struct file_operations proc_sessionid_operations = {
	.llseek = generic_file_llseek,
	.read = sessionid_read,
};

const struct file_operations proc_sched_boost_operations = {
	.llseek = generic_file_llseek,
	.read = sched_boost_read,
	.write = sched_boost_write,
};

const struct file_operations proc_sched_boost_period_operations = {
	.llseek = generic_file_llseek,
	.read = sched_boost_period_read,
	.write = sched_boost_period_write,
};

const struct file_operations proc_pid_sched_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.write = sched_write,
	.open = sched_open,
	.release = single_release,
};

const struct file_operations proc_sched_low_latency_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.write = sched_low_latency_write,
	.open = sched_low_latency_open,
	.release = single_release,
};

const struct file_operations proc_coredump_filter_operations = {
	.llseek = generic_file_llseek,
	.read = coredump_filter_read,
	.write = coredump_filter_write,
};

const struct file_operations proc_pid_set_timerslack_ns_operations = {
	.llseek = generic_file_llseek,
	.read = timerslack_ns_read,
	.write = timerslack_ns_write,
};
