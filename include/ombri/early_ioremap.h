/* Mappings of device registers before the kernel's page tables are final. */
#ifndef OMBRI_EARLY_IOREMAP_H
#define OMBRI_EARLY_IOREMAP_H

#include <ombri/types.h>

__BEGIN_DECLS
/* Device memory; NULL when no mapping can be made. */
void *early_ioremap(phys_addr_t phys, unsigned long size);
__END_DECLS

#endif
