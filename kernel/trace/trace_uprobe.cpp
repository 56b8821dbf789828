// Uprobe events: trace events on instructions of user programs, defined by commands written
// into "uprobe_events" or "dynamic_events" ("p[:[<group>/]<event>] <path>:<offset>[(<ref
// counter offset>)] [<args>]", "r" for return probes). Each definition attaches a uprobe
// consumer to the file offset; its dispatchers fetch the arguments in the probed task and
// write a trace record or a perf sample. "uprobe_profile" shows the hits. The perf core
// makes anonymous ones for its uprobe PMU.
#include "trace_dynevent.h"
#include "trace_probe.h"
#include "trace_uprobe_internal.h"
#include "trace_uprobe_local.h"

#include <asm/ptrace.h>
#include <ombri/bug.h>
#include <ombri/ctype.h>
#include <ombri/dcache.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/fs.h>
#include <ombri/init.h>
#include <ombri/kstrtox.h>
#include <ombri/mutex.h>
#include <ombri/namei.h>
#include <ombri/path.h>
#include <ombri/percpu.h>
#include <ombri/perf_event.h>
#include <ombri/preempt.h>
#include <ombri/printk.h>
#include <ombri/rcupdate.h>
#include <ombri/sched.h>
#include <ombri/security.h>
#include <ombri/slab.h>
#include <ombri/smp.h>
#include <ombri/spinlock.h>
#include <ombri/string.h>
#include <ombri/tracefs.h>
#include <ombri/uaccess.h>
#include <ombri/uprobes.h>
#include <uapi/ombri/fcntl.h>

#define UPROBE_EVENT_SYSTEM "uprobes"

namespace {

// The record: the common header, then the probe address (entry) or the function and the
// return address (return), then the arguments.
constexpr int uprobe_entry_size(bool is_return) { return (int)sizeof(struct trace_entry) + (is_return ? 16 : 8); }

struct uprobe_cpu_buffer {
	struct mutex mutex;
	void *buf;
};
struct uprobe_cpu_buffer __percpu *uprobe_cpu_buffer;
int uprobe_buffer_users;

// What a running program's loads need: the registers, the probe and the address hit.
struct uprobe_fetch_ctx {
	struct pt_regs *regs;
	struct trace_uprobe *tu;
	unsigned long bp_vaddr;
};

extern struct dyn_event_operations trace_uprobe_ops;

bool is_ret_probe(struct trace_uprobe *tu) { return tu->consumer.ret_handler != nullptr; }

struct trace_uprobe *to_trace_uprobe(struct dyn_event *ev) { return container_of(ev, struct trace_uprobe, devent); }

bool is_trace_uprobe(struct dyn_event *ev) { return ev->ops == &trace_uprobe_ops; }

struct trace_uprobe *uprobe_of(struct probe_event_def *tp) { return container_of(tp, struct trace_uprobe, tp); }

struct uprobe_trace_filter *filter_of(struct trace_uprobe *tu)
{
	return (struct uprobe_trace_filter *)tu->tp.event->data;
}

struct trace_uprobe *primary_of_call(struct trace_event_call *call)
{
	struct probe_event_def *tp = probe_primary_from_call(call);
	return tp ? uprobe_of(tp) : nullptr;
}

// ---- The load stage of the argument programs, in the probed task.

int uprobe_fetch_load(struct probe_fetch_insn *code, void *ctx_, unsigned long *val)
{
	auto *ctx = (struct uprobe_fetch_ctx *)ctx_;
	struct pt_regs *regs = ctx->regs;
	switch (code->op) {
	case PROBE_OP_REG:
		// General registers, then sp, pc and pstate; anything else reads 0.
		*val = code->param + 8 <= sizeof(struct user_pt_regs) && !(code->param & 7)
			       ? *(const unsigned long *)((const char *)regs + code->param)
			       : 0;
		return 0;
	case PROBE_OP_STACK: {
		unsigned long addr = user_stack_pointer(regs) + 8UL * code->param, w = 0;
		if (copy_from_user(&w, (const void __user *)addr, sizeof(w)))
			w = 0;
		*val = w;
		return 0;
	}
	case PROBE_OP_STACK_POINTER:
		*val = user_stack_pointer(regs);
		return 0;
	case PROBE_OP_RETVAL:
		*val = compat_user_mode(regs) ? (unsigned long)(long)(int)regs->regs[0] : regs->regs[0];
		return 0;
	case PROBE_OP_IMMEDIATE:
		*val = code->immediate;
		return 0;
	case PROBE_OP_FILE_OFFSET:
		*val = ctx->bp_vaddr - ctx->tu->offset + code->immediate;
		return 0;
	default:
		return -EILSEQ;
	}
}

int uprobe_fetch_read(void *dst, unsigned long addr, size_t size)
{
	return copy_from_user(dst, (const void __user *)addr, size) ? -EFAULT : 0;
}

long uprobe_fetch_strsize(unsigned long addr)
{
	long len = strnlen_user((const char __user *)addr, MAX_STRING_SIZE);
	return len > MAX_STRING_SIZE ? 0 : len;
}

long uprobe_fetch_strcpy(char *dst, unsigned long addr, long max)
{
	long ret = strncpy_from_user(dst, (const char __user *)addr, max);
	if (ret < 0)
		return ret;
	// A string that fills the room gives its last byte to the terminator.
	if (ret == max) {
		dst[max - 1] = '\0';
		return max;
	}
	return ret + 1;
}

const struct probe_fetch_ops uprobe_fetch_ops = {
	uprobe_fetch_load,
	uprobe_fetch_read,
	uprobe_fetch_strsize,
	uprobe_fetch_strcpy,
};

// ---- The per-CPU scratch pages.

int uprobe_buffer_init()
{
	uprobe_cpu_buffer = alloc_percpu(struct uprobe_cpu_buffer);
	if (!uprobe_cpu_buffer)
		return -ENOMEM;
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		struct uprobe_cpu_buffer *b = per_cpu_ptr(uprobe_cpu_buffer, cpu);
		b->buf = kzalloc(PAGE_SIZE, GFP_KERNEL);
		mutex_init(&b->mutex);
		if (!b->buf)
			goto fail;
	}
	return 0;
fail:
	for_each_possible_cpu(cpu)
		kfree(per_cpu_ptr(uprobe_cpu_buffer, cpu)->buf);
	free_percpu(uprobe_cpu_buffer);
	uprobe_cpu_buffer = nullptr;
	return -ENOMEM;
}

int uprobe_buffer_enable()
{
	if (uprobe_buffer_users++ == 0) {
		int ret = uprobe_buffer_init();
		if (ret) {
			uprobe_buffer_users--;
			return ret;
		}
	}
	return 0;
}

void uprobe_buffer_disable()
{
	if (WARN_ON_ONCE(uprobe_buffer_users <= 0))
		return;
	if (--uprobe_buffer_users == 0) {
		unsigned int cpu;
		for_each_possible_cpu(cpu)
			kfree(per_cpu_ptr(uprobe_cpu_buffer, cpu)->buf);
		free_percpu(uprobe_cpu_buffer);
		uprobe_cpu_buffer = nullptr;
	}
}

// The task may migrate while it holds the buffer: it keeps the one it locked.
struct uprobe_cpu_buffer *uprobe_buffer_get()
{
	struct uprobe_cpu_buffer *ucb = per_cpu_ptr(uprobe_cpu_buffer, raw_smp_processor_id());
	mutex_lock(&ucb->mutex);
	return ucb;
}

void uprobe_buffer_put(struct uprobe_cpu_buffer *ucb) { mutex_unlock(&ucb->mutex); }

// ---- The perf filter.

bool perf_filter_covers(struct uprobe_trace_filter *filter, struct mm_struct *mm)
{
	if (filter->systemwide_count)
		return true;
	struct perf_event *event;
	list_for_each_entry(event, &filter->perf_event_list, hw.tp_list)
		if (event->hw.target->mm == mm)
			return true;
	return false;
}

bool uprobe_event_perf_filter(struct uprobe_consumer *uc, enum uprobe_filter_ctx, struct mm_struct *mm)
{
	struct trace_uprobe *tu = container_of(uc, struct trace_uprobe, consumer);
	struct uprobe_trace_filter *filter = filter_of(tu);
	read_lock(&filter->lock);
	bool ret = perf_filter_covers(filter, mm);
	read_unlock(&filter->lock);
	return ret;
}

// ---- Records.

// Ring-buffer records are 4-byte aligned: the address words are copied in.
void fill_addresses(u8 *entry, bool is_return, unsigned long func, struct pt_regs *regs)
{
	unsigned long addrs[2] = { is_return ? func : (unsigned long)instruction_pointer(regs),
				   (unsigned long)instruction_pointer(regs) };
	memcpy(entry + sizeof(struct trace_entry), addrs, is_return ? 16 : 8);
}

void uprobe_trace_record(struct trace_uprobe *tu, unsigned long func, struct pt_regs *regs,
			 struct uprobe_cpu_buffer *ucb, int dsize, struct trace_event_file *file)
{
	if (trace_trigger_soft_disabled(file))
		return;
	bool ret = is_ret_probe(tu);
	int esize = uprobe_entry_size(ret);
	unsigned long size = (unsigned long)(esize + tu->tp.size + dsize);
	struct trace_event_buffer fbuffer;
	auto *entry = (u8 *)trace_event_buffer_reserve(&fbuffer, file, size);
	if (!entry)
		return;
	fill_addresses(entry, ret, func, regs);
	memcpy(entry + esize, ucb->buf, (size_t)(tu->tp.size + dsize));
	trace_event_buffer_commit(&fbuffer, size);
}

void uprobe_trace_func(struct trace_uprobe *tu, unsigned long func, struct pt_regs *regs,
		       struct uprobe_cpu_buffer *ucb, int dsize)
{
	struct probe_file_link *link;
	rcu_read_lock();
	list_for_each_entry_rcu(link, &tu->tp.event->files, list)
		uprobe_trace_record(tu, func, regs, ucb, dsize, link->file);
	rcu_read_unlock();
}

void uprobe_perf_record(struct trace_uprobe *tu, unsigned long func, struct pt_regs *regs,
			struct uprobe_cpu_buffer *ucb, int dsize)
{
	struct trace_event_call *call = probe_event_call(&tu->tp);
	if (READ_ONCE(call->prog_array) && !trace_call_bpf(call, regs))
		return;
	bool ret = is_ret_probe(tu);
	int esize = uprobe_entry_size(ret);
	int len = (int)tu->tp.size + dsize;
	int size = esize + len;
	size = ((size + (int)sizeof(u32) + 7) & ~7) - (int)sizeof(u32);
	if (WARN_ONCE(size > PERF_MAX_TRACE_SIZE, "profile buffer not large enough"))
		return;
	preempt_disable();
	struct list_head *head = perf_trace_event_list(call);
	if (list_empty(head))
		goto out;
	{
		int rctx;
		auto *entry = (u8 *)perf_trace_buf_alloc(size, nullptr, &rctx);
		if (!entry)
			goto out;
		fill_addresses(entry, ret, func, regs);
		u8 *data = entry + esize;
		memcpy(data, ucb->buf, (size_t)len);
		if (size - esize > len)
			memset(data + len, 0, (size_t)(size - esize - len));
		perf_tp_event((u16)call->event.type, 1, entry, size, regs, head, rctx, nullptr);
	}
out:
	preempt_enable();
}

// Both dispatchers: fetch once into this CPU's page, then record for tracing or perf.
int uprobe_dispatch(struct trace_uprobe *tu, unsigned long func, struct pt_regs *regs, bool is_return)
{
	if (WARN_ON_ONCE(!uprobe_cpu_buffer))
		return 0;
	struct uprobe_fetch_ctx ctx = { regs, tu, is_return ? func : instruction_pointer(regs) };
	int dsize = probe_get_data_size(&tu->tp, &uprobe_fetch_ops, &ctx);
	// The page holds the argument area and the strings; more would not fit.
	if (WARN_ON_ONCE(tu->tp.size + dsize > (ssize_t)PAGE_SIZE))
		return 0;
	int ret = 0;
	// A return probe's entry hit only counts and filters: its record comes at the return.
	bool record = is_return == is_ret_probe(tu);
	struct uprobe_cpu_buffer *ucb = uprobe_buffer_get();
	probe_store_args(&tu->tp, &uprobe_fetch_ops, &ctx, (u8 *)ucb->buf, uprobe_entry_size(is_return), dsize);
	if (record && probe_test_flag(&tu->tp, TP_FLAG_TRACE))
		uprobe_trace_func(tu, func, regs, ucb, dsize);
	if (probe_test_flag(&tu->tp, TP_FLAG_PROFILE)) {
		// An address space no perf event covers loses the breakpoint.
		if (!is_return && !uprobe_event_perf_filter(&tu->consumer, UPROBE_FILTER_MMAP, current->mm))
			ret = UPROBE_HANDLER_REMOVE;
		else if (record)
			uprobe_perf_record(tu, func, regs, ucb, dsize);
	}
	uprobe_buffer_put(ucb);
	return ret;
}

int uprobe_event_entry_handler(struct uprobe_consumer *con, struct pt_regs *regs)
{
	struct trace_uprobe *tu = container_of(con, struct trace_uprobe, consumer);
	tu->hit_count++;
	return uprobe_dispatch(tu, 0, regs, false);
}

int uprobe_event_return_handler(struct uprobe_consumer *con, unsigned long func, struct pt_regs *regs)
{
	struct trace_uprobe *tu = container_of(con, struct trace_uprobe, consumer);
	uprobe_dispatch(tu, func, regs, true);
	return 0;
}

// ---- Printing a record.

enum print_line_t print_uprobe_event(struct trace_iterator *iter, int, struct trace_event *event)
{
	auto *entry = (u8 *)iter->ent;
	struct trace_seq *s = &iter->seq;
	struct trace_uprobe *tu = primary_of_call(container_of(event, struct trace_event_call, event));
	if (!tu)
		return trace_handle_return(s);
	unsigned long addrs[2];
	bool ret = is_ret_probe(tu);
	memcpy(addrs, entry + sizeof(struct trace_entry), ret ? 16 : 8);
	if (ret)
		trace_seq_printf(s, "%s: (0x%lx <- 0x%lx)", probe_name(&tu->tp), addrs[1], addrs[0]);
	else
		trace_seq_printf(s, "%s: (0x%lx)", probe_name(&tu->tp), addrs[0]);
	u8 *data = entry + uprobe_entry_size(ret);
	if (probe_print_args(s, tu->tp.args, (int)tu->tp.nr_args, data, entry) == 0)
		trace_seq_putc(s, '\n');
	return trace_handle_return(s);
}

int uprobe_event_define_fields(struct trace_event_call *call)
{
	struct trace_uprobe *tu = primary_of_call(call);
	if (!tu)
		return -ENODEV;
	int ret;
	if (is_ret_probe(tu)) {
		ret = trace_define_field(call, "unsigned long", "__probe_func", 8, 8, 0, FILTER_OTHER);
		if (!ret)
			ret = trace_define_field(call, "unsigned long", "__probe_ret_ip", 16, 8, 0, FILTER_OTHER);
	} else {
		ret = trace_define_field(call, "unsigned long", "__probe_ip", 8, 8, 0, FILTER_OTHER);
	}
	if (ret)
		return ret;
	return probe_define_arg_fields(call, (size_t)uprobe_entry_size(is_ret_probe(tu)), &tu->tp);
}

// ---- Enabling, for tracing or for perf.

int trace_uprobe_enable(struct trace_uprobe *tu,
			bool (*filter)(struct uprobe_consumer *, enum uprobe_filter_ctx, struct mm_struct *))
{
	tu->consumer.filter = filter;
	tu->inode = d_inode(tu->path.dentry);
	int ret = tu->ref_ctr_offset ? uprobe_register_refctr(tu->inode, (loff_t)tu->offset,
							      (loff_t)tu->ref_ctr_offset, &tu->consumer)
				     : uprobe_register(tu->inode, (loff_t)tu->offset, &tu->consumer);
	if (ret)
		tu->inode = nullptr;
	return ret;
}

void probes_unregister(struct probe_event_def *tp)
{
	struct probe_event_def *pos;
	list_for_each_entry(pos, &tp->event->probes, list) {
		struct trace_uprobe *tu = uprobe_of(pos);
		if (!tu->inode)
			continue;
		uprobe_unregister(tu->inode, (loff_t)tu->offset, &tu->consumer);
		tu->inode = nullptr;
	}
}

int probe_event_enable(struct trace_event_call *call, struct trace_event_file *file)
{
	struct probe_event_def *tp = probe_primary_from_call(call);
	if (WARN_ON_ONCE(!tp))
		return -ENODEV;
	bool enabled = probe_is_enabled(tp);
	// Tracing and perf never share an event.
	if (file) {
		if (probe_test_flag(tp, TP_FLAG_PROFILE))
			return -EINTR;
		int ret = probe_add_file(tp, file);
		if (ret)
			return ret;
	} else {
		if (probe_test_flag(tp, TP_FLAG_TRACE))
			return -EINTR;
		tp->event->flags |= TP_FLAG_PROFILE;
	}
	struct uprobe_trace_filter *filter = filter_of(uprobe_of(tp));
	WARN_ON(filter->systemwide_count || !list_empty(&filter->perf_event_list));
	if (enabled)
		return 0;
	int ret = uprobe_buffer_enable();
	if (ret)
		goto err_flags;
	struct probe_event_def *pos;
	list_for_each_entry(pos, &tp->event->probes, list) {
		ret = trace_uprobe_enable(uprobe_of(pos), file ? nullptr : uprobe_event_perf_filter);
		if (ret) {
			probes_unregister(tp);
			goto err_buffer;
		}
	}
	return 0;
err_buffer:
	uprobe_buffer_disable();
err_flags:
	if (file)
		probe_remove_file(tp, file);
	else
		tp->event->flags &= ~TP_FLAG_PROFILE;
	return ret;
}

void probe_event_disable(struct trace_event_call *call, struct trace_event_file *file)
{
	struct probe_event_def *tp = probe_primary_from_call(call);
	if (WARN_ON_ONCE(!tp) || !probe_is_enabled(tp))
		return;
	if (file) {
		if (probe_remove_file(tp, file) < 0 || probe_is_enabled(tp))
			return;
	} else {
		tp->event->flags &= ~TP_FLAG_PROFILE;
	}
	probes_unregister(tp);
	uprobe_buffer_disable();
}

// Whether the breakpoints may stay as they are for this perf event.
bool perf_filter_add(struct uprobe_trace_filter *filter, struct perf_event *event)
{
	bool done;
	write_lock(&filter->lock);
	if (event->hw.target) {
		done = filter->systemwide_count || event->parent || event->attr.enable_on_exec ||
		       perf_filter_covers(filter, event->hw.target->mm);
		list_add(&event->hw.tp_list, &filter->perf_event_list);
	} else {
		done = filter->systemwide_count;
		filter->systemwide_count++;
	}
	write_unlock(&filter->lock);
	return done;
}

bool perf_filter_remove(struct uprobe_trace_filter *filter, struct perf_event *event)
{
	bool done;
	write_lock(&filter->lock);
	if (event->hw.target) {
		list_del(&event->hw.tp_list);
		done = filter->systemwide_count || (event->hw.target->flags & PF_EXITING) ||
		       perf_filter_covers(filter, event->hw.target->mm);
	} else {
		filter->systemwide_count--;
		done = filter->systemwide_count;
	}
	write_unlock(&filter->lock);
	return done;
}

// Adds the consumer's breakpoints to the mappings it now wants, or takes them from those it
// no longer does, for every probe of the event.
int apply_to_probes(struct probe_event_def *tp, bool add)
{
	int ret = 0;
	struct probe_event_def *pos;
	list_for_each_entry(pos, &tp->event->probes, list) {
		struct trace_uprobe *tu = uprobe_of(pos);
		if (!tu->inode)
			continue;
		ret = uprobe_apply(tu->inode, (loff_t)tu->offset, &tu->consumer, add);
		if (ret)
			break;
	}
	return ret;
}

int uprobe_perf_close(struct trace_event_call *call, struct perf_event *event)
{
	struct probe_event_def *tp = probe_primary_from_call(call);
	if (WARN_ON_ONCE(!tp))
		return -ENODEV;
	if (perf_filter_remove(filter_of(uprobe_of(tp)), event))
		return 0;
	return apply_to_probes(tp, false);
}

int uprobe_perf_open(struct trace_event_call *call, struct perf_event *event)
{
	struct probe_event_def *tp = probe_primary_from_call(call);
	if (WARN_ON_ONCE(!tp))
		return -ENODEV;
	if (perf_filter_add(filter_of(uprobe_of(tp)), event))
		return 0;
	int ret = apply_to_probes(tp, true);
	if (ret)
		uprobe_perf_close(call, event);
	return ret;
}

int uprobe_event_reg(struct trace_event_call *call, enum trace_reg type, void *data)
{
	auto *file = (struct trace_event_file *)data;
	switch (type) {
	case TRACE_REG_REGISTER:
		return probe_event_enable(call, file);
	case TRACE_REG_UNREGISTER:
		probe_event_disable(call, file);
		return 0;
	case TRACE_REG_PERF_REGISTER:
		return probe_event_enable(call, nullptr);
	case TRACE_REG_PERF_UNREGISTER:
		probe_event_disable(call, nullptr);
		return 0;
	case TRACE_REG_PERF_OPEN:
		return uprobe_perf_open(call, (struct perf_event *)data);
	case TRACE_REG_PERF_CLOSE:
		return uprobe_perf_close(call, (struct perf_event *)data);
	default:
		return 0;
	}
}

// ---- Definitions.

void free_trace_uprobe(struct trace_uprobe *tu)
{
	if (!tu)
		return;
	if (tu->path.dentry)
		path_put(&tu->path);
	probe_cleanup(&tu->tp);
	kfree(tu->filename);
	kfree(tu);
}

struct trace_uprobe *alloc_trace_uprobe(const char *group, const char *event, int nargs, bool is_ret)
{
	size_t size = sizeof(struct trace_uprobe) + (size_t)nargs * sizeof(struct probe_arg_spec);
	auto *tu = (struct trace_uprobe *)kzalloc(size, GFP_KERNEL);
	if (!tu)
		return (struct trace_uprobe *)ERR_PTR(-ENOMEM);
	int ret = probe_init(&tu->tp, event, group, true);
	if (ret < 0) {
		kfree(tu);
		return (struct trace_uprobe *)ERR_PTR(ret);
	}
	dyn_event_init(&tu->devent, &trace_uprobe_ops);
	tu->consumer.handler = uprobe_event_entry_handler;
	if (is_ret)
		tu->consumer.ret_handler = uprobe_event_return_handler;
	struct uprobe_trace_filter *filter = filter_of(tu);
	rwlock_init(&filter->lock);
	filter->systemwide_count = 0;
	INIT_LIST_HEAD(&filter->perf_event_list);
	return tu;
}

struct trace_uprobe *find_probe_event(const char *event, const char *group)
{
	struct dyn_event *pos;
	list_for_each_entry(pos, &dyn_event_list, list) {
		if (!is_trace_uprobe(pos))
			continue;
		struct trace_uprobe *tu = to_trace_uprobe(pos);
		if (!strcmp(probe_name(&tu->tp), event) && !strcmp(probe_group_name(&tu->tp), group))
			return tu;
	}
	return nullptr;
}

void init_trace_event_call(struct trace_uprobe *tu)
{
	struct trace_event_call *call = probe_event_call(&tu->tp);
	tu->tp.event->funcs.trace = print_uprobe_event;
	call->event.funcs = &tu->tp.event->funcs;
	call->class_->define_fields = uprobe_event_define_fields;
	call->class_->reg = uprobe_event_reg;
	call->flags = TRACE_EVENT_FL_UPROBE | TRACE_EVENT_FL_CAP_ANY;
	call->data = tu;
}

int validate_ref_ctr_offset(struct trace_uprobe *new_)
{
	struct inode *inode = d_inode(new_->path.dentry);
	struct dyn_event *pos;
	list_for_each_entry(pos, &dyn_event_list, list) {
		if (!is_trace_uprobe(pos))
			continue;
		struct trace_uprobe *tmp = to_trace_uprobe(pos);
		if (d_inode(tmp->path.dentry) == inode && tmp->offset == new_->offset &&
		    tmp->ref_ctr_offset != new_->ref_ctr_offset) {
			pr_warn("trace_uprobe: Reference counter offset mismatch.\n");
			return -EINVAL;
		}
	}
	return 0;
}

bool same_probe_place(struct trace_uprobe *a, struct trace_uprobe *b)
{
	if (d_inode(a->path.dentry) != d_inode(b->path.dentry) || a->offset != b->offset)
		return false;
	for (unsigned int i = 0; i < a->tp.nr_args; i++)
		if (strcmp(a->tp.args[i].comm, b->tp.args[i].comm))
			return false;
	return true;
}

int append_trace_uprobe(struct trace_uprobe *tu, struct trace_uprobe *to)
{
	if (is_ret_probe(tu) != is_ret_probe(to)) {
		probe_log_set_index(0);
		probe_log_err(0, TP_ERR_DIFF_PROBE_TYPE);
		return -EEXIST;
	}
	int diff = probe_compare_arg_types(&tu->tp, &to->tp);
	if (diff) {
		// Arguments start at word 2: argument diff - 1 is word diff + 1.
		probe_log_set_index(diff + 1);
		probe_log_err(0, TP_ERR_DIFF_ARG_TYPE);
		return -EEXIST;
	}
	struct probe_event_def *pos;
	list_for_each_entry(pos, &to->tp.event->probes, list) {
		if (same_probe_place(uprobe_of(pos), tu)) {
			probe_log_set_index(0);
			probe_log_err(0, TP_ERR_SAME_PROBE);
			return -EEXIST;
		}
	}
	int ret = probe_append(&tu->tp, &to->tp);
	if (!ret)
		dyn_event_add(&tu->devent);
	return ret;
}

// With trace_event_mutex held.
int uprobe_event_add_def(struct trace_uprobe *tu)
{
	int ret = validate_ref_ctr_offset(tu);
	if (ret)
		goto end;
	{
		struct trace_uprobe *old = find_probe_event(probe_name(&tu->tp), probe_group_name(&tu->tp));
		if (old) {
			ret = append_trace_uprobe(tu, old);
			goto end;
		}
	}
	init_trace_event_call(tu);
	ret = probe_register_event_call(&tu->tp);
	if (ret) {
		if (ret == -EEXIST) {
			probe_log_set_index(0);
			probe_log_err(0, TP_ERR_USED_EVENT_NAME);
		} else {
			pr_warn("trace_uprobe: Failed to register probe event(%d)\n", ret);
		}
		goto end;
	}
	dyn_event_add(&tu->devent);
end:
	return ret;
}

// The fields name the primary's arguments: a primary that leaves hands them to the next.
void hand_over_field_names(struct trace_uprobe *tu)
{
	struct probe_event_def *next = list_next_entry(&tu->tp, list);
	struct ftrace_event_field *field;
	list_for_each_entry(field, &tu->tp.event->class_.fields, link)
		for (unsigned int i = 0; i < tu->tp.nr_args; i++)
			if (field->name == tu->tp.args[i].name)
				field->name = next->args[i].name;
}

// With trace_event_mutex held.
int uprobe_event_remove_def(struct trace_uprobe *tu)
{
	if (list_is_singular(&tu->tp.event->probes)) {
		int ret = trace_remove_event_call(probe_event_call(&tu->tp));
		if (ret)
			return ret;
	} else if (probe_primary(tu->tp.event) == &tu->tp) {
		hand_over_field_names(tu);
	}
	dyn_event_remove(&tu->devent);
	probe_unlink(&tu->tp);
	free_trace_uprobe(tu);
	return 0;
}

int trace_uprobe_parse(int argc, const char **argv)
{
	bool is_return = false;
	const char *event = nullptr, *group = UPROBE_EVENT_SYSTEM;
	char gbuf[MAX_EVENT_NAME_LEN], ebuf[MAX_EVENT_NAME_LEN];
	struct path path = {};
	unsigned long offset, ref_ctr_offset = 0;
	struct trace_uprobe *tu;
	int ret;

	if (argc < 2)
		return -ECANCELED;
	if (argv[0][0] == 'r')
		is_return = true;
	else if (argv[0][0] != 'p')
		return -ECANCELED;
	if (argv[0][1] == ':')
		event = &argv[0][2];
	if (!strchr(argv[1], '/'))
		return -ECANCELED;
	char *filename = kstrdup(argv[1], GFP_KERNEL);
	if (!filename)
		return -ENOMEM;
	char *arg = strrchr(filename, ':');
	if (!arg || !isdigit(arg[1])) {
		kfree(filename);
		return -ECANCELED;
	}
	probe_log_init("trace_uprobe", argc, argv);
	probe_log_set_index(1);
	*arg++ = '\0';
	ret = kern_path(filename, LOOKUP_FOLLOW, &path);
	if (ret) {
		probe_log_err(0, TP_ERR_FILE_NOT_FOUND);
		kfree(filename);
		probe_log_clear();
		return ret;
	}
	if (!d_is_reg(path.dentry)) {
		probe_log_err(0, TP_ERR_NO_REGULAR_FILE);
		ret = -EINVAL;
		goto fail_address_parse;
	}
	{
		char *rctr = strchr(arg, '(');
		if (rctr) {
			char *rctr_end = strchr(rctr, ')');
			ret = -EINVAL;
			if (!rctr_end) {
				probe_log_err((int)(rctr + strlen(rctr) - filename), TP_ERR_REFCNT_OPEN_BRACE);
				goto fail_address_parse;
			}
			if (rctr_end[1] != '\0') {
				probe_log_err((int)(rctr_end + 1 - filename), TP_ERR_BAD_REFCNT_SUFFIX);
				goto fail_address_parse;
			}
			*rctr++ = '\0';
			*rctr_end = '\0';
			// A number too large is as bad as no number.
			if (kstrtoul(rctr, 0, &ref_ctr_offset)) {
				probe_log_err((int)(rctr - filename), TP_ERR_BAD_REFCNT);
				goto fail_address_parse;
			}
		}
	}
	if (kstrtoul(arg, 0, &offset)) {
		ret = -EINVAL;
		probe_log_err((int)(arg - filename), TP_ERR_BAD_UPROBE_OFFS);
		goto fail_address_parse;
	}
	probe_log_set_index(0);
	if (event) {
		ret = probe_parse_event_name(&event, &group, gbuf, (int)(event - argv[0]));
		if (ret)
			goto fail_address_parse;
	} else {
		// "p_<the file's name up to its first '.', '-' or '_'>_0x<offset>".
		const char *base = strrchr(filename, '/');
		base = base ? base + 1 : filename;
		size_t n = 0;
		while (base[n] && !strchr(".-_", base[n]))
			n++;
		snprintf(ebuf, sizeof(ebuf), "%c_%.*s_0x%lx", 'p', (int)n, base, offset);
		event = ebuf;
	}
	argc -= 2;
	argv += 2;
	tu = alloc_trace_uprobe(group, event, argc, is_return);
	if (IS_ERR(tu)) {
		ret = (int)PTR_ERR(tu);
		WARN_ON_ONCE(ret != -ENOMEM);
		goto fail_address_parse;
	}
	tu->offset = offset;
	tu->ref_ctr_offset = ref_ctr_offset;
	tu->path = path;
	tu->filename = filename;
	for (int i = 0; i < argc && i < MAX_TRACE_ARGS; i++) {
		probe_log_set_index(i + 2);
		ret = probe_parse_arg(&tu->tp, i, argv[i], is_return ? TPARG_FL_RETURN : 0);
		if (ret)
			goto error;
	}
	ret = probe_set_print_fmt(&tu->tp, is_ret_probe(tu));
	if (ret)
		goto error;
	ret = uprobe_event_add_def(tu);
	if (!ret)
		goto out;
error:
	free_trace_uprobe(tu);
out:
	probe_log_clear();
	return ret;
fail_address_parse:
	probe_log_clear();
	path_put(&path);
	kfree(filename);
	return ret;
}

// The error context and the definitions are the event mutex's.
int trace_uprobe_create(int argc, const char **argv)
{
	mutex_lock(&trace_event_mutex);
	int ret = trace_uprobe_parse(argc, argv);
	mutex_unlock(&trace_event_mutex);
	return ret;
}

int trace_uprobe_show(struct seq_file *m, struct dyn_event *ev)
{
	struct trace_uprobe *tu = to_trace_uprobe(ev);
	seq_printf(m, "%c:%s/%s %s:0x%0*lx", is_ret_probe(tu) ? 'r' : 'p', probe_group_name(&tu->tp),
		   probe_name(&tu->tp), tu->filename, (int)(sizeof(void *) * 2), tu->offset);
	if (tu->ref_ctr_offset)
		seq_printf(m, "(0x%lx)", tu->ref_ctr_offset);
	for (unsigned int i = 0; i < tu->tp.nr_args; i++)
		seq_printf(m, " %s=%s", tu->tp.args[i].name, tu->tp.args[i].comm);
	seq_putc(m, '\n');
	return 0;
}

bool trace_uprobe_is_busy(struct dyn_event *ev) { return probe_is_enabled(&to_trace_uprobe(ev)->tp); }

int trace_uprobe_release(struct dyn_event *ev) { return uprobe_event_remove_def(to_trace_uprobe(ev)); }

bool trace_uprobe_match_command_head(struct trace_uprobe *tu, int argc, const char **argv)
{
	if (!argc)
		return true;
	char buf[MAX_ARGSTR_LEN + 1];
	int len = (int)strlen(tu->filename);
	if (strncmp(tu->filename, argv[0], (size_t)len) || argv[0][len] != ':')
		return false;
	if (!tu->ref_ctr_offset)
		snprintf(buf, sizeof(buf), "0x%0*lx", (int)(sizeof(void *) * 2), tu->offset);
	else
		snprintf(buf, sizeof(buf), "0x%0*lx(0x%lx)", (int)(sizeof(void *) * 2), tu->offset, tu->ref_ctr_offset);
	if (strcmp(&argv[0][len + 1], buf))
		return false;
	return probe_match_command_args(&tu->tp, argc - 1, argv + 1);
}

bool trace_uprobe_match(const char *system, const char *event, int argc, const char **argv, struct dyn_event *ev)
{
	struct trace_uprobe *tu = to_trace_uprobe(ev);
	return !strcmp(probe_name(&tu->tp), event) && (!system || !strcmp(probe_group_name(&tu->tp), system)) &&
	       trace_uprobe_match_command_head(tu, argc, argv);
}

struct dyn_event_operations trace_uprobe_ops = {
	{},
	trace_uprobe_create,
	trace_uprobe_show,
	trace_uprobe_is_busy,
	trace_uprobe_release,
	trace_uprobe_match,
};

// ---- "uprobe_events" and "uprobe_profile".

void *probes_seq_next(struct seq_file *m, void *v, loff_t *pos) { return dyn_event_seq_next(m, v, pos); }

int probes_seq_show(struct seq_file *m, void *v)
{
	auto *ev = list_entry((struct list_head *)v, struct dyn_event, list);
	if (!is_trace_uprobe(ev))
		return 0;
	return trace_uprobe_show(m, ev);
}

const struct seq_operations probes_seq_op = { dyn_event_seq_start, dyn_event_seq_stop, probes_seq_next,
					      probes_seq_show };

int probes_open(struct inode *inode, struct file *file)
{
	int ret = security_locked_down(LOCKDOWN_TRACEFS);
	if (ret)
		return ret;
	if ((file->f_mode & FMODE_WRITE) && (file->f_flags & O_TRUNC)) {
		ret = dynevent_release_all(&trace_uprobe_ops);
		if (ret)
			return ret;
	}
	return seq_open(file, &probes_seq_op);
}

int create_or_delete_trace_uprobe(int argc, char **argv)
{
	if (argv[0][0] == '-')
		return dynevent_release(argc, argv, &trace_uprobe_ops);
	int ret = trace_uprobe_create(argc, (const char **)argv);
	return ret == -ECANCELED ? -EINVAL : ret;
}

ssize_t probes_write(struct file *file, const char __user *buffer, size_t count, loff_t *ppos)
{
	return trace_run_command_lines(file, buffer, count, ppos, create_or_delete_trace_uprobe);
}

const struct file_operations uprobe_events_ops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.write = probes_write,
	.open = probes_open,
	.release = seq_release,
};

int probes_profile_seq_show(struct seq_file *m, void *v)
{
	auto *ev = list_entry((struct list_head *)v, struct dyn_event, list);
	if (!is_trace_uprobe(ev))
		return 0;
	struct trace_uprobe *tu = to_trace_uprobe(ev);
	seq_printf(m, "  %s %-44s %15lu\n", tu->filename, probe_name(&tu->tp), tu->hit_count);
	return 0;
}

const struct seq_operations profile_seq_op = { dyn_event_seq_start, dyn_event_seq_stop, probes_seq_next,
					       probes_profile_seq_show };

int profile_open(struct inode *inode, struct file *file)
{
	int ret = security_locked_down(LOCKDOWN_TRACEFS);
	if (ret)
		return ret;
	return seq_open(file, &profile_seq_op);
}

const struct file_operations uprobe_profile_ops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = profile_open,
	.release = seq_release,
};

} // namespace

struct trace_event_call *uprobe_event_create_local(char *name, unsigned long offs, unsigned long ref_ctr_offset,
						    bool is_return)
{
	struct path path;
	int ret = kern_path(name, LOOKUP_FOLLOW, &path);
	if (ret)
		return (struct trace_event_call *)ERR_PTR(ret);
	if (!d_is_reg(path.dentry)) {
		path_put(&path);
		return (struct trace_event_call *)ERR_PTR(-EINVAL);
	}
	// Neither in tracefs nor on the dynamic-event list: the perf event alone holds it.
	struct trace_uprobe *tu = alloc_trace_uprobe(UPROBE_EVENT_SYSTEM, "DUMMY_EVENT", 0, is_return);
	if (IS_ERR(tu)) {
		pr_info("trace_uprobe: Failed to allocate trace_uprobe.(%d)\n", (int)PTR_ERR(tu));
		path_put(&path);
		return (struct trace_event_call *)ERR_CAST(tu);
	}
	tu->offset = offs;
	tu->path = path;
	tu->ref_ctr_offset = ref_ctr_offset;
	tu->filename = kstrdup(name, GFP_KERNEL);
	init_trace_event_call(tu);
	if (!tu->filename || probe_set_print_fmt(&tu->tp, is_ret_probe(tu)) < 0) {
		free_trace_uprobe(tu);
		return (struct trace_event_call *)ERR_PTR(-ENOMEM);
	}
	return probe_event_call(&tu->tp);
}

void uprobe_event_destroy_local(struct trace_event_call *event_call)
{
	struct trace_uprobe *tu = primary_of_call(event_call);
	free_trace_uprobe(tu);
}

int uprobe_event_parse_def(int argc, const char **argv) { return trace_uprobe_create(argc, argv); }

int uprobe_trace_init(void)
{
	int ret = dynevent_register_ops(&trace_uprobe_ops);
	if (ret)
		return ret;
	if (!tracefs_initialized() || security_locked_down(LOCKDOWN_TRACEFS))
		return 0;
	trace_create_file_checked("uprobe_events", 0644, nullptr, nullptr, &uprobe_events_ops);
	trace_create_file_checked("uprobe_profile", 0444, nullptr, nullptr, &uprobe_profile_ops);
	return 0;
}
fs_initcall(uprobe_trace_init);
