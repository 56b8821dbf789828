/* The SoC vendor's external bus interface (EBI2): chip selects and their timings. */
#ifndef OMBRI_BNQE_EBI2_H
#define OMBRI_BNQE_EBI2_H

#include <ombri/types.h>

struct device_node;

__BEGIN_DECLS
/* Enables and times the chip select of every available child of np from its properties,
 * over the mapped chip-select word (ebi2_base) and configuration block (xmem): the number
 * of chip selects configured, or the error of a child without "reg". */
int bnqe_ebi2_setup_chipselects(struct device_node *np, void *ebi2_base, void *xmem);
__END_DECLS

#endif
