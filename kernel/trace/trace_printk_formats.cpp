// The trace_printk entry points and the registry of the formats and strings that records
// point to: built-in formats, the tracepoint strings, and formats copied from modules,
// all listed with their addresses by "printk_formats" so that a reader can decode records.
#include <ombri/trace.h>
#include <ombri/errno.h>
#include <ombri/init.h>
#include <ombri/list.h>
#include <ombri/module.h>
#include <ombri/mutex.h>
#include <ombri/notifier.h>
#include <ombri/security.h>
#include <ombri/seq_file.h>
#include <ombri/slab.h>
#include <ombri/string.h>
#include <ombri/tracefs.h>

// Gates the trace_printk calls and keeps the strings that binary records point to. When a module
// arrives, its formats are replaced by copies owned by this registry, so that records stay
// readable after the module is gone. "printk_formats" then walks three sources as one numbered
// list, with bprintk_fmt_mutex held from start to stop. The entry points check the switch and hand
// over to trace_vbprintk or trace_vprintk, which do the recording.
extern "C" const char *const __start___trace_printk_fmt[] __attribute__((weak));
extern "C" const char *const __stop___trace_printk_fmt[] __attribute__((weak));
extern "C" const char *const __start___tracepoint_str[] __attribute__((weak));
extern "C" const char *const __stop___tracepoint_str[] __attribute__((weak));

namespace {

// Checked by the formatting entry points at the end; __trace_puts and __trace_bputs do not look at
// it.
bool trace_printk_on = true;

struct bprintk_fmt {
	struct list_head list;
	const char *fmt;
};
LIST_HEAD(bprintk_fmt_list);
DEFINE_MUTEX(bprintk_fmt_mutex);

// The caller holds bprintk_fmt_mutex. Equal formats share one copy, and no copy is ever freed,
// since records may still hold its address.
const char *module_format_copy(const char *fmt)
{
	struct bprintk_fmt *f;
	list_for_each_entry(f, &bprintk_fmt_list, list)
		if (!strcmp(f->fmt, fmt))
			return f->fmt;
	f = (struct bprintk_fmt *)kmalloc(sizeof(*f), GFP_KERNEL);
	char *copy = f ? kstrdup(fmt, GFP_KERNEL) : nullptr;
	// Covers both failures: if f is null no copy was tried, and kfree accepts null.
	if (!copy) {
		kfree(f);
		return nullptr;
	}
	f->fmt = copy;
	list_add_tail(&f->list, &bprintk_fmt_list);
	return copy;
}

int bprintk_fmt_module_notify(struct notifier_block *nb, unsigned long state, void *data)
{
	struct module *mod = (struct module *)data;
	// Acts while the module is still coming up, so the pointers are exchanged before its own code
	// uses them.
	if (state != MODULE_STATE_COMING || !mod->num_trace_bprintk_fmt)
		return NOTIFY_OK;
	trace_printk_init_buffers();
	mutex_lock(&bprintk_fmt_mutex);
	for (unsigned int i = 0; i < mod->num_trace_bprintk_fmt; i++) {
		const char **slot = &mod->trace_bprintk_fmt_start[i];
		// If the copy fails the module's pointer becomes null, and __ftrace_vbprintk then drops
		// the message.
		if (*slot)
			*slot = module_format_copy(*slot);
	}
	mutex_unlock(&bprintk_fmt_mutex);
	return NOTIFY_OK;
}

struct notifier_block bprintk_fmt_module_nb = { bprintk_fmt_module_notify, nullptr, 0 };

size_t section_count(const char *const *start, const char *const *stop)
{
	// The section bounds are weak symbols, which are null when nothing was linked into that
	// section; it then counts as empty.
	return start && stop && stop > start ? (size_t)(stop - start) : 0;
}

// The n-th entry of the listing: built-in formats, tracepoint strings, module formats.
const char **format_at(loff_t n)
{
	size_t builtin = section_count(__start___trace_printk_fmt, __stop___trace_printk_fmt);
	if ((size_t)n < builtin)
		return (const char **)&__start___trace_printk_fmt[n];
	// From here n is relative to the next source. With 3 built-in formats and 2 tracepoint
	// strings, entry 4 becomes 1, the second string, and entry 6 ends as 1, the second module
	// format.
	n -= (loff_t)builtin;
	size_t strings = section_count(__start___tracepoint_str, __stop___tracepoint_str);
	if ((size_t)n < strings)
		return (const char **)&__start___tracepoint_str[n];
	n -= (loff_t)strings;
	struct bprintk_fmt *f;
	list_for_each_entry(f, &bprintk_fmt_list, list)
		if (n-- == 0)
			return &f->fmt;
	return nullptr;
}

void *formats_start(struct seq_file *m, loff_t *pos)
{
	// Taken even if there is no entry at this position, as seq_file calls formats_stop in that
	// case too.
	mutex_lock(&bprintk_fmt_mutex);
	return format_at(*pos);
}

void *formats_next(struct seq_file *m, void *v, loff_t *pos)
{
	(*pos)++;
	return format_at(*pos);
}

void formats_stop(struct seq_file *m, void *v) { mutex_unlock(&bprintk_fmt_mutex); }

int formats_show(struct seq_file *m, void *v)
{
	const char *str = *(const char **)v;
	// A slot whose copy failed is null; it keeps its position in the listing but prints nothing.
	if (!str || !*str)
		return 0;
	seq_printf(m, "0x%lx : \"", (unsigned long)str);
	for (const char *p = str; *p; p++) {
		// Escaped so that each format stays on one line.
		if (*p == '\n')
			seq_puts(m, "\\n");
		else if (*p == '\t')
			seq_puts(m, "\\t");
		else if (*p == '"')
			seq_puts(m, "\\\"");
		else
			seq_putc(m, *p);
	}
	seq_puts(m, "\"\n");
	return 0;
}

const struct seq_operations formats_seq_ops = { formats_start, formats_stop, formats_next, formats_show };

int formats_open(struct inode *inode, struct file *filp)
{
	int ret = security_locked_down(LOCKDOWN_TRACEFS);
	if (ret)
		return ret;
	return seq_open(filp, &formats_seq_ops);
}

const struct file_operations printk_formats_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = formats_open,
	.release = seq_release,
};

} // namespace

void trace_printk_set_enabled(bool on) { trace_printk_on = on; }

int __ftrace_vbprintk(unsigned long ip, const char *fmt, va_list ap)
{
	// Must come before the pointer is recorded, because a module's format may be null after a
	// failed copy.
	if (!fmt || !trace_printk_on)
		return 0;
	return trace_vbprintk(ip, fmt, ap);
}

int __trace_bprintk(unsigned long ip, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	int ret = __ftrace_vbprintk(ip, fmt, ap);
	va_end(ap);
	return ret;
}

int __ftrace_vprintk(unsigned long ip, const char *fmt, va_list ap)
{
	if (!trace_printk_on)
		return 0;
	return trace_vprintk(ip, fmt, ap);
}

int __trace_printk(unsigned long ip, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	int ret = __ftrace_vprintk(ip, fmt, ap);
	va_end(ap);
	return ret;
}

int trace_printk_module_notify_init(void) { return register_module_notifier(&bprintk_fmt_module_nb); }
// Registered at the early level, well ahead of the file below, so that modules loaded later are
// noticed.
early_initcall(trace_printk_module_notify_init);

int trace_printk_formats_init(void)
{
	// Returns 0 even when the file cannot be offered; recording does not depend on it.
	if (!trace_core_ready || security_locked_down(LOCKDOWN_TRACEFS) || !tracefs_initialized())
		return 0;
	trace_create_file_checked("printk_formats", 0444, nullptr, nullptr, &printk_formats_fops);
	return 0;
}
fs_initcall(trace_printk_formats_init);
