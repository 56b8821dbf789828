// /proc/irq and /proc/interrupts: one directory per interrupt with its affinity, hint, node,
// effective affinity and spurious statistics, one sub-directory per handler name, the default
// affinity of new interrupts, and the per-CPU counts of every interrupt.
#include "internals.h"

#include <asm/irq.h>
#include <ombri/profile.h>
#include <ombri/uaccess.h>
#include <ombri/bitmap.h>
#include <ombri/cpumask.h>
#include <ombri/errno.h>
#include <ombri/fs.h>
#include <ombri/init.h>
#include <ombri/jiffies.h>
#include <ombri/mutex.h>
#include <ombri/proc_fs.h>
#include <ombri/rcupdate.h>
#include <ombri/seq_file.h>
#include <ombri/slab.h>
#include <ombri/sprintf.h>
#include <ombri/string.h>

// Shows interrupt state as text under /proc and lets a user change affinities. init_irq_proc
// creates the root directory; until then irq_proc_register does nothing, and the init loop catches
// up on interrupts that already exist. The interrupt number travels as the data pointer of the
// per-interrupt files: open hands it to single_open, and the show functions look up the descriptor
// from it. Written text is copied from user space, parsed into a mask and checked before it
// reaches irq_set_affinity or the default mask. show_interrupts stands apart and prints the table
// one sequence position at a time.
__BEGIN_DECLS
int init_irq_proc(void);
int show_interrupts(struct seq_file *p, void *v);
/* Parses a user's mask ("smp_affinity", hex) or list ("smp_affinity_list") and applies it to
 * irq: the byte count, or -EIO, a parse error, -EINVAL or the set-affinity error. */
ssize_t irq_affinity_proc_write(unsigned int irq, const char *text, size_t count, bool list);
/* The same for the default affinity of new interrupts (hex only). */
ssize_t irq_default_affinity_proc_write(const char *text, size_t count);
__END_DECLS

namespace {

// Serialises directory creation.
DEFINE_MUTEX(irq_proc_register_lock);
constinit struct proc_dir_entry *root_irq_dir;
constexpr size_t MAX_NAMELEN = 128;

// The pointer holds the number itself and is not an address; interrupt 0 is simply a NULL pointer.
unsigned int irq_of(struct file *f) { return (unsigned int)(unsigned long)PDE_DATA(file_inode(f)); }
unsigned int irq_of(struct seq_file *m) { return (unsigned int)(unsigned long)m->private_; }
struct irq_desc *desc_of(struct seq_file *m) { return irq_to_desc(irq_of(m)); }

// The user's text, bounded and terminated; NULL with *err set on failure.
char *copy_text(const char __user *buffer, size_t count, ssize_t *err)
{
	// A count equal to PAGE_SIZE is refused too, which keeps the text and its terminator within
	// one page. On success the caller owns the buffer and must kfree it.
	if (count >= PAGE_SIZE) {
		*err = -EINVAL;
		return NULL;
	}
	char *buf = static_cast<char *>(kmalloc(count + 1, GFP_KERNEL));
	if (!buf) {
		*err = -ENOMEM;
		return NULL;
	}
	if (copy_from_user(buf, buffer, count)) {
		kfree(buf);
		*err = -EFAULT;
		return NULL;
	}
	buf[count] = 0;
	return buf;
}

// Both forms can describe the same mask: hex 27 is binary 100111 and sets CPUs 0, 1, 2 and 5, as
// does the list 0-2,5. The list parser gets no length, so text must be terminated.
int parse_mask(const char *text, size_t count, bool list, struct cpumask *mask)
{
	cpumask_clear(mask);
	if (list)
		return bitmap_parselist(text, cpumask_bits(mask), (int)nr_cpumask_bits);
	return bitmap_parse(text, (unsigned int)count, cpumask_bits(mask), (int)nr_cpumask_bits);
}

enum mask_kind { AFFINITY, EFFECTIVE, HINT };

int show_mask(struct seq_file *m, enum mask_kind kind, bool list)
{
	struct irq_desc *desc = desc_of(m);
	struct cpumask copy;
	const struct cpumask *mask;
	switch (kind) {
	case AFFINITY: mask = irq_data_get_affinity_mask(&desc->irq_data); break;
	case EFFECTIVE: mask = irq_data_get_effective_affinity_mask(&desc->irq_data); break;
	default: {
		// The hint belongs to the driver, which may drop it at any moment.
		unsigned long flags;
		// Cleared first, so an interrupt without a hint shows an empty mask. The copy lets the
		// lock go before printing.
		cpumask_clear(&copy);
		raw_spin_lock_irqsave(&desc->lock, flags);
		if (desc->affinity_hint)
			cpumask_copy(&copy, desc->affinity_hint);
		raw_spin_unlock_irqrestore(&desc->lock, flags);
		mask = &copy;
		break;
	}
	}
	seq_printf(m, list ? "%*pbl\n" : "%*pb\n", cpumask_pr_args(mask));
	return 0;
}

int affinity_show(struct seq_file *m, void *) { return show_mask(m, AFFINITY, false); }
int affinity_list_show(struct seq_file *m, void *) { return show_mask(m, AFFINITY, true); }
int hint_show(struct seq_file *m, void *) { return show_mask(m, HINT, false); }
int effective_show(struct seq_file *m, void *) { return show_mask(m, EFFECTIVE, false); }
int effective_list_show(struct seq_file *m, void *) { return show_mask(m, EFFECTIVE, true); }

int node_show(struct seq_file *m, void *)
{
	// One memory node in this build.
	(void)m;
	seq_printf(m, "%d\n", 0);
	return 0;
}

int spurious_show(struct seq_file *m, void *)
{
	struct irq_desc *desc = desc_of(m);
	seq_printf(m, "count %u\nunhandled %u\nlast_unhandled %u ms\n", desc->irq_count, desc->irqs_unhandled,
		   jiffies_to_msecs(desc->last_unhandled));
	return 0;
}

int default_affinity_show(struct seq_file *m, void *)
{
	seq_printf(m, "%*pb\n", cpumask_pr_args(&irq_default_affinity));
	return 0;
}

// single_open takes a plain function for the show step, so each show function gets its own
// instance of this opener. The number from PDE_DATA ends up in m->private_, where irq_of reads it.
template <int (*show)(struct seq_file *, void *)> int open_with_irq(struct inode *inode, struct file *file)
{
	return single_open(file, show, PDE_DATA(inode));
}

template <bool list>
ssize_t affinity_write(struct file *file, const char __user *buffer, size_t count, loff_t *pos)
{
	(void)pos;
	ssize_t err = 0;
	char *text = copy_text(buffer, count, &err);
	if (!text)
		return err;
	err = irq_affinity_proc_write(irq_of(file), text, count, list);
	kfree(text);
	return err;
}

ssize_t default_affinity_write(struct file *file, const char __user *buffer, size_t count, loff_t *pos)
{
	(void)file;
	(void)pos;
	ssize_t err = 0;
	char *text = copy_text(buffer, count, &err);
	if (!text)
		return err;
	err = irq_default_affinity_proc_write(text, count);
	kfree(text);
	return err;
}

#define IRQ_PROC_FOPS(name, show, writer) \
	const struct file_operations name = { \
		.llseek = seq_lseek, \
		.read = seq_read, \
		.write = writer, \
		.open = open_with_irq<show>, \
		.release = single_release, \
	}

IRQ_PROC_FOPS(affinity_fops, affinity_show, affinity_write<false>);
IRQ_PROC_FOPS(affinity_list_fops, affinity_list_show, affinity_write<true>);
IRQ_PROC_FOPS(hint_fops, hint_show, nullptr);
IRQ_PROC_FOPS(node_fops, node_show, nullptr);
IRQ_PROC_FOPS(effective_fops, effective_show, nullptr);
IRQ_PROC_FOPS(effective_list_fops, effective_list_show, nullptr);
IRQ_PROC_FOPS(spurious_fops, spurious_show, nullptr);
IRQ_PROC_FOPS(default_affinity_fops, default_affinity_show, default_affinity_write);

struct irq_file {
	const char *name;
	umode_t mode;
	const struct file_operations *fops;
};

// Creation and removal both walk this table, so a file added here also goes away with its
// interrupt.
constexpr struct irq_file irq_files[] = {
	{"smp_affinity", 0644, &affinity_fops},
	{"affinity_hint", 0444, &hint_fops},
	{"smp_affinity_list", 0644, &affinity_list_fops},
	{"node", 0444, &node_fops},
	{"effective_affinity", 0444, &effective_fops},
	{"effective_affinity_list", 0444, &effective_list_fops},
	{"spurious", 0444, &spurious_fops},
};

// Whether another action of the interrupt carries the same name (descriptor lock held).
bool name_unique(struct irq_desc *desc, struct irqaction *new_action)
{
	// new_action may already be linked into this list, so it is skipped or it would clash with
	// itself. Its own name must not be NULL.
	for (struct irqaction *a = desc->action; a; a = a->next)
		if (a != new_action && a->name && !strcmp(new_action->name, a->name))
			return false;
	return true;
}

} // namespace

ssize_t irq_affinity_proc_write(unsigned int irq, const char *text, size_t count, bool list)
{
	if (!irq_can_set_affinity_user(irq))
		return -EIO;
	struct cpumask mask;
	int err = parse_mask(text, count, list, &mask);
	if (err)
		return err;
	struct cpumask usable;
	// Isolated CPUs are taken out only for the test; the full mask goes on to irq_set_affinity.
	// With CPUs 0 to 3 online and 3 isolated, writing 8 asks for CPU 3 alone and gets -EINVAL,
	// while c asks for 2 and 3 and is passed on with both.
	bitmap_andnot(cpumask_bits(&usable), cpumask_bits(&mask), cpumask_bits(cpu_isolated_mask), nr_cpumask_bits);
	if (cpumask_empty(&usable) || !cpumask_intersects(&mask, cpu_online_mask))
		return -EINVAL;
	err = irq_set_affinity(irq, &mask);
	return err ? err : (ssize_t)count;
}

ssize_t irq_default_affinity_proc_write(const char *text, size_t count)
{
	struct cpumask mask;
	int err = parse_mask(text, count, false, &mask);
	if (err)
		return err;
	// A mask without an online CPU is refused before the old default is touched.
	if (!cpumask_intersects(&mask, cpu_online_mask))
		return -EINVAL;
	cpumask_copy(&irq_default_affinity, &mask);
	return (ssize_t)count;
}

void irq_proc_register(unsigned int irq, struct irq_desc *desc)
{
	if (!root_irq_dir || !desc || desc->irq_data.chip == &no_irq_chip)
		return;
	// The mutex makes the test of desc->dir and the creation one step, so two callers cannot both
	// make the directory. Once it is set, further calls do nothing.
	mutex_guard g(&irq_proc_register_lock);
	if (desc->dir)
		return;
	char name[16];
	snprintf(name, sizeof(name), "%u", irq);
	desc->dir = proc_mkdir(name, root_irq_dir);
	if (!desc->dir)
		return;
	// A file that cannot be made leaves the others usable.
	for (const struct irq_file &f : irq_files)
		proc_create_data(f.name, f.mode, desc->dir, f.fops, (void *)(unsigned long)irq);
}

void irq_proc_unregister(unsigned int irq)
{
	struct irq_desc *desc = irq_to_desc(irq);
	if (!root_irq_dir || !desc || !desc->dir)
		return;
	// The files go first, so the directory is emptied of them before it is removed by name.
	// Clearing desc->dir afterwards lets a later irq_proc_register build it anew.
	for (const struct irq_file &f : irq_files)
		remove_proc_entry(f.name, desc->dir);
	char name[16];
	snprintf(name, sizeof(name), "%u", irq);
	remove_proc_entry(name, root_irq_dir);
	desc->dir = NULL;
}

void irq_proc_register_handler(struct irqaction *action)
{
	struct irq_desc *desc = irq_to_desc(action->irq);
	if (!desc || !desc->dir || action->dir || !action->name)
		return;
	unsigned long flags;
	// The lock covers only the walk over the actions. proc_mkdir may sleep, so it has to wait
	// until the lock is dropped.
	raw_spin_lock_irqsave(&desc->lock, flags);
	bool unique = name_unique(desc, action);
	raw_spin_unlock_irqrestore(&desc->lock, flags);
	if (!unique)
		return;
	char name[MAX_NAMELEN];
	snprintf(name, sizeof(name), "%s", action->name);
	action->dir = proc_mkdir(name, desc->dir);
}

void irq_proc_unregister_handler(struct irq_desc *desc, struct irqaction *action)
{
	// An action that shares its name with another, or whose directory could not be made, has a
	// NULL dir and is passed over.
	if (action->dir && desc->dir) {
		proc_remove(action->dir);
		action->dir = NULL;
	}
}

int init_irq_proc(void)
{
	root_irq_dir = proc_mkdir("irq", NULL);
	if (!root_irq_dir)
		return 0;
	proc_create("default_smp_affinity", 0644, root_irq_dir, &default_affinity_fops);
	create_prof_cpu_mask();
	for (unsigned int irq = irq_get_next_irq(0); irq < (unsigned int)nr_irqs; irq = irq_get_next_irq(irq + 1)) {
		struct irq_desc *desc = irq_to_desc(irq);
		if (desc)
			irq_proc_register(irq, desc);
	}
	return 0;
}
fs_initcall(init_irq_proc);

int show_interrupts(struct seq_file *p, void *v)
{
	const int i = (int)*static_cast<loff_t *>(v);
	// Decimal digits of nr_irqs, at least 3 and at most 10.
	int prec = 3;
	// prec grows by one for each power of ten from 1000 that nr_irqs reaches: 256 stays at 3, 1000
	// gives 4 and 20000 gives 5.
	for (long j = 1000; prec < 10 && j <= nr_irqs; j *= 10)
		prec++;
	unsigned int cpu;
	// Position 0 prints the header and then goes on to interrupt 0's row. With prec 3 the header
	// indents 11 columns, so CPU0 ends in column 15, where the first count also ends after its
	// 5-column label. Each further CPU takes 11 columns in both.
	if (i == 0) {
		seq_printf(p, "%*s", prec + 8, "");
		for_each_online_cpu(cpu)
			seq_printf(p, "CPU%-8d", cpu);
		seq_putc(p, '\n');
	}
	if (i > nr_irqs)
		return 0;
	// The position just after the last interrupt belongs to the architecture's own rows.
	if (i == nr_irqs)
		return arch_show_interrupts(p, prec);

	rcu_read_lock();
	struct irq_desc *desc = irq_to_desc((unsigned int)i);
	if (desc) {
		unsigned long sum = 0;
		if (desc->kstat_irqs)
			for_each_online_cpu(cpu)
				sum += kstat_irqs_cpu((unsigned int)i, (int)cpu);
		struct irqaction *action = desc->action;
		bool chained = action == &irq_chained_action;
		// An ordinary handler gets a row even with zero counts. A chained interrupt, or one
		// without a handler, gets one only if an online CPU has counted it.
		if ((action && !chained) || sum) {
			seq_printf(p, "%*d: ", prec, i);
			for_each_online_cpu(cpu)
				seq_printf(p, "%10u ", desc->kstat_irqs ? kstat_irqs_cpu((unsigned int)i, (int)cpu) : 0);
			unsigned long flags;
			raw_spin_lock_irqsave(&desc->lock, flags);
			struct irq_chip *chip = desc->irq_data.chip;
			if (chip && chip->irq_print_chip)
				chip->irq_print_chip(&desc->irq_data, p);
			else if (chip)
				seq_printf(p, " %8s", chip->name ? chip->name : "-");
			else
				seq_printf(p, " %8s", "None");
			if (desc->irq_data.domain)
				seq_printf(p, " %*d", prec, (int)desc->irq_data.hwirq);
			else
				seq_printf(p, " %*s", prec, "");
			seq_printf(p, " %-8s", irqd_is_level_type(&desc->irq_data) ? "Level" : "Edge");
			if (desc->name)
				seq_printf(p, "-%-8s", desc->name);
			// Read again under the lock, since the handler seen above may have been removed
			// meanwhile; the row then ends without names.
			action = desc->action;
			if (action && action != &irq_chained_action) {
				seq_printf(p, "  %s", action->name);
				while ((action = action->next) != NULL)
					seq_printf(p, ", %s", action->name);
			}
			seq_putc(p, '\n');
			raw_spin_unlock_irqrestore(&desc->lock, flags);
		}
	}
	rcu_read_unlock();
	return 0;
}
