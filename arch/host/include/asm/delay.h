/* Busy-wait delays on the host port. */
#ifndef ASM_HOST_DELAY_H
#define ASM_HOST_DELAY_H

#include <ombri/types.h>

/* One turn of a busy-wait delay. The modelled counter moves only when a test moves it, so
 * a CPU spinning on it would wait for ever: here the spin itself is what passes the time. */
__BEGIN_DECLS
void host_delay_spin(void);
__END_DECLS

static inline void arch_delay_spin(void) { host_delay_spin(); }

#endif
