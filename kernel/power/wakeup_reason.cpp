// Wakeup reasons: while a suspend is in progress the interrupts that woke the system (the
// leaf ones, with chained controllers kept apart as parents) or the first reason it was
// aborted or woke abnormally are recorded; at resume a summary is printed, and
// /sys/kernel/wakeup_reasons shows the last reason and how long the last suspend took.
#include <ombri/wakeup_reason.h>

#include <ombri/errno.h>
#include <ombri/init.h>
#include <ombri/interrupt.h>
#include <ombri/irqdesc.h>
#include <ombri/kobject.h>
#include <ombri/list.h>
#include <ombri/notifier.h>
#include <ombri/printk.h>
#include <ombri/slab.h>
#include <ombri/spinlock.h>
#include <ombri/sprintf.h>
#include <ombri/suspend.h>
#include <ombri/sysfs.h>
#include <ombri/timekeeping.h>

namespace {

// One recorded interrupt. A node sits on exactly one of the two lists at a time: it starts as a
// leaf, may be moved to the parents when it turns out to be a chained controller, and is freed
// when the reasons are cleared.
struct wakeup_irq_node {
	struct list_head siblings;
	int irq;
	const char *irq_name;
};

// Guards both lists, the reason, its text and the capture flag, but not the four clock readings.
// It is taken with interrupts disabled, so a handler logging on the same CPU cannot spin on a lock
// its own CPU already holds.
DEFINE_SPINLOCK(wakeup_reason_lock);
// Kept in ascending order of irq without duplicates; the summary and the sysfs file print it in
// that order.
LIST_HEAD(leaf_irqs);
// Filled only by moving nodes over from leaf_irqs, in order of arrival and not sorted.
LIST_HEAD(parent_irqs);
struct kmem_cache *wakeup_irq_nodes_cache;
struct kobject *kobj;

int wakeup_reason = WAKE_REASON_NONE;
// Starts false, so interrupts are ignored until the first suspend is prepared, and again once a
// suspend has ended.
bool capture_reasons;
// Meaningful only while wakeup_reason is abort or abnormal: clearing the reasons leaves the old
// text in place.
char non_irq_wake_reason[MAX_SUSPEND_ABORT_LEN];

ktime_t last_monotime; // monotonic time before the last suspend
ktime_t curr_monotime; // monotonic time after the last suspend
ktime_t last_stime;    // boot time before the last suspend
ktime_t curr_stime;    // boot time after the last suspend

const char *default_irq_name = "(unnamed)";

struct wakeup_irq_node *create_node(int irq)
{
	// The cache is created last at init, after the notifier is already registered, so a call may
	// come before it exists.
	if (!wakeup_irq_nodes_cache)
		return nullptr;
	// Callers hold the spinlock with interrupts off, so the allocation must not sleep.
	auto *n = static_cast<struct wakeup_irq_node *>(kmem_cache_alloc(wakeup_irq_nodes_cache, GFP_ATOMIC));
	if (!n)
		return nullptr;
	struct irq_desc *desc = irq_to_desc((unsigned int)irq);
	n->irq = irq;
	// An interrupt may have no descriptor, no installed action or an unnamed one; the fallback
	// keeps irq_name printable with %s.
	n->irq_name = desc && desc->action && desc->action->name ? desc->action->name : default_irq_name;
	return n;
}

void delete_list(struct list_head *head)
{
	while (!list_empty(head)) {
		struct wakeup_irq_node *n = list_first_entry(head, struct wakeup_irq_node, siblings);
		list_del(&n->siblings);
		kmem_cache_free(wakeup_irq_nodes_cache, n);
	}
}

// Returns true when irq is on the list afterwards, including when it already was, and false only
// when no node could be allocated. With 5 and 9 listed, adding 7 stops at 9 with 5 as predecessor
// and goes in after it; adding 3 leaves the head as predecessor and becomes the first entry.
bool add_sibling_node_sorted(struct list_head *head, int irq)
{
	struct list_head *predecessor = head;
	struct wakeup_irq_node *n;
	list_for_each_entry(n, head, siblings) {
		if (n->irq < irq)
			predecessor = &n->siblings;
		else if (n->irq == irq)
			return true;
		else
			break;
	}
	n = create_node(irq);
	if (!n)
		return false;
	list_add(&n->siblings, predecessor);
	return true;
}

struct wakeup_irq_node *find_node_in_list(struct list_head *head, int irq)
{
	struct wakeup_irq_node *n;
	list_for_each_entry(n, head, siblings)
		if (n->irq == irq)
			return n;
	return nullptr;
}

void add_leaf(int irq)
{
	if (!add_sibling_node_sorted(&leaf_irqs, irq))
		pr_warn("Failed to log wakeup IRQ %d\n", irq);
}

// Caller holds wakeup_reason_lock. Lists and reason are reset together, so a node on either list
// implies that the reason is no longer "none".
void clear_reasons_locked(void)
{
	delete_list(&leaf_irqs);
	delete_list(&parent_irqs);
	wakeup_reason = WAKE_REASON_NONE;
	capture_reasons = true;
}

void print_wakeup_sources(void)
{
	unsigned long flags;
	spin_lock_irqsave(&wakeup_reason_lock, flags);
	if (wakeup_reason == WAKE_REASON_ABORT) {
		// The reason alone can say IRQ while the leaf list is empty, when the node's allocation
		// failed; that case is reported as unknown.
		pr_info("Abort: %s\n", non_irq_wake_reason);
	} else if (wakeup_reason == WAKE_REASON_IRQ && !list_empty(&leaf_irqs)) {
		struct wakeup_irq_node *n;
		list_for_each_entry(n, &leaf_irqs, siblings)
			pr_info("Resume caused by IRQ %d, %s\n", n->irq, n->irq_name);
	} else if (wakeup_reason == WAKE_REASON_ABNORMAL) {
		pr_info("Resume caused by %s\n", non_irq_wake_reason);
	} else {
		pr_info("Resume cause unknown\n");
	}
	spin_unlock_irqrestore(&wakeup_reason_lock, flags);
}

void log_non_irq_reason(int kind, const char *fmt, va_list args)
{
	unsigned long flags;
	spin_lock_irqsave(&wakeup_reason_lock, flags);
	// Only the first reason of a suspend counts.
	if (wakeup_reason == WAKE_REASON_NONE) {
		wakeup_reason = kind;
		// Text longer than the buffer is cut short and still terminated.
		vsnprintf(non_irq_wake_reason, MAX_SUSPEND_ABORT_LEN, fmt, args);
	}
	spin_unlock_irqrestore(&wakeup_reason_lock, flags);
}

// The lock is held over the whole walk so that a new suspend cannot free the nodes being printed.
// With no reason recorded the file reads as empty.
ssize_t last_resume_reason_show(struct kobject *, struct kobj_attribute *, char *buf)
{
	int n = 0;
	unsigned long flags;
	spin_lock_irqsave(&wakeup_reason_lock, flags);
	if (wakeup_reason == WAKE_REASON_IRQ) {
		struct wakeup_irq_node *node;
		list_for_each_entry(node, &leaf_irqs, siblings)
			n += sysfs_emit_at(buf, n, "%d %s\n", node->irq, node->irq_name);
	} else if (wakeup_reason == WAKE_REASON_ABORT) {
		n = sysfs_emit(buf, "Abort: %s", non_irq_wake_reason);
	} else if (wakeup_reason == WAKE_REASON_ABNORMAL) {
		n = sysfs_emit(buf, "-1 %s", non_irq_wake_reason);
	}
	spin_unlock_irqrestore(&wakeup_reason_lock, flags);
	return n;
}

ssize_t last_suspend_time_show(struct kobject *, struct kobj_attribute *, char *buf)
{
	// The path through suspend and resume, and the time asleep beside it.
	ktime_t suspend_resume_time = curr_monotime - last_monotime;
	// Monotonic time stands still during sleep while boot time goes on. If monotonic advances by 3
	// s and boot time by 63 s, the path took 3 s and the sleep 60 s, shown as "3.000000000
	// 60.000000000". Before any suspend all four readings are zero, and so is the output.
	ktime_t sleep_time = curr_stime - last_stime - suspend_resume_time;
	struct timespec64 srt = ktime_to_timespec64(suspend_resume_time);
	struct timespec64 st = ktime_to_timespec64(sleep_time);
	return sysfs_emit(buf, "%llu.%09lu %llu.%09lu\n", (unsigned long long)srt.tv_sec, (unsigned long)srt.tv_nsec,
			  (unsigned long long)st.tv_sec, (unsigned long)st.tv_nsec);
}

struct kobj_attribute resume_reason = __ATTR_RO(last_resume_reason);
struct kobj_attribute suspend_time = __ATTR_RO(last_suspend_time);

struct attribute *attrs[] = {
	&resume_reason.attr,
	&suspend_time.attr,
	nullptr,
};
const struct attribute_group attr_group = {
	.attrs = attrs,
};

// Both clocks from one reading: read one after the other, the boot-time clock runs ahead by
// the time between the reads, and the asleep time (their difference less the path's) could
// come out a few nanoseconds below zero.
void read_clocks(ktime_t *mono, ktime_t *boot)
{
	*mono = ktime_get();
	*boot = ktime_mono_to_any(*mono, TK_OFFS_BOOT);
}

int wakeup_reason_pm_event(struct notifier_block *, unsigned long pm_event, void *)
{
	switch (pm_event) {
	case PM_SUSPEND_PREPARE:
		read_clocks(&last_monotime, &last_stime);
		// Drops the previous suspend's reasons and turns capturing on for this one.
		clear_wakeup_reasons();
		break;
	case PM_POST_SUSPEND: {
		read_clocks(&curr_monotime, &curr_stime);
		unsigned long flags;
		spin_lock_irqsave(&wakeup_reason_lock, flags);
		// From here on ordinary interrupts no longer join the lists, so sysfs keeps showing this
		// suspend's wake-up interrupts until the next one is prepared.
		capture_reasons = false;
		// Must be released before the summary is printed, since print_wakeup_sources takes the
		// same lock.
		spin_unlock_irqrestore(&wakeup_reason_lock, flags);
		print_wakeup_sources();
		break;
	}
	default:
		break;
	}
	return NOTIFY_DONE;
}

struct notifier_block wakeup_reason_pm_notifier_block = {
	.notifier_call = wakeup_reason_pm_event,
	.next = nullptr,
	.priority = 0,
};

} // namespace

// A recorded abort or abnormal reason wins over interrupts that arrive later, while several
// interrupts can share one wake-up.
void log_irq_wakeup_reason(int irq)
{
	unsigned long flags;
	spin_lock_irqsave(&wakeup_reason_lock, flags);
	if (wakeup_reason != WAKE_REASON_ABNORMAL && wakeup_reason != WAKE_REASON_ABORT && capture_reasons) {
		// A controller already known as a parent may fire again; it must not return to the leaves
		// beside its own children.
		if (!find_node_in_list(&parent_irqs, irq))
			add_leaf(irq);
		wakeup_reason = WAKE_REASON_IRQ;
	}
	spin_unlock_irqrestore(&wakeup_reason_lock, flags);
}

// Records a child interrupt in place of its parent. If log_irq_wakeup_reason took 10 and this is
// then called with 42 and 10, node 10 moves to the parents and 42 becomes the leaf; a further
// child 43 finds 10 among the parents and is just added. A child whose parent is on neither list
// is ignored. The reason needs no setting here, because a listed parent has already made it IRQ.
void log_threaded_irq_wakeup_reason(int irq, int parent_irq)
{
	unsigned long flags;
	spin_lock_irqsave(&wakeup_reason_lock, flags);
	if (wakeup_reason == WAKE_REASON_ABNORMAL || wakeup_reason == WAKE_REASON_ABORT || !capture_reasons ||
	    find_node_in_list(&leaf_irqs, irq)) {
		spin_unlock_irqrestore(&wakeup_reason_lock, flags);
		return;
	}
	if (find_node_in_list(&parent_irqs, parent_irq)) {
		add_leaf(irq);
	} else {
		// The parent was taken for the wake-up itself: it is a chained controller.
		struct wakeup_irq_node *parent = find_node_in_list(&leaf_irqs, parent_irq);
		if (parent) {
			// Moving the existing node needs no allocation, so this step cannot fail.
			list_move_tail(&parent->siblings, &parent_irqs);
			add_leaf(irq);
		}
	}
	spin_unlock_irqrestore(&wakeup_reason_lock, flags);
}

void log_suspend_abort_reason(const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	log_non_irq_reason(WAKE_REASON_ABORT, fmt, args);
	va_end(args);
}

void log_abnormal_wakeup_reason(const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	log_non_irq_reason(WAKE_REASON_ABNORMAL, fmt, args);
	va_end(args);
}

void clear_wakeup_reasons(void)
{
	unsigned long flags;
	spin_lock_irqsave(&wakeup_reason_lock, flags);
	clear_reasons_locked();
	spin_unlock_irqrestore(&wakeup_reason_lock, flags);
}

// Returns the shared buffer itself, not a copy, so a later suspend's reason overwrites the text.
// Null for an abort, an interrupt or no reason.
const char *abnormal_wakeup_reason(void)
{
	return wakeup_reason == WAKE_REASON_ABNORMAL ? non_irq_wake_reason : nullptr;
}

// Each failure jumps to the label that undoes the steps already done, in reverse order; whichever
// step failed, the result is -ENOMEM.
int wakeup_reason_init(void)
{
	if (register_pm_notifier(&wakeup_reason_pm_notifier_block)) {
		pr_warn("[%s] failed to register PM notifier\n", __func__);
		goto fail;
	}
	kobj = kobject_create_and_add("wakeup_reasons", kernel_kobj);
	if (!kobj) {
		pr_warn("[%s] failed to create a sysfs kobject\n", __func__);
		goto fail_unregister_pm_notifier;
	}
	if (sysfs_create_group(kobj, &attr_group)) {
		pr_warn("[%s] failed to create a sysfs group\n", __func__);
		goto fail_kobject_put;
	}
	wakeup_irq_nodes_cache = kmem_cache_create("wakeup_irq_node_cache", sizeof(struct wakeup_irq_node), 0, 0, nullptr);
	if (!wakeup_irq_nodes_cache)
		goto fail_remove_group;
	return 0;

fail_remove_group:
	sysfs_remove_group(kobj, &attr_group);
fail_kobject_put:
	kobject_put(kobj);
fail_unregister_pm_notifier:
	unregister_pm_notifier(&wakeup_reason_pm_notifier_block);
fail:
	return -ENOMEM;
}
late_initcall(wakeup_reason_init);
