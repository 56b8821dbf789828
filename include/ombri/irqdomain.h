/* Interrupt domains: the translation between one controller's hardware interrupt numbers
 * and the system's interrupt numbers, flat or stacked into hierarchies. */
#ifndef OMBRI_IRQDOMAIN_H
#define OMBRI_IRQDOMAIN_H

#include <ombri/types.h>
#include <ombri/list.h>
#include <ombri/mutex.h>
#include <ombri/radix-tree.h>
#include <ombri/fwnode.h>
#include <ombri/irq.h>
#include <ombri/of.h>

/* Ties a controller's hardware interrupt numbers to system interrupt numbers through a domain
   object and its table of callbacks. Firmware specifiers arrive as an irq_fwspec, which selects a
   domain by firmware node and bus token and is then decoded into a hardware number and trigger
   type. The inline constructors are thin fronts to __irq_domain_add that differ in how the reverse
   map is sized and bounded. Stacked controllers use one domain per level, linked by the parent
   pointer, and hand allocation on to the level below with the _parent calls. */
#define IRQ_DOMAIN_IRQ_SPEC_PARAMS 16

/* Several domains can share one firmware node, for instance a wired one and an MSI one; the token
   tells them apart in a lookup. ANY is zero, so a zero-filled domain starts without a particular
   bus. */
enum irq_domain_bus_token {
	DOMAIN_BUS_ANY = 0,
	DOMAIN_BUS_WIRED,
	DOMAIN_BUS_GENERIC_MSI,
	DOMAIN_BUS_PCI_MSI,
	DOMAIN_BUS_PLATFORM_MSI,
	DOMAIN_BUS_NEXUS,
	DOMAIN_BUS_IPI,
	DOMAIN_BUS_FSL_MC_MSI,
	DOMAIN_BUS_TI_SCI_INTA_MSI,
	DOMAIN_BUS_WAKEUP,
};

enum {
	IRQ_DOMAIN_FLAG_HIERARCHY = 1U << 0,
	IRQ_DOMAIN_NAME_ALLOCATED = 1U << 1,
	IRQ_DOMAIN_FLAG_IPI_PER_CPU = 1U << 2,
	IRQ_DOMAIN_FLAG_IPI_SINGLE = 1U << 3,
	IRQ_DOMAIN_FLAG_MSI = 1U << 4,
	IRQ_DOMAIN_FLAG_MSI_REMAP = 1U << 5,
	IRQ_DOMAIN_MSI_NOMASK_QUIRK = 1U << 6,
	/* Bits from here up are left to individual controllers, which is why the next name has the
	   same value, 1 << 16. A test for either name therefore answers for both. */
	IRQ_DOMAIN_FLAG_NONCORE = 1U << 16,
	IRQ_DOMAIN_FLAG_BNQE_PDC_WAKEUP = 1U << 16,
	IRQ_DOMAIN_FLAG_BNQE_MPM_WAKEUP = 1U << 17,
};

/* An interrupt specifier independent of the firmware that described it. */
struct irq_fwspec {
	struct fwnode_handle *fwnode;
	/* Says how many entries of param are meaningful, and must not exceed
	   IRQ_DOMAIN_IRQ_SPEC_PARAMS, the 16 cells the array has room for. */
	int param_count;
	u32 param[IRQ_DOMAIN_IRQ_SPEC_PARAMS];
};

struct irq_domain;

/* Two styles share this table. A flat domain works through map, unmap and xlate, one interrupt at
   a time; a hierarchical one uses alloc, free, activate, deactivate and translate, with alloc and
   free taking a run of nr_irqs numbers starting at virq. */
struct irq_domain_ops {
	int (*match)(struct irq_domain *d, struct device_node *node, enum irq_domain_bus_token bus_token);
	int (*select)(struct irq_domain *d, struct irq_fwspec *fwspec, enum irq_domain_bus_token bus_token);
	int (*map)(struct irq_domain *d, unsigned int virq, unsigned long hw);
	void (*unmap)(struct irq_domain *d, unsigned int virq);
	int (*xlate)(struct irq_domain *d, struct device_node *node, const u32 *intspec, unsigned int intsize,
		     unsigned long *out_hwirq, unsigned int *out_type);
	/* The type behind arg is a private agreement between whoever starts the allocation and the
	   domains it passes through; nothing here checks it. */
	int (*alloc)(struct irq_domain *d, unsigned int virq, unsigned int nr_irqs, void *arg);
	void (*free)(struct irq_domain *d, unsigned int virq, unsigned int nr_irqs);
	int (*activate)(struct irq_domain *d, struct irq_data *irqd, bool reserve);
	void (*deactivate)(struct irq_domain *d, struct irq_data *irq_data);
	int (*translate)(struct irq_domain *d, struct irq_fwspec *fwspec, unsigned long *out_hwirq,
			 unsigned int *out_type);
};

/* Ends in a flexible array, so it has to be allocated with room for revmap_size further entries
   and can be neither copied by assignment nor placed in an array. */
struct irq_domain {
	struct list_head link;
	const char *name;
	const struct irq_domain_ops *ops;
	void *host_data;
	unsigned int flags;
	unsigned int mapcount;
	struct fwnode_handle *fwnode;
	enum irq_domain_bus_token bus_token;
	struct irq_domain_chip_generic *gc;
	struct irq_domain *parent;
	/* An exclusive bound: the linear constructor passes its size here, so a domain of 32 lines
	   accepts hardware numbers 0 to 31. A tree domain passes ~0UL. */
	unsigned long hwirq_max;
	unsigned int revmap_direct_max_irq;
	unsigned int revmap_size;
	/* Serves the hardware numbers that have no slot in linear_revmap, which for a tree domain is
	   its whole range because its revmap_size is 0. Sparse or very large number spaces belong
	   here, since a linear map would need a slot for each unused number. */
	struct radix_tree_root revmap_tree;
	struct mutex revmap_tree_mutex;
	unsigned int linear_revmap[];
};

/* The kind decides which inputs of __irq_domain_alloc_fwnode count: REAL takes the address
   pointer, NAMED a name, and NAMED_ID a name with a number. The inline wrappers below fill the
   others with 0 or NULL. */
enum {
	IRQCHIP_FWNODE_REAL,
	IRQCHIP_FWNODE_NAMED,
	IRQCHIP_FWNODE_NAMED_ID,
};

/* The identity of a domain whose controller has no device-tree node of its own. */
struct irqchip_fwnode_id {
	struct fwnode_handle fwnode;
	unsigned int type;
	char *name;
	/* Points at the address and does not hold it, so the variable behind it must outlive its last
	   reader. */
	phys_addr_t *pa;
};

__BEGIN_DECLS
extern const struct fwnode_operations irqchip_fwnode_ops;
extern struct mutex irq_domain_registry_mutex;

struct fwnode_handle *__irq_domain_alloc_fwnode(unsigned int type, int id, const char *name, phys_addr_t *pa);
void irq_domain_free_fwnode(struct fwnode_handle *fwnode);

struct irq_domain *__irq_domain_add(struct fwnode_handle *fwnode, int size, unsigned long hwirq_max,
				    int direct_max, const struct irq_domain_ops *ops, void *host_data);
struct irq_domain *irq_domain_add_simple(struct device_node *of_node, unsigned int size, unsigned int first_irq,
					 const struct irq_domain_ops *ops, void *host_data);
struct irq_domain *irq_domain_add_legacy(struct device_node *of_node, unsigned int size, unsigned int first_irq,
					 unsigned long first_hwirq, const struct irq_domain_ops *ops,
					 void *host_data);
void irq_domain_remove(struct irq_domain *domain);
void irq_domain_update_bus_token(struct irq_domain *domain, enum irq_domain_bus_token bus_token);
struct irq_domain *irq_find_matching_fwspec(struct irq_fwspec *fwspec, enum irq_domain_bus_token bus_token);
bool irq_domain_check_msi_remap(void);
void irq_set_default_host(struct irq_domain *domain);
struct irq_domain *irq_get_default_host(void);

int irq_domain_associate(struct irq_domain *domain, unsigned int irq, unsigned long hwirq);
void irq_domain_associate_many(struct irq_domain *domain, unsigned int irq_base, unsigned long hwirq_base,
			       int count);
unsigned int irq_create_direct_mapping(struct irq_domain *domain);
unsigned int irq_create_mapping(struct irq_domain *domain, unsigned long hwirq);
int irq_create_strict_mappings(struct irq_domain *domain, unsigned int irq_base, unsigned long hwirq_base,
			       int count);
unsigned int irq_find_mapping(struct irq_domain *domain, unsigned long hwirq);
unsigned int irq_create_fwspec_mapping(struct irq_fwspec *fwspec);
unsigned int irq_create_of_mapping(struct of_phandle_args *irq_data);
void irq_dispose_mapping(unsigned int virq);
void of_phandle_args_to_fwspec(struct device_node *np, const u32 *args, unsigned int count,
			       struct irq_fwspec *fwspec);

/* Shares its signature with the xlate callback, as do the two-cell and one-or-two-cell variants,
   so each can be put straight into an ops table. */
int irq_domain_xlate_onecell(struct irq_domain *d, struct device_node *ctrlr, const u32 *intspec,
			     unsigned int intsize, unsigned long *out_hwirq, unsigned int *out_type);
int irq_domain_xlate_twocell(struct irq_domain *d, struct device_node *ctrlr, const u32 *intspec,
			     unsigned int intsize, unsigned long *out_hwirq, unsigned int *out_type);
int irq_domain_xlate_onetwocell(struct irq_domain *d, struct device_node *ctrlr, const u32 *intspec,
				unsigned int intsize, unsigned long *out_hwirq, unsigned int *out_type);
/* Has the shape of the translate callback, not of xlate: the cells come wrapped in an irq_fwspec,
   which also works for firmware nodes outside the device tree. */
int irq_domain_translate_twocell(struct irq_domain *d, struct irq_fwspec *fwspec, unsigned long *out_hwirq,
				 unsigned int *out_type);

/* Hierarchies. */
struct irq_domain *irq_domain_create_hierarchy(struct irq_domain *parent, unsigned int flags, unsigned int size,
					       struct fwnode_handle *fwnode, const struct irq_domain_ops *ops,
					       void *host_data);
struct irq_data *irq_domain_get_irq_data(struct irq_domain *domain, unsigned int virq);
int irq_domain_set_hwirq_and_chip(struct irq_domain *domain, unsigned int virq, unsigned long hwirq,
				  struct irq_chip *chip, void *chip_data);
/* Unlike irq_domain_set_hwirq_and_chip it also takes a flow handler. The handler and its data
   exist once per interrupt, in the descriptor, whereas chip and chip_data exist at each level, so
   one level of a stack should supply the handler. */
void irq_domain_set_info(struct irq_domain *domain, unsigned int virq, unsigned long hwirq, struct irq_chip *chip,
			 void *chip_data, irq_flow_handler_t handler, void *handler_data, const char *handler_name);
void irq_domain_reset_irq_data(struct irq_data *irq_data);
void irq_domain_free_irqs_common(struct irq_domain *domain, unsigned int virq, unsigned int nr_irqs);
void irq_domain_free_irqs_top(struct irq_domain *domain, unsigned int virq, unsigned int nr_irqs);
int irq_domain_alloc_irqs_parent(struct irq_domain *domain, unsigned int irq_base, unsigned int nr_irqs,
				 void *arg);
void irq_domain_free_irqs_parent(struct irq_domain *domain, unsigned int irq_base, unsigned int nr_irqs);
int __irq_domain_alloc_irqs(struct irq_domain *domain, int irq_base, unsigned int nr_irqs, int node, void *arg,
			    bool realloc, const struct irq_affinity_desc *affinity);
void irq_domain_free_irqs(unsigned int virq, unsigned int nr_irqs);
int irq_domain_push_irq(struct irq_domain *domain, int virq, void *arg);
int irq_domain_pop_irq(struct irq_domain *domain, int virq);
int irq_domain_activate_irq(struct irq_data *irq_data, bool reserve);
void irq_domain_deactivate_irq(struct irq_data *irq_data);
__END_DECLS

static inline bool is_fwnode_irqchip(const struct fwnode_handle *fwnode)
{
	/* Compares the address of the ops table, so it relies on a single shared irqchip_fwnode_ops. A
	   null node gives false. */
	return fwnode && fwnode->ops == &irqchip_fwnode_ops;
}
static inline struct fwnode_handle *of_node_to_fwnode(struct device_node *node)
{
	/* The null test matters: taking the member's address from a null node would give a small
	   non-null pointer whenever fwnode is not the first member, and later null checks would miss
	   it. */
	return node ? &node->fwnode : NULL;
}
static inline struct device_node *irq_domain_get_of_node(struct irq_domain *d) { return to_of_node(d->fwnode); }
static inline bool irq_domain_is_hierarchy(const struct irq_domain *d)
{
	return d->flags & IRQ_DOMAIN_FLAG_HIERARCHY;
}
static inline bool irq_domain_bnqe_handle_wakeup(const struct irq_domain *parent)
{
	/* Reads the flags straight away, so the top of a hierarchy, whose parent is null, must not be
	   passed in. */
	return parent->flags & IRQ_DOMAIN_FLAG_BNQE_PDC_WAKEUP;
}
static inline struct fwnode_handle *irq_domain_alloc_named_fwnode(const char *name)
{
	return __irq_domain_alloc_fwnode(IRQCHIP_FWNODE_NAMED, 0, name, NULL);
}
static inline struct fwnode_handle *irq_domain_alloc_named_id_fwnode(const char *name, int id)
{
	return __irq_domain_alloc_fwnode(IRQCHIP_FWNODE_NAMED_ID, id, name, NULL);
}
static inline struct fwnode_handle *irq_domain_alloc_fwnode(phys_addr_t *pa)
{
	return __irq_domain_alloc_fwnode(IRQCHIP_FWNODE_REAL, 0, NULL, pa);
}
static inline struct irq_domain *irq_domain_create_linear(struct fwnode_handle *fwnode, unsigned int size,
							  const struct irq_domain_ops *ops, void *host_data)
{
	/* The size goes in twice, as the number of linear slots and as the exclusive limit on hardware
	   numbers: 64 gives 64 slots for the numbers 0 to 63. */
	return __irq_domain_add(fwnode, (int)size, size, 0, ops, host_data);
}
static inline struct irq_domain *irq_domain_create_tree(struct fwnode_handle *fwnode,
							const struct irq_domain_ops *ops, void *host_data)
{
	/* No linear slots and practically no limit: lookups go through the radix tree. */
	return __irq_domain_add(fwnode, 0, ~0UL, 0, ops, host_data);
}
static inline struct irq_domain *irq_domain_add_linear(struct device_node *of_node, unsigned int size,
						       const struct irq_domain_ops *ops, void *host_data)
{
	return irq_domain_create_linear(of_node_to_fwnode(of_node), size, ops, host_data);
}
static inline struct irq_domain *irq_domain_add_tree(struct device_node *of_node, const struct irq_domain_ops *ops,
						     void *host_data)
{
	return irq_domain_create_tree(of_node_to_fwnode(of_node), ops, host_data);
}
static inline struct irq_domain *irq_domain_add_nomap(struct device_node *of_node, unsigned int max_irq,
						      const struct irq_domain_ops *ops, void *host_data)
{
	/* Neither slots nor tree are called for here: max_irq is both the hardware limit and the
	   direct-mapping limit, for controllers that can be programmed with the system's own interrupt
	   number. */
	return __irq_domain_add(of_node_to_fwnode(of_node), 0, max_irq, (int)max_irq, ops, host_data);
}
static inline struct irq_domain *irq_find_matching_fwnode(struct fwnode_handle *fwnode,
							  enum irq_domain_bus_token bus_token)
{
	/* Zero-filling leaves param_count at 0, so the lookup rests on the node and the bus token
	   alone and a select callback sees no stale cells. */
	struct irq_fwspec fwspec = {};
	fwspec.fwnode = fwnode;
	return irq_find_matching_fwspec(&fwspec, bus_token);
}
static inline struct irq_domain *irq_find_matching_host(struct device_node *node,
							enum irq_domain_bus_token bus_token)
{
	return irq_find_matching_fwnode(of_node_to_fwnode(node), bus_token);
}
static inline struct irq_domain *irq_find_host(struct device_node *node)
{
	/* The order is deliberate: when a node has both a wired and an MSI domain, asking for the
	   wired one first keeps the MSI domain from being picked. The second lookup drops the bus
	   requirement and so finds domains that were never given a token. Null comes back when both
	   fail. */
	struct irq_domain *d = irq_find_matching_host(node, DOMAIN_BUS_WIRED);
	return d ? d : irq_find_matching_host(node, DOMAIN_BUS_ANY);
}
static inline int irq_domain_alloc_irqs(struct irq_domain *domain, unsigned int nr_irqs, int node, void *arg)
{
	/* A base of -1 leaves the choice of numbers open, realloc is false because no descriptors
	   exist yet for them, and a null affinity asks for no particular CPU placement. */
	return __irq_domain_alloc_irqs(domain, -1, nr_irqs, node, arg, false, NULL);
}

#endif
