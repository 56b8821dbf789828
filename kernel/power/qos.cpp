// The constraint engine of power-management QoS: every request of a constraint sits in one
// priority list and the effective value (smallest, largest or sum) is published in the
// constraint; the system-wide class "cpu_dma_latency" with its character device; and the
// minimum and maximum frequency constraints that policies and devices embed.
#include <ombri/bug.h>
#include <ombri/export.h>
#include <ombri/fs.h>
#include <ombri/init.h>
#include <ombri/jiffies.h>
#include <ombri/kstrtox.h>
#include <ombri/miscdevice.h>
#include <ombri/pm_qos.h>
#include <ombri/printk.h>
#include <ombri/slab.h>
#include <ombri/spinlock.h>
#include <ombri/string.h>
#include <ombri/uaccess.h>
#include <trace/events/power.h>

#include "qos_internal.h"

namespace {

// Every constraint list and target value, whoever owns the constraint.
DEFINE_SPINLOCK(pm_qos_lock);

BLOCKING_NOTIFIER_HEAD(cpu_dma_lat_notifier);

// The target starts at the default, so lock-free readers get a usable value before any request
// exists. The smallest request wins: with 100 and 20 on the list the result is 20.
struct pm_qos_constraints cpu_dma_constraints = {
	.list = PLIST_HEAD_INIT(cpu_dma_constraints.list),
	.target_value = PM_QOS_CPU_DMA_LAT_DEFAULT_VALUE,
	.default_value = PM_QOS_CPU_DMA_LAT_DEFAULT_VALUE,
	.no_constraint_value = PM_QOS_CPU_DMA_LAT_DEFAULT_VALUE,
	.type = PM_QOS_MIN,
	.notifiers = &cpu_dma_lat_notifier,
};

// Ties a constraint to the character device through which user space can place requests; name
// becomes the device name.
struct pm_qos_object {
	struct pm_qos_constraints *constraints;
	struct miscdevice pm_qos_power_miscdev;
	const char *name;
};

struct pm_qos_constraints null_constraints = {};

// Fills class 0, which pm_qos_request_active takes to mean "not added". Its constraint is all
// zeroes, with no notifier chain, and is not meant to receive requests.
struct pm_qos_object null_pm_qos = {.constraints = &null_constraints, .pm_qos_power_miscdev = {}, .name = ""};
struct pm_qos_object cpu_dma_pm_qos = {
	.constraints = &cpu_dma_constraints, .pm_qos_power_miscdev = {}, .name = "cpu_dma_latency"};

// Indexed by class number, so the order must follow the class constants. Loops over real classes
// start at PM_QOS_CPU_DMA_LATENCY.
struct pm_qos_object *pm_qos_array[PM_QOS_NUM_CLASSES] = {&null_pm_qos, &cpu_dma_pm_qos};

// Call with pm_qos_lock held, since it reads the live list. The list is sorted by ascending prio,
// so the smallest request is first and the largest last; only a sum has to visit them all, 20 and
// 30 giving 50.
s32 pm_qos_get_value(struct pm_qos_constraints *c)
{
	if (plist_head_empty(&c->list))
		return c->no_constraint_value;
	switch (c->type) {
	case PM_QOS_MIN:
		return plist_first(&c->list)->prio;
	case PM_QOS_MAX:
		return plist_last(&c->list)->prio;
	case PM_QOS_SUM: {
		s32 total = 0;
		struct plist_node *node;
		plist_for_each(node, &c->list)
			total += node->prio;
		return total;
	}
	default:
		BUG();
	}
}

// Written under pm_qos_lock but read without it by pm_qos_read_value, hence the single marked
// store.
void pm_qos_set_value(struct pm_qos_constraints *c, s32 value) { WRITE_ONCE(c->target_value, value); }

// Leaves the delayed work alone, so the caller must have cancelled it or be that work. An
// unchanged value skips the list and the notifiers.
void __pm_qos_update_request(struct pm_qos_request *req, s32 new_value)
{
	trace_pm_qos_update_request(req->pm_qos_class, new_value);
	if (new_value != req->node.prio)
		pm_qos_update_target(pm_qos_array[req->pm_qos_class]->constraints, &req->node, PM_QOS_UPDATE_REQ,
				     new_value);
}

// Runs when a timed request expires and puts it back to the default. It must not go through
// pm_qos_update_request, whose synchronous cancel would wait for this very work to finish.
void pm_qos_work_fn(struct work_struct *work)
{
	struct pm_qos_request *req = container_of(to_delayed_work(work), struct pm_qos_request, work);
	__pm_qos_update_request(req, PM_QOS_DEFAULT_VALUE);
}

// Compares with the minors that misc_register assigned; -1 when none fits.
int find_pm_qos_object_by_minor(int minor)
{
	for (int pm_qos_class = PM_QOS_CPU_DMA_LATENCY; pm_qos_class < PM_QOS_NUM_CLASSES; pm_qos_class++)
		if (minor == pm_qos_array[pm_qos_class]->pm_qos_power_miscdev.minor)
			return pm_qos_class;
	return -1;
}

int pm_qos_power_open(struct inode *inode, struct file *filp)
{
	int pm_qos_class = find_pm_qos_object_by_minor((int)MINOR(inode->i_rdev));
	if (pm_qos_class < PM_QOS_CPU_DMA_LATENCY)
		return -EPERM;
	// Zeroed memory matters: class 0 marks the request as not yet added, which pm_qos_add_request
	// checks.
	auto *req = static_cast<struct pm_qos_request *>(kzalloc(sizeof(struct pm_qos_request), GFP_KERNEL));
	if (!req)
		return -ENOMEM;
	// Each open file owns one request. Until something is written it holds the class default.
	pm_qos_add_request(req, pm_qos_class, PM_QOS_DEFAULT_VALUE);
	filp->private_data = req;
	return 0;
}

// Closing the file withdraws its request, so a process keeps a constraint only as long as it keeps
// the descriptor open. The request must leave the list before its memory is freed.
int pm_qos_power_release(struct inode *, struct file *filp)
{
	auto *req = static_cast<struct pm_qos_request *>(filp->private_data);
	pm_qos_remove_request(req);
	kfree(req);
	return 0;
}

ssize_t pm_qos_power_read(struct file *filp, char __user *buf, size_t count, loff_t *f_pos)
{
	auto *req = static_cast<struct pm_qos_request *>(filp->private_data);
	if (!req || !pm_qos_request_active(req))
		return -EINVAL;
	unsigned long flags;
	spin_lock_irqsave(&pm_qos_lock, flags);
	// Gives the effective value over all requests, not the one this file wrote, as the raw bytes
	// of an s32.
	s32 value = pm_qos_get_value(pm_qos_array[req->pm_qos_class]->constraints);
	spin_unlock_irqrestore(&pm_qos_lock, flags);
	return simple_read_from_buffer(buf, count, f_pos, &value, sizeof(s32));
}

ssize_t pm_qos_power_write(struct file *filp, const char __user *buf, size_t count, loff_t *)
{
	s32 value;
	// Exactly four bytes are taken as a binary s32, whatever characters they spell; other lengths
	// are parsed as text, so the three bytes "1f4" mean 500.
	if (count == sizeof(s32)) {
		if (copy_from_user(&value, buf, sizeof(s32)))
			return -EFAULT;
	} else {
		// A hexadecimal number as text; anything longer than one cannot be a number.
		char text[32];
		// Keeps one byte free for the terminator added below.
		if (count >= sizeof(text))
			return -EINVAL;
		if (copy_from_user(text, buf, count))
			return -EFAULT;
		text[count] = '\0';
		int ret = kstrtos32(text, 16, &value);
		if (ret)
			return ret;
	}
	pm_qos_update_request(static_cast<struct pm_qos_request *>(filp->private_data), value);
	return (ssize_t)count;
}

const struct file_operations pm_qos_power_fops = {
	.owner = nullptr,
	.llseek = noop_llseek,
	.read = pm_qos_power_read,
	.write = pm_qos_power_write,
	.open = pm_qos_power_open,
	.release = pm_qos_power_release,
};

} // namespace

// Takes no lock: the value was worked out when the list last changed, so reading it costs one
// load.
s32 pm_qos_read_value(struct pm_qos_constraints *c) { return READ_ONCE(c->target_value); }

// The one place where a value list changes, for system classes and frequency constraints alike.
// Returns 1 if the effective value moved and 0 if not, never an error. The notifier chain may
// sleep, so the caller must be able to as well.
int pm_qos_update_target(struct pm_qos_constraints *c, struct plist_node *node, enum pm_qos_req_action action,
			 int value)
{
	unsigned long flags;
	spin_lock_irqsave(&pm_qos_lock, flags);
	s32 prev_value = pm_qos_get_value(c);
	// The placeholder is resolved here, so the node stores the real default. It has no effect on a
	// removal.
	s32 new_value = value == PM_QOS_DEFAULT_VALUE ? c->default_value : value;
	switch (action) {
	case PM_QOS_REMOVE_REQ:
		plist_del(node, &c->list);
		break;
	case PM_QOS_UPDATE_REQ:
		// The prio decides the node's place in the sorted list, so it cannot be changed while
		// linked: take it out, set it, put it back.
		plist_del(node, &c->list);
		plist_node_init(node, new_value);
		plist_add(node, &c->list);
		break;
	case PM_QOS_ADD_REQ:
		plist_node_init(node, new_value);
		plist_add(node, &c->list);
		break;
	}
	s32 curr_value = pm_qos_get_value(c);
	pm_qos_set_value(c, curr_value);
	// The lock goes before the notifiers run, since a blocking chain may sleep and a callback may
	// want to read or change a constraint itself.
	spin_unlock_irqrestore(&pm_qos_lock, flags);
	trace_pm_qos_update_target(action, prev_value, curr_value);
	// Adding 50 to a smallest-wins list that already holds 20 changes nothing, so nobody is told.
	if (prev_value == curr_value)
		return 0;
	if (c->notifiers)
		blocking_notifier_call_chain(c->notifiers, (unsigned long)curr_value, nullptr);
	return 1;
}

// The flag counterpart of pm_qos_update_target: the effective value is the OR of all requests and
// there is no chain to call, so the result just says whether it changed.
bool pm_qos_update_flags(struct pm_qos_flags *pqf, struct pm_qos_flags_request *req, enum pm_qos_req_action action,
			 s32 val)
{
	unsigned long irqflags;
	spin_lock_irqsave(&pm_qos_lock, irqflags);
	s32 prev_value = list_empty(&pqf->list) ? 0 : pqf->effective_flags;
	switch (action) {
	case PM_QOS_REMOVE_REQ:
		list_del(&req->node);
		break;
	case PM_QOS_UPDATE_REQ:
		// An update is a removal followed by an add, hence the fall through.
		list_del(&req->node);
		[[fallthrough]];
	case PM_QOS_ADD_REQ:
		req->flags = val;
		INIT_LIST_HEAD(&req->node);
		list_add_tail(&req->node, &pqf->list);
		break;
	}
	// Rebuilt from the whole list, because a bit may be dropped only when no remaining request
	// sets it: with 1 and 3 listed, removing the 3 leaves 1.
	s32 curr_value = 0;
	struct pm_qos_flags_request *r;
	list_for_each_entry(r, &pqf->list, node)
		curr_value |= r->flags;
	pqf->effective_flags = curr_value;
	spin_unlock_irqrestore(&pm_qos_lock, irqflags);
	trace_pm_qos_update_flags(action, prev_value, curr_value);
	return prev_value != curr_value;
}

int pm_qos_request(int pm_qos_class) { return pm_qos_read_value(pm_qos_array[pm_qos_class]->constraints); }
EXPORT_SYMBOL_GPL(pm_qos_request);

int pm_qos_request_active(struct pm_qos_request *req) { return req->pm_qos_class != 0; }
EXPORT_SYMBOL_GPL(pm_qos_request_active);

// The request must start out zeroed, or have been through pm_qos_remove_request, to count as
// inactive. From here until removal it is linked into the constraint, so its memory must stay
// valid.
void pm_qos_add_request(struct pm_qos_request *req, int pm_qos_class, s32 value)
{
	if (!req)
		return;
	if (pm_qos_request_active(req)) {
		WARN(1, "pm_qos_add_request() called for already added request\n");
		return;
	}
	req->pm_qos_class = pm_qos_class;
	INIT_DELAYED_WORK(&req->work, pm_qos_work_fn);
	trace_pm_qos_add_request(pm_qos_class, value);
	pm_qos_update_target(pm_qos_array[pm_qos_class]->constraints, &req->node, PM_QOS_ADD_REQ, value);
}
EXPORT_SYMBOL_GPL(pm_qos_add_request);

void pm_qos_update_request(struct pm_qos_request *req, s32 new_value)
{
	if (!req)
		return;
	if (!pm_qos_request_active(req)) {
		WARN(1, "pm_qos_update_request() called for unknown object\n");
		return;
	}
	// A timeout still pending from pm_qos_update_request_timeout would later reset the new value.
	// The cancel waits for a running work item, so this may sleep.
	cancel_delayed_work_sync(&req->work);
	__pm_qos_update_request(req, new_value);
}
EXPORT_SYMBOL_GPL(pm_qos_update_request);

void pm_qos_update_request_timeout(struct pm_qos_request *req, s32 new_value, unsigned long timeout_us)
{
	if (!req)
		return;
	if (WARN(!pm_qos_request_active(req), "%s called for unknown object.", "pm_qos_update_request_timeout"))
		return;
	cancel_delayed_work_sync(&req->work);
	trace_pm_qos_update_request_timeout(req->pm_qos_class, new_value, timeout_us);
	// Goes straight to the target, as __pm_qos_update_request would emit an update event on top of
	// the timeout event.
	if (new_value != req->node.prio)
		pm_qos_update_target(pm_qos_array[req->pm_qos_class]->constraints, &req->node, PM_QOS_UPDATE_REQ,
				     new_value);
	// Armed even when the value was already right, so repeating the call extends the period.
	schedule_delayed_work(&req->work, usecs_to_jiffies((unsigned int)timeout_us));
}

void pm_qos_remove_request(struct pm_qos_request *req)
{
	if (!req)
		return;
	if (!pm_qos_request_active(req)) {
		WARN(1, "pm_qos_remove_request() called for unknown object\n");
		return;
	}
	// The work sits inside the request, so it must be finished before the request is cleared or
	// freed.
	cancel_delayed_work_sync(&req->work);
	trace_pm_qos_remove_request(req->pm_qos_class, PM_QOS_DEFAULT_VALUE);
	pm_qos_update_target(pm_qos_array[req->pm_qos_class]->constraints, &req->node, PM_QOS_REMOVE_REQ,
			     PM_QOS_DEFAULT_VALUE);
	// Back to class 0, which makes the request inactive and ready to be added again.
	memset(req, 0, sizeof(*req));
}
EXPORT_SYMBOL_GPL(pm_qos_remove_request);

// Callbacks receive the new effective value as the event number. The class needs a chain, which
// class 0 lacks.
int pm_qos_add_notifier(int pm_qos_class, struct notifier_block *notifier)
{
	return blocking_notifier_chain_register(pm_qos_array[pm_qos_class]->constraints->notifiers, notifier);
}
EXPORT_SYMBOL_GPL(pm_qos_add_notifier);

int pm_qos_remove_notifier(int pm_qos_class, struct notifier_block *notifier)
{
	return blocking_notifier_chain_unregister(pm_qos_array[pm_qos_class]->constraints->notifiers, notifier);
}
EXPORT_SYMBOL_GPL(pm_qos_remove_notifier);

int pm_qos_power_init(void)
{
	for (int i = PM_QOS_CPU_DMA_LATENCY; i < PM_QOS_NUM_CLASSES; i++) {
		struct pm_qos_object *qos = pm_qos_array[i];
		// Asks for any free minor; misc_register stores the one it picked here, where open looks
		// it up.
		qos->pm_qos_power_miscdev.minor = MISC_DYNAMIC_MINOR;
		qos->pm_qos_power_miscdev.name = qos->name;
		qos->pm_qos_power_miscdev.fops = &pm_qos_power_fops;
		int ret = misc_register(&qos->pm_qos_power_miscdev);
		if (ret < 0) {
			pr_err("%s: %s setup failed\n", "pm_qos_power_init", qos->name);
			return ret;
		}
	}
	return 0;
}
device_initcall(pm_qos_power_init);

struct miscdevice *pm_qos_power_miscdev(int pm_qos_class) { return &pm_qos_array[pm_qos_class]->pm_qos_power_miscdev; }

// Must run before any request or notifier is added. The notifier heads live in the same structure,
// so it must not be moved or copied afterwards.
void freq_constraints_init(struct freq_constraints *qos)
{
	struct pm_qos_constraints *c = &qos->min_freq;
	plist_head_init(&c->list);
	c->target_value = FREQ_QOS_MIN_DEFAULT_VALUE;
	c->default_value = FREQ_QOS_MIN_DEFAULT_VALUE;
	c->no_constraint_value = FREQ_QOS_MIN_DEFAULT_VALUE;
	// The highest lower bound wins: minimums of 800000 and 1200000 give 1200000, which satisfies
	// both.
	c->type = PM_QOS_MAX;
	c->notifiers = &qos->min_freq_notifiers;
	BLOCKING_INIT_NOTIFIER_HEAD(c->notifiers);

	c = &qos->max_freq;
	plist_head_init(&c->list);
	c->target_value = FREQ_QOS_MAX_DEFAULT_VALUE;
	c->default_value = FREQ_QOS_MAX_DEFAULT_VALUE;
	c->no_constraint_value = FREQ_QOS_MAX_DEFAULT_VALUE;
	// The lowest upper bound wins, for the same reason.
	c->type = PM_QOS_MIN;
	c->notifiers = &qos->max_freq_notifiers;
	BLOCKING_INIT_NOTIFIER_HEAD(c->notifiers);
}

// A null or error pointer reads as unconstrained, with the default of the type asked for.
s32 freq_qos_read_value(struct freq_constraints *qos, enum freq_qos_req_type type)
{
	switch (type) {
	case FREQ_QOS_MIN:
		return IS_ERR_OR_NULL(qos) ? FREQ_QOS_MIN_DEFAULT_VALUE : pm_qos_read_value(&qos->min_freq);
	case FREQ_QOS_MAX:
		return IS_ERR_OR_NULL(qos) ? FREQ_QOS_MAX_DEFAULT_VALUE : pm_qos_read_value(&qos->max_freq);
	}
	BUG();
}

namespace {

// Picks the list by the type stored in the request, so an update or removal reaches the list the
// request was added to. An unknown type is the only source of a negative result.
int freq_qos_apply(struct freq_qos_request *req, enum pm_qos_req_action action, s32 value)
{
	switch (req->type) {
	case FREQ_QOS_MIN:
		return pm_qos_update_target(&req->qos->min_freq, &req->pnode, action, value);
	case FREQ_QOS_MAX:
		return pm_qos_update_target(&req->qos->max_freq, &req->pnode, action, value);
	}
	return -EINVAL;
}

} // namespace

// Returns 1 if the effective limit changed, 0 if not, or a negative errno. The constraints must
// outlive the request, which keeps a pointer to them.
int freq_qos_add_request(struct freq_constraints *qos, struct freq_qos_request *req, enum freq_qos_req_type type,
			 s32 value)
{
	if (IS_ERR_OR_NULL(qos) || !req)
		return -EINVAL;
	WARN(freq_qos_request_active(req), "%s() called for active request\n", "freq_qos_add_request");
	req->qos = qos;
	req->type = type;
	int ret = freq_qos_apply(req, PM_QOS_ADD_REQ, value);
	// The type was unknown and nothing was linked, so the request is wiped back to unused.
	if (ret < 0) {
		req->qos = nullptr;
		req->type = (enum freq_qos_req_type)0;
	}
	return ret;
}
EXPORT_SYMBOL_GPL(freq_qos_add_request);

int freq_qos_update_request(struct freq_qos_request *req, s32 new_value)
{
	if (!req)
		return -EINVAL;
	if (WARN(!freq_qos_request_active(req), "%s() called for unknown object\n", "freq_qos_update_request"))
		return -EINVAL;
	// Same value, same place in the list: no lock taken and no notifier called.
	if (req->pnode.prio == new_value)
		return 0;
	return freq_qos_apply(req, PM_QOS_UPDATE_REQ, new_value);
}
EXPORT_SYMBOL_GPL(freq_qos_update_request);

int freq_qos_remove_request(struct freq_qos_request *req)
{
	if (!req)
		return -EINVAL;
	if (WARN(!freq_qos_request_active(req), "%s() called for unknown object\n", "freq_qos_remove_request"))
		return -EINVAL;
	int ret = freq_qos_apply(req, PM_QOS_REMOVE_REQ, PM_QOS_DEFAULT_VALUE);
	// Clearing the pointer marks the request as inactive, but only after freq_qos_apply has used
	// it to find the list.
	req->qos = nullptr;
	req->type = (enum freq_qos_req_type)0;
	return ret;
}
EXPORT_SYMBOL_GPL(freq_qos_remove_request);

namespace {

// The chain of a type's constraint; none for a bad type.
struct blocking_notifier_head *freq_qos_chain(struct freq_constraints *qos, enum freq_qos_req_type type)
{
	switch (type) {
	case FREQ_QOS_MIN:
		return qos->min_freq.notifiers;
	case FREQ_QOS_MAX:
		return qos->max_freq.notifiers;
	}
	WARN_ON(1);
	return nullptr;
}

} // namespace

// The two limits have separate chains, so a listener interested in both registers once for each,
// with a notifier block of its own each time.
int freq_qos_add_notifier(struct freq_constraints *qos, enum freq_qos_req_type type, struct notifier_block *notifier)
{
	if (IS_ERR_OR_NULL(qos) || !notifier)
		return -EINVAL;
	struct blocking_notifier_head *chain = freq_qos_chain(qos, type);
	return chain ? blocking_notifier_chain_register(chain, notifier) : -EINVAL;
}
EXPORT_SYMBOL_GPL(freq_qos_add_notifier);

// The type must be the one given at registration, since only that chain is searched.
int freq_qos_remove_notifier(struct freq_constraints *qos, enum freq_qos_req_type type,
			     struct notifier_block *notifier)
{
	if (IS_ERR_OR_NULL(qos) || !notifier)
		return -EINVAL;
	struct blocking_notifier_head *chain = freq_qos_chain(qos, type);
	return chain ? blocking_notifier_chain_unregister(chain, notifier) : -EINVAL;
}
EXPORT_SYMBOL_GPL(freq_qos_remove_notifier);
