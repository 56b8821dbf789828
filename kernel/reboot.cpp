// Bringing the system down: the reboot notifiers, the restart handlers the architecture runs
// last, halt, power-off and restart, the reboot call and Ctrl-Alt-Del.
#include <ombri/capability.h>
#include <ombri/cpu.h>
#include <ombri/cpumask.h>
#include <ombri/device.h>
#include <ombri/device/devres.h>
#include <ombri/errno.h>
#include <ombri/fs.h>
#include <ombri/kernel.h>
#include <ombri/kmsg_dump.h>
#include <ombri/mutex.h>
#include <ombri/pid.h>
#include <ombri/printk.h>
#include <ombri/reboot.h>
#include <ombri/sched.h>
#include <ombri/signal.h>
#include <ombri/syscalls.h>
#include <ombri/syscore_ops.h>
#include <ombri/uaccess.h>
#include <ombri/umh.h>
#include <ombri/cmdline.h>
#include <ombri/workqueue.h>
#include <uapi/ombri/reboot.h>

// Takes the running system down in ordered steps. shutdown_prepare runs the blocking notifiers,
// changes system_state, stops user-mode helpers and shuts devices down. The halt, power-off and
// restart paths then move to one CPU, shut the core down, dump the log and call the machine hook.
// The reboot call enters these paths directly, while Ctrl-Alt-Del and the orderly requests go
// through work items because the paths can sleep. emergency_restart skips all the preparation and
// only dumps the log before resetting.
void (*pm_power_off)(void);
void (*pm_power_off_prepare)(void);
int reboot_mode;
int reboot_cpu;
int C_A_D;
struct pid *cad_pid;
char poweroff_cmd[256] = "/sbin/poweroff";

// Atomic, unlike the reboot notifiers: handlers on this chain must not sleep.
ATOMIC_NOTIFIER_HEAD(restart_handler_list);

namespace {
BLOCKING_NOTIFIER_HEAD(reboot_notifier_list);
} // namespace

int register_reboot_notifier(struct notifier_block *nb)
{
	return blocking_notifier_chain_register(&reboot_notifier_list, nb);
}

int unregister_reboot_notifier(struct notifier_block *nb)
{
	return blocking_notifier_chain_unregister(&reboot_notifier_list, nb);
}

namespace {
void devm_unregister_reboot_notifier(void *nb) { unregister_reboot_notifier((struct notifier_block *)nb); }
} // namespace

int devm_register_reboot_notifier(struct device *dev, struct notifier_block *nb)
{
	int err = register_reboot_notifier(nb);
	if (err)
		return err;
	// If the action cannot be recorded, devres runs it at once, so a failed call leaves the
	// notifier unregistered.
	return devm_add_action_or_reset(dev, devm_unregister_reboot_notifier, nb);
}

int register_restart_handler(struct notifier_block *nb)
{
	return atomic_notifier_chain_register(&restart_handler_list, nb);
}

int unregister_restart_handler(struct notifier_block *nb)
{
	return atomic_notifier_chain_unregister(&restart_handler_list, nb);
}

void do_kernel_restart(char *cmd)
{
	atomic_notifier_call_chain(&restart_handler_list, (unsigned long)reboot_mode, cmd);
}

namespace {

// The notifiers go first, while helpers and devices still work. Helpers are disabled before
// device_shutdown so that no new program starts against devices that are going away.
void shutdown_prepare(unsigned long event, enum system_states state, char *cmd)
{
	blocking_notifier_call_chain(&reboot_notifier_list, event, cmd);
	system_state = state;
	usermodehelper_disable();
	device_shutdown();
}

void migrate_to_reboot_cpu(void)
{
	// With hotplug off, the CPU chosen below cannot go offline between the check and the end of
	// the shutdown.
	cpu_hotplug_disable();
	int cpu = reboot_cpu;
	// A reboot_cpu that is out of range or offline falls back to the first online CPU; the range
	// is tested first because the mask has only NR_CPUS bits.
	if (cpu < 0 || cpu >= NR_CPUS || !cpumask_test_cpu((unsigned int)cpu, cpu_online_mask))
		cpu = (int)cpumask_first(cpu_online_mask);
	current->flags |= PF_NO_SETAFFINITY;
	set_cpus_allowed_ptr(current, cpumask_of(cpu));
}

} // namespace

void kernel_restart_prepare(char *cmd)
{
	shutdown_prepare(SYS_RESTART, SYSTEM_RESTART, cmd);
}

void kernel_restart(char *cmd)
{
	kernel_restart_prepare(cmd);
	migrate_to_reboot_cpu();
	syscore_shutdown();
	if (!cmd)
		printk(KERN_EMERG "reboot: Restarting system\n");
	else
		printk(KERN_EMERG "reboot: Restarting system with command '%s'\n", cmd);
	kmsg_dump(KMSG_DUMP_SHUTDOWN);
	machine_restart(cmd);
}

void kernel_halt(void)
{
	shutdown_prepare(SYS_HALT, SYSTEM_HALT, nullptr);
	migrate_to_reboot_cpu();
	syscore_shutdown();
	printk(KERN_EMERG "reboot: System halted\n");
	kmsg_dump(KMSG_DUMP_SHUTDOWN);
	machine_halt();
}

void kernel_power_off(void)
{
	shutdown_prepare(SYS_POWER_OFF, SYSTEM_POWER_OFF, nullptr);
	// Optional hook, run after the devices are down but before the task changes CPU.
	if (pm_power_off_prepare)
		pm_power_off_prepare();
	migrate_to_reboot_cpu();
	syscore_shutdown();
	printk(KERN_EMERG "reboot: Power down\n");
	kmsg_dump(KMSG_DUMP_SHUTDOWN);
	machine_power_off();
	// The hook did not turn the machine off: stop here rather than hand the caller back to
	// user space, where pid 1 ending would panic a system already shut down.
	machine_halt();
}

void emergency_restart(void)
{
	kmsg_dump(KMSG_DUMP_EMERG);
	machine_restart(nullptr);
}

namespace {

// The orderly paths ask user space first: the command's program, started as a helper; the
// wait ends once it runs (or failed to).
int run_cmd(const char *cmd)
{
	// Writable arrays, because envp takes char pointers and string literals are const.
	static char home[] = "HOME=/", path[] = "PATH=/sbin:/bin:/usr/sbin:/usr/bin";
	char *envp[] = {home, path, nullptr};
	char **argv = argv_split(GFP_KERNEL, cmd, nullptr);
	if (!argv)
		return -ENOMEM;
	// A blank command splits into no words, so argv[0] is null and the result is -ENOENT rather
	// than a helper call without a path.
	int ret = argv[0] ? call_usermodehelper(argv[0], argv, envp, UMH_WAIT_EXEC) : -ENOENT;
	argv_free(argv);
	return ret;
}

bool poweroff_force;

void poweroff_work_func(struct work_struct *)
{
	int ret = run_cmd(poweroff_cmd);
	// Without force, a command that fails to start leaves the system running.
	if (ret && poweroff_force) {
		printk(KERN_WARNING "reboot: Failed to start orderly shutdown: forcing the issue\n");
		emergency_sync();
		kernel_power_off();
	}
}
DECLARE_WORK(poweroff_work, poweroff_work_func);

void reboot_work_func(struct work_struct *)
{
	if (run_cmd("/sbin/reboot")) {
		printk(KERN_WARNING "reboot: Failed to start orderly reboot: forcing the issue\n");
		emergency_sync();
		kernel_restart(nullptr);
	}
}
DECLARE_WORK(reboot_work, reboot_work_func);

// Restarting runs blocking notifiers, so it is done from a worker instead of in the caller of
// ctrl_alt_del.
void deferred_cad(struct work_struct *) { kernel_restart(nullptr); }
DECLARE_WORK(cad_work, deferred_cad);

} // namespace

void orderly_poweroff(bool force)
{
	// Only ever raised: an unforced request must not weaken a forced one that is still pending.
	if (force)
		poweroff_force = true;
	schedule_work(&poweroff_work);
}

void orderly_reboot(void) { schedule_work(&reboot_work); }

void ctrl_alt_del(void)
{
	// With C_A_D set the kernel restarts by itself; otherwise cad_pid gets SIGINT and decides, and
	// with neither set the keys do nothing.
	if (C_A_D)
		schedule_work(&cad_work);
	else if (cad_pid)
		kill_pid(cad_pid, SIGINT, 1);
}

SYSCALL_DEFINE4(reboot, int, magic1, int, magic2, unsigned int, cmd, void __user *, arg)
{
	// Every PID namespace belongs to the initial user namespace so far: the capability is
	// asked there.
	if (!capable(CAP_SYS_BOOT))
		return -EPERM;
	if ((unsigned int)magic1 != REBOOT_MAGIC1 ||
	    ((unsigned int)magic2 != REBOOT_MAGIC2 && (unsigned int)magic2 != REBOOT_MAGIC2A &&
	     (unsigned int)magic2 != REBOOT_MAGIC2B && (unsigned int)magic2 != REBOOT_MAGIC2C))
		return -EINVAL;
	// Without a power-off hook the request becomes a halt, decided before the switch so that it
	// takes the whole halt path.
	if (cmd == REBOOT_CMD_POWER_OFF && !pm_power_off)
		cmd = REBOOT_CMD_HALT;

	mutex_lock(&system_transition_mutex);
	long ret = 0;
	switch (cmd) {
	case REBOOT_CMD_RESTART:
		kernel_restart(nullptr);
		break;
	case REBOOT_CMD_CAD_ON:
		C_A_D = 1;
		break;
	case REBOOT_CMD_CAD_OFF:
		C_A_D = 0;
		break;
	case REBOOT_CMD_HALT:
		kernel_halt();
		// do_exit does not return, so control cannot fall into the next case.
		do_exit(0);
	case REBOOT_CMD_POWER_OFF:
		kernel_power_off();
		do_exit(0);
	case REBOOT_CMD_RESTART2: {
		char buf[256];
		// Reads at most 255 bytes, which leaves buf[255] for the terminator; a longer command is
		// cut.
		long n = strncpy_from_user(buf, (const char __user *)arg, sizeof(buf) - 1);
		if (n < 0) {
			ret = -EFAULT;
			break;
		}
		buf[n] = '\0';
		kernel_restart(buf);
		break;
	}
	default:
		ret = -EINVAL;
		break;
	}
	mutex_unlock(&system_transition_mutex);
	return ret;
}
