// The events' side of tracefs: per array "set_event", "set_event_pid" and the "events" tree
// with a directory per system and per event, the top array's "available_events", the pid
// filter that "set_event_pid" feeds, and an array's event tree made and removed with it.
#include "trace_events_internal.h"
#include "trace_events_filter.h"

#include <ombri/bug.h>
#include <ombri/errno.h>
#include <ombri/fs.h>
#include <ombri/init.h>
#include <ombri/preempt.h>
#include <ombri/printk.h>
#include <ombri/sched.h>
#include <ombri/security.h>
#include <ombri/seq_file.h>
#include <ombri/slab.h>
#include <ombri/smp.h>
#include <ombri/string.h>
#include <ombri/tracefs.h>
#include <ombri/uaccess.h>
#include <trace/events/sched.h>
#include <uapi/ombri/fcntl.h>

extern "C" struct trace_event_call event_print;

LIST_HEAD(trace_system_info_list);

namespace {

// One word of "set_event" and one number of "set_event_pid", with the terminating NUL.
constexpr unsigned int event_word_size = 128;
constexpr int prio_first = 2147483647, prio_last = 0, prio_fork_last = -2147483647 - 1;

bool call_enableable(struct trace_event_call *call)
{
	return trace_event_name(call) && call->class_ && call->class_->reg &&
	       !(call->flags & TRACE_EVENT_FL_IGNORE_ENABLE);
}

bool system_is_top(const char *system) { return !system || !strcmp(system, "TRACE_SYSTEM"); }

// Open files find what they belong to through their inode; the pointer is cleared when the
// event goes, so they answer -ENODEV from then on.
void *inode_data(struct file *filp) { return READ_ONCE(file_inode(filp)->i_private); }

ssize_t read_seq_once(struct trace_seq *s, char __user *ubuf, size_t cnt, loff_t *ppos)
{
	return simple_read_from_buffer(ubuf, cnt, ppos, s->buffer, (size_t)trace_seq_used(s));
}

struct trace_seq *seq_scratch()
{
	struct trace_seq *s = (struct trace_seq *)kmalloc(sizeof(*s), GFP_KERNEL);
	if (s)
		trace_seq_init(s);
	return s;
}

void print_event_line(struct seq_file *m, struct trace_event_call *call)
{
	const char *system = call->class_->system;
	if (!system_is_top(system))
		seq_printf(m, "%s:", system);
	seq_printf(m, "%s\n", trace_event_name(call));
}

// ---- "available_events" and "set_event": one line per event file, in list order.

struct event_list_cursor {
	struct trace_array *tr;
	bool only_enabled;
};

bool event_listed(struct trace_event_file *file, bool only_enabled)
{
	if (only_enabled)
		return file->flags & EVENT_FILE_FL_ENABLED;
	return call_enableable(file->event_call);
}

void *event_list_from(struct seq_file *m, struct list_head *after, loff_t skip)
{
	auto *c = (struct event_list_cursor *)m->private_;
	for (struct list_head *p = after->next; p != &c->tr->event_file_list; p = p->next) {
		struct trace_event_file *file = list_entry(p, struct trace_event_file, list);
		if (!event_listed(file, c->only_enabled))
			continue;
		if (skip-- == 0)
			return file;
	}
	return nullptr;
}

void *event_list_start(struct seq_file *m, loff_t *pos)
{
	mutex_lock(&trace_event_mutex);
	auto *c = (struct event_list_cursor *)m->private_;
	return event_list_from(m, &c->tr->event_file_list, *pos);
}

void *event_list_next(struct seq_file *m, void *v, loff_t *pos)
{
	(*pos)++;
	return event_list_from(m, &((struct trace_event_file *)v)->list, 0);
}

void event_list_stop(struct seq_file *m, void *v) { mutex_unlock(&trace_event_mutex); }

int event_list_show(struct seq_file *m, void *v)
{
	print_event_line(m, ((struct trace_event_file *)v)->event_call);
	return 0;
}

const struct seq_operations event_list_seq_ops = {
	.start = event_list_start,
	.stop = event_list_stop,
	.next = event_list_next,
	.show = event_list_show,
};

int event_list_open(struct file *filp, struct trace_array *tr, bool only_enabled)
{
	auto *c = (struct event_list_cursor *)__seq_open_private(filp, &event_list_seq_ops,
								sizeof(struct event_list_cursor));
	if (!c)
		return -ENOMEM;
	c->tr = tr;
	c->only_enabled = only_enabled;
	return 0;
}

int available_events_open(struct inode *inode, struct file *filp)
{
	int ret = security_locked_down(LOCKDOWN_TRACEFS);
	if (ret)
		return ret;
	return event_list_open(filp, (struct trace_array *)inode->i_private, false);
}

const struct file_operations available_events_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = available_events_open,
	.release = seq_release_private,
};

void disable_all_events(struct trace_array *tr)
{
	mutex_lock(&trace_event_mutex);
	struct trace_event_file *file;
	list_for_each_entry(file, &tr->event_file_list, list)
		event_file_enable_disable(file, 0, 0);
	mutex_unlock(&trace_event_mutex);
}

// Opens that hold the array: writers with truncation first clear what the file sets.
int event_ctl_open(struct inode *inode, struct file *filp, void (*truncate)(struct trace_array *), bool enabled_list,
		   const struct seq_operations *ops)
{
	struct trace_array *tr = (struct trace_array *)inode->i_private;
	int ret = trace_array_get_ref(tr);
	if (ret)
		return ret;
	if ((filp->f_mode & FMODE_WRITE) && (filp->f_flags & O_TRUNC))
		truncate(tr);
	ret = security_locked_down(LOCKDOWN_TRACEFS);
	if (!ret) {
		if (ops) {
			ret = seq_open(filp, ops);
			if (!ret)
				((struct seq_file *)filp->private_data)->private_ = tr;
		} else {
			ret = event_list_open(filp, tr, enabled_list);
		}
	}
	if (ret)
		trace_array_put_ref(tr);
	return ret;
}

int event_ctl_release(struct inode *inode, struct file *filp)
{
	trace_array_put_ref((struct trace_array *)inode->i_private);
	return seq_release_private(inode, filp);
}

int set_event_open(struct inode *inode, struct file *filp)
{
	return event_ctl_open(inode, filp, disable_all_events, true, nullptr);
}

ssize_t set_event_write(struct file *filp, const char __user *ubuf, size_t cnt, loff_t *ppos)
{
	if (!cnt)
		return 0;
	int ret = trace_expand_buffers();
	if (ret < 0)
		return ret;
	struct trace_word_parser parser;
	if (trace_word_parser_init(&parser, event_word_size))
		return -ENOMEM;
	struct trace_array *tr = (struct trace_array *)file_inode(filp)->i_private;
	ssize_t read = trace_word_parser_read(&parser, ubuf, cnt, ppos);
	if (read >= 0 && parser.idx) {
		char *word = parser.buffer;
		int set = 1;
		if (*word == '!') {
			word++;
			set = 0;
		}
		ret = ftrace_set_clr_event(tr, word, set);
		if (ret)
			read = ret;
	}
	trace_word_parser_free(&parser);
	return read;
}

const struct file_operations set_event_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.write = set_event_write,
	.open = set_event_open,
	.release = event_ctl_release,
};

// ---- The pid filter.

struct pid_filter *array_pids(struct trace_array *tr) { return rcu_dereference(tr->filtered_pids); }

bool task_ignored(struct pid_filter *pids, struct task_struct *task) { return pid_filter_ignores_task(pids, task); }

struct trace_cpu_state *this_cpu_state(struct trace_array *tr)
{
	return tr->trace_buf.cpu_state ? &tr->trace_buf.cpu_state[raw_smp_processor_id()] : nullptr;
}

void event_pid_switch_pre(void *data, bool preempt, struct task_struct *prev, struct task_struct *next)
{
	auto *tr = (struct trace_array *)data;
	struct pid_filter *pids = array_pids(tr);
	struct trace_cpu_state *st = this_cpu_state(tr);
	if (st)
		WRITE_ONCE(st->ignore_pid, task_ignored(pids, prev) && task_ignored(pids, next));
}

void event_pid_switch_post(void *data, bool preempt, struct task_struct *prev, struct task_struct *next)
{
	auto *tr = (struct trace_array *)data;
	struct trace_cpu_state *st = this_cpu_state(tr);
	if (st)
		WRITE_ONCE(st->ignore_pid, task_ignored(array_pids(tr), next));
}

void event_pid_wakeup_pre(void *data, struct task_struct *task)
{
	auto *tr = (struct trace_array *)data;
	struct trace_cpu_state *st = this_cpu_state(tr);
	// A wake-up of a listed task by an unlisted one is recorded.
	if (st && READ_ONCE(st->ignore_pid))
		WRITE_ONCE(st->ignore_pid, task_ignored(array_pids(tr), task));
}

void event_pid_wakeup_post(void *data, struct task_struct *task)
{
	auto *tr = (struct trace_array *)data;
	struct trace_cpu_state *st = this_cpu_state(tr);
	if (st && !READ_ONCE(st->ignore_pid))
		WRITE_ONCE(st->ignore_pid, task_ignored(array_pids(tr), current));
}

void event_pid_fork(void *data, struct task_struct *parent, struct task_struct *child)
{
	pid_filter_fork_exit(array_pids((struct trace_array *)data), parent, child);
}

void event_pid_free(void *data, struct task_struct *task)
{
	pid_filter_fork_exit(array_pids((struct trace_array *)data), nullptr, task);
}

void event_pid_probes_attach(struct trace_array *tr)
{
	register_trace_prio_sched_switch(event_pid_switch_pre, tr, prio_first);
	register_trace_prio_sched_switch(event_pid_switch_post, tr, prio_last);
	register_trace_prio_sched_wakeup(event_pid_wakeup_pre, tr, prio_first);
	register_trace_prio_sched_wakeup(event_pid_wakeup_post, tr, prio_last);
	register_trace_prio_sched_wakeup_new(event_pid_wakeup_pre, tr, prio_first);
	register_trace_prio_sched_wakeup_new(event_pid_wakeup_post, tr, prio_last);
	register_trace_prio_sched_waking(event_pid_wakeup_pre, tr, prio_first);
	register_trace_prio_sched_waking(event_pid_wakeup_post, tr, prio_last);
}

void event_pid_probes_detach(struct trace_array *tr)
{
	unregister_trace_sched_switch(event_pid_switch_pre, tr);
	unregister_trace_sched_switch(event_pid_switch_post, tr);
	unregister_trace_sched_wakeup(event_pid_wakeup_pre, tr);
	unregister_trace_sched_wakeup(event_pid_wakeup_post, tr);
	unregister_trace_sched_wakeup_new(event_pid_wakeup_pre, tr);
	unregister_trace_sched_wakeup_new(event_pid_wakeup_post, tr);
	unregister_trace_sched_waking(event_pid_wakeup_pre, tr);
	unregister_trace_sched_waking(event_pid_wakeup_post, tr);
}

void event_pid_refresh_cpu(void *data)
{
	auto *tr = (struct trace_array *)data;
	struct trace_cpu_state *st = this_cpu_state(tr);
	if (st)
		WRITE_ONCE(st->ignore_pid, task_ignored(array_pids(tr), current));
}

void event_pid_filter_clear_for_open(struct trace_array *tr)
{
	mutex_lock(&trace_event_mutex);
	event_pid_filter_clear(tr);
	mutex_unlock(&trace_event_mutex);
}

void *pid_seq_start(struct seq_file *m, loff_t *pos)
{
	auto *tr = (struct trace_array *)m->private_;
	mutex_lock(&trace_event_mutex);
	preempt_disable();
	struct pid_filter *pids = array_pids(tr);
	return pids ? pid_filter_seq_start(pids, pos) : nullptr;
}

void *pid_seq_next(struct seq_file *m, void *v, loff_t *pos)
{
	return pid_filter_seq_next(array_pids((struct trace_array *)m->private_), v, pos);
}

void pid_seq_stop(struct seq_file *m, void *v)
{
	preempt_enable();
	mutex_unlock(&trace_event_mutex);
}

const struct seq_operations pid_seq_ops = {
	.start = pid_seq_start,
	.stop = pid_seq_stop,
	.next = pid_seq_next,
	.show = pid_filter_seq_show,
};

int set_event_pid_open(struct inode *inode, struct file *filp)
{
	return event_ctl_open(inode, filp, event_pid_filter_clear_for_open, false, &pid_seq_ops);
}

int set_event_pid_release(struct inode *inode, struct file *filp)
{
	trace_array_put_ref((struct trace_array *)inode->i_private);
	return seq_release(inode, filp);
}

ssize_t set_event_pid_write(struct file *filp, const char __user *ubuf, size_t cnt, loff_t *ppos)
{
	if (!cnt)
		return 0;
	int err = trace_expand_buffers();
	if (err < 0)
		return err;
	auto *tr = (struct trace_array *)((struct seq_file *)filp->private_data)->private_;
	mutex_lock(&trace_event_mutex);
	struct pid_filter *old = tr->filtered_pids, *pids = nullptr;
	ssize_t ret = pid_filter_write(old, &pids, ubuf, cnt);
	if (ret < 0) {
		mutex_unlock(&trace_event_mutex);
		return ret;
	}
	rcu_assign_pointer(tr->filtered_pids, pids);
	struct trace_event_file *file;
	list_for_each_entry(file, &tr->event_file_list, list)
		set_bit(EVENT_FILE_FL_PID_FILTER_BIT, &file->flags);
	if (old) {
		tracepoint_synchronize_unregister();
		pid_filter_free(old);
	} else if (pids) {
		event_pid_probes_attach(tr);
	}
	on_each_cpu(event_pid_refresh_cpu, tr, 1);
	mutex_unlock(&trace_event_mutex);
	if (ret > 0)
		*ppos += ret;
	return ret;
}

const struct file_operations set_event_pid_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.write = set_event_pid_write,
	.open = set_event_pid_open,
	.release = set_event_pid_release,
};

// ---- "enable" of "events" and of a system directory.

ssize_t system_enable_read(struct file *filp, char __user *ubuf, size_t cnt, loff_t *ppos)
{
	auto *dir = (struct trace_subsystem_dir *)filp->private_data;
	const char *system = dir->subsystem ? dir->subsystem->name : nullptr;
	int seen = 0; // bit 0: a disabled event, bit 1: an enabled one
	mutex_lock(&trace_event_mutex);
	struct trace_event_file *file;
	list_for_each_entry(file, &dir->tr->event_file_list, list) {
		struct trace_event_call *call = file->event_call;
		if (!call_enableable(call))
			continue;
		if (system && strcmp(call->class_->system, system))
			continue;
		seen |= (file->flags & EVENT_FILE_FL_ENABLED) ? 2 : 1;
		if (seen == 3)
			break;
	}
	mutex_unlock(&trace_event_mutex);
	static const char marks[] = "?01X";
	char buf[2] = { marks[seen], '\n' };
	return simple_read_from_buffer(ubuf, cnt, ppos, buf, 2);
}

ssize_t system_enable_write(struct file *filp, const char __user *ubuf, size_t cnt, loff_t *ppos)
{
	auto *dir = (struct trace_subsystem_dir *)filp->private_data;
	unsigned long val;
	int ret = trace_user_ulong(ubuf, cnt, &val);
	if (ret)
		return ret;
	if (val != 0 && val != 1)
		return -EINVAL;
	ret = trace_expand_buffers();
	if (ret < 0)
		return ret;
	const char *system = dir->subsystem ? dir->subsystem->name : nullptr;
	mutex_lock(&trace_event_mutex);
	ret = event_set_clr_matching(dir->tr, nullptr, system, nullptr, (int)val);
	mutex_unlock(&trace_event_mutex);
	*ppos += (loff_t)cnt;
	return ret ? ret : (ssize_t)cnt;
}

void system_info_get(struct trace_system_info *system)
{
	WARN_ON_ONCE(system->ref_count == 0);
	system->ref_count++;
}

void system_info_put(struct trace_system_info *system)
{
	if (WARN_ON_ONCE(system->ref_count == 0))
		return;
	if (--system->ref_count)
		return;
	list_del(&system->list);
	event_filter_free(system->filter);
	kfree_const(system->name);
	kfree(system);
}

void subsystem_dir_put(struct trace_subsystem_dir *dir)
{
	if (WARN_ON_ONCE(dir->ref_count == 0))
		return;
	WARN_ON_ONCE(dir->subsystem->ref_count == 1 && dir->ref_count != 1);
	system_info_put(dir->subsystem);
	if (--dir->ref_count == 0)
		kfree(dir);
}

bool subsystem_dir_listed(struct trace_subsystem_dir *dir)
{
	struct trace_array *tr;
	list_for_each_entry(tr, &trace_array_list, link) {
		struct trace_subsystem_dir *d;
		list_for_each_entry(d, &tr->subsystem_list, list)
			if (d == dir)
				return true;
	}
	return false;
}

int subsystem_open(struct inode *inode, struct file *filp)
{
	if (!trace_core_ready)
		return -ENODEV;
	auto *dir = (struct trace_subsystem_dir *)inode->i_private;
	bool found = false;
	mutex_lock(&trace_event_mutex);
	mutex_lock(&tracer_lock);
	if (dir && subsystem_dir_listed(dir) && dir->nr_events) {
		found = true;
		dir->ref_count++;
		system_info_get(dir->subsystem);
	}
	mutex_unlock(&tracer_lock);
	mutex_unlock(&trace_event_mutex);
	if (!found)
		return -ENODEV;
	int ret = trace_array_get_ref(dir->tr);
	if (ret) {
		mutex_lock(&trace_event_mutex);
		subsystem_dir_put(dir);
		mutex_unlock(&trace_event_mutex);
		return -ENODEV;
	}
	ret = trace_open_generic(inode, filp);
	if (ret) {
		trace_array_put_ref(dir->tr);
		mutex_lock(&trace_event_mutex);
		subsystem_dir_put(dir);
		mutex_unlock(&trace_event_mutex);
	}
	return ret;
}

int subsystem_release(struct inode *inode, struct file *filp)
{
	auto *dir = (struct trace_subsystem_dir *)filp->private_data;
	trace_array_put_ref(dir->tr);
	mutex_lock(&trace_event_mutex);
	if (dir->subsystem)
		subsystem_dir_put(dir);
	else
		kfree(dir);
	mutex_unlock(&trace_event_mutex);
	return 0;
}

int all_events_open(struct inode *inode, struct file *filp)
{
	auto *dir = (struct trace_subsystem_dir *)kzalloc(sizeof(struct trace_subsystem_dir), GFP_KERNEL);
	if (!dir)
		return -ENOMEM;
	dir->tr = (struct trace_array *)inode->i_private;
	int ret = trace_open_check(dir->tr);
	if (ret) {
		kfree(dir);
		return ret;
	}
	filp->private_data = dir;
	return 0;
}

const struct file_operations system_enable_fops = {
	.llseek = default_llseek,
	.read = system_enable_read,
	.write = system_enable_write,
	.open = subsystem_open,
	.release = subsystem_release,
};

const struct file_operations all_events_enable_fops = {
	.llseek = default_llseek,
	.read = system_enable_read,
	.write = system_enable_write,
	.open = all_events_open,
	.release = subsystem_release,
};

// ---- The header printers of "events".

ssize_t header_read(struct file *filp, char __user *ubuf, size_t cnt, loff_t *ppos)
{
	if (*ppos)
		return 0;
	auto print = (int (*)(struct trace_seq *))inode_data(filp);
	struct trace_seq *s = seq_scratch();
	if (!s)
		return -ENOMEM;
	print(s);
	ssize_t r = read_seq_once(s, ubuf, cnt, ppos);
	kfree(s);
	return r;
}

const struct file_operations header_fops = {
	.llseek = default_llseek,
	.read = header_read,
	.open = nullptr,
};

// ---- An event's directory.

ssize_t event_enable_read(struct file *filp, char __user *ubuf, size_t cnt, loff_t *ppos)
{
	mutex_lock(&trace_event_mutex);
	auto *file = (struct trace_event_file *)inode_data(filp);
	unsigned long flags = file ? file->flags : 0;
	mutex_unlock(&trace_event_mutex);
	if (!file)
		return -ENODEV;
	char buf[4];
	int n = 0;
	buf[n++] = (flags & EVENT_FILE_FL_ENABLED) && !(flags & EVENT_FILE_FL_SOFT_DISABLED) ? '1' : '0';
	if (flags & (EVENT_FILE_FL_SOFT_DISABLED | EVENT_FILE_FL_SOFT_MODE))
		buf[n++] = '*';
	buf[n++] = '\n';
	return simple_read_from_buffer(ubuf, cnt, ppos, buf, (size_t)n);
}

ssize_t event_enable_write(struct file *filp, const char __user *ubuf, size_t cnt, loff_t *ppos)
{
	unsigned long val;
	int ret = trace_user_ulong(ubuf, cnt, &val);
	if (ret)
		return ret;
	ret = trace_expand_buffers();
	if (ret < 0)
		return ret;
	if (val != 0 && val != 1)
		return -EINVAL;
	mutex_lock(&trace_event_mutex);
	auto *file = (struct trace_event_file *)inode_data(filp);
	ret = file ? event_file_enable_disable(file, (int)val, 0) : -ENODEV;
	mutex_unlock(&trace_event_mutex);
	*ppos += (loff_t)cnt;
	return ret ? ret : (ssize_t)cnt;
}

const struct file_operations event_enable_fops = {
	.llseek = default_llseek,
	.read = event_enable_read,
	.write = event_enable_write,
	.open = trace_open_generic,
};

ssize_t event_id_read(struct file *filp, char __user *ubuf, size_t cnt, loff_t *ppos)
{
	int id = (int)(long)inode_data(filp);
	if (!id)
		return -ENODEV;
	char buf[16];
	int n = snprintf(buf, sizeof(buf), "%d\n", id);
	return simple_read_from_buffer(ubuf, cnt, ppos, buf, (size_t)n);
}

const struct file_operations event_id_fops = {
	.llseek = default_llseek,
	.read = event_id_read,
	.open = nullptr,
};

void *format_start(struct seq_file *m, loff_t *pos)
{
	mutex_lock(&trace_event_mutex);
	if (*pos)
		return nullptr;
	// The event may have gone since the open.
	void *call = READ_ONCE(((struct inode *)m->private_)->i_private);
	return call ? call : ERR_PTR(-ENODEV);
}

void *format_next(struct seq_file *m, void *v, loff_t *pos)
{
	(*pos)++;
	return nullptr;
}

void format_stop(struct seq_file *m, void *v) { mutex_unlock(&trace_event_mutex); }

int format_show(struct seq_file *m, void *v)
{
	struct trace_seq *s = seq_scratch();
	if (!s)
		return -ENOMEM;
	trace_event_print_format((struct trace_event_call *)v, s);
	seq_write(m, s->buffer, (size_t)trace_seq_used(s));
	kfree(s);
	return 0;
}

const struct seq_operations format_seq_ops = {
	.start = format_start,
	.stop = format_stop,
	.next = format_next,
	.show = format_show,
};

int format_open(struct inode *inode, struct file *filp)
{
	int ret = seq_open(filp, &format_seq_ops);
	if (!ret)
		((struct seq_file *)filp->private_data)->private_ = inode;
	return ret;
}

const struct file_operations event_format_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = format_open,
	.release = seq_release,
};

// ---- Filters: read once per open, written whole.

char *filter_text_from_user(const char __user *ubuf, size_t cnt)
{
	char *buf = (char *)kmalloc(cnt + 1, GFP_KERNEL);
	if (!buf)
		return (char *)ERR_PTR(-ENOMEM);
	if (copy_from_user(buf, ubuf, cnt)) {
		kfree(buf);
		return (char *)ERR_PTR(-EFAULT);
	}
	buf[cnt] = '\0';
	return buf;
}

ssize_t event_filter_read(struct file *filp, char __user *ubuf, size_t cnt, loff_t *ppos)
{
	if (*ppos)
		return 0;
	struct trace_seq *s = seq_scratch();
	if (!s)
		return -ENOMEM;
	mutex_lock(&trace_event_mutex);
	auto *file = (struct trace_event_file *)inode_data(filp);
	if (file)
		event_filter_print(file, s);
	mutex_unlock(&trace_event_mutex);
	ssize_t r = file ? read_seq_once(s, ubuf, cnt, ppos) : -ENODEV;
	kfree(s);
	return r;
}

ssize_t event_filter_write(struct file *filp, const char __user *ubuf, size_t cnt, loff_t *ppos)
{
	if (cnt >= 4096)
		return -EINVAL;
	char *buf = filter_text_from_user(ubuf, cnt);
	if (IS_ERR(buf))
		return PTR_ERR(buf);
	mutex_lock(&trace_event_mutex);
	auto *file = (struct trace_event_file *)inode_data(filp);
	int err = file ? event_filter_apply(file, buf) : -ENODEV;
	mutex_unlock(&trace_event_mutex);
	kfree(buf);
	if (err < 0)
		return err;
	*ppos += (loff_t)cnt;
	return (ssize_t)cnt;
}

const struct file_operations event_filter_fops = {
	.llseek = default_llseek,
	.read = event_filter_read,
	.write = event_filter_write,
	.open = trace_open_generic,
};

ssize_t system_filter_read(struct file *filp, char __user *ubuf, size_t cnt, loff_t *ppos)
{
	if (*ppos)
		return 0;
	auto *dir = (struct trace_subsystem_dir *)filp->private_data;
	struct trace_seq *s = seq_scratch();
	if (!s)
		return -ENOMEM;
	subsystem_filter_print(dir->subsystem, s);
	ssize_t r = read_seq_once(s, ubuf, cnt, ppos);
	kfree(s);
	return r;
}

ssize_t system_filter_write(struct file *filp, const char __user *ubuf, size_t cnt, loff_t *ppos)
{
	if (cnt >= 4096)
		return -EINVAL;
	char *buf = filter_text_from_user(ubuf, cnt);
	if (IS_ERR(buf))
		return PTR_ERR(buf);
	int err = subsystem_filter_apply((struct trace_subsystem_dir *)filp->private_data, buf);
	kfree(buf);
	if (err < 0)
		return err;
	*ppos += (loff_t)cnt;
	return (ssize_t)cnt;
}

const struct file_operations system_filter_fops = {
	.llseek = default_llseek,
	.read = system_filter_read,
	.write = system_filter_write,
	.open = subsystem_open,
	.release = subsystem_release,
};

// ---- Directories.

struct trace_system_info *system_info_find(const char *name)
{
	struct trace_system_info *system;
	list_for_each_entry(system, &trace_system_info_list, list)
		if (!strcmp(system->name, name))
			return system;
	return nullptr;
}

struct dentry *subsystem_dir_get(struct trace_array *tr, const char *name, struct trace_event_file *file,
				 struct dentry *parent)
{
	struct trace_subsystem_dir *dir;
	list_for_each_entry(dir, &tr->subsystem_list, list) {
		if (!strcmp(dir->subsystem->name, name)) {
			dir->nr_events++;
			file->system = dir;
			return dir->entry;
		}
	}
	struct trace_system_info *system = system_info_find(name);
	dir = (struct trace_subsystem_dir *)kzalloc(sizeof(*dir), GFP_KERNEL);
	if (!dir)
		goto out_nomem;
	if (!system) {
		system = (struct trace_system_info *)kzalloc(sizeof(*system), GFP_KERNEL);
		if (!system)
			goto out_nomem;
		system->ref_count = 1;
		system->name = kstrdup_const(name, GFP_KERNEL);
		system->filter = (struct event_filter *)kzalloc(sizeof(struct event_filter), GFP_KERNEL);
		if (!system->name || !system->filter) {
			kfree(system->filter);
			kfree_const(system->name);
			kfree(system);
			goto out_nomem;
		}
		list_add(&system->list, &trace_system_info_list);
	} else {
		system_info_get(system);
	}
	dir->entry = tracefs_create_dir(name, parent);
	if (!dir->entry) {
		pr_warn("Failed to create system directory %s\n", name);
		system_info_put(system);
		kfree(dir);
		return nullptr;
	}
	dir->subsystem = system;
	dir->tr = tr;
	dir->ref_count = 1;
	dir->nr_events = 1;
	file->system = dir;
	if (!tracefs_create_file("filter", 0644, dir->entry, dir, &system_filter_fops)) {
		event_filter_free(system->filter);
		system->filter = nullptr;
		pr_warn("Could not create tracefs '%s/filter' entry\n", name);
	}
	trace_create_file_checked("enable", 0644, dir->entry, dir, &system_enable_fops);
	list_add(&dir->list, &tr->subsystem_list);
	return dir->entry;

out_nomem:
	kfree(dir);
	pr_warn("No memory to create event subsystem %s\n", name);
	return nullptr;
}

// Clears the data of every file in the directory, so that open files see the event gone.
void dir_clear_data(struct dentry *entry)
{
	inode_lock(entry->d_inode);
	struct dentry *child;
	list_for_each_entry(child, &entry->d_subdirs, d_child)
		if (child->d_inode)
			child->d_inode->i_private = nullptr;
	inode_unlock(entry->d_inode);
}

} // namespace

int event_file_create_dir(struct dentry *parent, struct trace_event_file *file)
{
	struct trace_event_call *call = file->event_call;
	struct trace_array *tr = file->tr;
	const char *system = call->class_->system;
	struct dentry *d_events = parent;
	if (!system_is_top(system)) {
		d_events = subsystem_dir_get(tr, system, file, parent);
		if (!d_events)
			return -ENOMEM;
	}
	const char *name = trace_event_name(call);
	file->dir = tracefs_create_dir(name, d_events);
	if (!file->dir) {
		pr_warn("Could not create tracefs '%s' directory\n", name);
		return -1;
	}
	struct dentry *dir = (struct dentry *)file->dir;
	if (call->class_->reg && !(call->flags & TRACE_EVENT_FL_IGNORE_ENABLE))
		trace_create_file_checked("enable", 0644, dir, file, &event_enable_fops);
	if (call->event.type && call->class_->reg)
		trace_create_file_checked("id", 0444, dir, (void *)(long)call->event.type, &event_id_fops);
	if (list_empty(trace_get_fields(call)) && call->class_->define_fields) {
		int ret = call->class_->define_fields(call);
		if (ret < 0) {
			pr_warn("Could not initialize trace point events/%s\n", name);
			return -1;
		}
	}
	if (!(call->flags & TRACE_EVENT_FL_IGNORE_ENABLE)) {
		trace_create_file_checked("filter", 0644, dir, file, &event_filter_fops);
		trace_create_file_checked("trigger", 0644, dir, file, &event_trigger_fops);
	} else if (call == &event_print) {
		// Marker writes run the triggers of the core's print record.
		trace_create_file_checked("trigger", 0644, dir, file, &event_trigger_fops);
		tr->marker_event_file = file;
	}
	trace_create_file_checked("format", 0444, dir, call, &event_format_fops);
	return 0;
}

void event_file_remove(struct trace_event_file *file)
{
	if (file->dir) {
		dir_clear_data((struct dentry *)file->dir);
		tracefs_remove_recursive((struct dentry *)file->dir);
	}
	list_del(&file->list);
	auto *dir = (struct trace_subsystem_dir *)file->system;
	if (dir && --dir->nr_events == 0) {
		tracefs_remove_recursive(dir->entry);
		list_del(&dir->list);
		subsystem_dir_put(dir);
	}
	if (file->tr && file->tr->marker_event_file == file)
		file->tr->marker_event_file = nullptr;
	event_filter_free(file->filter);
	kfree(file);
}

void event_file_add_dir(struct trace_event_file *file)
{
	struct trace_array *tr = file->tr;
	if (!tr->events_dir)
		return;
	if (event_file_create_dir(tr->events_dir, file))
		pr_warn("Could not create directory for event %s\n", trace_event_name(file->event_call));
}

int ftrace_set_clr_event(struct trace_array *tr, char *text, int set)
{
	if (!tr)
		return -ENOENT;
	const char *match = nullptr, *sub = nullptr, *event = nullptr;
	char *colon = strchr(text, ':');
	if (colon) {
		*colon = '\0';
		sub = text;
		event = colon + 1;
		if (!*sub || !strcmp(sub, "*"))
			sub = nullptr;
		if (!*event || !strcmp(event, "*"))
			event = nullptr;
	} else {
		match = text;
	}
	mutex_lock(&trace_event_mutex);
	int ret = event_set_clr_matching(tr, match, sub, event, set);
	mutex_unlock(&trace_event_mutex);
	if (colon)
		*colon = ':';
	return ret;
}

void event_pid_filter_clear(struct trace_array *tr)
{
	struct pid_filter *pids = tr->filtered_pids;
	if (!pids)
		return;
	event_pid_probes_detach(tr);
	struct trace_event_file *file;
	list_for_each_entry(file, &tr->event_file_list, list)
		clear_bit(EVENT_FILE_FL_PID_FILTER_BIT, &file->flags);
	if (tr->trace_buf.cpu_state) {
		unsigned int cpu;
		for_each_possible_cpu(cpu)
			WRITE_ONCE(tr->trace_buf.cpu_state[cpu].ignore_pid, false);
	}
	rcu_assign_pointer(tr->filtered_pids, nullptr);
	tracepoint_synchronize_unregister();
	pid_filter_free(pids);
}

void event_pid_follow_fork(struct trace_array *tr, bool on)
{
	if (on) {
		register_trace_prio_sched_process_fork(event_pid_fork, tr, prio_fork_last);
		register_trace_prio_sched_process_free(event_pid_free, tr, prio_first);
	} else {
		unregister_trace_sched_process_fork(event_pid_fork, tr);
		unregister_trace_sched_process_free(event_pid_free, tr);
	}
}

int event_create_toplevel_files(struct dentry *parent, struct trace_array *tr)
{
	if (!trace_create_file_checked("set_event", 0644, parent, tr, &set_event_fops)) {
		pr_warn("Could not create tracefs 'set_event' entry\n");
		return -ENOMEM;
	}
	struct dentry *d_events = tracefs_create_dir("events", parent);
	if (!d_events) {
		pr_warn("Could not create tracefs 'events' directory\n");
		return -ENOMEM;
	}
	if (!tracefs_create_file("enable", 0644, d_events, tr, &all_events_enable_fops)) {
		pr_warn("Could not create tracefs 'enable' entry\n");
		return -ENOMEM;
	}
	if (!tracefs_create_file("set_event_pid", 0644, parent, tr, &set_event_pid_fops))
		pr_warn("Could not create tracefs 'set_event_pid' entry\n");
	if (!tracefs_create_file("header_page", 0444, d_events, (void *)ring_buffer_print_page_header, &header_fops))
		pr_warn("Could not create tracefs 'header_page' entry\n");
	if (!tracefs_create_file("header_event", 0444, d_events, (void *)ring_buffer_print_entry_header, &header_fops))
		pr_warn("Could not create tracefs 'header_event' entry\n");
	tr->events_dir = d_events;
	return 0;
}

int event_instance_add(struct dentry *parent, struct trace_array *tr)
{
	int ret = event_create_toplevel_files(parent, tr);
	if (!ret) {
		mutex_lock(&trace_event_rwsem);
		struct trace_event_call *call;
		list_for_each_entry(call, &event_call_list, list) {
			struct trace_event_file *file = event_file_create(call, tr);
			if (!file) {
				pr_warn("Could not create directory for event %s\n", trace_event_name(call));
				continue;
			}
			event_file_add_dir(file);
		}
		mutex_unlock(&trace_event_rwsem);
	}
	return ret;
}

int event_instance_remove(struct trace_array *tr)
{
	triggers_clear_instance(tr);
	event_pid_filter_clear(tr);
	struct trace_event_file *file, *next;
	list_for_each_entry(file, &tr->event_file_list, list)
		if (call_enableable(file->event_call))
			event_file_enable_disable(file, 0, 0);
	tracepoint_synchronize_unregister();
	mutex_lock(&trace_event_rwsem);
	list_for_each_entry_safe(file, next, &tr->event_file_list, list)
		event_file_remove(file);
	tracefs_remove_recursive(tr->events_dir);
	tr->events_dir = nullptr;
	mutex_unlock(&trace_event_rwsem);
	return 0;
}

void event_boot_enable(struct trace_array *tr, char *list, bool disable_first)
{
	char *item = list;
	while (item) {
		char *comma = strchr(item, ',');
		if (comma)
			*comma = '\0';
		if (*item) {
			if (disable_first)
				ftrace_set_clr_event(tr, item, 0);
			if (ftrace_set_clr_event(tr, item, 1))
				pr_warn("Failed to enable trace event: %s\n", item);
		}
		if (!comma)
			break;
		// Put the comma back so that the list can be walked again.
		*comma = ',';
		item = comma + 1;
	}
}

int event_trace_tracefs_init(void)
{
	struct trace_array *tr = top_trace_array();
	if (!tr)
		return -ENODEV;
	// The top array's files sit at the root of tracefs.
	struct dentry *top = nullptr;
	if (!tracefs_initialized())
		return 0;
	static bool commands_registered;
	if (!commands_registered) {
		commands_registered = true;
		trace_trigger_commands_init();
	}
	if (!trace_create_file_checked("available_events", 0444, top, tr, &available_events_fops))
		pr_warn("Could not create tracefs 'available_events' entry\n");
	if (list_empty(&event_generic_fields))
		trace_define_generic_fields();
	if (list_empty(&event_common_fields))
		trace_define_common_fields();
	mutex_lock(&trace_event_mutex);
	int ret = event_create_toplevel_files(top, tr);
	if (!ret) {
		mutex_lock(&trace_event_rwsem);
		struct trace_event_file *file;
		list_for_each_entry(file, &tr->event_file_list, list)
			event_file_add_dir(file);
		mutex_unlock(&trace_event_rwsem);
	}
	mutex_unlock(&trace_event_mutex);
	return ret;
}

bool trace_event_ignore_this_pid(struct trace_event_file *trace_file)
{
	struct trace_array *tr = trace_file->tr;
	if (!tr || !tr->trace_buf.cpu_state || !rcu_dereference(tr->filtered_pids))
		return false;
	return READ_ONCE(tr->trace_buf.cpu_state[raw_smp_processor_id()].ignore_pid);
}

int trace_boot_events_enable(void)
{
	if (list_empty(&trace_array_list))
		return -ENODEV;
	struct trace_array *tr = list_entry(trace_array_list.prev, struct trace_array, link);
	WARN_ON(!(tr->array_flags & TRACE_ARRAY_FL_GLOBAL));
	event_boot_enable(tr, boot_event_list, true);
	return 0;
}
early_initcall(trace_boot_events_enable);
