// PLACEHOLDER: see <ombri/hwspinlock.h>. Without a provider there is no lock record, so the
// take and release operations can only be handed a lock that does not exist.
#include <ombri/bug.h>
#include <ombri/errno.h>
#include <ombri/hwspinlock.h>
#include <ombri/of.h>

int of_hwspin_lock_get_id(struct device_node *np, int index)
{
	if (index < 0 || !np || !of_find_property(np, "hwlocks", nullptr))
		return -ENOENT;
	return -EPROBE_DEFER;
}

struct hwspinlock *hwspin_lock_request_specific(unsigned int) { return nullptr; }

int hwspin_lock_free(struct hwspinlock *) { return -EINVAL; }

int hwspin_lock_timeout(struct hwspinlock *hwlock, unsigned int)
{
	WARN_ON(!hwlock);
	return -EINVAL;
}

int hwspin_lock_timeout_irq(struct hwspinlock *hwlock, unsigned int to) { return hwspin_lock_timeout(hwlock, to); }

int hwspin_lock_timeout_irqsave(struct hwspinlock *hwlock, unsigned int to, unsigned long *)
{
	return hwspin_lock_timeout(hwlock, to);
}

void hwspin_unlock(struct hwspinlock *hwlock) { WARN_ON(!hwlock); }
void hwspin_unlock_irq(struct hwspinlock *hwlock) { hwspin_unlock(hwlock); }
void hwspin_unlock_irqrestore(struct hwspinlock *hwlock, unsigned long *) { hwspin_unlock(hwlock); }
