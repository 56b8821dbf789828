// The control files of a trace array in tracefs, its "options" and "per_cpu" directories,
// the error log, and the global array's own files.
#include "trace_events_internal.h"
#include <ombri/bug.h>
#include <ombri/cmdline.h>
#include <ombri/errno.h>
#include <ombri/fs.h>
#include <ombri/init.h>
#include <ombri/security.h>
#include <uapi/ombri/fcntl.h>
#include <ombri/irqflags.h>
#include <ombri/kstrtox.h>
#include <ombri/printk.h>
#include <ombri/ring_buffer.h>
#include <ombri/sched_clock.h>
#include <ombri/seq_file.h>
#include <ombri/slab.h>
#include <ombri/spinlock.h>
#include <ombri/sprintf.h>
#include <ombri/string.h>
#include <ombri/trace_clock.h>
#include <ombri/tracefs.h>
#include <ombri/uaccess.h>

// Provides the tracefs files through which a trace array is read and controlled. For most of them
// the inode carries the trace array: open checks access and takes a reference, release drops it,
// and the handlers between get the array from the inode. Writers copy a short text from user
// space, parse it and then apply it, mostly under tracer_lock. trace_array_create_files builds the
// set for one array, and trace_core_create_files does so for the global array at boot and adds the
// files that exist once. The error log and the splitter for multi-line commands serve other
// tracing code.
int trace_open_generic(struct inode *inode, struct file *filp)
{
	int ret = trace_open_check(nullptr);
	if (ret)
		return ret;
	filp->private_data = inode->i_private;
	return 0;
}

// The reference taken by trace_open_check keeps the array alive while the file is open, so this
// must be paired with a release that puts it, such as trace_release_generic_ref.
int trace_open_generic_ref(struct inode *inode, struct file *filp)
{
	struct trace_array *tr = (struct trace_array *)inode->i_private;
	int ret = trace_open_check(tr);
	if (ret)
		return ret;
	filp->private_data = inode->i_private;
	return 0;
}

int trace_release_generic_ref(struct inode *inode, struct file *filp)
{
	trace_array_put_ref((struct trace_array *)inode->i_private);
	return 0;
}

// Reads a decimal number of at most 63 bytes; longer input is refused, leaving room for the
// terminating zero. A non-zero return means *val must not be used.
int trace_user_ulong(const char __user *ubuf, size_t cnt, unsigned long *val)
{
	char buf[64];
	if (cnt >= sizeof(buf))
		return -EINVAL;
	if (copy_from_user(buf, ubuf, cnt))
		return -EFAULT;
	buf[cnt] = '\0';
	return kstrtoul(buf, 10, val);
}

namespace {

// The global array's files sit at the tracefs root; its directory holds a mark instead.
struct dentry *array_parent(struct trace_array *tr) { return IS_ERR(tr->dir) ? nullptr : tr->dir; }

// Only for files whose inode data is the array itself. The option files store other pointers there
// and use option_array or tracer_option_file.
struct trace_array *file_tr(struct file *filp) { return (struct trace_array *)filp->f_inode->i_private; }

// create_cpu_files stores the CPU number plus one in i_rdev, so 0 is left to mean a file for all
// CPUs: 1 stands for CPU 0 and 4 for CPU 3.
int inode_cpu(struct inode *inode) { return inode->i_rdev ? (int)inode->i_rdev - 1 : RING_BUFFER_ALL_CPUS; }

ssize_t read_text(char __user *ubuf, size_t cnt, loff_t *ppos, const char *text, int len)
{
	return simple_read_from_buffer(ubuf, cnt, ppos, text, (size_t)len);
}

/* "available_tracers" */
void *tracers_next(struct seq_file *m, void *v, loff_t *pos)
{
	struct trace_array *tr = (struct trace_array *)m->private_;
	struct tracer *t = v ? ((struct tracer *)v)->next : nullptr;
	(*pos)++;
	while (t && tr != &global_trace_array && !t->for_instances)
		t = t->next;
	return t;
}

// Takes tracer_lock for the pass, which tracers_stop releases. The list has no index, so the
// position is reached by stepping from the front.
void *tracers_start(struct seq_file *m, loff_t *pos)
{
	struct trace_array *tr = (struct trace_array *)m->private_;
	mutex_lock(&tracer_lock);
	struct tracer *t = tracer_list;
	while (t && tr != &global_trace_array && !t->for_instances)
		t = t->next;
	// Counts in a local variable because tracers_next advances the position it is given, and *pos
	// must stay as the caller set it.
	for (loff_t l = 0; t && l < *pos;)
		t = (struct tracer *)tracers_next(m, t, &l);
	return t;
}

void tracers_stop(struct seq_file *m, void *v) { mutex_unlock(&tracer_lock); }

int tracers_show(struct seq_file *m, void *v)
{
	struct tracer *t = (struct tracer *)v;
	seq_puts(m, t->name);
	seq_puts(m, t->next ? " " : "\n");
	return 0;
}

const struct seq_operations tracers_seq_ops = { tracers_start, tracers_stop, tracers_next, tracers_show };

int tracers_open(struct inode *inode, struct file *filp)
{
	struct trace_array *tr = (struct trace_array *)inode->i_private;
	int ret = trace_open_check(tr);
	if (ret)
		return ret;
	ret = seq_open(filp, &tracers_seq_ops);
	if (ret) {
		// A failed open is not followed by release, so the reference has to be dropped here.
		trace_array_put_ref(tr);
		return ret;
	}
	((struct seq_file *)filp->private_data)->private_ = tr;
	return 0;
}

int tracers_release(struct inode *inode, struct file *filp)
{
	trace_array_put_ref((struct trace_array *)inode->i_private);
	return seq_release(inode, filp);
}

const struct file_operations available_tracers_fops = {
	.llseek = seq_lseek, .read = seq_read, .open = tracers_open, .release = tracers_release,
};

/* "current_tracer" */
ssize_t current_tracer_read(struct file *filp, char __user *ubuf, size_t cnt, loff_t *ppos)
{
	struct trace_array *tr = file_tr(filp);
	char buf[102];
	// Keeps the active tracer from being switched while its name is copied.
	mutex_lock(&tracer_lock);
	int r = scnprintf(buf, sizeof(buf), "%s\n", tr->active_tracer->name);
	mutex_unlock(&tracer_lock);
	return read_text(ubuf, cnt, ppos, buf, r);
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

ssize_t current_tracer_write(struct file *filp, const char __user *ubuf, size_t cnt, loff_t *ppos)
{
	struct trace_array *tr = file_tr(filp);
	char buf[101];
	// Input beyond 100 bytes is ignored, yet the full cnt is reported as written so that the
	// writer does not send the rest as a second name.
	size_t n = cnt > 100 ? 100 : cnt;
	if (copy_from_user(buf, ubuf, n))
		return -EFAULT;
	buf[n] = '\0';
	// The first byte is never stripped.
	while (n > 1 && is_space(buf[n - 1]))
		buf[--n] = '\0';
	int ret = trace_array_set_tracer(tr, buf);
	if (ret)
		return ret;
	*ppos += (loff_t)cnt;
	return (ssize_t)cnt;
}

const struct file_operations current_tracer_fops = {
	.llseek = generic_file_llseek,
	.read = current_tracer_read,
	.write = current_tracer_write,
	.open = trace_open_generic_ref,
	.release = trace_release_generic_ref,
};

/* "tracing_cpumask" */
ssize_t cpumask_read(struct file *filp, char __user *ubuf, size_t cnt, loff_t *ppos)
{
	struct trace_array *tr = file_tr(filp);
	// The first call only measures: snprintf with size 0 returns the length without the
	// terminating zero, hence the + 1 for the buffer.
	int len = snprintf(nullptr, 0, "%*pb\n", cpumask_pr_args(&tr->cpu_filter_mask)) + 1;
	char *buf = (char *)kmalloc((size_t)len, GFP_KERNEL);
	if (!buf)
		return -ENOMEM;
	len = snprintf(buf, (size_t)len, "%*pb\n", cpumask_pr_args(&tr->cpu_filter_mask));
	// A first read must have room for the whole mask, because a partial one would look like a
	// different mask. With "f\n" (2 bytes) a cnt of 2 is refused and 3 is enough.
	ssize_t ret = (size_t)len >= cnt && *ppos == 0 ? -EINVAL : read_text(ubuf, cnt, ppos, buf, len);
	kfree(buf);
	return ret;
}

// Parses the new mask completely before changing anything, so bad input leaves the array as it
// was.
ssize_t cpumask_write(struct file *filp, const char __user *ubuf, size_t cnt, loff_t *ppos)
{
	struct trace_array *tr = file_tr(filp);
	char buf[64];
	if (cnt >= sizeof(buf))
		return -EINVAL;
	if (copy_from_user(buf, ubuf, cnt))
		return -EFAULT;
	buf[cnt] = '\0';
	struct cpumask mask;
	cpumask_clear(&mask);
	int ret = cpumask_parse(buf, &mask);
	if (ret)
		return ret;
	unsigned long flags;
	local_irq_save(flags);
	// Taken with interrupts off so that the recording state of the CPUs is changed as one step
	// with respect to other holders of switch_lock.
	raw_spin_lock(&tr->switch_lock);
	unsigned int cpu;
	for_each_cpu(cpu, &buffer_cpu_mask) {
		// Only CPUs whose bit changes are touched, because the disables are counted and each needs
		// exactly one matching enable. Going from mask 3 to mask 1 disables CPU 1 once and leaves
		// CPU 0 alone.
		bool was = cpumask_test_cpu(cpu, &tr->cpu_filter_mask), now = cpumask_test_cpu(cpu, &mask);
		if (was && !now) {
			atomic_inc(&tr->trace_buf.cpu_state[cpu].disabled);
			ring_buffer_record_disable_cpu(tr->trace_buf.ring, (int)cpu);
		} else if (!was && now) {
			atomic_dec(&tr->trace_buf.cpu_state[cpu].disabled);
			ring_buffer_record_enable_cpu(tr->trace_buf.ring, (int)cpu);
		}
	}
	raw_spin_unlock(&tr->switch_lock);
	local_irq_restore(flags);
	cpumask_copy(&tr->cpu_filter_mask, &mask);
	return (ssize_t)cnt;
}

const struct file_operations tracing_cpumask_fops = {
	.llseek = generic_file_llseek,
	.read = cpumask_read,
	.write = cpumask_write,
	.open = trace_open_generic_ref,
	.release = trace_release_generic_ref,
};

/* "trace_options" */
int options_show(struct seq_file *m, void *v)
{
	struct trace_array *tr = (struct trace_array *)m->private_;
	// Covers both loops, since the tracer and its option set must not change between them.
	mutex_lock(&tracer_lock);
	for (int i = 0; i < TRACE_OPT_COUNT; i++)
		seq_printf(m, (tr->option_bits & (1U << i)) ? "%s\n" : "no%s\n", trace_option_names[i]);
	struct tracer_option_set *set = tr->active_tracer->options;
	if (set && set->entries)
		for (struct tracer_option *o = set->entries; o->name; o++)
			seq_printf(m, (set->value & o->bit) ? "%s\n" : "no%s\n", o->name);
	mutex_unlock(&tracer_lock);
	return 0;
}

int options_open(struct inode *inode, struct file *filp)
{
	struct trace_array *tr = (struct trace_array *)inode->i_private;
	int ret = trace_open_check(tr);
	if (ret)
		return ret;
	ret = single_open(filp, options_show, tr);
	if (ret)
		trace_array_put_ref(tr);
	return ret;
}

// For files opened with single_open: drops the array reference and then frees the seq_file.
int single_release_ref(struct inode *inode, struct file *filp)
{
	trace_array_put_ref((struct trace_array *)inode->i_private);
	return single_release(inode, filp);
}

ssize_t options_write(struct file *filp, const char __user *ubuf, size_t cnt, loff_t *ppos)
{
	struct trace_array *tr = file_tr(filp);
	char buf[64];
	if (cnt >= sizeof(buf))
		return -EINVAL;
	if (copy_from_user(buf, ubuf, cnt))
		return -EFAULT;
	buf[cnt] = '\0';
	int ret = trace_options_apply(tr, buf);
	if (ret < 0)
		return ret;
	*ppos += (loff_t)cnt;
	return (ssize_t)cnt;
}

const struct file_operations trace_options_fops = {
	.llseek = seq_lseek, .read = seq_read, .write = options_write, .open = options_open, .release = single_release_ref,
};

/* "buffer_size_kb" and "buffer_total_size_kb" */
ssize_t size_read(struct file *filp, char __user *ubuf, size_t cnt, loff_t *ppos)
{
	struct trace_array *tr = file_tr(filp);
	int cpu = inode_cpu(filp->f_inode);
	char buf[64];
	int r;
	mutex_lock(&tracer_lock);
	if (cpu == RING_BUFFER_ALL_CPUS) {
		unsigned long size = 0;
		bool same = true, first = true;
		unsigned int c;
		for_each_cpu(c, &buffer_cpu_mask) {
			// Comparing each size with the one before is enough: if no neighbours differ, all are
			// equal and size holds the common value. Otherwise "X" is printed, since no single
			// number would be true.
			unsigned long s = tr->trace_buf.cpu_state[c].size_bytes;
			if (!first && s != size)
				same = false;
			size = s;
			first = false;
		}
		if (!same)
			r = scnprintf(buf, sizeof(buf), "X\n");
		else if (buffers_expanded || tr != &global_trace_array)
			r = scnprintf(buf, sizeof(buf), "%lu\n", size >> 10);
		else
			r = scnprintf(buf, sizeof(buf), "%lu (expanded: %lu)\n", size >> 10, default_buffer_bytes >> 10);
	} else {
		// The per-CPU form gives the current size only, without the note about expansion.
		r = scnprintf(buf, sizeof(buf), "%lu\n", tr->trace_buf.cpu_state[cpu].size_bytes >> 10);
	}
	mutex_unlock(&tracer_lock);
	return read_text(ubuf, cnt, ppos, buf, r);
}

// Takes KiB, so 1024 sets 1048576 bytes. The CPU comes from the inode, with RING_BUFFER_ALL_CPUS
// for the array's own file.
ssize_t size_write(struct file *filp, const char __user *ubuf, size_t cnt, loff_t *ppos)
{
	struct trace_array *tr = file_tr(filp);
	unsigned long val;
	int ret = trace_user_ulong(ubuf, cnt, &val);
	if (ret)
		return ret;
	// The upper bound keeps val << 10 from losing high bits, and 0 is refused.
	if (!val || val > (~0UL >> 10))
		return -EINVAL;
	ret = trace_array_resize_locked(tr, val << 10, inode_cpu(filp->f_inode));
	if (ret < 0)
		return ret;
	*ppos += (loff_t)cnt;
	return (ssize_t)cnt;
}

const struct file_operations buffer_size_fops = {
	.llseek = generic_file_llseek,
	.read = size_read,
	.write = size_write,
	.open = trace_open_generic_ref,
	.release = trace_release_generic_ref,
};

ssize_t total_size_read(struct file *filp, char __user *ubuf, size_t cnt, loff_t *ppos)
{
	struct trace_array *tr = file_tr(filp);
	char buf[64];
	unsigned long size = 0, expanded = 0;
	mutex_lock(&tracer_lock);
	unsigned int cpu;
	for_each_cpu(cpu, &buffer_cpu_mask) {
		// Each CPU is rounded down to whole KiB before adding, so two CPUs with 1536 bytes each
		// add up to 2, not 3.
		size += tr->trace_buf.cpu_state[cpu].size_bytes >> 10;
		expanded += default_buffer_bytes >> 10;
	}
	// Instances are made at full size: only the global array waits for its expansion.
	int r = buffers_expanded || tr != &global_trace_array ? scnprintf(buf, sizeof(buf), "%lu\n", size)
				 : scnprintf(buf, sizeof(buf), "%lu (expanded: %lu)\n", size, expanded);
	mutex_unlock(&tracer_lock);
	return read_text(ubuf, cnt, ppos, buf, r);
}

const struct file_operations buffer_total_size_fops = {
	.llseek = generic_file_llseek,
	.read = total_size_read,
	.open = trace_open_generic_ref,
	.release = trace_release_generic_ref,
};

/* "free_buffer" */
ssize_t free_buffer_write(struct file *filp, const char __user *ubuf, size_t cnt, loff_t *ppos)
{
	*ppos += (loff_t)cnt;
	return (ssize_t)cnt;
}

// Shrinks the buffers of all CPUs when an open file is finally closed, even if nothing was written
// to it.
int free_buffer_release(struct inode *inode, struct file *filp)
{
	struct trace_array *tr = (struct trace_array *)inode->i_private;
	// Recording is stopped before the resize, and only if the option asks for it.
	if (tr->option_bits & TRACE_ITER_STOP_ON_FREE)
		trace_array_record_off(tr);
	mutex_lock(&tracer_lock);
	trace_array_resize(tr, 0, RING_BUFFER_ALL_CPUS);
	mutex_unlock(&tracer_lock);
	// Comes last because the resize still uses the array, and this may be the final reference.
	trace_array_put_ref(tr);
	return 0;
}

const struct file_operations free_buffer_fops = {
	.write = free_buffer_write, .open = trace_open_generic_ref, .release = free_buffer_release,
};

const struct file_operations marker_fops = {
	.llseek = generic_file_llseek,
	.write = trace_marker_write,
	.open = trace_open_generic_ref,
	.release = trace_release_generic_ref,
};

const struct file_operations marker_raw_fops = {
	.llseek = generic_file_llseek,
	.write = trace_marker_raw_write,
	.open = trace_open_generic_ref,
	.release = trace_release_generic_ref,
};

/* "trace_clock" */
int clock_show(struct seq_file *m, void *v)
{
	struct trace_array *tr = (struct trace_array *)m->private_;
	for (int i = 0; i < TRACE_CLOCK_COUNT; i++)
		seq_printf(m, "%s%s%s%s", i ? " " : "", i == tr->clock_index ? "[" : "", trace_clocks[i].name,
			   i == tr->clock_index ? "]" : "");
	seq_putc(m, '\n');
	return 0;
}

int clock_open(struct inode *inode, struct file *filp)
{
	struct trace_array *tr = (struct trace_array *)inode->i_private;
	int ret = trace_open_check(tr);
	if (ret)
		return ret;
	ret = single_open(filp, clock_show, tr);
	if (ret)
		trace_array_put_ref(tr);
	return ret;
}

// Strips white space on both sides, so "global\n" from echo is looked up as "global".
ssize_t clock_write(struct file *filp, const char __user *ubuf, size_t cnt, loff_t *ppos)
{
	struct trace_array *tr = file_tr(filp);
	char buf[64];
	if (cnt >= sizeof(buf))
		return -EINVAL;
	if (copy_from_user(buf, ubuf, cnt))
		return -EFAULT;
	buf[cnt] = '\0';
	char *name = buf;
	while (is_space(*name))
		name++;
	for (size_t n = strlen(name); n && is_space(name[n - 1]); n--)
		name[n - 1] = '\0';
	int ret = trace_array_set_clock(tr, name);
	if (ret < 0)
		return ret;
	*ppos += (loff_t)cnt;
	return (ssize_t)cnt;
}

const struct file_operations trace_clock_fops = {
	.llseek = seq_lseek, .read = seq_read, .write = clock_write, .open = clock_open, .release = single_release_ref,
};

/* "tracing_on" */
ssize_t tracing_on_read(struct file *filp, char __user *ubuf, size_t cnt, loff_t *ppos)
{
	char buf[64];
	int r = scnprintf(buf, sizeof(buf), "%d\n", trace_array_is_recording(file_tr(filp)));
	return read_text(ubuf, cnt, ppos, buf, r);
}

// Any non-zero number turns recording on and 0 turns it off.
ssize_t tracing_on_write(struct file *filp, const char __user *ubuf, size_t cnt, loff_t *ppos)
{
	struct trace_array *tr = file_tr(filp);
	unsigned long val;
	int ret = trace_user_ulong(ubuf, cnt, &val);
	if (ret)
		return ret;
	// Without a ring there is nothing to switch, and the write is accepted without effect.
	if (tr->trace_buf.ring) {
		mutex_lock(&tracer_lock);
		bool on = val != 0;
		// The tracer's start and stop are called only on a real change, so writing 1 twice starts
		// it once.
		if (on != trace_array_is_recording(tr)) {
			if (on) {
				// Recording is switched before the callback in both directions: a starting tracer
				// finds the buffer open, and a stopping one finds it already closed.
				trace_array_record_on(tr);
				if (tr->active_tracer->start)
					tr->active_tracer->start(tr);
			} else {
				trace_array_record_off(tr);
				if (tr->active_tracer->stop)
					tr->active_tracer->stop(tr);
			}
		}
		mutex_unlock(&tracer_lock);
	}
	(*ppos)++;
	return (ssize_t)cnt;
}

const struct file_operations tracing_on_fops = {
	.llseek = default_llseek,
	.read = tracing_on_read,
	.write = tracing_on_write,
	.open = trace_open_generic_ref,
	.release = trace_release_generic_ref,
};

/* "timestamp_mode" */
int timestamp_mode_show(struct seq_file *m, void *v)
{
	struct trace_array *tr = (struct trace_array *)m->private_;
	mutex_lock(&tracer_lock);
	// An array without a ring is shown in delta mode.
	bool abs = tr->trace_buf.ring && ring_buffer_time_stamp_abs(tr->trace_buf.ring);
	seq_puts(m, abs ? "delta [absolute]\n" : "[delta] absolute\n");
	mutex_unlock(&tracer_lock);
	return 0;
}

int timestamp_mode_open(struct inode *inode, struct file *filp)
{
	struct trace_array *tr = (struct trace_array *)inode->i_private;
	int ret = trace_open_check(tr);
	if (ret)
		return ret;
	ret = single_open(filp, timestamp_mode_show, tr);
	if (ret)
		trace_array_put_ref(tr);
	return ret;
}

const struct file_operations timestamp_mode_fops = {
	.llseek = seq_lseek, .read = seq_read, .open = timestamp_mode_open, .release = single_release_ref,
};

/* "buffer_percent" */
ssize_t percent_read(struct file *filp, char __user *ubuf, size_t cnt, loff_t *ppos)
{
	char buf[64];
	int r = scnprintf(buf, sizeof(buf), "%d\n", file_tr(filp)->wake_percent);
	return read_text(ubuf, cnt, ppos, buf, r);
}

ssize_t percent_write(struct file *filp, const char __user *ubuf, size_t cnt, loff_t *ppos)
{
	unsigned long val;
	int ret = trace_user_ulong(ubuf, cnt, &val);
	if (ret)
		return ret;
	// A percentage, so 0 to 100 is accepted and stored as it is.
	if (val > 100)
		return -EINVAL;
	file_tr(filp)->wake_percent = (int)val;
	(*ppos)++;
	return (ssize_t)cnt;
}

const struct file_operations buffer_percent_fops = {
	.llseek = default_llseek,
	.read = percent_read,
	.write = percent_write,
	.open = trace_open_generic_ref,
	.release = trace_release_generic_ref,
};

/* The core option files: private data is the option's byte in option_index. */
struct trace_array *option_array(void *data, unsigned int *bit)
{
	unsigned char *byte = (unsigned char *)data;
	*bit = *byte;
	return container_of(byte - *bit, struct trace_array, option_index[0]);
}

ssize_t core_option_read(struct file *filp, char __user *ubuf, size_t cnt, loff_t *ppos)
{
	unsigned int bit;
	struct trace_array *tr = option_array(filp->f_inode->i_private, &bit);
	const char *text = (tr->option_bits & (1U << bit)) ? "1\n" : "0\n";
	// Both texts are exactly two bytes long.
	return read_text(ubuf, cnt, ppos, text, 2);
}

ssize_t core_option_write(struct file *filp, const char __user *ubuf, size_t cnt, loff_t *ppos)
{
	unsigned int bit;
	struct trace_array *tr = option_array(filp->f_inode->i_private, &bit);
	unsigned long val;
	int ret = trace_user_ulong(ubuf, cnt, &val);
	if (ret)
		return ret;
	// Unlike tracing_on, other numbers are refused instead of being taken as true.
	if (val != 0 && val != 1)
		return -EINVAL;
	// Both locks are held while the option changes, with trace_event_mutex outside tracer_lock.
	// Code that needs both has to keep this order or it can deadlock.
	mutex_lock(&trace_event_mutex);
	mutex_lock(&tracer_lock);
	ret = trace_option_set(tr, 1U << bit, (int)val);
	mutex_unlock(&tracer_lock);
	mutex_unlock(&trace_event_mutex);
	if (ret < 0)
		return ret;
	*ppos += (loff_t)cnt;
	return (ssize_t)cnt;
}

// The array has to be worked out from the option byte first, so trace_open_generic_ref, which
// casts i_private to an array, cannot be used for these files.
int core_option_open(struct inode *inode, struct file *filp)
{
	unsigned int bit;
	struct trace_array *tr = option_array(inode->i_private, &bit);
	return trace_open_check(tr);
}

int core_option_release(struct inode *inode, struct file *filp)
{
	unsigned int bit;
	trace_array_put_ref(option_array(inode->i_private, &bit));
	return 0;
}

const struct file_operations core_option_fops = {
	.llseek = generic_file_llseek,
	.read = core_option_read,
	.write = core_option_write,
	.open = core_option_open,
	.release = core_option_release,
};

/* Tracer option files. */
ssize_t tracer_option_read(struct file *filp, char __user *ubuf, size_t cnt, loff_t *ppos)
{
	struct tracer_option_file *f = (struct tracer_option_file *)filp->f_inode->i_private;
	const char *text = (f->set->value & f->option->bit) ? "1\n" : "0\n";
	return read_text(ubuf, cnt, ppos, text, 2);
}

// Accepts 0 or 1 and passes the change on to tracer_option_apply under tracer_lock. Writing the
// value that is already set succeeds without calling it.
ssize_t tracer_option_write(struct file *filp, const char __user *ubuf, size_t cnt, loff_t *ppos)
{
	struct tracer_option_file *f = (struct tracer_option_file *)filp->f_inode->i_private;
	unsigned long val;
	int ret = trace_user_ulong(ubuf, cnt, &val);
	if (ret)
		return ret;
	if (val != 0 && val != 1)
		return -EINVAL;
	if (!!(f->set->value & f->option->bit) != (val == 1)) {
		mutex_lock(&tracer_lock);
		// The last argument means clear, hence val == 0: writing 1 passes false.
		ret = tracer_option_apply(f->tr, f->set, f->option, val == 0);
		mutex_unlock(&tracer_lock);
		if (ret)
			return ret;
	}
	*ppos += (loff_t)cnt;
	return (ssize_t)cnt;
}

// The reference is taken on the array named in the tracer_option_file, because the inode data is
// that record and not the array.
int tracer_option_open(struct inode *inode, struct file *filp)
{
	struct tracer_option_file *f = (struct tracer_option_file *)inode->i_private;
	return trace_open_check(f->tr);
}

int tracer_option_release(struct inode *inode, struct file *filp)
{
	struct tracer_option_file *f = (struct tracer_option_file *)inode->i_private;
	trace_array_put_ref(f->tr);
	return 0;
}

const struct file_operations tracer_option_fops = {
	.llseek = generic_file_llseek,
	.read = tracer_option_read,
	.write = tracer_option_write,
	.open = tracer_option_open,
	.release = tracer_option_release,
};

/* "error_log" */
struct trace_error_record_t {
	struct list_head list;
	// The caller's message table, which is not copied. It must stay valid for as long as the
	// record can be read, so static tables are needed.
	const char **errs;
	// Index into errs. It is not checked against the table's length.
	u8 type;
	// Offset in the command at which the caret is drawn.
	u8 pos;
	u64 ts;
	// The text before the message, already formatted as "<place>: error: " and cut to fit.
	char loc[128];
	char cmd[256];
};

// Guards err_list, err_count and the contents of the records for all arrays, so a reader never
// sees a record that is being refilled.
DEFINE_MUTEX(err_log_lock);

void err_log_clear(struct trace_array *tr)
{
	mutex_lock(&err_log_lock);
	struct trace_error_record_t *e, *n;
	list_for_each_entry_safe(e, n, &tr->err_list, list) {
		list_del(&e->list);
		kfree(e);
	}
	// Reset together with the list, because trace_log_error takes a count of 8 to mean that there
	// is an entry to reuse.
	tr->err_count = 0;
	mutex_unlock(&err_log_lock);
}

// Holds err_log_lock from here to err_stop, so records cannot be freed or reused during a pass.
void *err_start(struct seq_file *m, loff_t *pos)
{
	struct trace_array *tr = (struct trace_array *)m->private_;
	mutex_lock(&err_log_lock);
	return seq_list_start(&tr->err_list, *pos);
}

void *err_next(struct seq_file *m, void *v, loff_t *pos)
{
	struct trace_array *tr = (struct trace_array *)m->private_;
	return seq_list_next(v, &tr->err_list, pos);
}

void err_stop(struct seq_file *m, void *v) { mutex_unlock(&err_log_lock); }

int err_show(struct seq_file *m, void *v)
{
	auto *e = list_entry((struct list_head *)v, struct trace_error_record_t, list);
	// Splits nanoseconds into seconds and microseconds: 1234567890123 becomes 1234 and 567890,
	// shown as "[ 1234.567890]".
	u64 sec = e->ts / 1000000000ULL;
	unsigned int usec = (unsigned int)((e->ts % 1000000000ULL) / 1000);
	seq_printf(m, "[%5llu.%06u] %s%s", (unsigned long long)sec, usec, e->loc, e->errs[e->type]);
	seq_printf(m, "%s", e->cmd);
	// Draws a caret under the offending character. The stored command line begins with "  Command:
	// ", which is 11 characters, so pos 4 gives 15 spaces and the caret lands under the fifth
	// character of the command.
	seq_printf(m, "%*s^\n", 11 + e->pos, "");
	return 0;
}

const struct seq_operations err_seq_ops = { err_start, err_stop, err_next, err_show };

int err_log_open(struct inode *inode, struct file *filp)
{
	struct trace_array *tr = (struct trace_array *)inode->i_private;
	int ret = trace_open_check(tr);
	if (ret)
		return ret;
	// Opening with truncation, as a shell's > does, is what empties the log; the write itself is
	// discarded.
	if ((filp->f_mode & FMODE_WRITE) && (filp->f_flags & O_TRUNC))
		err_log_clear(tr);
	// Only readers get a seq_file, so release and lseek test the same mode bit before they use
	// private_data as one.
	if (filp->f_mode & FMODE_READ) {
		ret = seq_open(filp, &err_seq_ops);
		if (ret) {
			trace_array_put_ref(tr);
			return ret;
		}
		((struct seq_file *)filp->private_data)->private_ = tr;
	}
	return 0;
}

// Accepts and drops the text so that the echo which truncated the file does not fail.
ssize_t err_log_write(struct file *filp, const char __user *ubuf, size_t cnt, loff_t *ppos) { return (ssize_t)cnt; }

int err_log_release(struct inode *inode, struct file *filp)
{
	trace_array_put_ref((struct trace_array *)inode->i_private);
	if (filp->f_mode & FMODE_READ)
		seq_release(inode, filp);
	return 0;
}

loff_t err_log_lseek(struct file *filp, loff_t offset, int whence)
{
	if (filp->f_mode & FMODE_READ)
		return seq_lseek(filp, offset, whence);
	return 0;
}

const struct file_operations error_log_fops = {
	.llseek = err_log_lseek, .read = seq_read, .write = err_log_write, .open = err_log_open, .release = err_log_release,
};

/* "tracing_thresh" */
ssize_t thresh_read(struct file *filp, char __user *ubuf, size_t cnt, loff_t *ppos)
{
	char buf[64];
	// Shown in microseconds. All bits set would divide into a meaningless large number, so it is
	// shown as -1.
	long v = threshold_ns == ~0UL ? -1 : (long)(threshold_ns / 1000);
	int r = scnprintf(buf, sizeof(buf), "%ld\n", v);
	return read_text(ubuf, cnt, ppos, buf, r);
}

ssize_t thresh_write(struct file *filp, const char __user *ubuf, size_t cnt, loff_t *ppos)
{
	struct trace_array *tr = file_tr(filp);
	unsigned long val;
	mutex_lock(&tracer_lock);
	int ret = trace_user_ulong(ubuf, cnt, &val);
	// Largest value whose product with 1000 still fits in an unsigned long.
	if (!ret && val > ~0UL / 1000)
		ret = -EINVAL;
	if (!ret) {
		// The threshold is a single value for all arrays, while only the tracer of this file's
		// array is told of the change.
		threshold_ns = val * 1000;
		if (tr->active_tracer->on_threshold)
			ret = tr->active_tracer->on_threshold(tr);
	}
	mutex_unlock(&tracer_lock);
	if (ret < 0)
		return ret;
	*ppos += (loff_t)cnt;
	return (ssize_t)cnt;
}

const struct file_operations tracing_thresh_fops = {
	.llseek = generic_file_llseek, .read = thresh_read, .write = thresh_write, .open = trace_open_generic,
};

/* "README" */
const char readme_text[] =
	"tracing mini-HOWTO:\n\n"
	"# echo 0 > tracing_on : quick way to disable tracing\n"
	"# echo 1 > tracing_on : quick way to re-enable tracing\n\n"
	" Important files:\n"
	"  trace\t\t\t- the records in the buffer, read without removing them\n"
	"\t\t\t  opening it for writing with truncation (echo > trace) empties the buffer\n"
	"  trace_pipe\t\t- the records, removed as they are read; waits for more\n"
	"  current_tracer\t- the tracer in use; write a name to pick another\n"
	"  available_tracers\t- the tracers current_tracer accepts\n"
	"  error_log\t- the last errors of commands that report them\n"
	"  buffer_size_kb\t- the size of each CPU's buffer, in KiB; write to resize\n"
	"  buffer_total_size_kb  - the sizes of all CPUs' buffers added up\n\n"
	"  trace_clock\t\t- the clock that stamps records; write a name to pick one\n"
	"       local:   each CPU's own clock, cheapest, not ordered across CPUs\n"
	"      global:   one clock ordered across CPUs, at a higher cost\n"
	"     counter:   a count that goes up by one per record, no time\n"
	"      uptime:   ticks since boot\n"
	"        perf:   the clock of the performance events\n\n"
	"  timestamp_mode\t- how records carry their time stamps\n"
	"       delta:   each stamp relative to the one before it\n"
	"    absolute:   each stamp complete in itself\n\n"
	"  trace_marker\t\t- text written here becomes a record in the buffer\n\n"
	"  trace_marker_raw\t\t- an id and binary data written here become a record\n"
	"  tracing_cpumask\t- the CPUs whose records are kept, as a hexadecimal mask\n"
	"  instances\t\t- mkdir instances/<name> makes a trace array of its own\n"
	"\t\t\t  rmdir instances/<name> removes it again\n"
	"  trace_options\t\t- the option flags; write a name to set one\n"
	"\t\t\t  or the name with \"no\" in front to clear it\n"
	"  saved_cmdlines_size\t- how many task names are remembered for the output\n"
	"  dynamic_events\t\t- defines and removes events of every dynamic kind\n"
	"\t\t\t  one definition per written line\n"
	"  uprobe_events\t\t- defines and removes events at places in user programs\n"
	"\t\t\t  one definition per written line\n"
	"\t  definitions:\n"
	"\t   p[:[<group>/]<event>] <place> [<args>]\t\tadd a probe\n"
	"\t   r[maxactive][:[<group>/]<event>] <place> [<args>]\tadd a return probe\n"
	"\t   -:[<group>/]<event>\t\t\t\t\tremove one\n"
	"\t    place (uprobe): <path>:<offset>[(ref_ctr_offset)]\n"
	"\t     args: <name>=fetcharg[:type]\n"
	"\t fetcharg: %<register>, @<address>, @<symbol>[+|-<offset>],\n"
	"\t           $stack<index>, $stack, $retval, $comm\n"
	"\t     type: s8/16/32/64, u8/16/32/64, x8/16/32/64, string, symbol,\n"
	"\t           b<bit-width>@<bit-offset>/<container-size>, ustring,\n"
	"\t           <type>\\[<array-size>\\]\n"
	"  events/\t\t- one directory per event system:\n"
	"      enable\t\t- 1 or 0 turns every event on or off\n"
	"  events/<system>/\t- the events of one system:\n"
	"      enable\t\t- 1 or 0 turns the system's events on or off\n"
	"      filter\t\t- keeps only the records that match it\n"
	"  events/<system>/<event>/\t- the files of one event:\n"
	"      enable\t\t- 1 or 0 turns the event on or off\n"
	"      filter\t\t- keeps only the records that match it\n"
	"      trigger\t\t- a command run each time the event fires\n"
	"\t    syntax: <trigger>[:count][if <filter>]\n"
	"\t   triggers: traceon, traceoff\n"
	"\t            enable_event:<system>:<event>\n"
	"\t            disable_event:<system>:<event>\n"
	"\t\t    stacktrace\n"
	"\t    for instance: echo traceoff > events/block/block_unplug/trigger\n"
	"\t                  echo traceoff:3 > events/block/block_unplug/trigger\n"
	"\t                  echo 'enable_event:kmem:kmalloc:3 if nr_rq > 1' > \\\n"
	"\t                       events/block/block_unplug/trigger\n"
	"\t   The first stops recording whenever block_unplug fires, the second only the\n"
	"\t   first 3 times; the third turns kmalloc on the first 3 times block_unplug\n"
	"\t   fires with more than 1 in its nr_rq field.\n"
	"\t   A count goes down only when its trigger changed something.\n"
	"\t   Removing a trigger without a count:\n"
	"\t     echo '!<trigger>' > <system>/<event>/trigger\n"
	"\t   Removing a trigger with a count:\n"
	"\t     echo '!<trigger>:0' > <system>/<event>/trigger\n"
	"\t   Filters can be ignored when removing a trigger.\n";

ssize_t readme_read(struct file *filp, char __user *ubuf, size_t cnt, loff_t *ppos)
{
	// The size of the array includes the terminating zero, which is not part of the file.
	return read_text(ubuf, cnt, ppos, readme_text, (int)sizeof(readme_text) - 1);
}

const struct file_operations readme_fops = {
	.llseek = generic_file_llseek, .read = readme_read, .open = trace_open_generic,
};

// Makes one file per core option. The data pointer is the option's byte in option_index, from
// which option_array finds the array again.
void create_core_option_files(struct trace_array *tr)
{
	if (!tr->options_dir) {
		tr->options_dir = tracefs_create_dir("options", array_parent(tr));
		if (!tr->options_dir) {
			pr_warn("Could not create tracefs directory 'options'\n");
			return;
		}
	}
	for (int i = 0; i < TRACE_OPT_COUNT; i++) {
		// Options that apply only to the top level get no file in an instance.
		if (tr != &global_trace_array && ((1U << i) & TRACE_TOP_LEVEL_ONLY_FLAGS))
			continue;
		trace_create_file_checked(trace_option_names[i], 0644, tr->options_dir, &tr->option_index[i],
					  &core_option_fops);
	}
}

// Makes the directory "cpuN" with the files of one CPU, creating "per_cpu" on the first call. The
// handlers are the same as for the whole array and tell the difference by i_rdev.
void create_cpu_files(struct trace_array *tr, unsigned int cpu)
{
	if (!tr->cpu_dir) {
		tr->cpu_dir = tracefs_create_dir("per_cpu", array_parent(tr));
		if (!tr->cpu_dir) {
			// Static, so a missing directory is reported once and not again for each CPU and
			// array.
			static bool warned;
			if (!warned)
				pr_warn("Could not create tracefs directory 'per_cpu/%d'\n", cpu);
			warned = true;
			return;
		}
	}
	char name[30];
	snprintf(name, sizeof(name), "cpu%ld", (long)cpu);
	struct dentry *d = tracefs_create_dir(name, tr->cpu_dir);
	if (!d) {
		pr_warn("Could not create tracefs '%s' entry\n", name);
		return;
	}
	struct {
		const char *name;
		umode_t mode;
		const struct file_operations *fops;
	} const files[] = {
		{ "trace_pipe", 0444, &trace_pipe_fops },   { "trace", 0644, &trace_file_fops },
		{ "trace_pipe_raw", 0444, &raw_pipe_fops }, { "stats", 0444, &trace_stats_fops },
		{ "buffer_size_kb", 0444, &buffer_size_fops },
	};
	for (const auto &f : files) {
		struct dentry *e = trace_create_file_checked(f.name, f.mode, d, tr, f.fops);
		// Stored plus one so that CPU 0 differs from an inode without a CPU, which has 0 here;
		// inode_cpu subtracts it again.
		if (e)
			e->d_inode->i_rdev = cpu + 1;
	}
}

} // namespace

// Failure is only logged. Callers here carry on without the file, and those that use the entry
// must check for null.
struct dentry *trace_create_file_checked(const char *name, umode_t mode, struct dentry *parent, void *data,
					 const struct file_operations *fops)
{
	struct dentry *d = tracefs_create_file(name, mode, parent, data, fops);
	if (!d)
		pr_warn("Could not create tracefs '%s' entry\n", name);
	return d;
}

// Records a failed command for the error_log file, keeping the latest 8 for each array. A null tr
// logs to the global array.
void trace_log_error(struct trace_array *tr, const char *loc, const char *cmd, const char **errs, u8 type, u8 pos)
{
	if (!tr)
		tr = &global_trace_array;
	mutex_lock(&err_log_lock);
	struct trace_error_record_t *e;
	if (tr->err_count < 8) {
		e = (struct trace_error_record_t *)kzalloc(sizeof(*e), GFP_KERNEL);
		// Out of memory, the error is simply not logged; the count is raised only after the
		// allocation so that it matches the list.
		if (!e) {
			mutex_unlock(&err_log_lock);
			return;
		}
		tr->err_count++;
	} else {
		// The log is full, so the oldest record is taken from the front and overwritten in full.
		// New records go to the tail, which keeps the front the oldest.
		e = list_first_entry(&tr->err_list, struct trace_error_record_t, list);
		list_del(&e->list);
	}
	snprintf(e->loc, sizeof(e->loc), "%s: error: ", loc);
	snprintf(e->cmd, sizeof(e->cmd), "\n  Command: %s\n", cmd);
	e->errs = errs;
	e->type = type;
	e->pos = pos;
	e->ts = sched_clock();
	list_add_tail(&e->list, &tr->err_list);
	mutex_unlock(&err_log_lock);
}

// Gives the offset of str in cmd for the caret: "bar" in "p:foo bar" gives 6. A string that is not
// found also gives 0, so the result cannot tell that case from a match at the start.
unsigned int trace_error_pos(const char *cmd, const char *str)
{
	if (WARN_ON(!cmd || !*cmd))
		return 0;
	const char *found = strstr(cmd, str);
	return found ? (unsigned int)(found - cmd) : 0;
}

int trace_run_command_line(const char *buf, int (*create)(int argc, char **argv))
{
	int argc;
	char **argv = argv_split(GFP_KERNEL, buf, &argc);
	if (!argv)
		return -ENOMEM;
	// A blank line has no words and counts as success without calling create.
	int ret = argc ? create(argc, argv) : 0;
	argv_free(argv);
	return ret;
}

// Runs each line of a write as a command, reading the text in pieces of at most 4095 bytes.
// Returns the number of bytes consumed or the first error; lines before the failing one have
// already taken effect.
ssize_t trace_run_command_lines(struct file *file, const char __user *buffer, size_t count, loff_t *ppos,
				int (*create)(int argc, char **argv))
{
	constexpr size_t kWork = 4096;
	char *kbuf = (char *)kmalloc(kWork, GFP_KERNEL);
	if (!kbuf)
		return -ENOMEM;
	size_t done = 0;
	ssize_t ret = 0;
	// done marks the start of the first line not yet run, not the end of what was copied. With
	// 5000 bytes and the last newline of the first piece at offset 4000, done becomes 4001 and the
	// next copy takes the remaining 999 bytes, including the 94 already seen.
	while (done < count) {
		size_t size = count - done;
		if (size >= kWork)
			size = kWork - 1;
		if (copy_from_user(kbuf, buffer + done, size)) {
			ret = -EFAULT;
			goto out;
		}
		kbuf[size] = '\0';
		char *buf = kbuf;
		do {
			char *nl = strchr(buf, '\n');
			size_t line;
			if (nl) {
				*nl = '\0';
				// Counts the newline as well, so that done and buf both move to the start of the
				// next line.
				line = (size_t)(nl - buf) + 1;
			} else {
				line = strlen(buf);
				if (done + line < count) {
					// The piece ends within a line, or exactly after one. Since earlier lines were
					// consumed, leaving the loop copies again from the start of this line.
					if (buf != kbuf)
						break;
					// The line starts at the front of the buffer and still has no end, so copying
					// again would bring the same bytes and never advance.
					pr_warn("Line length is too long: Should be less than %d\n", (int)kWork - 2);
					ret = -EINVAL;
					goto out;
				}
			}
			done += line;
			// Everything from the first '#' on is a comment. The cut comes after the line length
			// was taken, so the step to the next line is not shortened.
			char *hash = strchr(buf, '#');
			if (hash)
				*hash = '\0';
			int r = trace_run_command_line(buf, create);
			if (r) {
				ret = r;
				goto out;
			}
			buf += line;
		} while (done < count);
	}
	ret = (ssize_t)done;
out:
	kfree(kbuf);
	return ret;
}

// Creates the files for the options of tracer t in tr. Called under tracer_lock by
// trace_core_create_files, and does nothing until tr has its directory and tracer_options_ready is
// set.
void tracer_options_create(struct trace_array *tr, struct tracer *t)
{
	if (!tr->dir || !tracer_options_ready || !t->options || !t->options->entries)
		return;
	if (tr != &global_trace_array && !t->for_instances)
		return;
	for (int i = 0; i < tr->tracer_opt_set_count; i++)
		if (WARN_ON_ONCE(tr->tracer_opt_sets[i].tracer == t))
			return;
	// The option table ends with an entry without a name.
	int n = 0;
	while (t->options->entries[n].name)
		n++;
	// The inodes created below point into this array, so it must stay where it is while the files
	// exist. The extra element leaves a zeroed entry at the end.
	auto *files = (struct tracer_option_file *)kcalloc((size_t)n + 1, sizeof(struct tracer_option_file), GFP_KERNEL);
	if (!files)
		return;
	auto *sets = (struct tracer_opt_set_slot *)krealloc(tr->tracer_opt_sets,
							    sizeof(struct tracer_opt_set_slot) * (tr->tracer_opt_set_count + 1),
							    GFP_KERNEL);
	// When krealloc fails, the old array is still valid and still referenced by tr, so only the
	// new file array is freed.
	if (!sets) {
		kfree(files);
		return;
	}
	tr->tracer_opt_sets = sets;
	sets[tr->tracer_opt_set_count].tracer = t;
	sets[tr->tracer_opt_set_count].files = files;
	// The slot is complete and counted before any file is made, so files keeps an owner even if
	// the directory cannot be created.
	tr->tracer_opt_set_count++;
	for (int i = 0; i < n; i++) {
		if (!tr->options_dir) {
			tr->options_dir = tracefs_create_dir("options", array_parent(tr));
			if (!tr->options_dir) {
				pr_warn("Could not create tracefs directory 'options'\n");
				return;
			}
		}
		files[i].option = &t->options->entries[i];
		files[i].set = t->options;
		files[i].tr = tr;
		files[i].entry = trace_create_file_checked(files[i].option->name, 0644, tr->options_dir, &files[i],
							   &tracer_option_fops);
		WARN_ONCE(!files[i].entry, "Failed to create trace option: %s", files[i].option->name);
	}
}

void trace_array_create_files(struct trace_array *tr, struct dentry *dir)
{
	// The global array passes a null dir, but tr->dir must not stay null because
	// tracer_options_create takes that as not set up yet. An error pointer marks it, and
	// array_parent turns it back into the root. Set first, since the helpers below read it.
	tr->dir = dir ? dir : (struct dentry *)ERR_PTR(-ENODEV);
	trace_create_file_checked("available_tracers", 0444, dir, tr, &available_tracers_fops);
	trace_create_file_checked("current_tracer", 0644, dir, tr, &current_tracer_fops);
	trace_create_file_checked("tracing_cpumask", 0644, dir, tr, &tracing_cpumask_fops);
	trace_create_file_checked("trace_options", 0644, dir, tr, &trace_options_fops);
	trace_create_file_checked("trace", 0644, dir, tr, &trace_file_fops);
	trace_create_file_checked("trace_pipe", 0444, dir, tr, &trace_pipe_fops);
	trace_create_file_checked("buffer_size_kb", 0644, dir, tr, &buffer_size_fops);
	trace_create_file_checked("buffer_total_size_kb", 0444, dir, tr, &buffer_total_size_fops);
	trace_create_file_checked("free_buffer", 0200, dir, tr, &free_buffer_fops);
	trace_create_file_checked("trace_marker", 0220, dir, tr, &marker_fops);
	trace_create_file_checked("trace_marker_raw", 0220, dir, tr, &marker_raw_fops);
	trace_create_file_checked("trace_clock", 0644, dir, tr, &trace_clock_fops);
	trace_create_file_checked("tracing_on", 0644, dir, tr, &tracing_on_fops);
	trace_create_file_checked("timestamp_mode", 0444, dir, tr, &timestamp_mode_fops);
	// New arrays start with a wake-up mark of 50 percent.
	tr->wake_percent = 50;
	trace_create_file_checked("buffer_percent", 0444, dir, tr, &buffer_percent_fops);
	create_core_option_files(tr);
	trace_create_file_checked("error_log", 0644, dir, tr, &error_log_fops);
	unsigned int cpu;
	for_each_cpu(cpu, &buffer_cpu_mask)
		create_cpu_files(tr, cpu);
}

// Builds the tracefs tree for the global array. Lockdown or a missing tracefs ends it early but
// still returns 0.
int trace_core_create_files(void)
{
	// Done before the early returns, so the locks are initialized even when no files are created.
	trace_access_locks_init();
	if (security_locked_down(LOCKDOWN_TRACEFS)) {
		pr_warn("Tracing disabled due to lockdown\n");
		return 0;
	}
	if (!tracefs_initialized()) {
		WARN_ON(1);
		return 0;
	}
	// The global array's files go to the root, which is why a null directory is passed below.
	struct trace_array *tr = &global_trace_array;
	event_trace_tracefs_init();
	trace_array_create_files(tr, nullptr);
	trace_create_file_checked("tracing_thresh", 0644, nullptr, tr, &tracing_thresh_fops);
	trace_create_file_checked("README", 0444, nullptr, nullptr, &readme_fops);
	trace_create_file_checked("saved_cmdlines", 0444, nullptr, nullptr, &saved_cmdlines_fops);
	trace_create_file_checked("saved_cmdlines_size", 0644, nullptr, nullptr, &saved_cmdlines_size_fops);
	trace_create_file_checked("saved_tgids", 0444, nullptr, nullptr, &saved_tgids_fops);
	trace_instances_dir_create();
	// Setting the flag and walking the list under one hold of tracer_lock means no tracer can be
	// added between the two and miss its option files. Calls made before this point created
	// nothing, so the walk catches up for tracers that were already listed.
	mutex_lock(&tracer_lock);
	tracer_options_ready = true;
	for (struct tracer *t = tracer_list; t; t = t->next)
		tracer_options_create(tr, t);
	mutex_unlock(&tracer_lock);
	return 0;
}
// Runs during boot at the file system initcall level.
fs_initcall(trace_core_create_files);
