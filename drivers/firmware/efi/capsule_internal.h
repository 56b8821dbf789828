/* The capsule block lists, laid out apart from their allocation so tests can read them. */
#ifndef DRIVERS_FIRMWARE_EFI_CAPSULE_INTERNAL_H
#define DRIVERS_FIRMWARE_EFI_CAPSULE_INTERNAL_H

#include <ombri/efi.h>
#include <ombri/notifier.h>

__BEGIN_DECLS
/* On the reboot chain from the core level on: once a reboot began no capsule is taken. */
extern struct notifier_block efi_capsule_reboot_nb;
/* List pages needed for this many data pages. */
unsigned long efi_capsule_block_lists(unsigned long pages);
/* Fills the lists (virtual addresses in lists, physical in list_phys) for the image's pages. */
void efi_capsule_fill_lists(efi_capsule_block_desc_t *const *lists, const phys_addr_t *list_phys,
			    unsigned long nr_lists, const phys_addr_t *pages, u64 imagesize);
__END_DECLS

#endif
