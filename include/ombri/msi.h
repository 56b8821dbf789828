/* Message-signalled interrupts: a device's vector blocks (MSI descriptors, kept on the
 * device's MSI list), the message each vector writes, and the generic MSI domain layer that
 * turns a device's descriptors into stacked interrupts and keeps every message in step with
 * the routing below it. */
#ifndef OMBRI_MSI_H
#define OMBRI_MSI_H

#include <ombri/types.h>
#include <ombri/list.h>
#include <ombri/device.h>
#include <ombri/irqdesc.h>
#include <ombri/irqdomain.h>

/* The doorbell write of one vector: the address a device writes and the value it writes. */
struct msi_msg {
	u32 address_lo;
	u32 address_hi;
	u32 data;
};
static_assert(sizeof(struct msi_msg) == 12, "msi_msg layout");

/* One block of vectors of a device. */
struct msi_desc {
	struct list_head list;
	unsigned int irq;		/* first interrupt of the block; 0 = not allocated */
	unsigned int nvec_used;
	struct device *dev;
	struct msi_msg msg;
	struct irq_affinity_desc *affinity;	/* nvec_used entries, or none */
	union {
		u8 attrib_word;
		struct {
			u8 is_msix : 1;
			u8 multiple : 3;
			u8 multi_cap : 3;
			u8 maskbit : 1;
		} msi_attrib;
	};
};
static_assert(sizeof(struct irq_affinity_desc) == 16, "one affinity entry per vector");

/* The allocation argument an MSI domain hands down its hierarchy; the layer below owns the
 * scratch words (the ITS: the DeviceID and then its device record). */
typedef struct msi_alloc_info {
	struct msi_desc *desc;
	unsigned long hwirq;
	u32 flags;
	u32 scratch_id;
	union {
		unsigned long ul;
		void *ptr;
	} scratchpad[1];
} msi_alloc_info_t;
static_assert(sizeof(msi_alloc_info_t) == 32, "msi_alloc_info_t layout");

struct msi_domain_info;

struct msi_domain_ops {
	unsigned long (*get_hwirq)(struct msi_domain_info *info, msi_alloc_info_t *arg);
	int (*msi_init)(struct irq_domain *domain, struct msi_domain_info *info, unsigned int virq,
			unsigned long hwirq, msi_alloc_info_t *arg);
	void (*msi_free)(struct irq_domain *domain, struct msi_domain_info *info, unsigned int virq);
	int (*msi_check)(struct irq_domain *domain, struct msi_domain_info *info, struct device *dev);
	int (*msi_prepare)(struct irq_domain *domain, struct device *dev, int nvec, msi_alloc_info_t *arg);
	void (*msi_finish)(msi_alloc_info_t *arg, int retval);
	void (*set_desc)(msi_alloc_info_t *arg, struct msi_desc *desc);
	int (*handle_error)(struct irq_domain *domain, struct msi_desc *desc, int error);
};

struct msi_domain_info {
	u32 flags;
	struct msi_domain_ops *ops;
	struct irq_chip *chip;
	void *chip_data;
	irq_flow_handler_t handler;
	void *handler_data;
	const char *handler_name;
	void *data;
};

enum {
	MSI_FLAG_USE_DEF_DOM_OPS = 1U << 0,
	MSI_FLAG_USE_DEF_CHIP_OPS = 1U << 1,
	MSI_FLAG_MULTI_PCI_MSI = 1U << 2,
	MSI_FLAG_PCI_MSIX = 1U << 3,
	MSI_FLAG_ACTIVATE_EARLY = 1U << 4,
	MSI_FLAG_MUST_REACTIVATE = 1U << 5,
	MSI_FLAG_LEVEL_CAPABLE = 1U << 6,
};

#define dev_to_msi_list(dev) (&(dev)->msi_list)
#define first_msi_entry(dev) list_first_entry(dev_to_msi_list((dev)), struct msi_desc, list)
#define for_each_msi_entry(desc, dev) list_for_each_entry((desc), dev_to_msi_list((dev)), list)
#define for_each_msi_vector(desc, __irq, dev)                                                       \
	for_each_msi_entry((desc), (dev))                                                          \
		if ((desc)->irq)                                                                   \
			for (__irq = (desc)->irq; __irq < ((desc)->irq + (desc)->nvec_used); __irq++)

static inline struct device *msi_desc_to_dev(struct msi_desc *desc) { return desc->dev; }
static inline void msi_desc_set_irq(struct msi_desc *entry, unsigned int irq) { entry->irq = irq; }
static inline struct irq_domain *dev_get_msi_domain(const struct device *dev)
{
	return static_cast<struct irq_domain *>(dev->msi_domain);
}
static inline void dev_set_msi_domain(struct device *dev, struct irq_domain *d) { dev->msi_domain = d; }

__BEGIN_DECLS
struct msi_desc *alloc_msi_entry(struct device *dev, int nvec, const struct irq_affinity_desc *affinity);
void free_msi_entry(struct msi_desc *entry);
void __get_cached_msi_msg(struct msi_desc *entry, struct msi_msg *msg);
void get_cached_msi_msg(unsigned int irq, struct msi_msg *msg);

struct irq_domain *msi_create_irq_domain(struct fwnode_handle *fwnode, struct msi_domain_info *info,
					 struct irq_domain *parent);
int msi_domain_prepare_irqs(struct irq_domain *domain, struct device *dev, int nvec, msi_alloc_info_t *args);
int msi_domain_populate_irqs(struct irq_domain *domain, struct device *dev, int virq, int nvec,
			     msi_alloc_info_t *args);
int msi_domain_alloc_irqs(struct irq_domain *domain, struct device *dev, int nvec);
void msi_domain_free_irqs(struct irq_domain *domain, struct device *dev);
struct msi_domain_info *msi_get_domain_info(struct irq_domain *domain);
int msi_domain_set_affinity(struct irq_data *data, const struct cpumask *mask, bool force);

/* MSIs described by the device tree: request ids through "msi-map", and the domain a
 * device's "msi-parent" names for a bus. */
u32 of_msi_map_rid(struct device *dev, struct device_node *msi_np, u32 rid_in);
struct irq_domain *of_msi_map_get_device_domain(struct device *dev, u32 rid);
struct irq_domain *of_msi_get_domain(struct device *dev, struct device_node *np, enum irq_domain_bus_token token);
void of_msi_configure(struct device *dev, struct device_node *np);
__END_DECLS

#endif
