// PLACEHOLDER for early_ioremap in the host build, until register models can stand behind a
// physical address (that work replaces this file). Nothing can be mapped: callers see the
// failure they would see with no mapping slot left.
#include <ombri/early_ioremap.h>

void *early_ioremap(phys_addr_t phys, unsigned long size) { return nullptr; }
