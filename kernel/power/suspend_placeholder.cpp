// PLACEHOLDER: see include/ombri/suspend.h. The operations are kept for the suspend core;
// nothing calls them yet. The PM notifier chain is served in full.
#include <ombri/suspend.h>
#include <ombri/notifier.h>

const struct platform_suspend_ops *suspend_ops;

void suspend_set_ops(const struct platform_suspend_ops *ops) { suspend_ops = ops; }

int suspend_valid_only_mem(suspend_state_t state) { return state == PM_SUSPEND_MEM; }

namespace {
BLOCKING_NOTIFIER_HEAD(pm_chain_head);
} // namespace

int register_pm_notifier(struct notifier_block *nb) { return blocking_notifier_chain_register(&pm_chain_head, nb); }

int unregister_pm_notifier(struct notifier_block *nb) { return blocking_notifier_chain_unregister(&pm_chain_head, nb); }

int pm_notify(unsigned long event) { return notifier_to_errno(blocking_notifier_call_chain(&pm_chain_head, event, nullptr)); }
