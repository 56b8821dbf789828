/* Interrupt lines as the controller drivers see them: the per-level line record, the chip
 * operations of one controller level, the trigger and state words, and the set-up calls. */
#ifndef OMBRI_IRQ_H
#define OMBRI_IRQ_H

#include <ombri/types.h>
#include <ombri/cpumask.h>
#include <ombri/irqreturn.h>

/* Trigger types: the low four bits of the status and state words. */
enum {
	IRQ_TYPE_NONE = 0x0,
	IRQ_TYPE_EDGE_RISING = 0x1,
	IRQ_TYPE_EDGE_FALLING = 0x2,
	/* Both edge bits, 0x3. The sense values are bits that combine, so a test for one edge by
	   equality misses a line that triggers on both. */
	IRQ_TYPE_EDGE_BOTH = IRQ_TYPE_EDGE_FALLING | IRQ_TYPE_EDGE_RISING,
	IRQ_TYPE_LEVEL_HIGH = 0x4,
	IRQ_TYPE_LEVEL_LOW = 0x8,
	IRQ_TYPE_LEVEL_MASK = IRQ_TYPE_LEVEL_LOW | IRQ_TYPE_LEVEL_HIGH,
	IRQ_TYPE_SENSE_MASK = 0xf,
	IRQ_TYPE_DEFAULT = IRQ_TYPE_SENSE_MASK,
	/* Lies above IRQ_TYPE_SENSE_MASK, so masking a word for its trigger drops it. */
	IRQ_TYPE_PROBE = 0x10,
};

/* Status settings word of a descriptor, set by drivers and domains. */
enum {
	/* Starts at bit 8, clear of the trigger type in the low bits. These bits aren't
	   interchangeable with the IRQD_ bits of similar name: IRQ_PER_CPU is bit 9, which in the
	   state word means IRQD_ACTIVATED, while IRQD_PER_CPU is bit 11. */
	IRQ_LEVEL = 1 << 8,
	IRQ_PER_CPU = 1 << 9,
	IRQ_NOPROBE = 1 << 10,
	IRQ_NOREQUEST = 1 << 11,
	IRQ_NOAUTOEN = 1 << 12,
	IRQ_NO_BALANCING = 1 << 13,
	IRQ_MOVE_PCNTXT = 1 << 14,
	IRQ_NESTED_THREAD = 1 << 15,
	IRQ_NOTHREAD = 1 << 16,
	IRQ_PER_CPU_DEVID = 1 << 17,
	IRQ_IS_POLLED = 1 << 18,
	/* Bit 19 is the highest one the mask below lets through: 0xfff0f covers bits 0 to 3 and 8 to
	   19. A setting added at bit 20 needs a wider mask as well. */
	IRQ_DISABLE_UNLAZY = 1 << 19,
};
/* The only status bits irq_modify_status may change. */
#define IRQF_MODIFY_MASK 0xfff0fU

/* Line state word shared by all chip levels. */
enum {
	IRQD_TRIGGER_MASK = 0xf,
	IRQD_SETAFFINITY_PENDING = 1 << 8,
	IRQD_ACTIVATED = 1 << 9,
	IRQD_NO_BALANCING = 1 << 10,
	IRQD_PER_CPU = 1 << 11,
	IRQD_AFFINITY_SET = 1 << 12,
	/* Kept beside the trigger bits, and irqd_is_level_type looks at this bit alone; a change of
	   trigger has to update both or the two disagree. */
	IRQD_LEVEL = 1 << 13,
	IRQD_WAKEUP_STATE = 1 << 14,
	IRQD_MOVE_PCNTXT = 1 << 15,
	IRQD_IRQ_DISABLED = 1 << 16,
	IRQD_IRQ_MASKED = 1 << 17,
	IRQD_IRQ_INPROGRESS = 1 << 18,
	IRQD_WAKEUP_ARMED = 1 << 19,
	IRQD_FORWARDED_TO_VCPU = 1 << 20,
	IRQD_AFFINITY_MANAGED = 1 << 21,
	IRQD_IRQ_STARTED = 1 << 22,
	IRQD_MANAGED_SHUTDOWN = 1 << 23,
	IRQD_SINGLE_TARGET = 1 << 24,
	IRQD_DEFAULT_TRIGGER_SET = 1 << 25,
	IRQD_CAN_RESERVE = 1 << 26,
	IRQD_MSI_NOMASK_QUIRK = 1 << 27,
	IRQD_AFFINITY_ON_ACTIVATE = 1 << 29,
};

/* Results of a chip's irq_set_affinity and irq_set_type. */
enum {
	IRQ_SET_MASK_OK = 0,
	/* This is 1 and DONE is 2: both are successes, so a caller must not take every nonzero result
	   for an error. */
	IRQ_SET_MASK_OK_NOCOPY,
	IRQ_SET_MASK_OK_DONE,
};

enum irqchip_irq_state {
	/* Numbers that choose one state per call, not bits: MASKED is 2 and LINE_LEVEL 3, so they
	   can't be OR-ed to ask for several. */
	IRQCHIP_STATE_PENDING = 0,
	IRQCHIP_STATE_ACTIVE,
	IRQCHIP_STATE_MASKED,
	IRQCHIP_STATE_LINE_LEVEL,
};

/* Chip flags. */
enum {
	IRQCHIP_SET_TYPE_MASKED = 1 << 0,
	IRQCHIP_EOI_IF_HANDLED = 1 << 1,
	IRQCHIP_MASK_ON_SUSPEND = 1 << 2,
	IRQCHIP_ONOFFLINE_ENABLED = 1 << 3,
	IRQCHIP_SKIP_SET_WAKE = 1 << 4,
	IRQCHIP_ONESHOT_SAFE = 1 << 5,
	IRQCHIP_EOI_THREADED = 1 << 6,
	IRQCHIP_SUPPORTS_LEVEL_MSI = 1 << 7,
	IRQCHIP_SUPPORTS_NMI = 1 << 8,
	IRQCHIP_AFFINITY_PRE_STARTUP = 1 << 10,
};

struct irq_desc;
struct irq_domain;
struct msi_desc;
struct msi_msg;
struct device;
struct seq_file;
struct irq_chip;

typedef void (*irq_flow_handler_t)(struct irq_desc *desc);

/* One per descriptor, shared by every chip level of the line. */
struct irq_common_data {
	/* Read and changed through the irqd_ helpers, which follow a level's common pointer to this
	   one word; a bit set at one level is therefore seen at the others. */
	unsigned int state_use_accessors;
	void *handler_data;
	struct msi_desc *msi_desc;
	struct cpumask affinity;
	struct cpumask effective_affinity;
};

/* One per chip level; the descriptor embeds the outermost. */
struct irq_data {
	u32 mask;
	unsigned int irq;
	/* The line's number at this level's controller, so it can differ from level to level, while
	   irq is the number the set-up calls below take. */
	unsigned long hwirq;
	struct irq_common_data *common;
	struct irq_chip *chip;
	struct irq_domain *domain;
	/* Leads from the outermost record one level inward, to the record that the irq_chip_*_parent
	   calls work on. */
	struct irq_data *parent_data;
	void *chip_data;
};

/* The operations of one controller level; each takes the line's record at that level. */
struct irq_chip {
	struct device *parent_device;
	const char *name;
	unsigned int (*irq_startup)(struct irq_data *data);
	void (*irq_shutdown)(struct irq_data *data);
	void (*irq_enable)(struct irq_data *data);
	void (*irq_disable)(struct irq_data *data);
	void (*irq_ack)(struct irq_data *data);
	void (*irq_mask)(struct irq_data *data);
	void (*irq_mask_ack)(struct irq_data *data);
	void (*irq_unmask)(struct irq_data *data);
	void (*irq_eoi)(struct irq_data *data);
	int (*irq_set_affinity)(struct irq_data *data, const struct cpumask *dest, bool force);
	int (*irq_retrigger)(struct irq_data *data);
	int (*irq_set_type)(struct irq_data *data, unsigned int flow_type);
	int (*irq_set_wake)(struct irq_data *data, unsigned int on);
	void (*irq_bus_lock)(struct irq_data *data);
	void (*irq_bus_sync_unlock)(struct irq_data *data);
	void (*irq_cpu_online)(struct irq_data *data);
	void (*irq_cpu_offline)(struct irq_data *data);
	void (*irq_suspend)(struct irq_data *data);
	void (*irq_resume)(struct irq_data *data);
	void (*irq_pm_shutdown)(struct irq_data *data);
	void (*irq_calc_mask)(struct irq_data *data);
	void (*irq_print_chip)(struct irq_data *data, struct seq_file *p);
	int (*irq_request_resources)(struct irq_data *data);
	void (*irq_release_resources)(struct irq_data *data);
	void (*irq_compose_msi_msg)(struct irq_data *data, struct msi_msg *msg);
	void (*irq_write_msi_msg)(struct irq_data *data, struct msi_msg *msg);
	int (*irq_get_irqchip_state)(struct irq_data *data, enum irqchip_irq_state which, bool *state);
	int (*irq_set_irqchip_state)(struct irq_data *data, enum irqchip_irq_state which, bool state);
	int (*irq_set_vcpu_affinity)(struct irq_data *data, void *vcpu_info);
	void (*ipi_send_single)(struct irq_data *data, unsigned int cpu);
	void (*ipi_send_mask)(struct irq_data *data, const struct cpumask *dest);
	int (*irq_nmi_setup)(struct irq_data *data);
	void (*irq_nmi_teardown)(struct irq_data *data);
	unsigned long flags;
};

/* State-word accessors. */
static inline unsigned int irqd_get(const struct irq_data *d) { return d->common->state_use_accessors; }
/* True if at least one of the bits is set, not only if all are: asked for IRQD_IRQ_DISABLED |
   IRQD_IRQ_MASKED, it accepts a line that is just masked. */
static inline bool irqd_has(const struct irq_data *d, unsigned int bits) { return irqd_get(d) & bits; }
/* A plain read, OR and write, not atomic: callers must serialise updates or lose one another's
   bits. It only adds bits, so going from rising edge, 0x1, to falling, 0x2, without first clearing
   IRQD_TRIGGER_MASK would leave 0x3, both edges. */
static inline void irqd_set(struct irq_data *d, unsigned int bits) { d->common->state_use_accessors |= bits; }
static inline void irqd_clear(struct irq_data *d, unsigned int bits) { d->common->state_use_accessors &= ~bits; }
/* The trigger sits unshifted in the low bits, so the result is an IRQ_TYPE_ value: 0x2004,
   IRQD_LEVEL plus trigger 0x4, gives IRQ_TYPE_LEVEL_HIGH. */
static inline u32 irqd_get_trigger_type(const struct irq_data *d) { return irqd_get(d) & IRQD_TRIGGER_MASK; }
static inline bool irqd_irq_disabled(const struct irq_data *d) { return irqd_has(d, IRQD_IRQ_DISABLED); }
/* Separate from the disabled bit: the word can say disabled without saying masked, so one test
   doesn't stand in for the other. */
static inline bool irqd_irq_masked(const struct irq_data *d) { return irqd_has(d, IRQD_IRQ_MASKED); }
static inline bool irqd_irq_inprogress(const struct irq_data *d) { return irqd_has(d, IRQD_IRQ_INPROGRESS); }
static inline bool irqd_is_level_type(const struct irq_data *d) { return irqd_has(d, IRQD_LEVEL); }
static inline bool irqd_is_activated(const struct irq_data *d) { return irqd_has(d, IRQD_ACTIVATED); }
static inline bool irqd_is_started(const struct irq_data *d) { return irqd_has(d, IRQD_IRQ_STARTED); }
static inline bool irqd_affinity_is_managed(const struct irq_data *d) { return irqd_has(d, IRQD_AFFINITY_MANAGED); }
static inline bool irqd_is_wakeup_set(const struct irq_data *d) { return irqd_has(d, IRQD_WAKEUP_STATE); }
/* Returns the mask itself, not a copy: a write through the pointer changes the line's affinity as
   seen from every level. */
static inline struct cpumask *irq_data_get_affinity_mask(struct irq_data *d) { return &d->common->affinity; }
static inline struct cpumask *irq_data_get_effective_affinity_mask(struct irq_data *d)
{
	return &d->common->effective_affinity;
}
/* Private to this level's chip, unlike handler_data, of which the line has one in the common
   record. */
static inline void *irq_data_get_irq_chip_data(struct irq_data *d) { return d->chip_data; }

__BEGIN_DECLS
extern struct irq_chip no_irq_chip;
extern struct irq_chip dummy_irq_chip;

/* Flow handlers. */
void handle_simple_irq(struct irq_desc *desc);
void handle_untracked_irq(struct irq_desc *desc);
void handle_level_irq(struct irq_desc *desc);
void handle_fasteoi_irq(struct irq_desc *desc);
void handle_fasteoi_nmi(struct irq_desc *desc);
void handle_edge_irq(struct irq_desc *desc);
void handle_percpu_irq(struct irq_desc *desc);
void handle_percpu_devid_irq(struct irq_desc *desc);
void handle_percpu_devid_fasteoi_nmi(struct irq_desc *desc);
void handle_bad_irq(struct irq_desc *desc);
/* Takes the line number, not the descriptor, so it doesn't fit irq_flow_handler_t and can't be
   installed like the handlers above. */
void handle_nested_irq(unsigned int irq);

/* Set-up by number. */
int irq_set_chip(unsigned int irq, struct irq_chip *chip);
int irq_set_irq_type(unsigned int irq, unsigned int type);
int irq_set_handler_data(unsigned int irq, void *data);
int irq_set_chip_data(unsigned int irq, void *data);
int irq_set_msi_desc_off(unsigned int irq_base, unsigned int irq_offset, struct msi_desc *entry);
int irq_set_msi_desc(unsigned int irq, struct msi_desc *entry);
struct irq_data *irq_get_irq_data(unsigned int irq);
void __irq_set_handler(unsigned int irq, irq_flow_handler_t handle, int is_chained, const char *name);
void irq_set_chained_handler_and_data(unsigned int irq, irq_flow_handler_t handle, void *data);
void irq_set_chip_and_handler_name(unsigned int irq, struct irq_chip *chip, irq_flow_handler_t handle,
				   const char *name);
/* The bits to clear come before the bits to set, and both are unsigned long, so swapped arguments
   compile without complaint. */
void irq_modify_status(unsigned int irq, unsigned long clr, unsigned long set);

/* Forwarding to the parent level of a hierarchy. */
void irq_chip_enable_parent(struct irq_data *data);
void irq_chip_disable_parent(struct irq_data *data);
void irq_chip_ack_parent(struct irq_data *data);
void irq_chip_mask_parent(struct irq_data *data);
void irq_chip_mask_ack_parent(struct irq_data *data);
void irq_chip_unmask_parent(struct irq_data *data);
void irq_chip_eoi_parent(struct irq_data *data);
int irq_chip_set_affinity_parent(struct irq_data *data, const struct cpumask *dest, bool force);
int irq_chip_set_type_parent(struct irq_data *data, unsigned int type);
int irq_chip_set_vcpu_affinity_parent(struct irq_data *data, void *vcpu_info);
int irq_chip_set_wake_parent(struct irq_data *data, unsigned int on);
int irq_chip_retrigger_hierarchy(struct irq_data *data);
int irq_chip_set_parent_state(struct irq_data *data, enum irqchip_irq_state which, bool val);
int irq_chip_get_parent_state(struct irq_data *data, enum irqchip_irq_state which, bool *state);
int irq_chip_request_resources_parent(struct irq_data *data);
void irq_chip_release_resources_parent(struct irq_data *data);

void irq_cpu_online(void);
void irq_cpu_offline(void);
int irq_chip_compose_msi_msg(struct irq_data *data, struct msi_msg *msg);
/* CPU hotplug: the dying CPU moves its interrupts away (interrupts off, on that CPU); a CPU
 * that came online takes back the managed interrupts bound to it. */
void irq_migrate_all_off_this_cpu(void);
int irq_affinity_online_cpu(unsigned int cpu);
int irq_chip_pm_get(struct irq_data *data);
int irq_chip_pm_put(struct irq_data *data);

/* Chips whose acknowledge has nothing to do, and the one for lines nobody set up. */
void irq_chip_ack_bad(struct irq_data *data);
__END_DECLS

static inline void irq_set_chip_and_handler(unsigned int irq, struct irq_chip *chip, irq_flow_handler_t handle)
{
	irq_set_chip_and_handler_name(irq, chip, handle, NULL);
}
static inline void irq_set_handler(unsigned int irq, irq_flow_handler_t handle)
{
	/* The 0 is is_chained: this installs an ordinary handler, and chained ones go through
	   irq_set_chained_handler_and_data. */
	__irq_set_handler(irq, handle, 0, NULL);
}
static inline void irq_set_status_flags(unsigned int irq, unsigned long set) { irq_modify_status(irq, 0, set); }
static inline void irq_clear_status_flags(unsigned int irq, unsigned long clr) { irq_modify_status(irq, clr, 0); }
static inline void irq_set_noprobe(unsigned int irq) { irq_modify_status(irq, 0, IRQ_NOPROBE); }
static inline void irq_set_nested_thread(unsigned int irq, bool nest)
{
	/* nest decides whether the bit goes in as the set or the clear argument. The other argument is
	   0, so no other setting is asked to change, and repeating a call leaves the same result. */
	if (nest)
		irq_modify_status(irq, 0, IRQ_NESTED_THREAD);
	else
		irq_modify_status(irq, IRQ_NESTED_THREAD, 0);
}

#endif
