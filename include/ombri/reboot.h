#ifndef OMBRI_REBOOT_H
#define OMBRI_REBOOT_H

#include <ombri/types.h>

__BEGIN_DECLS
/* Turns the machine off; never returns. */
__noreturn void machine_power_off(void);
__END_DECLS

#endif
