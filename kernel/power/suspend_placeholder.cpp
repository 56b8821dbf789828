// PLACEHOLDER: see include/ombri/suspend.h. The operations are kept for the suspend core;
// nothing calls them yet.
#include <ombri/suspend.h>

const struct platform_suspend_ops *suspend_ops;

void suspend_set_ops(const struct platform_suspend_ops *ops) { suspend_ops = ops; }

int suspend_valid_only_mem(suspend_state_t state) { return state == PM_SUSPEND_MEM; }
