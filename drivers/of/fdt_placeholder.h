/* PLACEHOLDER for the flattened-tree state and address translation, until the device-tree
 * core lands (that work deletes this header and fdt_placeholder.cpp; its own header declares
 * the same names). */
#ifndef DRIVERS_OF_FDT_PLACEHOLDER_H
#define DRIVERS_OF_FDT_PLACEHOLDER_H

#include <ombri/types.h>

#ifndef OF_BAD_ADDR
#define OF_BAD_ADDR (~(u64)0)
#endif

__BEGIN_DECLS
extern void *initial_boot_params;
u64 of_flat_dt_translate_address(unsigned long node);
int early_init_dt_scan_chosen_stdout(void);
__END_DECLS

#endif
