#ifndef OMBRI_REBOOT_H
#define OMBRI_REBOOT_H

#include <ombri/notifier.h>
#include <ombri/types.h>

/* The events of the reboot notifier chain. */
#define SYS_DOWN 0x0001
#define SYS_RESTART SYS_DOWN
#define SYS_HALT 0x0002
#define SYS_POWER_OFF 0x0003

/* The kinds of restart reboot_mode names. */
enum reboot_mode {
	REBOOT_UNDEFINED = -1,
	REBOOT_COLD = 0,
	REBOOT_WARM,
	REBOOT_HARD,
	REBOOT_SOFT,
	REBOOT_GPIO,
};

struct device;
struct mutex;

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
extern void (*pm_power_off_prepare)(void);
/* The kind of restart the handlers are asked for, and the CPU that brings the system down. */
extern int reboot_mode;
extern int reboot_cpu;
/* Ctrl-Alt-Del: 0 signals the init process, 1 restarts at once. */
extern int C_A_D;
extern struct pid *cad_pid;
extern struct mutex system_transition_mutex;
extern char poweroff_cmd[256];

int register_reboot_notifier(struct notifier_block *nb);
int unregister_reboot_notifier(struct notifier_block *nb);
int devm_register_reboot_notifier(struct device *dev, struct notifier_block *nb);
/* Adds a handler to the restart chain, run by priority with reboot_mode and the command. */
int register_restart_handler(struct notifier_block *nb);
/* The chain itself: the architecture's restart runs it last, highest priority first. */
extern struct atomic_notifier_head restart_handler_list;
int unregister_restart_handler(struct notifier_block *nb);
void do_kernel_restart(char *cmd);

void kernel_restart_prepare(char *cmd);
void kernel_restart(char *cmd);
void kernel_halt(void);
void kernel_power_off(void);
void emergency_restart(void);
void orderly_poweroff(bool force);
void orderly_reboot(void);
void ctrl_alt_del(void);
__END_DECLS

#endif
