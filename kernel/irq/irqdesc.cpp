// Interrupt descriptors: the sparse table of numbers, allocation and freeing, lookup with
// locking, per-CPU statistics, boot set-up and the entry from the exception vector.
#include "internals.h"

#include <ombri/rcupdate.h>
#include <ombri/bitmap.h>
#include <ombri/errno.h>
#include <ombri/kernel_stat.h>
#include <ombri/mutex.h>
#include <ombri/preempt.h>
#include <ombri/radix-tree.h>
#include <ombri/slab.h>
#include <ombri/sprintf.h>
#include <ombri/init.h>
#include <asm/page.h>
#include <asm/irq.h>

int nr_irqs = NR_IRQS;
struct cpumask irq_default_affinity;

namespace {

// Held while descriptors are added or removed at run time, so the bitmap, the tree and the sysfs
// directories change together. irq_to_desc does not take it, and early_irq_init fills the table
// without it. It is a sleeping lock, so no path that takes it may run in interrupt context.
DEFINE_MUTEX(irq_sparse_mutex);
// One bit per number in use. A number counts as free for allocation when its bit is clear,
// whatever the tree holds.
DECLARE_BITMAP(irq_allocated_map, IRQ_DESC_BITMAP_SIZE);
RADIX_TREE(irq_desc_tree, GFP_KERNEL);
// The /sys/kernel/irq directory; it exists only once sysfs is up.
struct kobject *irq_kobj_base;

// Runs when the last reference to the kobject goes, which may be later than the RCU callback if
// someone else still holds one. percpu_enabled is NULL unless irq_set_percpu_devid_partition set
// it, and kfree accepts that.
void irq_desc_release(struct kobject *kobj)
{
	struct irq_desc *desc = container_of(kobj, struct irq_desc, kobj);
	free_percpu(desc->kstat_irqs);
	kfree(desc->percpu_enabled);
	kfree(desc);
}

// The /sys/kernel/irq/<n> files: what /proc/interrupts shows of one line, a file each.
inline struct irq_desc *kobj_to_desc(struct kobject *kobj) { return container_of(kobj, struct irq_desc, kobj); }

// Prints one count per possible CPU, joined by commas: counts 3, 0 and 5 give "3,0,5". No lock is
// taken, so the numbers may come from slightly different moments. scnprintf returns what it really
// wrote, so ret stays below PAGE_SIZE however many CPUs there are.
ssize_t per_cpu_count_show(struct kobject *kobj, struct kobj_attribute *, char *buf)
{
	struct irq_desc *desc = kobj_to_desc(kobj);
	int ret = 0;
	const char *sep = "";
	int cpu;
	for_each_possible_cpu(cpu) {
		unsigned int c = *per_cpu_ptr(desc->kstat_irqs, cpu);
		ret += scnprintf(buf + ret, PAGE_SIZE - ret, "%s%u", sep, c);
		sep = ",";
	}
	ret += scnprintf(buf + ret, PAGE_SIZE - ret, "\n");
	return ret;
}

// The remaining files read the line under its lock, so a concurrent change shows whole.
struct desc_locked {
	struct irq_desc *desc;
	unsigned long flags;
	// The lock is taken with interrupts off because the same lock is used on the interrupt path; a
	// handler on this CPU would otherwise spin on it for good.
	explicit desc_locked(struct kobject *kobj) : desc(kobj_to_desc(kobj)) { raw_spin_lock_irqsave(&desc->lock, flags); }
	~desc_locked() { raw_spin_unlock_irqrestore(&desc->lock, flags); }
};

ssize_t chip_name_show(struct kobject *kobj, struct kobj_attribute *, char *buf)
{
	desc_locked l(kobj);
	struct irq_chip *chip = l.desc->irq_data.chip;
	// The text is formatted before the destructor of l drops the lock, so the chip cannot be
	// swapped between the test and the print. A line with no chip name reads as an empty file.
	return chip && chip->name ? scnprintf(buf, PAGE_SIZE, "%s\n", chip->name) : 0;
}

ssize_t hwirq_show(struct kobject *kobj, struct kobj_attribute *, char *buf)
{
	desc_locked l(kobj);
	// A hardware number means something only within a domain, so a line without one reads as empty
	// rather than as 0.
	return l.desc->irq_data.domain ? scnprintf(buf, PAGE_SIZE, "%d\n", (int)l.desc->irq_data.hwirq) : 0;
}

ssize_t type_show(struct kobject *kobj, struct kobj_attribute *, char *buf)
{
	desc_locked l(kobj);
	return scnprintf(buf, PAGE_SIZE, "%s\n", irqd_is_level_type(&l.desc->irq_data) ? "level" : "edge");
}

ssize_t wakeup_show(struct kobject *kobj, struct kobj_attribute *, char *buf)
{
	desc_locked l(kobj);
	return scnprintf(buf, PAGE_SIZE, "%s\n", irqd_has(&l.desc->irq_data, IRQD_WAKEUP_STATE) ? "enabled" : "disabled");
}

ssize_t name_show(struct kobject *kobj, struct kobj_attribute *, char *buf)
{
	desc_locked l(kobj);
	return l.desc->name ? scnprintf(buf, PAGE_SIZE, "%s\n", l.desc->name) : 0;
}

// Lists the handlers sharing the line, as in "eth0,uart". The chain is followed under the
// descriptor lock, and a line with no handler gives an empty file without even a newline.
ssize_t actions_show(struct kobject *kobj, struct kobj_attribute *, char *buf)
{
	desc_locked l(kobj);
	int ret = 0;
	const char *sep = "";
	for (struct irqaction *action = l.desc->action; action; action = action->next) {
		ret += scnprintf(buf + ret, PAGE_SIZE - ret, "%s%s", sep, action->name);
		sep = ",";
	}
	if (ret)
		ret += scnprintf(buf + ret, PAGE_SIZE - ret, "\n");
	return ret;
}

struct kobj_attribute per_cpu_count_attr = __ATTR_RO(per_cpu_count);
struct kobj_attribute chip_name_attr = __ATTR_RO(chip_name);
struct kobj_attribute hwirq_attr = __ATTR_RO(hwirq);
struct kobj_attribute type_attr = __ATTR_RO(type);
struct kobj_attribute wakeup_attr = __ATTR_RO(wakeup);
struct kobj_attribute name_attr = __ATTR_RO(name);
struct kobj_attribute actions_attr = __ATTR_RO(actions);

struct attribute *irq_attrs[] = {
	&per_cpu_count_attr.attr, &chip_name_attr.attr, &hwirq_attr.attr, &type_attr.attr,
	&wakeup_attr.attr, &name_attr.attr, &actions_attr.attr, nullptr,
};

const struct attribute_group irq_attr_group = {
	.name = nullptr,
	.is_visible = nullptr,
	.is_bin_visible = nullptr,
	.attrs = irq_attrs,
	.bin_attrs = nullptr,
};
const struct attribute_group *irq_groups[] = { &irq_attr_group, nullptr };

// Ties the descriptor's memory to its kobject: once kobject_init has run with this type, the
// descriptor must be given up with kobject_put, not kfree. The default groups create the files
// when the kobject is added.
const struct kobj_type irq_kobj_type = {
	.release = irq_desc_release,
	.sysfs_ops = &kobj_sysfs_ops,
	.default_attrs = nullptr,
	.default_groups = irq_groups,
	.child_ns_type = nullptr,
	.namespace_ = nullptr,
	.get_ownership = nullptr,
	.reserved = {},
};

// Builds a descriptor that is not yet visible to anyone: the caller puts it in the tree. It starts
// disabled and masked, with no real chip and handle_bad_irq as its flow handler, so an interrupt
// arriving before set-up is treated as a bad one. Returns nullptr when memory runs out, with
// nothing left allocated.
struct irq_desc *irq_desc_create(unsigned int irq, unsigned int flags, const struct cpumask *affinity,
				 struct module *owner)
{
	struct irq_desc *desc = static_cast<struct irq_desc *>(kzalloc(sizeof(*desc), GFP_KERNEL));
	if (!desc)
		return nullptr;
	desc->kstat_irqs = alloc_percpu(unsigned int);
	if (!desc->kstat_irqs) {
		// The kobject is not initialised yet, so a plain kfree is right here; after kobject_init
		// it would leak the per-CPU counters.
		kfree(desc);
		return nullptr;
	}
	cpumask_clear(&desc->irq_common_data.affinity);
	cpumask_clear(&desc->irq_common_data.effective_affinity);
	raw_spin_lock_init(&desc->lock);
	mutex_init(&desc->request_mutex);
	init_waitqueue_head(&desc->wait_for_threads);

	desc->irq_data.irq = irq;
	desc->irq_data.common = &desc->irq_common_data;
	desc->irq_data.chip = &no_irq_chip;
	desc->irq_data.chip_data = nullptr;
	desc->irq_common_data.handler_data = nullptr;
	desc->irq_common_data.msi_desc = nullptr;
	desc->status_use_accessors &= ~IRQF_MODIFY_MASK;
	irqd_set(&desc->irq_data, IRQD_IRQ_DISABLED | IRQD_IRQ_MASKED);
	desc->handle_irq = handle_bad_irq;
	// Depth counts nested disables. Starting at 1 matches the disabled state set above, so the
	// first enable brings it to 0.
	desc->depth = 1;
	desc->tot_count = 0;
	desc->irq_count = 0;
	desc->irqs_unhandled = 0;
	desc->name = nullptr;
	int cpu;
	for_each_possible_cpu(cpu)
		*per_cpu_ptr(desc->kstat_irqs, cpu) = 0;

	// The mask is copied, so the caller's may go away afterwards. Without one the line takes the
	// default as it stands now; a later change to irq_default_affinity does not reach it.
	cpumask_copy(&desc->irq_common_data.affinity, affinity ? affinity : &irq_default_affinity);
	irqd_set(&desc->irq_data, flags);
	desc->owner = owner;
	kobject_init(&desc->kobj, &irq_kobj_type);
	return desc;
}

// Drops the reference that kobject_init gave. The memory goes through irq_desc_release, so a
// remaining holder of the kobject keeps it alive.
void irq_desc_rcu_free(struct rcu_head *rhp)
{
	struct irq_desc *desc = container_of(rhp, struct irq_desc, rcu);
	kobject_put(&desc->kobj);
}

// Takes the number out of view step by step: proc, sysfs, then the tree, after which new lookups
// fail. The bitmap is left to the caller. A number without a descriptor is skipped.
void irq_desc_destroy(unsigned int irq)
{
	struct irq_desc *desc = irq_to_desc(irq);
	if (!desc)
		return;
	irq_proc_unregister(irq);
	// kobject_del may only undo a kobject_add that succeeded, and the flag records that. Lines
	// created before sysfs was up, or whose add failed, do not have it.
	if (desc_istate(desc) & IRQS_KOBJ_ADDED)
		kobject_del(&desc->kobj);
	radix_tree_delete(&irq_desc_tree, irq);
	// Lookups hold no lock: the memory stays until every reader that found it is done.
	call_rcu(&desc->rcu, irq_desc_rcu_free);
}

} // namespace

// Does nothing before irq_sysfs_setup has run; that function catches up on the earlier lines. A
// failed add only costs the directory, so the line stays usable.
void irq_desc_sysfs_add(unsigned int irq, struct irq_desc *desc)
{
	if (!irq_kobj_base)
		return;
	if (kobject_add(&desc->kobj, irq_kobj_base, "%d", irq))
		pr_warn("Failed to add kobject for irq %d\n", irq);
	else
		desc_istate(desc) |= IRQS_KOBJ_ADDED;
}

// /sys/kernel/irq, with a directory for every line allocated so far; later ones get theirs
// as they are allocated.
extern "C" int irq_sysfs_setup(void)
{
	// Held across both creating the directory and walking the bitmap. An allocation thus finishes
	// before, and is picked up by the walk, or starts after and adds its own directory; no line is
	// missed or added twice.
	mutex_lock(&irq_sparse_mutex);
	irq_kobj_base = kobject_create_and_add("irq", kernel_kobj);
	if (!irq_kobj_base) {
		mutex_unlock(&irq_sparse_mutex);
		return -ENOMEM;
	}
	for (unsigned int irq = (unsigned int)find_first_bit(irq_allocated_map, IRQ_DESC_BITMAP_SIZE);
	     irq < IRQ_DESC_BITMAP_SIZE;
	     irq = (unsigned int)find_next_bit(irq_allocated_map, IRQ_DESC_BITMAP_SIZE, irq + 1)) {
		if (struct irq_desc *desc = irq_to_desc(irq))
			irq_desc_sysfs_add(irq, desc);
	}
	mutex_unlock(&irq_sparse_mutex);
	return 0;
}
postcore_initcall(irq_sysfs_setup);

// Returns NULL for a number with no descriptor. The lookup takes no reference, so the caller must
// keep the descriptor from being freed, by an RCU read section, the sparse mutex or by owning the
// line.
struct irq_desc *irq_to_desc(unsigned int irq)
{
	return static_cast<struct irq_desc *>(radix_tree_lookup(&irq_desc_tree, irq));
}

// Reserves cnt consecutive numbers and returns the first, or a negative error. With irq >= 0 the
// block must start exactly there; otherwise the first gap at or above from is used. Say from stays
// 20, cnt is 4 and only 22 is taken: 20 and 21 are too short a gap, so the block is 23 to 26 and
// 23 is returned.
int __irq_alloc_descs(int irq, unsigned int from, unsigned int cnt, int node, struct module *owner,
		      const struct irq_affinity_desc *affinity)
{
	(void)node;
	if (!cnt)
		return -EINVAL;
	if (irq >= 0) {
		if (from > (unsigned int)irq)
			return -EINVAL;
		from = (unsigned int)irq;
	} else {
		from = arch_dynirq_lower_bound(from);
	}

	mutex_lock(&irq_sparse_mutex);
	int ret;
	unsigned int start = (unsigned int)bitmap_find_next_zero_area(irq_allocated_map, IRQ_DESC_BITMAP_SIZE, from,
								       cnt, 0);
	// The search moved past the requested number, so some number in the wanted block is taken.
	if (irq >= 0 && start != (unsigned int)irq) {
		ret = -EEXIST;
		goto unlock;
	}
	// nr_irqs is a soft limit that grows on demand: a block ending at 26 raises it to 27. The size
	// of the bitmap is the hard limit, and a search that found no gap ends up beyond it too.
	if (start + cnt > (unsigned int)nr_irqs) {
		if (start + cnt > IRQ_DESC_BITMAP_SIZE) {
			ret = -ENOMEM;
			goto unlock;
		}
		nr_irqs = (int)(start + cnt);
	}
	// All masks are checked before the first descriptor is built, so a bad one needs no undoing.
	if (affinity) {
		for (unsigned int i = 0; i < cnt; i++) {
			if (cpumask_empty(&affinity[i].mask)) {
				ret = -EINVAL;
				goto unlock;
			}
		}
	}
	for (unsigned int i = 0; i < cnt; i++) {
		unsigned int flags = 0;
		const struct cpumask *mask = nullptr;
		if (affinity) {
			if (affinity[i].is_managed)
				flags = IRQD_AFFINITY_MANAGED | IRQD_MANAGED_SHUTDOWN;
			mask = &affinity[i].mask;
		}
		struct irq_desc *desc = irq_desc_create(start + i, flags, mask, owner);
		if (!desc || radix_tree_insert(&irq_desc_tree, start + i, desc)) {
			if (desc)
				kobject_put(&desc->kobj);
			// Undoes the descriptors finished before this one. If the third fails, i is 2 and the
			// loop destroys start + 1 and then start + 0. The failed one was never in the tree and
			// is released just above.
			while (i--)
				irq_desc_destroy(start + i);
			ret = -ENOMEM;
			goto unlock;
		}
		irq_desc_sysfs_add(start + i, desc);
	}
	// The bits are set only once the whole block exists, so the failure path has no bits to clear.
	bitmap_set(irq_allocated_map, start, cnt);
	ret = (int)start;
unlock:
	mutex_unlock(&irq_sparse_mutex);
	return ret;
}

void irq_free_descs(unsigned int from, unsigned int cnt)
{
	if (from >= (unsigned int)nr_irqs || from + cnt > (unsigned int)nr_irqs)
		return;
	mutex_lock(&irq_sparse_mutex);
	for (unsigned int i = 0; i < cnt; i++)
		irq_desc_destroy(from + i);
	// Cleared under the same lock as the removals, so the numbers cannot be handed out again while
	// an old tree entry is still in place.
	bitmap_clear(irq_allocated_map, from, cnt);
	mutex_unlock(&irq_sparse_mutex);
}

// Finds the first allocated number at or after offset, counting offset itself. When there is none
// the result is nr_irqs, so callers stop on reaching that.
unsigned int irq_get_next_irq(unsigned int offset)
{
	return (unsigned int)find_next_bit(irq_allocated_map, (unsigned long)nr_irqs, offset);
}

void irq_lock_sparse(void)
{
	mutex_lock(&irq_sparse_mutex);
}

void irq_unlock_sparse(void)
{
	mutex_unlock(&irq_sparse_mutex);
}

// Finds and locks a descriptor in one step; check rejects a line of the wrong kind, per-CPU or
// global, before a lock is taken. On NULL nothing is held. On success the caller must end with
// irq_desc_unlock_put, passing the same flags and bus.
struct irq_desc *irq_desc_lock_lookup(unsigned int irq, unsigned long *flags, bool bus, int check)
{
	struct irq_desc *desc = irq_to_desc(irq);
	if (!desc)
		return nullptr;
	if (check == IRQ_GET_DESC_CHECK_GLOBAL && irq_desc_is_percpu_devid(desc))
		return nullptr;
	if (check == IRQ_GET_DESC_CHECK_PERCPU && !irq_desc_is_percpu_devid(desc))
		return nullptr;
	// The bus lock comes first because chips behind slow buses may sleep in it, which is not
	// allowed under the raw spinlock.
	if (bus && desc->irq_data.chip->irq_bus_lock)
		desc->irq_data.chip->irq_bus_lock(&desc->irq_data);
	raw_spin_lock_irqsave(&desc->lock, *flags);
	return desc;
}

void irq_desc_unlock_put(struct irq_desc *desc, unsigned long flags, bool bus)
{
	raw_spin_unlock_irqrestore(&desc->lock, flags);
	// The chip may write its pending changes out over the bus here, so it must run after the
	// spinlock is released.
	if (bus && desc->irq_data.chip->irq_bus_sync_unlock)
		desc->irq_data.chip->irq_bus_sync_unlock(&desc->irq_data);
}

// Touches only this CPU's counters, so CPUs handling the same per-CPU line do not contend.
// tot_count is left alone, which is why kstat_irqs sums such lines.
void irq_count_this_cpu_percpu(struct irq_desc *desc)
{
	(*raw_cpu_ptr(desc->kstat_irqs))++;
	kstat_this_cpu->irqs_sum++;
}

void irq_count_this_cpu(struct irq_desc *desc)
{
	irq_count_this_cpu_percpu(desc);
	desc->tot_count++;
}

void kstat_incr_irq_this_cpu(unsigned int irq)
{
	if (struct irq_desc *desc = irq_to_desc(irq))
		irq_count_this_cpu(desc);
}

unsigned int kstat_irqs_cpu(unsigned int irq, int cpu)
{
	struct irq_desc *desc = irq_to_desc(irq);
	return desc && desc->kstat_irqs ? *per_cpu_ptr(desc->kstat_irqs, cpu) : 0;
}

unsigned int kstat_irqs(unsigned int irq)
{
	struct irq_desc *desc = irq_to_desc(irq);
	if (!desc || !desc->kstat_irqs)
		return 0;
	// Ordinary lines keep a running total, which saves visiting every CPU. For per-CPU and NMI
	// lines the total is not relied on, so counts of 3, 0 and 5 are added up to 8.
	if (!desc_has_status(desc, IRQ_PER_CPU | IRQ_PER_CPU_DEVID) && !(desc_istate(desc) & IRQS_NMI_LINE))
		return desc->tot_count;
	unsigned int sum = 0;
	int cpu;
	for_each_possible_cpu(cpu)
		sum += *per_cpu_ptr(desc->kstat_irqs, cpu);
	return sum;
}

unsigned int kstat_irqs_usr(unsigned int irq)
{
	// Keeps the descriptor and its counters from being freed between the lookup and the last read,
	// for callers that do not own the line.
	rcu_read_lock();
	unsigned int sum = kstat_irqs(irq);
	rcu_read_unlock();
	return sum;
}

int early_irq_init(void)
{
	// Must come before the loop below, since each descriptor copies this mask. A mask that is
	// already set is kept.
	if (cpumask_empty(&irq_default_affinity))
		cpumask_setall(&irq_default_affinity);
	int initcnt = arch_probe_nr_irqs();
	pr_info("NR_IRQS: %d, nr_irqs: %d, preallocated irqs: %d\n", NR_IRQS, nr_irqs, initcnt);
	if (WARN_ON(nr_irqs > IRQ_DESC_BITMAP_SIZE))
		nr_irqs = IRQ_DESC_BITMAP_SIZE;
	if (WARN_ON(initcnt > IRQ_DESC_BITMAP_SIZE))
		initcnt = IRQ_DESC_BITMAP_SIZE;
	if (initcnt > nr_irqs)
		nr_irqs = initcnt;
	// Numbers 0 to initcnt - 1 get descriptors with default settings. Boot cannot go on without
	// them, hence the panic instead of an error.
	for (int i = 0; i < initcnt; i++) {
		struct irq_desc *desc = irq_desc_create((unsigned int)i, 0, nullptr, nullptr);
		if (!desc || radix_tree_insert(&irq_desc_tree, (unsigned long)i, desc))
			panic("early_irq_init: no memory for interrupt descriptor %d", i);
		__set_bit((unsigned long)i, irq_allocated_map);
	}
	return arch_early_irq_init();
}

int generic_handle_irq(unsigned int irq)
{
	struct irq_desc *desc = irq_to_desc(irq);
	if (!desc)
		return -EINVAL;
	generic_handle_irq_desc(desc);
	return 0;
}

// Entry from the interrupt vector. With lookup the hardware number is translated through the
// domain; without it, hwirq already is the interrupt number. The previous register pointer is put
// back at the end, so nested interrupts each see their own registers.
int __handle_domain_irq(struct irq_domain *domain, unsigned int hwirq, bool lookup, struct pt_regs *regs)
{
	struct pt_regs *old_regs = set_irq_regs(regs);
	int ret = 0;
	// Comes before the lookup, because irq_find_mapping may use RCU and the CPU may have been
	// idle.
	irq_enter();
	unsigned int irq = lookup ? irq_find_mapping(domain, hwirq) : hwirq;
	// 0 means that no mapping exists, so it is never a number that can be handled here.
	if (!irq || irq >= (unsigned int)nr_irqs) {
		ack_bad_irq(irq);
		ret = -EINVAL;
	} else {
		generic_handle_irq(irq);
	}
	irq_exit();
	set_irq_regs(old_regs);
	return ret;
}

// The NMI counterpart of __handle_domain_irq. It skips irq_enter and irq_exit and only tells RCU,
// and an unmapped number is reported to the caller without ack_bad_irq.
int handle_domain_nmi(struct irq_domain *domain, unsigned int hwirq, struct pt_regs *regs)
{
	WARN_ON(!in_nmi());
	struct pt_regs *old_regs = set_irq_regs(regs);
	// A pseudo-NMI may arrive from idle: RCU watches the CPU while its handler runs.
	rcu_nmi_enter();
	unsigned int irq = irq_find_mapping(domain, hwirq);
	int ret = 0;
	if (irq)
		generic_handle_irq(irq);
	else
		ret = -EINVAL;
	rcu_nmi_exit();
	set_irq_regs(old_regs);
	return ret;
}

int irq_set_percpu_devid_partition(unsigned int irq, const struct cpumask *affinity)
{
	struct irq_desc *desc = irq_to_desc(irq);
	// A mask that is already present means the line was set up before, so a second call fails
	// instead of replacing it.
	if (!desc || desc->percpu_enabled)
		return -EINVAL;
	desc->percpu_enabled = static_cast<struct cpumask *>(kzalloc(sizeof(struct cpumask), GFP_KERNEL));
	if (!desc->percpu_enabled)
		return -ENOMEM;
	// Only the pointer is kept, so the caller's mask must live as long as the descriptor uses it.
	desc->percpu_affinity = affinity ? affinity : cpu_possible_mask;
	irq_modify_status(irq, 0, IRQ_NOAUTOEN | IRQ_PER_CPU | IRQ_NOTHREAD | IRQ_NOPROBE | IRQ_PER_CPU_DEVID);
	return 0;
}

int irq_set_percpu_devid(unsigned int irq)
{
	return irq_set_percpu_devid_partition(irq, nullptr);
}

int irq_get_percpu_devid_partition(unsigned int irq, struct cpumask *affinity)
{
	struct irq_desc *desc = irq_to_desc(irq);
	if (!desc || !desc->percpu_enabled)
		return -EINVAL;
	// A NULL mask is allowed and turns the call into a test of whether the line is per-CPU with
	// device ids.
	if (affinity)
		cpumask_copy(affinity, desc->percpu_affinity);
	return 0;
}
