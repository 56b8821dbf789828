/* Device links: a consumer device that may only probe while its supplier is bound, and whose
 * supplier is unbound only after it. */
#ifndef OMBRI_DEVICE_LINKS_H
#define OMBRI_DEVICE_LINKS_H

#include <ombri/types.h>
#include <ombri/kref.h>
#include <ombri/list.h>
#include <ombri/refcount.h>

struct device;

#define DL_FLAG_STATELESS 0x01U
#define DL_FLAG_AUTOREMOVE_CONSUMER 0x02U
#define DL_FLAG_PM_RUNTIME 0x04U
#define DL_FLAG_RPM_ACTIVE 0x08U
#define DL_FLAG_AUTOREMOVE_SUPPLIER 0x10U
#define DL_FLAG_AUTOPROBE_CONSUMER 0x20U
#define DL_FLAG_MANAGED 0x40U
#define DL_FLAG_SYNC_STATE_ONLY 0x80U

enum device_link_state {
	DL_STATE_NONE = -1,
	DL_STATE_DORMANT = 0,
	DL_STATE_AVAILABLE,
	DL_STATE_CONSUMER_PROBE,
	DL_STATE_ACTIVE,
	DL_STATE_SUPPLIER_UNBIND,
};

__BEGIN_DECLS
struct device_link *device_link_add(struct device *consumer, struct device *supplier, u32 flags);
void device_link_del(struct device_link *link);
void device_link_remove(void *consumer, struct device *supplier);
__END_DECLS

#endif
