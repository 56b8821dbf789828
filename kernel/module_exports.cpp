// The core services loadable modules link against that are not exported beside their
// definitions: the kernel log and static keys.
#include <ombri/export.h>
#include <ombri/jump_label.h>
#include <ombri/printk.h>

EXPORT_SYMBOL(printk);
EXPORT_SYMBOL(static_key_enable);
EXPORT_SYMBOL(static_key_disable);
EXPORT_SYMBOL(static_key_count);
