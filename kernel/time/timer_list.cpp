// /proc/timer_list: every CPU's hrtimer bases with their queued timers, the tickless state
// of each CPU, and the tick devices. Tools parse it, so the layout does not change. The same
// report can go to the kernel log (sysrq_timer_list_show).
#include <ombri/clockchips.h>
#include <ombri/cpumask.h>
#include <ombri/hrtimer.h>
#include <ombri/init.h>
#include <ombri/jiffies.h>
#include <ombri/kallsyms.h>
#include <ombri/printk.h>
#include <ombri/proc_fs.h>
#include <ombri/seq_file.h>
#include <ombri/tick.h>
#include <ombri/tick_device.h>
#include <ombri/tick_sched.h>
#include <ombri/timekeeping.h>
#include <ombri/timer_list.h>

namespace {

// Prints the report as a sequence of positions, through seq_file for a reader of the proc file or
// straight to the kernel log when the seq_file pointer is null. Each position is one cursor state:
// the first pass gives the header and then the timers and tick state of each online CPU, the
// second the broadcast device and then each CPU's tick device. timer_list_start and
// timer_list_next move the cursor with move_iter, and timer_list_show picks the printer from it. A
// cpu of -1 stands for the heading of either pass.
struct timer_list_cursor {
	int cpu;
	bool second_pass;
	u64 now;
};

// To the file when there is one, else to the kernel log.
__attribute__((format(printf, 2, 3))) void seq_printf_or_printk(struct seq_file *m, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	if (m)
		seq_vprintf(m, fmt, args);
	else
		vprintk(fmt, args);
	va_end(args);
}
#define SEQ_P(m, ...) seq_printf_or_printk(m, __VA_ARGS__)

void print_name_offset(struct seq_file *m, const void *sym)
{
	// When no symbol covers the address the lookup returns null, and the pointer goes out through
	// %pK, which kptr_restrict can hide.
	char symname[KSYM_NAME_LEN];
	if (!kallsyms_lookup((unsigned long)sym, nullptr, nullptr, nullptr, symname))
		SEQ_P(m, "<%pK>", sym);
	else
		SEQ_P(m, "%s", symname);
}

// taddr serves only as an address to name; the fields are read from the copy, since the live timer
// may have changed or gone once the lock was dropped.
void print_timer(struct seq_file *m, struct hrtimer *taddr, const struct hrtimer *timer, int idx, u64 now)
{
	SEQ_P(m, " #%d: ", idx);
	print_name_offset(m, taddr);
	SEQ_P(m, ", ");
	print_name_offset(m, (const void *)timer->function);
	SEQ_P(m, ", S:%02x", timer->state);
	SEQ_P(m, "\n");
	// now is already on the base's clock, so the signed differences are the time left and turn
	// negative for an overdue timer. With now 1500 and expiries 1800 to 1900 it prints 300 to 400.
	SEQ_P(m, " # expires at %Lu-%Lu nsecs [in %Ld to %Ld nsecs]\n", (unsigned long long)hrtimer_get_softexpires(timer),
	      (unsigned long long)hrtimer_get_expires(timer), (long long)(hrtimer_get_softexpires(timer) - (ktime_t)now),
	      (long long)(hrtimer_get_expires(timer) - (ktime_t)now));
}

// The i-th timer of the base, copied under its CPU's lock; the lock is never held while
// printing, so the walk starts again from the front for each one.
void print_active_timers(struct seq_file *m, struct hrtimer_clock_base *base, u64 now)
{
	// Timer idx is found by position, so n timers cost about n*n/2 steps, and a timer queued or
	// removed between rounds can make another appear twice or be missed. Running out of nodes ends
	// the walk.
	for (int idx = 0;; idx++) {
		struct hrtimer tmp, *timer = nullptr;
		unsigned long flags;
		raw_spin_lock_irqsave(&base->cpu_base->lock, flags);
		struct timerqueue_node *curr = timerqueue_getnext(&base->active);
		for (int i = 0; curr && i < idx; i++)
			curr = timerqueue_iterate_next(curr);
		if (curr) {
			timer = container_of(curr, struct hrtimer, node);
			tmp = *timer;
		}
		raw_spin_unlock_irqrestore(&base->cpu_base->lock, flags);
		if (!timer)
			return;
		print_timer(m, timer, &tmp, idx, now);
	}
}

void print_base(struct seq_file *m, struct hrtimer_clock_base *base, u64 now)
{
	SEQ_P(m, "  .base:       %pK\n", base);
	SEQ_P(m, "  .index:      %d\n", base->index);
	SEQ_P(m, "  .resolution: %u nsecs\n", hrtimer_resolution);
	SEQ_P(m, "  .get_time:   ");
	print_name_offset(m, (const void *)base->get_time);
	SEQ_P(m, "\n");
	SEQ_P(m, "  .offset:     %Lu nsecs\n", (unsigned long long)base->offset);
	SEQ_P(m, "active timers:\n");
	// Expiries are kept in the base's own clock, so the monotonic now is shifted by the offset
	// first: 1000 with an offset of 500 is compared as 1500.
	print_active_timers(m, base, now + (u64)base->offset);
}

void print_cpu(struct seq_file *m, int cpu, u64 now)
{
	struct hrtimer_cpu_base *cpu_base = &per_cpu(hrtimer_cpu_bases, cpu);
	SEQ_P(m, "cpu: %d\n", cpu);
	for (int i = 0; i < HRTIMER_MAX_CLOCK_BASES; i++) {
		SEQ_P(m, " clock %d:\n", i);
		print_base(m, cpu_base->clock_base + i, now);
	}
// The field's own name becomes the label here; the later pair takes the label separately, because
// labels such as idle_entrytime differ from the field idle_entry_time.
#define P(x) SEQ_P(m, "  .%-15s: %Lu\n", #x, (unsigned long long)(cpu_base->x))
#define P_ns(x) SEQ_P(m, "  .%-15s: %Lu nsecs\n", #x, (unsigned long long)(cpu_base->x))
	P_ns(expires_next);
	P(hres_active);
	P(nr_events);
	P(nr_retries);
	P(nr_hangs);
	P(max_hang_time);
#undef P
#undef P_ns
	struct tick_sched_data *ts = tick_sched_get(cpu);
#define P(name, x) SEQ_P(m, "  .%-15s: %Lu\n", name, (unsigned long long)(ts->x))
#define P_ns(name, x) SEQ_P(m, "  .%-15s: %Lu nsecs\n", name, (unsigned long long)(ts->x))
	P("nohz_mode", nohz_mode);
	P_ns("last_tick", last_tick);
	P("tick_stopped", tick_stopped);
	P("idle_jiffies", idle_jiffies);
	P("idle_calls", idle_calls);
	P("idle_sleeps", idle_sleeps);
	P_ns("idle_entrytime", idle_entry_time);
	P_ns("idle_waketime", idle_wake_time);
	P_ns("idle_exittime", idle_exit_time);
	P_ns("idle_sleeptime", idle_sleep_time);
	P_ns("iowait_sleeptime", iowait_sleep_time);
	P("last_jiffies", last_jiffies);
	P("next_timer", next_timer);
	P_ns("idle_expires", idle_expires);
#undef P
#undef P_ns
	SEQ_P(m, "jiffies: %Lu\n", (unsigned long long)jiffies);
	SEQ_P(m, "\n");
}

void print_tickdevice(struct seq_file *m, struct tick_device *td, int cpu)
{
	// A missing tick device prints as mode 0 and then takes the same early return as one without a
	// clock event device.
	struct clock_event_device *dev = td ? td->device : nullptr;
	SEQ_P(m, "Tick Device: mode:     %d\n", td ? (int)td->mode : 0);
	if (cpu < 0)
		SEQ_P(m, "Broadcast device\n");
	else
		SEQ_P(m, "Per CPU device: %d\n", cpu);
	SEQ_P(m, "Clock Event Device: ");
	if (!dev) {
		SEQ_P(m, "<NULL>\n");
		return;
	}
	SEQ_P(m, "%s\n", dev->name);
	SEQ_P(m, " max_delta_ns:   %llu\n", (unsigned long long)dev->max_delta_ns);
	SEQ_P(m, " min_delta_ns:   %llu\n", (unsigned long long)dev->min_delta_ns);
	SEQ_P(m, " mult:           %u\n", dev->mult);
	SEQ_P(m, " shift:          %u\n", dev->shift);
	SEQ_P(m, " mode:           %d\n", (int)clockevent_get_state(dev));
	SEQ_P(m, " next_event:     %Ld nsecs\n", (long long)dev->next_event);
	SEQ_P(m, " set_next_event: ");
	print_name_offset(m, (const void *)dev->set_next_event);
	SEQ_P(m, "\n");
	const struct {
		const char *label;
		const void *op;
	} ops[] = {
		{" shutdown: ", (const void *)dev->set_state_shutdown},
		{" periodic: ", (const void *)dev->set_state_periodic},
		{" oneshot:  ", (const void *)dev->set_state_oneshot},
		{" oneshot stopped: ", (const void *)dev->set_state_oneshot_stopped},
		{" resume:   ", (const void *)dev->tick_resume},
	};
	// A callback left null gets no line at all, so the number of lines differs between devices.
	for (const auto &op : ops) {
		if (!op.op)
			continue;
		SEQ_P(m, "%s", op.label);
		print_name_offset(m, op.op);
		SEQ_P(m, "\n");
	}
	SEQ_P(m, " event_handler:  ");
	print_name_offset(m, (const void *)dev->event_handler);
	SEQ_P(m, "\n");
	SEQ_P(m, " retries:        %lu\n", dev->retries);
	SEQ_P(m, "\n");
}

void timer_list_show_tickdevices_header(struct seq_file *m)
{
	print_tickdevice(m, tick_get_broadcast_device(), -1);
	SEQ_P(m, "tick_broadcast_mask: %*pb\n", cpumask_pr_args(tick_get_broadcast_mask()));
	SEQ_P(m, "tick_broadcast_oneshot_mask: %*pb\n", cpumask_pr_args(tick_get_broadcast_oneshot_mask()));
	SEQ_P(m, "\n");
}

void timer_list_header(struct seq_file *m, u64 now)
{
	SEQ_P(m, "Timer List Version: v0.8\n");
	SEQ_P(m, "HRTIMER_MAX_CLOCK_BASES: %d\n", HRTIMER_MAX_CLOCK_BASES);
	SEQ_P(m, "now at %Ld nsecs\n", (unsigned long long)now);
	SEQ_P(m, "\n");
}

int timer_list_show(struct seq_file *m, void *v)
{
	struct timer_list_cursor *iter = static_cast<struct timer_list_cursor *>(v);
	if (iter->cpu == -1 && !iter->second_pass)
		timer_list_header(m, iter->now);
	else if (!iter->second_pass)
		print_cpu(m, iter->cpu, iter->now);
	else if (iter->cpu == -1)
		timer_list_show_tickdevices_header(m);
	else
		print_tickdevice(m, tick_get_device(iter->cpu), iter->cpu);
	return 0;
}

void *move_iter(struct timer_list_cursor *iter, loff_t offset)
{
	// cpumask_next from -1 gives the first online CPU. With CPUs 0 and 1 online, offset 0 is the
	// header, 1 and 2 the CPUs, 3 the broadcast device, 4 and 5 the tick devices, and 6 returns
	// null, the end.
	for (; offset; offset--) {
		iter->cpu = (int)cpumask_next(iter->cpu, cpu_online_mask);
		if (iter->cpu >= (int)nr_cpu_ids) {
			if (!iter->second_pass) {
				iter->cpu = -1;
				iter->second_pass = true;
			} else {
				return nullptr;
			}
		}
	}
	return iter;
}

void *timer_list_start(struct seq_file *file, loff_t *offset)
{
	struct timer_list_cursor *iter = static_cast<struct timer_list_cursor *>(file->private_);
	// One time for the whole read: later chunks print against the same now.
	if (!*offset)
		iter->now = (u64)ktime_get();
	// seq_file calls start again for each chunk, so the position is rebuilt from the offset alone;
	// only now carries over in the cursor.
	iter->cpu = -1;
	iter->second_pass = false;
	return move_iter(iter, *offset);
}

void *timer_list_next(struct seq_file *file, void *v, loff_t *offset)
{
	// The offset must advance in step with the cursor, or the next start would replay to a
	// different record.
	++*offset;
	return move_iter(static_cast<struct timer_list_cursor *>(file->private_), 1);
}

void timer_list_stop(struct seq_file *, void *) {}

const struct seq_operations timer_list_sops = {
	.start = timer_list_start,
	.stop = timer_list_stop,
	.next = timer_list_next,
	.show = timer_list_show,
};

} // namespace

void sysrq_timer_list_show(void)
{
	// Follows the file's order, with one now for all CPUs.
	u64 now = (u64)ktime_get();
	timer_list_header(nullptr, now);
	unsigned int cpu;
	for_each_online_cpu(cpu)
		print_cpu(nullptr, (int)cpu, now);
	timer_list_show_tickdevices_header(nullptr);
	for_each_online_cpu(cpu)
		print_tickdevice(nullptr, tick_get_device((int)cpu), (int)cpu);
}

static int __init timer_list_proc_init(void)
{
	// Each open gets its own cursor of this size in private_, so concurrent readers keep separate
	// positions.
	struct proc_dir_entry *pe = proc_create_seq_private("timer_list", 0400, nullptr, &timer_list_sops,
							    sizeof(struct timer_list_cursor), nullptr);
	return pe ? 0 : -ENOMEM;
}
__initcall(timer_list_proc_init);
