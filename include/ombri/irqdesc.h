/* Interrupt descriptors: one per allocated interrupt number. */
#ifndef OMBRI_IRQDESC_H
#define OMBRI_IRQDESC_H

#include <ombri/irq.h>
#include <ombri/atomic.h>
#include <ombri/spinlock.h>
#include <ombri/mutex.h>
#include <ombri/rcupdate.h>
#include <ombri/kobject.h>
#include <ombri/wait.h>
#include <ombri/percpu.h>
#include <ombri/module.h>
#include <ombri/kernel.h>

/* Keeps one record per interrupt number, joining a controller's chip, a flow handler and the
   device actions. A number is turned into its record by irq_to_desc, and generic_handle_irq_desc
   then hands the record to its own handle_irq. The small allocators funnel into __irq_alloc_descs
   and differ just in the number, search start and count they pass. The inline accessors read
   fields without taking the record's lock, so a caller that needs a stable view must arrange it. */
#define NR_IRQS 64
/* Numbers the allocation bitmap can hand out: the static ones and 8196 more. */
#define IRQ_DESC_BITMAP_SIZE (NR_IRQS + 8196)

struct irqaction;
struct irq_affinity_notify;
struct proc_dir_entry;
struct module;
struct pt_regs;

struct irq_desc {
	/* Must stay embedded by value: irq_data_to_desc subtracts this member's offset from a pointer
	   to it in order to reach the record. */
	struct irq_common_data irq_common_data;
	struct irq_data irq_data;
	/* A per-CPU pointer, so it is reached through the per-CPU accessors and not dereferenced
	   directly. */
	unsigned int __percpu *kstat_irqs;
	irq_flow_handler_t handle_irq;
	struct irqaction *action;
	unsigned int status_use_accessors;
	unsigned int core_internal_state__do_not_mess_with_it;
	unsigned int depth;
	unsigned int wake_depth;
	unsigned int tot_count;
	unsigned int irq_count;
	unsigned long last_unhandled;
	unsigned int irqs_unhandled;
	atomic_t threads_handled;
	int threads_handled_last;
	raw_spinlock_t lock;
	struct cpumask *percpu_enabled;
	const struct cpumask *percpu_affinity;
	const struct cpumask *affinity_hint;
	struct irq_affinity_notify *affinity_notify;
	unsigned long threads_oneshot;
	atomic_t threads_active;
	wait_queue_head_t wait_for_threads;
	unsigned int nr_actions;
	unsigned int no_suspend_depth;
	unsigned int cond_suspend_depth;
	unsigned int force_resume_depth;
	struct proc_dir_entry *dir;
	struct rcu_head rcu;
	struct kobject kobj;
	struct mutex request_mutex;
	int parent_irq;
	struct module *owner;
	const char *name;
} __aligned(64);

/* An affinity for one descriptor of an allocation, and whether the kernel manages it. */
struct irq_affinity_desc {
	struct cpumask mask;
	/* One bit wide: assigning 2 would store 0, so flags tested with a mask need reducing to 0 or 1
	   first. */
	unsigned int is_managed : 1;
};

__BEGIN_DECLS
extern int nr_irqs;
extern struct cpumask irq_default_affinity;

struct irq_desc *irq_to_desc(unsigned int irq);
int __irq_alloc_descs(int irq, unsigned int from, unsigned int cnt, int node, struct module *owner,
		      const struct irq_affinity_desc *affinity);
void irq_free_descs(unsigned int irq, unsigned int cnt);
unsigned int irq_get_next_irq(unsigned int offset);
void irq_lock_sparse(void);
void irq_unlock_sparse(void);

void kstat_incr_irq_this_cpu(unsigned int irq);
unsigned int kstat_irqs_cpu(unsigned int irq, int cpu);
unsigned int kstat_irqs(unsigned int irq);
unsigned int kstat_irqs_usr(unsigned int irq);

int generic_handle_irq(unsigned int irq);
int __handle_domain_irq(struct irq_domain *domain, unsigned int hwirq, bool lookup, struct pt_regs *regs);
int handle_domain_nmi(struct irq_domain *domain, unsigned int hwirq, struct pt_regs *regs);

int irq_set_percpu_devid_partition(unsigned int irq, const struct cpumask *affinity);
int irq_set_percpu_devid(unsigned int irq);
int irq_get_percpu_devid_partition(unsigned int irq, struct cpumask *affinity);

int early_irq_init(void);
__END_DECLS

/* Whether the line is a per-CPU interrupt with a cookie per CPU (a PPI). */
static inline bool irq_is_percpu_devid(unsigned int irq)
{
	/* A number without a descriptor gives null here and the answer false, so callers may ask about
	   numbers that were not allocated. */
	struct irq_desc *desc = irq_to_desc(irq);
	return desc && (desc->status_use_accessors & IRQ_PER_CPU_DEVID);
}

/* THIS_MODULE is expanded in whichever source includes this header, so the owner recorded is the
   calling module and not the interrupt core. */
static inline int irq_alloc_descs(int irq, unsigned int from, unsigned int cnt, int node)
{
	return __irq_alloc_descs(irq, from, cnt, node, THIS_MODULE, NULL);
}
static inline int irq_alloc_desc(int node) { return irq_alloc_descs(-1, 0, 1, node); }
/* The number is passed both as the wanted interrupt and as the search start: for 40 the call is
   (40, 40, 1), while irq_alloc_desc_from(40) gives (-1, 40, 1), where -1 leaves the choice open. */
static inline int irq_alloc_desc_at(unsigned int at, int node) { return irq_alloc_descs((int)at, at, 1, node); }
static inline int irq_alloc_desc_from(unsigned int from, int node) { return irq_alloc_descs(-1, from, 1, node); }
static inline int irq_alloc_descs_from(unsigned int from, unsigned int cnt, int node)
{
	return irq_alloc_descs(-1, from, cnt, node);
}
static inline void irq_free_desc(unsigned int irq) { irq_free_descs(irq, 1); }

/* Starts from data->common and not from data itself, so an irq_data that lives outside the
   descriptor works too, provided its common pointer leads to the descriptor's irq_common_data. */
static inline struct irq_desc *irq_data_to_desc(struct irq_data *data)
{
	return container_of(data->common, struct irq_desc, irq_common_data);
}
static inline struct irq_chip *irq_desc_get_chip(struct irq_desc *desc) { return desc->irq_data.chip; }
static inline struct irq_data *irq_desc_get_irq_data(struct irq_desc *desc) { return &desc->irq_data; }
static inline unsigned int irq_desc_get_irq(struct irq_desc *desc) { return desc->irq_data.irq; }
static inline void *irq_desc_get_handler_data(struct irq_desc *desc) { return desc->irq_common_data.handler_data; }
/* There is no null test, so the descriptor must have its flow handler installed before an
   interrupt is delivered this way. */
static inline void generic_handle_irq_desc(struct irq_desc *desc) { desc->handle_irq(desc); }

#endif
