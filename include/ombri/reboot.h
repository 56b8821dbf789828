#ifndef OMBRI_REBOOT_H
#define OMBRI_REBOOT_H

#include <ombri/types.h>

__BEGIN_DECLS
/* Turns the machine off; never returns. */
__noreturn void machine_power_off(void);
/* Restarts the machine; never returns. */
__noreturn void machine_restart(char *cmd);
__END_DECLS

#endif
