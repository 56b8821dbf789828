/* The EFI System Resource Table as the firmware lays it out, and the two steps that read
 * it: the check at boot and the publication in sysfs. */
#ifndef DRIVERS_FIRMWARE_EFI_ESRT_INTERNAL_H
#define DRIVERS_FIRMWARE_EFI_ESRT_INTERNAL_H

#include <ombri/efi.h>

struct efi_system_resource_table {
	u32 fw_resource_count;
	u32 fw_resource_count_max;
	u64 fw_resource_version;
	/* entries follow */
};
static_assert(sizeof(struct efi_system_resource_table) == 16, "the ESRT header is 16 bytes");

typedef struct {
	efi_guid_t fw_class;
	u32 fw_type;
	u32 fw_version;
	u32 lowest_supported_fw_version;
	u32 capsule_flags;
	u32 last_attempt_version;
	u32 last_attempt_status;
} efi_system_resource_entry_v1_t;
static_assert(sizeof(efi_system_resource_entry_v1_t) == 40, "ESRT entries are 40 bytes");

__BEGIN_DECLS
/* Where the checked table lies; 0 when there is none to publish. */
extern phys_addr_t esrt_data;
extern size_t esrt_data_size;
int esrt_sysfs_init(void);
__END_DECLS

#endif
