#ifndef OMBRI_REBOOT_H
#define OMBRI_REBOOT_H

#include <ombri/notifier.h>
#include <ombri/types.h>

__BEGIN_DECLS
/* Masks interrupts, stops the other CPUs and calls the installed power-off hook; returns
 * when there is none, or when it did not turn the machine off. */
void machine_power_off(void);
/* Restarts the machine through the restart handlers; never returns. */
__noreturn void machine_restart(char *cmd);
/* Masks interrupts, stops the other CPUs and spins for ever. */
__noreturn void machine_halt(void);
/* Takes every CPU but the boot CPU offline before a restart or power-off. */
void machine_shutdown(void);

/* The platform's way to turn the machine off (the firmware interface installs it). */
extern void (*pm_power_off)(void);
/* The kind of restart the handlers are asked for. */
extern int reboot_mode;
/* Adds a handler to the restart chain, run by priority with reboot_mode and the command. */
int register_restart_handler(struct notifier_block *nb);
void do_kernel_restart(char *cmd);
__END_DECLS

#endif
