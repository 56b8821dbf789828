/* Hardware spinlocks: locks shared with the SoC's other processors, taken by id.
 *
 * PLACEHOLDER until the hardware-spinlock framework lands (it replaces this header and deletes
 * drivers/hwspinlock/hwspinlock_placeholder.cpp). No provider can register yet, so no lock
 * can be had: a device-tree node that names one must wait for its provider (-EPROBE_DEFER),
 * a node without "hwlocks" has none (-ENOENT), and a request by id finds nothing. */
#ifndef OMBRI_HWSPINLOCK_H
#define OMBRI_HWSPINLOCK_H

#include <ombri/types.h>

struct hwspinlock;
struct device_node;

__BEGIN_DECLS
int of_hwspin_lock_get_id(struct device_node *np, int index);
struct hwspinlock *hwspin_lock_request_specific(unsigned int id);
int hwspin_lock_free(struct hwspinlock *hwlock);
int hwspin_lock_timeout(struct hwspinlock *hwlock, unsigned int to);
int hwspin_lock_timeout_irq(struct hwspinlock *hwlock, unsigned int to);
int hwspin_lock_timeout_irqsave(struct hwspinlock *hwlock, unsigned int to, unsigned long *flags);
void hwspin_unlock(struct hwspinlock *hwlock);
void hwspin_unlock_irq(struct hwspinlock *hwlock);
void hwspin_unlock_irqrestore(struct hwspinlock *hwlock, unsigned long *flags);
__END_DECLS

#endif
