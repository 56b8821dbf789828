// The registry of record types: a type number for each event, and the routines that turn a
// record of that type into text; the helpers those routines share, and the context columns
// in front of every line.
#include <ombri/trace_output.h>
#include <ombri/bitops.h>
#include <ombri/bug.h>
#include <ombri/kallsyms.h>
#include <ombri/mutex.h>
#include <ombri/printk.h>
#include <ombri/sched.h>
#include <ombri/string.h>
#include <ombri/unaligned.h>

namespace {

constexpr unsigned int EVENT_HASHSIZE = 128;
struct hlist_head event_output_hash[EVENT_HASHSIZE];
unsigned int next_event_type_number = __TRACE_LAST_TYPE + 1;
LIST_HEAD(dynamic_event_type_list);

// Once the counter has passed the last number, the first gap in the sorted list.
int trace_search_list(struct list_head **list)
{
	int next = __TRACE_LAST_TYPE + 1;
	if (list_empty(&dynamic_event_type_list))
		return next;
	struct trace_event *e;
	list_for_each_entry(e, &dynamic_event_type_list, list) {
		if (e->type != next)
			break;
		next++;
	}
	if (next > TRACE_EVENT_TYPE_MAX)
		return 0;
	*list = &e->list;
	return next;
}

} // namespace

// Registration writes, output lookups read. A mutex serves both sides until readers
// need to run in parallel.
DEFINE_MUTEX(trace_event_rwsem);

struct trace_event *trace_output_find_event(int type)
{
	struct trace_event *event;
	hlist_for_each_entry(event, &event_output_hash[(unsigned int)type & (EVENT_HASHSIZE - 1)], node)
		if (event->type == type)
			return event;
	return NULL;
}

void trace_event_output_read_lock(void)
{
	mutex_lock(&trace_event_rwsem);
}

void trace_event_output_read_unlock(void)
{
	mutex_unlock(&trace_event_rwsem);
}

enum print_line_t trace_output_default_print(struct trace_iterator *iter, int flags, struct trace_event *event)
{
	trace_seq_printf(&iter->seq, "type: %d\n", iter->ent->type);
	return trace_handle_return(&iter->seq);
}

int register_trace_event(struct trace_event *event)
{
	int ret = 0;

	mutex_lock(&trace_event_rwsem);
	if (WARN_ON(!event) || WARN_ON(!event->funcs))
		goto out;

	if (!event->type) {
		struct list_head *list = NULL;
		if (next_event_type_number > TRACE_EVENT_TYPE_MAX) {
			event->type = trace_search_list(&list);
			if (!event->type)
				goto out;
		} else {
			event->type = (int)next_event_type_number++;
			list = &dynamic_event_type_list;
		}
		if (WARN_ON(trace_output_find_event(event->type)))
			goto out;
		list_add_tail(&event->list, list);
	} else if (event->type > __TRACE_LAST_TYPE) {
		// Also an event registered before: its links stay as they are, so that a second
		// registration cannot break the list it is on.
		pr_warn("Need to add type to trace\n");
		WARN_ON(1);
		goto out;
	} else if (trace_output_find_event(event->type)) {
		goto out;
	} else {
		INIT_LIST_HEAD(&event->list);
	}

	if (!event->funcs->trace)
		event->funcs->trace = trace_output_default_print;
	if (!event->funcs->raw)
		event->funcs->raw = trace_output_default_print;
	if (!event->funcs->hex)
		event->funcs->hex = trace_output_default_print;
	if (!event->funcs->binary)
		event->funcs->binary = trace_output_default_print;

	hlist_add_head(&event->node, &event_output_hash[(unsigned int)event->type & (EVENT_HASHSIZE - 1)]);
	ret = event->type;
out:
	mutex_unlock(&trace_event_rwsem);
	return ret;
}

void trace_event_unhash(struct trace_event *event)
{
	hlist_del(&event->node);
	list_del(&event->list);
}

int unregister_trace_event(struct trace_event *event)
{
	mutex_lock(&trace_event_rwsem);
	trace_event_unhash(event);
	mutex_unlock(&trace_event_rwsem);
	return 0;
}

int trace_raw_output_prep(struct trace_iterator *iter, struct trace_event *trace_event)
{
	struct trace_event_call *call = container_of(trace_event, struct trace_event_call, event);
	if (WARN_ON_ONCE(iter->ent->type != call->event.type))
		return TRACE_TYPE_UNHANDLED;
	trace_seq_init(&iter->tmp_seq);
	trace_seq_printf(&iter->seq, "%s: ", trace_event_name(call));
	return trace_handle_return(&iter->seq);
}

int trace_output_call(struct trace_iterator *iter, const char *name, const char *fmt, ...)
{
	struct trace_seq *s = &iter->seq;
	va_list ap;
	trace_seq_printf(s, "%s: ", name);
	va_start(ap, fmt);
	trace_seq_vprintf(s, fmt, ap);
	va_end(ap);
	return trace_handle_return(s);
}

// The helpers below append to the scratch buffer and hand back where their text starts;
// the NUL ends it, so several of them can feed one line one after another.
const char *trace_print_flags_seq(struct trace_seq *p, const char *delim, unsigned long flags,
				  const struct trace_print_flags *flag_array)
{
	const char *ret = trace_seq_buffer_ptr(p);
	bool first = true;
	for (int i = 0; flag_array[i].name && flags; i++) {
		unsigned long mask = flag_array[i].mask;
		if ((flags & mask) != mask)
			continue;
		flags &= ~mask;
		if (!first && delim)
			trace_seq_puts(p, delim);
		first = false;
		trace_seq_puts(p, flag_array[i].name);
	}
	if (flags) {
		if (!first && delim)
			trace_seq_puts(p, delim);
		trace_seq_printf(p, "0x%lx", flags);
	}
	trace_seq_putc(p, 0);
	return ret;
}

const char *trace_print_symbols_seq(struct trace_seq *p, unsigned long val,
				    const struct trace_print_flags *symbol_array)
{
	const char *ret = trace_seq_buffer_ptr(p);
	int i;
	for (i = 0; symbol_array[i].name; i++) {
		if (val == symbol_array[i].mask) {
			trace_seq_puts(p, symbol_array[i].name);
			break;
		}
	}
	if (!symbol_array[i].name)
		trace_seq_printf(p, "0x%lx", val);
	trace_seq_putc(p, 0);
	return ret;
}

const char *trace_print_bitmask_seq(struct trace_seq *p, void *bitmask_ptr, unsigned int bitmask_size)
{
	const char *ret = trace_seq_buffer_ptr(p);
	// Records are only 4-byte aligned in the ring buffer, and the mask printer reads whole
	// longs: a mask of up to 4096 bits is read from an aligned copy.
	unsigned long aligned[4096 / BITS_PER_LONG];
	const unsigned long *mask = (const unsigned long *)bitmask_ptr;
	if (((uintptr_t)bitmask_ptr % alignof(unsigned long)) && bitmask_size <= sizeof(aligned)) {
		memcpy(aligned, bitmask_ptr, bitmask_size);
		mask = aligned;
	}
	trace_seq_bitmask(p, mask, (int)(bitmask_size * 8));
	trace_seq_putc(p, 0);
	return ret;
}

const char *trace_print_hex_seq(struct trace_seq *p, const unsigned char *buf, int buf_len, bool concatenate)
{
	const char *ret = trace_seq_buffer_ptr(p);
	for (int i = 0; i < buf_len; i += 16) {
		int len = buf_len - i < 16 ? buf_len - i : 16;
		if (concatenate)
			trace_seq_printf(p, "%*phN", len, buf + i);
		else
			trace_seq_printf(p, "%*ph", len, buf + i);
	}
	trace_seq_putc(p, 0);
	return ret;
}

const char *trace_print_array_seq(struct trace_seq *p, const void *buf, int count, size_t el_size)
{
	const char *ret = trace_seq_buffer_ptr(p);
	const u8 *ptr = (const u8 *)buf;
	const u8 *end = ptr + (count > 0 ? (size_t)count * el_size : 0);
	const char *prefix = "";
	trace_seq_putc(p, '{');
	while (ptr < end) {
		switch (el_size) {
		case 1:
			trace_seq_printf(p, "%s0x%x", prefix, *ptr);
			break;
		case 2:
			trace_seq_printf(p, "%s0x%x", prefix, __get_unaligned_cpu16(ptr));
			break;
		case 4:
			trace_seq_printf(p, "%s0x%x", prefix, __get_unaligned_cpu32(ptr));
			break;
		case 8:
			trace_seq_printf(p, "%s0x%llx", prefix, (unsigned long long)__get_unaligned_cpu64(ptr));
			break;
		default:
			// The rest of the array is shown byte by byte rather than guessed at.
			trace_seq_printf(p, "BAD SIZE:%zu 0x%x", el_size, *ptr);
			el_size = 1;
		}
		prefix = ",";
		ptr += el_size;
	}
	trace_seq_putc(p, '}');
	trace_seq_putc(p, 0);
	return ret;
}

int trace_print_ip_sym(struct trace_seq *s, unsigned long ip, unsigned long sym_flags)
{
	if (!ip) {
		trace_seq_putc(s, '0');
		return !trace_seq_has_overflowed(s);
	}
	char str[KSYM_SYMBOL_LEN];
	memset(str, 0, sizeof(str));
	// An address the table does not know stays empty here, whatever the offset form would say.
	unsigned long size, offset;
	char *modname;
	if (kallsyms_lookup(ip, &size, &offset, &modname, str) && (sym_flags & TRACE_ITER_SYM_OFFSET))
		symbol_to_text(str, ip, 0, 1);
	if (str[0])
		trace_seq_puts(s, str);
	else
		trace_seq_printf(s, "0x%08lx", ip);
	if (sym_flags & TRACE_ITER_SYM_ADDR)
		trace_seq_printf(s, " <%016lx>", ip);
	return !trace_seq_has_overflowed(s);
}

int trace_print_irq_flags(struct trace_seq *s, struct trace_entry *entry)
{
	unsigned char f = entry->flags;
	char irqs_off = (f & TRACE_FLAG_IRQS_OFF) ? 'd' : (f & TRACE_FLAG_IRQS_NOSUPPORT) ? 'X' : '.';

	char need_resched;
	switch (f & (TRACE_FLAG_NEED_RESCHED | TRACE_FLAG_PREEMPT_RESCHED)) {
	case TRACE_FLAG_NEED_RESCHED | TRACE_FLAG_PREEMPT_RESCHED:
		need_resched = 'N';
		break;
	case TRACE_FLAG_NEED_RESCHED:
		need_resched = 'n';
		break;
	case TRACE_FLAG_PREEMPT_RESCHED:
		need_resched = 'p';
		break;
	default:
		need_resched = '.';
	}

	bool nmi = f & TRACE_FLAG_NMI, hardirq = f & TRACE_FLAG_HARDIRQ, softirq = f & TRACE_FLAG_SOFTIRQ;
	char context = (nmi && hardirq) ? 'Z' : nmi ? 'z' : (hardirq && softirq) ? 'H' : hardirq ? 'h' : softirq ? 's' : '.';

	trace_seq_printf(s, "%c%c%c", irqs_off, need_resched, context);
	if (entry->preempt_count)
		trace_seq_printf(s, "%x", entry->preempt_count);
	else
		trace_seq_putc(s, '.');
	return !trace_seq_has_overflowed(s);
}

namespace {

unsigned long long ns2usecs(u64 nsec)
{
	return (nsec + 500) / 1000;
}

u32 iter_options(struct trace_iterator *iter)
{
	return iter->tr ? iter->tr->option_bits : 0;
}

} // namespace

int trace_print_entry_context(struct trace_iterator *iter)
{
	struct trace_seq *s = &iter->seq;
	struct trace_entry *entry = iter->ent;
	u32 options = iter_options(iter);
	char comm[TASK_COMM_LEN];

	cmdline_lookup(entry->pid, comm);
	trace_seq_printf(s, "%16s-%-7d ", comm, entry->pid);
	if (options & TRACE_ITER_RECORD_TGID) {
		int tgid = tgid_find(entry->pid);
		if (tgid)
			trace_seq_printf(s, "(%7d) ", tgid);
		else
			trace_seq_puts(s, "(-------) ");
	}
	trace_seq_printf(s, "[%03d] ", iter->cpu);
	if (options & TRACE_ITER_IRQ_INFO)
		trace_print_irq_flags(s, entry);
	if (iter->iter_flags & TRACE_FILE_TIME_IN_NS) {
		unsigned long long t = ns2usecs(iter->ts);
		trace_seq_printf(s, " %5lu.%06lu: ", (unsigned long)(t / 1000000), (unsigned long)(t % 1000000));
	} else {
		trace_seq_printf(s, " %12llu: ", (unsigned long long)iter->ts);
	}
	return !trace_seq_has_overflowed(s);
}

int trace_print_latency_context(struct trace_iterator *iter)
{
	struct trace_seq *s = &iter->seq;
	struct trace_entry *entry = iter->ent;
	u32 options = iter_options(iter);
	bool verbose = options & TRACE_ITER_VERBOSE;
	char comm[TASK_COMM_LEN];

	// Looking ahead moves the iterator's notion of the current record's size; the line
	// printed is still the current one.
	int ent_size = iter->ent_size;
	u64 next_ts;
	struct trace_entry *next = trace_merge_next(iter, NULL, NULL, &next_ts);
	iter->ent_size = ent_size;
	if (!next)
		next_ts = iter->ts;

	cmdline_lookup(entry->pid, comm);
	if (verbose) {
		trace_seq_printf(s, "%16s %7d %3d %d %08x %08lx ", comm, entry->pid, iter->cpu, entry->flags,
				 entry->preempt_count, (unsigned long)iter->idx);
	} else {
		trace_seq_printf(s, "%8.8s-%-7d %3d", comm, entry->pid, iter->cpu);
		trace_print_irq_flags(s, entry);
	}

	u64 start = iter->tr ? iter->tr->trace_buf.start_time : 0;
	unsigned long long abs_ts = iter->ts - start;
	unsigned long long rel_ts = next_ts - iter->ts;
	if (iter->iter_flags & TRACE_FILE_TIME_IN_NS) {
		abs_ts = ns2usecs(abs_ts);
		rel_ts = ns2usecs(rel_ts);
		if (verbose)
			trace_seq_printf(s, "[%08llx] %ld.%03ldms (+%ld.%03ldms): ", ns2usecs(iter->ts),
					 (long)(abs_ts / 1000), (long)(abs_ts % 1000), (long)(rel_ts / 1000),
					 (long)(rel_ts % 1000));
		else
			trace_seq_printf(s, " %4lldus%c: ", (long long)abs_ts, trace_latency_mark(rel_ts * 1000));
	} else if (verbose) {
		trace_seq_printf(s, "[%016llx] %lld (+%lld): ", (unsigned long long)iter->ts, (long long)abs_ts,
				 (long long)rel_ts);
	} else {
		trace_seq_printf(s, " %4lld: ", (long long)abs_ts);
	}
	return !trace_seq_has_overflowed(s);
}

char trace_latency_mark(unsigned long long d)
{
	static constexpr struct {
		unsigned long long threshold;
		char mark;
	} marks[] = {
		{ 1000000000ULL, '$' }, { 100000000ULL, '@' }, { 10000000ULL, '*' },
		{ 1000000ULL, '#' },	{ 100000ULL, '!' },    { 10000ULL, '+' },
	};
	for (const auto &m : marks)
		if (d > m.threshold)
			return m.mark;
	return ' ';
}
