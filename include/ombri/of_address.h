/* Device-tree addresses: translation to CPU and DMA addresses, resources, PCI ranges. */
#ifndef OMBRI_OF_ADDRESS_H
#define OMBRI_OF_ADDRESS_H

#include <ombri/of.h>
#include <ombri/ioport.h>

struct of_pci_range_parser {
	struct device_node *node;
	const __be32 *range;
	const __be32 *end;
	int np;
	int pna;
	bool dma;
};

struct of_pci_range {
	u32 pci_space;
	u64 pci_addr;
	u64 cpu_addr;
	u64 size;
	u32 flags;
};

#define for_each_of_pci_range(parser, range) \
	for (; of_pci_range_parser_one(parser, range);)

__BEGIN_DECLS
u64 of_translate_address(struct device_node *dev, const __be32 *in_addr);
u64 of_translate_dma_address(struct device_node *dev, const __be32 *in_addr);
const __be32 *of_get_address(struct device_node *dev, int index, u64 *size, unsigned int *flags);
int of_address_to_resource(struct device_node *dev, int index, struct resource *r);
/* Maps the index-th "reg" range of the node as device memory; NULL when it cannot. */
void *of_iomap(struct device_node *node, int index);
/* Claims the window of "reg" entry index under name (the node's name when NULL) and maps
 * it; an error pointer: -EINVAL without the entry, -EBUSY when claimed, -ENOMEM. */
void *of_io_request_and_map(struct device_node *np, int index, const char *name);
struct device_node *of_find_matching_node_by_address(struct device_node *from, const struct of_device_id *matches,
						     u64 base_address);
const __be32 *of_get_pci_address(struct device_node *dev, int bar_no, u64 *size, unsigned int *flags);
int of_pci_address_to_resource(struct device_node *dev, int bar, struct resource *r);
int of_pci_range_parser_init(struct of_pci_range_parser *parser, struct device_node *node);
int of_pci_dma_range_parser_init(struct of_pci_range_parser *parser, struct device_node *node);
struct of_pci_range *of_pci_range_parser_one(struct of_pci_range_parser *parser, struct of_pci_range *range);
int of_pci_range_to_resource(struct of_pci_range *range, struct device_node *np, struct resource *res);
int of_dma_get_range(struct device_node *np, u64 *dma_addr, u64 *paddr, u64 *size);
bool of_dma_is_coherent(struct device_node *np);
bool of_dma_is_coherent_hint_cached(struct device_node *np);
__END_DECLS

#endif
