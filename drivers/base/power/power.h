/* What the power core's own files share beyond the driver model's view. */
#pragma once

#include <ombri/sysfs.h>

__BEGIN_DECLS
/* The groups of a device's "power" directory whose files user space writes, ending with
 * null: runtime, wakeup, latency tolerance, resume latency, flags. */
const struct attribute_group *const *power_writable_groups(void);
__END_DECLS
