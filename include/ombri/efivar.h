/* The layer under every kernel user of UEFI variables (the variable file system, the
 * persistent crash store, the capsule and boot-entry tools): one registered set of
 * variable operations, entries that the users keep in their own lists, a scan of the
 * firmware's variables, and checks on writes to the boot-critical ones. */
#ifndef OMBRI_EFIVAR_H
#define OMBRI_EFIVAR_H

#include <ombri/efi.h>
#include <ombri/kobject.h>
#include <ombri/list.h>
#include <ombri/workqueue.h>

#define EFI_VAR_NAME_LEN 1024

struct efivar_operations {
	efi_get_variable_t *get_variable;
	efi_get_next_variable_t *get_next_variable;
	efi_set_variable_t *set_variable;
	efi_set_variable_t *set_variable_nonblocking;
	efi_query_variable_store_t *query_variable_store;
};

struct efivars {
	struct kset *kset;
	struct kobject *kobject;
	const struct efivar_operations *ops;
};

/* One variable as its users hold it; the layout is the variable file system's. */
struct __packed efi_variable {
	efi_char16_t VariableName[EFI_VAR_NAME_LEN / sizeof(efi_char16_t)];
	efi_guid_t VendorGuid;
	unsigned long DataSize;
	u8 Data[1024];
	efi_status_t Status;
	u32 Attributes;
};
static_assert(sizeof(struct efi_variable) == 2084, "variable records are 2084 bytes");

struct efivar_entry {
	struct efi_variable var;
	struct list_head list;
	struct kobject kobj;
	bool scanning;	/* an iteration over this entry is in progress */
	bool deleting;	/* removal was asked for while it was scanned */
};

/* The vendor of the kernel's crash records. */
#define OMBRI_EFI_CRASH_RECORD_GUID \
	EFI_GUID(0xcfc8fc79, 0xbe2e, 0x4ddc, 0x97, 0xf0, 0x9f, 0x98, 0xbf, 0xe2, 0x98, 0xa0)

typedef int efivar_scan_fn(efi_char16_t *name, efi_guid_t vendor, unsigned long name_size, void *data);
typedef int efivar_iter_fn(struct efivar_entry *entry, void *data);

__BEGIN_DECLS
int efivars_register(struct efivars *efivars, const struct efivar_operations *ops, struct kobject *kobject);
int efivars_unregister(struct efivars *efivars);
struct kobject *efivars_kobject(void);

/* The users' rescan work; efivar_run_worker schedules it unless a duplicate stopped it. */
extern struct work_struct efivar_work;
void efivar_run_worker(void);
int efivar_init(efivar_scan_fn *func, void *data, bool duplicates, struct list_head *head);

bool efivar_validate(efi_guid_t vendor, const efi_char16_t *var_name, const u8 *data, unsigned long data_size);
bool efivar_variable_is_removable(efi_guid_t vendor, const char *name, size_t len);

int efivar_entry_add(struct efivar_entry *entry, struct list_head *head);
int efivar_entry_remove(struct efivar_entry *entry);
struct efivar_entry *efivar_entry_find(const efi_char16_t *name, efi_guid_t guid, struct list_head *head, bool remove);
int __efivar_entry_delete(struct efivar_entry *entry);
int efivar_entry_delete(struct efivar_entry *entry);
int efivar_entry_set(struct efivar_entry *entry, u32 attributes, unsigned long size, const void *data,
		     struct list_head *head);
int efivar_entry_set_safe(const efi_char16_t *name, efi_guid_t vendor, u32 attributes, bool block, unsigned long size,
			  const void *data);
int efivar_entry_size(struct efivar_entry *entry, unsigned long *size);
int __efivar_entry_get(struct efivar_entry *entry, u32 *attributes, unsigned long *size, void *data);
int efivar_entry_get(struct efivar_entry *entry, u32 *attributes, unsigned long *size, void *data);
int efivar_entry_set_get_size(struct efivar_entry *entry, u32 attributes, unsigned long *size, const void *data,
			      bool *set);
int efivar_entry_iter_begin(void);
void efivar_entry_iter_end(void);
int __efivar_entry_iter(efivar_iter_fn *func, struct list_head *head, void *data, struct efivar_entry **prev);
int efivar_entry_iter(efivar_iter_fn *func, struct list_head *head, void *data);
__END_DECLS

#endif
