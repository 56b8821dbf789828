/* The boot-time probe of the interrupt controllers. */
#ifndef OMBRI_IRQCHIP_H
#define OMBRI_IRQCHIP_H

#include <ombri/types.h>

__BEGIN_DECLS
void irqchip_init(void);
__END_DECLS

#endif
