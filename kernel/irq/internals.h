/* What the files of the interrupt core share among themselves. */
#ifndef KERNEL_IRQ_INTERNALS_H
#define KERNEL_IRQ_INTERNALS_H

#include <ombri/interrupt.h>
#include <ombri/irqdesc.h>
#include <ombri/irqdomain.h>
#include <ombri/kernel.h>
#include <trace/events/irq.h>

/* Core state word: written only by the interrupt core. */
enum {
	IRQS_AUTODETECT = 0x00000001,
	IRQS_SPURIOUS_OFF = 0x00000002,
	IRQS_POLL_BUSY = 0x00000008,
	IRQS_ONESHOT_LINE = 0x00000020,
	IRQS_REPLAY = 0x00000040,
	IRQS_WAITING = 0x00000080,
	IRQS_PENDING = 0x00000200,
	IRQS_SLEEP_DISABLED = 0x00000800,
	IRQS_NMI_LINE = 0x00002000,
	IRQS_KOBJ_ADDED = 0x00004000,
};

/* Bits of irqaction.thread_flags. */
enum {
	IRQT_RUN,
	IRQT_WARNED,
	IRQT_AFFINITY,
	IRQT_FORCED,
	IRQT_READY,
};

/* What the lookup-and-lock routine checks of the line. */
enum {
	IRQ_GET_DESC_CHECK_NONE,
	IRQ_GET_DESC_CHECK_GLOBAL,
	IRQ_GET_DESC_CHECK_PERCPU,
};

static inline unsigned int &desc_istate(struct irq_desc *desc) { return desc->core_internal_state__do_not_mess_with_it; }
static inline unsigned int &desc_status(struct irq_desc *desc) { return desc->status_use_accessors; }
static inline bool desc_has_status(struct irq_desc *desc, unsigned int bits) { return desc_status(desc) & bits; }
static inline bool irq_desc_is_percpu_devid(struct irq_desc *desc) { return desc_has_status(desc, IRQ_PER_CPU_DEVID); }
/* A line that cannot be handled now: nobody installed a handler, or it is disabled. */
static inline bool irq_desc_unusable(struct irq_desc *desc)
{
	return !desc->action || irqd_irq_disabled(&desc->irq_data);
}

__BEGIN_DECLS
extern bool noirqdebug;
extern int irqfixup;
extern struct irqaction irq_chained_action;

struct irq_desc *irq_desc_lock_lookup(unsigned int irq, unsigned long *flags, bool bus, int check);
void irq_desc_unlock_put(struct irq_desc *desc, unsigned long flags, bool bus);
void irq_desc_sysfs_add(unsigned int irq, struct irq_desc *desc);
void irq_count_this_cpu(struct irq_desc *desc);
void irq_count_this_cpu_percpu(struct irq_desc *desc);

/* Flow handling. */
void irq_line_resend_check(struct irq_desc *desc);
void irq_resend_tasklet_fn(unsigned long data);
/* Lines the resend tasklet is to replay. */
extern unsigned long irq_resend_map[];
void print_irq_desc(unsigned int irq, struct irq_desc *desc);
irqreturn_t irq_chained_trap(int irq, void *dev_id);

/* Running actions and threads. */
irqreturn_t irq_handle_event(struct irq_desc *desc);
irqreturn_t irq_handle_event_percpu(struct irq_desc *desc);
irqreturn_t irq_run_action_chain(struct irq_desc *desc, unsigned int *flags);
void irq_thread_kick(struct irq_desc *desc, struct irqaction *action);
irqreturn_t irq_primary_wake_handler(int irq, void *dev_id);
irqreturn_t irq_nested_primary_trap(int irq, void *dev_id);
irqreturn_t irq_secondary_trap(int irq, void *dev_id);
int irq_force_thread_setup(struct irqaction *action);
int irq_thread_create(struct irqaction *action, unsigned int irq, bool secondary);
void irq_thread_start_wait(struct irq_desc *desc, struct irqaction *action);
void irq_thread_stop(struct irqaction *action);

/* Spurious detection. */
void note_interrupt(struct irq_desc *desc, irqreturn_t action_ret);
bool irq_misroute_wait(struct irq_desc *desc);
int noirqdebug_setup(char *str);

/* Line state, with the descriptor lock held. */
int irq_line_activate(struct irq_desc *desc);
int irq_line_activate_startup(struct irq_desc *desc, bool resend);
int irq_line_startup(struct irq_desc *desc, bool resend, bool force);
void irq_line_enable(struct irq_desc *desc);
void irq_line_disable(struct irq_desc *desc);
void irq_line_shutdown(struct irq_desc *desc);
void irq_line_shutdown_deactivate(struct irq_desc *desc);
void irq_line_mask(struct irq_desc *desc);
void irq_line_unmask(struct irq_desc *desc);
void irq_line_mask_ack(struct irq_desc *desc);
void irq_line_unmask_threaded(struct irq_desc *desc);
void irq_line_percpu_enable(struct irq_desc *desc, unsigned int cpu);
void irq_line_percpu_disable(struct irq_desc *desc, unsigned int cpu);
int irq_line_set_trigger(struct irq_desc *desc, unsigned long flags);
bool irq_line_nmi_capable(struct irq_desc *desc);

/* Disabling, waiting and affinity. */
void irq_depth_inc(struct irq_desc *desc);
void irq_depth_dec(struct irq_desc *desc);
void irq_sync_hard(struct irq_desc *desc, bool sync_chip);
int irq_affinity_apply(struct irq_data *data, const struct cpumask *mask, bool force);
int irq_affinity_initial(struct irq_desc *desc);
void irq_thread_affinity_flag(struct irq_desc *desc);

/* Services of neighbouring Parts (served by placeholders where they have not landed). */
bool irq_check_wakeup(struct irq_desc *desc);
void irq_account_action_pm(struct irq_desc *desc, struct irqaction *action);
void irq_unaccount_action_pm(struct irq_desc *desc, struct irqaction *action);
void irq_proc_register(unsigned int irq, struct irq_desc *desc);
void irq_proc_register_handler(struct irqaction *action);
void irq_proc_unregister(unsigned int irq);
void irq_proc_unregister_handler(struct irq_desc *desc, struct irqaction *action);
__END_DECLS

/* A line locked by number for the rest of the block; unlocks in the order it locked. */
class irq_desc_guard {
public:
	irq_desc_guard(unsigned int irq, bool bus, int check)
		: bus_(bus), desc_(irq_desc_lock_lookup(irq, &flags_, bus, check)) {}
	~irq_desc_guard()
	{
		if (desc_)
			irq_desc_unlock_put(desc_, flags_, bus_);
	}
	irq_desc_guard(const irq_desc_guard &) = delete;
	irq_desc_guard &operator=(const irq_desc_guard &) = delete;
	struct irq_desc *get() const { return desc_; }
	explicit operator bool() const { return desc_ != nullptr; }
	struct irq_desc *operator->() const { return desc_; }

private:
	unsigned long flags_ = 0;
	bool bus_;
	struct irq_desc *desc_;
};

/* The chip bus lock of a slow-bus controller, for the rest of the block. */
class irq_bus_guard {
public:
	explicit irq_bus_guard(struct irq_desc *desc) : desc_(desc)
	{
		if (desc_->irq_data.chip->irq_bus_lock)
			desc_->irq_data.chip->irq_bus_lock(&desc_->irq_data);
	}
	~irq_bus_guard()
	{
		if (desc_->irq_data.chip->irq_bus_sync_unlock)
			desc_->irq_data.chip->irq_bus_sync_unlock(&desc_->irq_data);
	}
	irq_bus_guard(const irq_bus_guard &) = delete;
	irq_bus_guard &operator=(const irq_bus_guard &) = delete;

private:
	struct irq_desc *desc_;
};

#endif
