// SysRq 'o': power the machine off. The key may arrive in interrupt context (a serial break),
// so the power-off, which sleeps, runs from a work item on the first online CPU.
#include <ombri/cpumask.h>
#include <ombri/init.h>
#include <ombri/reboot.h>
#include <ombri/sysrq.h>
#include <ombri/workqueue.h>

namespace {

void do_poweroff(struct work_struct *) { kernel_power_off(); }

DECLARE_WORK(poweroff_work, do_poweroff);

} // namespace

extern "C" void sysrq_poweroff_handler(int key)
{
	// The lowest online CPU: the one the boot leaves up to the last.
	queue_work_on(cpumask_first(cpu_online_mask), system_wq, &poweroff_work);
}

extern "C" const struct sysrq_key_op sysrq_poweroff_op = {
	.handler = sysrq_poweroff_handler,
	.help_msg = "poweroff(o)",
	.action_msg = "Power Off",
	.enable_mask = SYSRQ_ENABLE_BOOT,
};

int __init pm_sysrq_init(void)
{
	register_sysrq_key('o', &sysrq_poweroff_op);
	return 0;
}
subsys_initcall(pm_sysrq_init);
