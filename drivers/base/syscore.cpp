// System-core operations: suspended last registered first, resumed in registration order,
// shut down last registered first.
#include <ombri/pm_wakeup.h>
#include <ombri/syscore_ops.h>
#include <ombri/bug.h>
#include <ombri/errno.h>
#include <ombri/init.h>
#include <ombri/irqflags.h>
#include <ombri/mutex.h>
#include <ombri/printk.h>
#include <ombri/wakeup_reason.h>

namespace {

LIST_HEAD(syscore_list);
DEFINE_MUTEX(syscore_lock);

} // namespace

void register_syscore_ops(struct syscore_ops *ops)
{
	mutex_lock(&syscore_lock);
	list_add_tail(&ops->node, &syscore_list);
	mutex_unlock(&syscore_lock);
}

void unregister_syscore_ops(struct syscore_ops *ops)
{
	mutex_lock(&syscore_lock);
	list_del(&ops->node);
	mutex_unlock(&syscore_lock);
}

// Runs on the last CPU with interrupts off, so the list is walked without its lock.
int syscore_suspend(void)
{
	struct syscore_ops *ops;
	int ret = 0;
	if (pm_wakeup_pending())
		return -EBUSY;
	WARN_ONCE(!irqs_disabled(), "Interrupts enabled before system core suspend.\n");
	list_for_each_entry_reverse(ops, &syscore_list, node) {
		if (!ops->suspend)
			continue;
		if (initcall_debug)
			pr_info("PM: Calling %pS\n", (void *)ops->suspend);
		ret = ops->suspend();
		if (ret)
			goto err_out;
		WARN_ONCE(!irqs_disabled(), "Interrupts enabled after %pS\n", (void *)ops->suspend);
	}
	return 0;
err_out:
	log_suspend_abort_reason("System core suspend callback %pS failed", (void *)ops->suspend);
	pr_err("PM: System core suspend callback %pS failed.\n", (void *)ops->suspend);
	// Those after the failed one in the list were suspended before it.
	for (ops = list_next_entry(ops, node); &ops->node != &syscore_list; ops = list_next_entry(ops, node))
		if (ops->resume)
			ops->resume();
	return ret;
}

void syscore_resume(void)
{
	struct syscore_ops *ops;
	WARN_ONCE(!irqs_disabled(), "Interrupts enabled before system core resume.\n");
	list_for_each_entry(ops, &syscore_list, node) {
		if (!ops->resume)
			continue;
		if (initcall_debug)
			pr_info("PM: Calling %pS\n", (void *)ops->resume);
		ops->resume();
		WARN_ONCE(!irqs_disabled(), "Interrupts enabled after %pS\n", (void *)ops->resume);
	}
}

void syscore_shutdown(void)
{
	struct syscore_ops *ops;
	mutex_lock(&syscore_lock);
	list_for_each_entry_reverse(ops, &syscore_list, node) {
		if (!ops->shutdown)
			continue;
		if (initcall_debug)
			pr_info("PM: Calling %pS\n", (void *)ops->shutdown);
		ops->shutdown();
	}
	mutex_unlock(&syscore_lock);
}
