/* Interrupts described by the device tree: parsing specifiers, mapping them through the
 * interrupt domains, and the start-up of the controllers in parent-before-child order. */
#ifndef OMBRI_OF_IRQ_H
#define OMBRI_OF_IRQ_H

#include <ombri/of.h>
#include <ombri/ioport.h>

typedef int (*of_irq_init_cb_t)(struct device_node *node, struct device_node *parent);

__BEGIN_DECLS
struct device_node *of_irq_find_parent(struct device_node *child);
int of_irq_parse_one(struct device_node *device, int index, struct of_phandle_args *out_irq);
int of_irq_parse_raw(const __be32 *addr, struct of_phandle_args *out_irq);
unsigned int irq_of_parse_and_map(struct device_node *dev, int index);
int of_irq_get(struct device_node *dev, int index);
int of_irq_get_byname(struct device_node *dev, const char *name);
int of_irq_count(struct device_node *dev);
int of_irq_to_resource(struct device_node *dev, int index, struct resource *r);
int of_irq_to_resource_table(struct device_node *dev, struct resource *res, int nr_irqs);
void of_irq_init(const struct of_device_id *matches);
__END_DECLS

#endif
