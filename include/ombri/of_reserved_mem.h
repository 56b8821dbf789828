/* Reserved memory regions: the children of "/reserved-memory", recorded by the early scan,
 * placed and set up at boot. */
#ifndef OMBRI_OF_RESERVED_MEM_H
#define OMBRI_OF_RESERVED_MEM_H

#include <ombri/of.h>

struct device;
struct reserved_mem_ops;

struct reserved_mem {
	const char *name;
	unsigned long fdt_node;
	unsigned long phandle;
	const struct reserved_mem_ops *ops;
	phys_addr_t base;
	phys_addr_t size;
	void *priv;
};

struct reserved_mem_ops {
	int (*device_init)(struct reserved_mem *rmem, struct device *dev);
	void (*device_release)(struct reserved_mem *rmem, struct device *dev);
};

typedef int (*reservedmem_of_init_fn)(struct reserved_mem *rmem);

#define MAX_RESERVED_REGIONS 64

/* A set-up hook for regions compatible with compat, found in table order at boot. */
#define RESERVEDMEM_OF_DECLARE(tag, compat, init) \
	static_assert(sizeof(reservedmem_of_init_fn) == sizeof(&(init)), "set-up hook type"); \
	__attribute__((__used__, __retain__, __section__("__reservedmem_of_table"), __aligned__(8))) \
	static const struct of_device_id __reservedmem_of_table_##tag = { \
		.name = "", .type = "", .compatible = compat, .data = (const void *)(reservedmem_of_init_fn)(init)}

__BEGIN_DECLS
extern struct reserved_mem reserved_mem[MAX_RESERVED_REGIONS];
extern int reserved_mem_count;

void fdt_reserved_mem_save_node(unsigned long node, const char *uname, phys_addr_t base, phys_addr_t size);
void fdt_init_reserved_mem(void);
struct reserved_mem *of_reserved_mem_lookup(struct device_node *np);

/* Attach to dev the region entry idx of np's "memory-region" names, through the region's
 * device_init hook; release undoes the device's latest attachment. */
int of_reserved_mem_device_init_by_idx(struct device *dev, struct device_node *np, int idx);
int of_reserved_mem_device_init(struct device *dev);
void of_reserved_mem_device_release(struct device *dev);
__END_DECLS

#endif
