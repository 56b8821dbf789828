// The UEFI variable layer: the registered operations, the users' entry lists kept
// consistent with the firmware under one semaphore, the start-up scan, and the checks that
// keep a write from leaving the firmware with a boot variable it cannot parse.
#include <ombri/efivar.h>
#include <ombri/errno.h>
#include <ombri/kernel.h>
#include <ombri/printk.h>
#include <ombri/semaphore.h>
#include <ombri/slab.h>
#include <ombri/string.h>
#include <ombri/ucs2_string.h>

// Users that rescan (the variable file system) set this up with INIT_WORK.
constinit struct work_struct efivar_work = __WORK_INITIALIZER(efivar_work, nullptr);

namespace {

// Serialises every firmware call of the layer and every entry list.
DEFINE_SEMAPHORE(efivars_lock);
struct efivars *__efivars;
// A scan that met the same variable twice: the firmware's enumeration cannot be trusted,
// so no rescan runs again.
bool efivar_wq_enabled = true;

// ---- Validation ----

bool validate_device_path(const efi_char16_t *, int, const u8 *buffer, unsigned long len)
{
	if (len < 4)
		return false;
	unsigned long off = 0;
	while (len - off >= 4) {
		const u8 *node = buffer + off;
		u16 length = (u16)(node[2] | node[3] << 8);
		if (length < 4 || length > len - off)
			return false;
		// The end of the whole path: type 0x7f (or 0xff), subtype 0xff.
		if ((node[0] | 0x80) == 0xff && node[1] == 0xff)
			return true;
		off += length;
	}
	return false;
}

bool validate_boot_order(const efi_char16_t *, int, const u8 *, unsigned long len) { return len % 2 == 0; }

bool is_hex_digit(efi_char16_t c)
{
	return c < 128 && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'));
}

bool validate_load_option(const efi_char16_t *var_name, int match, const u8 *buffer, unsigned long len)
{
	// Only names of the prefix and four hexadecimal digits are load options.
	for (int i = match; i < match + 4; i++)
		if (!is_hex_digit(var_name[i]))
			return true;
	if (var_name[match + 4])
		return false;
	if (len < 8)
		return false;
	u16 filepathlength = (u16)(buffer[4] | buffer[5] << 8);
	// The description: a NUL-terminated UCS-2 string from byte 6, within the data.
	unsigned long desclength = 0;
	unsigned long avail = len - 6;
	for (;;) {
		if (desclength + 2 > avail)
			return false;
		const u8 *c = buffer + 6 + desclength;
		desclength += 2;
		if (!c[0] && !c[1])
			break;
	}
	if (6 + desclength + filepathlength > len)
		return false;
	return validate_device_path(var_name, match, buffer + 6 + desclength, filepathlength);
}

bool validate_uint16(const efi_char16_t *, int, const u8 *, unsigned long len) { return len == 2; }

bool validate_ascii_string(const efi_char16_t *, int, const u8 *buffer, unsigned long len)
{
	for (unsigned long i = 0; i < len; i++) {
		if (buffer[i] > 127)
			return false;
		if (!buffer[i])
			return true;
	}
	return false;
}

using validator_t = bool(const efi_char16_t *, int, const u8 *, unsigned long);

struct variable_validate {
	efi_guid_t vendor;
	const char *name;
	validator_t *validate;
};

constexpr struct variable_validate variable_validate[] = {
	{EFI_GLOBAL_VARIABLE_GUID, "BootNext", validate_uint16},
	{EFI_GLOBAL_VARIABLE_GUID, "BootOrder", validate_boot_order},
	{EFI_GLOBAL_VARIABLE_GUID, "Boot*", validate_load_option},
	{EFI_GLOBAL_VARIABLE_GUID, "DriverOrder", validate_boot_order},
	{EFI_GLOBAL_VARIABLE_GUID, "Driver*", validate_load_option},
	{EFI_GLOBAL_VARIABLE_GUID, "ConIn", validate_device_path},
	{EFI_GLOBAL_VARIABLE_GUID, "ConInDev", validate_device_path},
	{EFI_GLOBAL_VARIABLE_GUID, "ConOut", validate_device_path},
	{EFI_GLOBAL_VARIABLE_GUID, "ConOutDev", validate_device_path},
	{EFI_GLOBAL_VARIABLE_GUID, "ErrOut", validate_device_path},
	{EFI_GLOBAL_VARIABLE_GUID, "ErrOutDev", validate_device_path},
	{EFI_GLOBAL_VARIABLE_GUID, "Lang", validate_ascii_string},
	{EFI_GLOBAL_VARIABLE_GUID, "OsIndications", nullptr},
	{EFI_GLOBAL_VARIABLE_GUID, "PlatformLang", validate_ascii_string},
	{EFI_GLOBAL_VARIABLE_GUID, "Timeout", validate_uint16},
	{OMBRI_EFI_CRASH_RECORD_GUID, "*", nullptr},
};

// Whether the UCS-2 name matches the row's pattern; *match is where a "*" stood (or the
// pattern's length on an exact match).
bool variable_matches(const char *var_name, size_t len, const char *match_name, int *match)
{
	for (*match = 0;; (*match)++) {
		char c = match_name[*match];
		if (c == '*')
			return true;
		if ((size_t)*match >= len)
			return !c;
		if (!c || c != var_name[*match])
			return false;
	}
}

// The name narrowed to 8 bits, for matching against the table's ASCII patterns.
size_t narrow_name(const efi_char16_t *name, char *out, size_t room)
{
	size_t n = 0;
	for (; n < room - 1 && name[n]; n++)
		out[n] = (char)name[n];
	out[n] = 0;
	return n;
}

bool same_name(const efi_char16_t *a, const efi_char16_t *b, unsigned long size)
{
	return !memcmp(a, b, size);
}

} // namespace

bool efivar_validate(efi_guid_t vendor, const efi_char16_t *var_name, const u8 *data, unsigned long data_size)
{
	char name[EFI_VAR_NAME_LEN / 2 + 1];
	size_t len = narrow_name(var_name, name, sizeof(name));
	for (const auto &row : variable_validate) {
		int match = 0;
		if (!efi_guideq(&vendor, &row.vendor) || !variable_matches(name, len, row.name, &match))
			continue;
		return row.validate ? row.validate(var_name, match, data, data_size) : true;
	}
	return true;
}

bool efivar_variable_is_removable(efi_guid_t vendor, const char *var_name, size_t len)
{
	for (const auto &row : variable_validate) {
		int match = 0;
		if (efi_guideq(&vendor, &row.vendor) && variable_matches(var_name, len, row.name, &match))
			return true;
	}
	return false;
}

// ---- Registration ----

int efivars_register(struct efivars *efivars, const struct efivar_operations *ops, struct kobject *kobject)
{
	if (down_interruptible(&efivars_lock))
		return -EINTR;
	efivars->ops = ops;
	efivars->kobject = kobject;
	__efivars = efivars;
	pr_info("Registered efivars operations\n");
	up(&efivars_lock);
	return 0;
}

int efivars_unregister(struct efivars *efivars)
{
	if (down_interruptible(&efivars_lock))
		return -EINTR;
	int rv = -EINVAL;
	if (!__efivars)
		pr_err("efivars not registered\n");
	else if (__efivars == efivars) {
		pr_info("Unregistered efivars operations\n");
		__efivars = nullptr;
		rv = 0;
	}
	up(&efivars_lock);
	return rv;
}

struct kobject *efivars_kobject(void) { return __efivars ? __efivars->kobject : nullptr; }

void efivar_run_worker(void)
{
	if (efivar_wq_enabled && efivar_work.func)
		schedule_work(&efivar_work);
}

// ---- The scan ----

namespace {

bool variable_is_present(const efi_char16_t *name, const efi_guid_t *vendor, struct list_head *head)
{
	struct efivar_entry *entry;
	list_for_each_entry(entry, head, list) {
		unsigned long strsize1 = ucs2_strsize(name, EFI_VAR_NAME_LEN);
		unsigned long strsize2 = ucs2_strsize(entry->var.VariableName, EFI_VAR_NAME_LEN);
		if (strsize1 == strsize2 && same_name(name, entry->var.VariableName, strsize1) &&
		    efi_guideq(&entry->var.VendorGuid, vendor))
			return true;
	}
	return false;
}

// The returned size cut at the first UCS-2 NUL (kept), never beyond what was returned.
unsigned long var_name_strnsize(const efi_char16_t *name, unsigned long size)
{
	unsigned long len = 0;
	while (len + 2 <= size) {
		efi_char16_t c = name[len / 2];
		len += 2;
		if (!c)
			break;
	}
	return min(len, size);
}

} // namespace

int efivar_init(efivar_scan_fn *func, void *data, bool duplicates, struct list_head *head)
{
	if (!__efivars)
		return -EFAULT;
	const struct efivar_operations *ops = __efivars->ops;
	auto *variable_name = (efi_char16_t *)kzalloc(EFI_VAR_NAME_LEN, GFP_KERNEL);
	if (!variable_name) {
		pr_err("efivars: Memory allocation failed.\n");
		return -ENOMEM;
	}
	if (down_interruptible(&efivars_lock)) {
		kfree(variable_name);
		return -EINTR;
	}
	int err = 0;
	efi_guid_t vendor_guid;
	for (;;) {
		unsigned long variable_name_size = EFI_VAR_NAME_LEN;
		efi_status_t status = ops->get_next_variable(&variable_name_size, variable_name, &vendor_guid);
		if (status == EFI_NOT_FOUND)
			break;
		if (status != EFI_SUCCESS) {
			pr_warn("efivars: get_next_variable: status=%lx\n", status);
			break;
		}
		if (duplicates)
			up(&efivars_lock);
		unsigned long size = var_name_strnsize(variable_name, variable_name_size);
		if (duplicates && variable_is_present(variable_name, &vendor_guid, head)) {
			char name[EFI_VAR_NAME_LEN / 2 + 1];
			narrow_name(variable_name, name, sizeof(name));
			pr_warn("efivars: duplicate variable: %s-%pUl\n", name, &vendor_guid);
			// The firmware's enumeration loops: stop here and never rescan.
			efivar_wq_enabled = false;
			// The lock was given up for the callback; the exit below expects it held.
			if (down_interruptible(&efivars_lock)) {
				kfree(variable_name);
				return -EINTR;
			}
			break;
		}
		err = func(variable_name, vendor_guid, size, data);
		if (duplicates && down_interruptible(&efivars_lock)) {
			kfree(variable_name);
			return -EINTR;
		}
		if (err)
			break;
	}
	up(&efivars_lock);
	kfree(variable_name);
	return err;
}

// ---- Entries ----

namespace {
// Takes the semaphore for an operation that needs the registered operations: 0 with it
// held, or the error (nothing held).
int lock_registered(void)
{
	if (down_interruptible(&efivars_lock))
		return -EINTR;
	if (!__efivars) {
		up(&efivars_lock);
		return -EINVAL;
	}
	return 0;
}
} // namespace

int efivar_entry_add(struct efivar_entry *entry, struct list_head *head)
{
	if (down_interruptible(&efivars_lock))
		return -EINTR;
	list_add(&entry->list, head);
	up(&efivars_lock);
	return 0;
}

int efivar_entry_remove(struct efivar_entry *entry)
{
	if (down_interruptible(&efivars_lock))
		return -EINTR;
	list_del(&entry->list);
	up(&efivars_lock);
	return 0;
}

struct efivar_entry *efivar_entry_find(const efi_char16_t *name, efi_guid_t guid, struct list_head *head, bool remove)
{
	struct efivar_entry *entry, *n;
	bool found = false;
	list_for_each_entry_safe(entry, n, head, list) {
		unsigned long strsize1 = ucs2_strsize(name, EFI_VAR_NAME_LEN);
		unsigned long strsize2 = ucs2_strsize(entry->var.VariableName, EFI_VAR_NAME_LEN);
		if (strsize1 == strsize2 && same_name(name, entry->var.VariableName, strsize1) &&
		    efi_guideq(&guid, &entry->var.VendorGuid)) {
			found = true;
			break;
		}
	}
	if (!found)
		return nullptr;
	if (remove) {
		if (entry->scanning)
			entry->deleting = true;
		else
			list_del(&entry->list);
	}
	return entry;
}

int __efivar_entry_delete(struct efivar_entry *entry)
{
	if (!__efivars)
		return -EINVAL;
	efi_status_t status = __efivars->ops->set_variable(entry->var.VariableName, &entry->var.VendorGuid, 0, 0, nullptr);
	return efi_status_to_err(status);
}

int efivar_entry_delete(struct efivar_entry *entry)
{
	if (int err = lock_registered())
		return err;
	efi_status_t status = __efivars->ops->set_variable(entry->var.VariableName, &entry->var.VendorGuid, 0, 0, nullptr);
	// Gone already in the firmware is as good as deleted now.
	if (status != EFI_SUCCESS && status != EFI_NOT_FOUND) {
		up(&efivars_lock);
		return efi_status_to_err(status);
	}
	list_del(&entry->list);
	up(&efivars_lock);
	return 0;
}

namespace {
efi_status_t check_var_size(const struct efivar_operations *ops, u32 attributes, unsigned long size, bool nonblocking)
{
	if (!ops->query_variable_store)
		return EFI_UNSUPPORTED;
	return ops->query_variable_store(attributes, size, nonblocking);
}
} // namespace

int efivar_entry_set(struct efivar_entry *entry, u32 attributes, unsigned long size, const void *data,
		     struct list_head *head)
{
	if (int err = lock_registered())
		return err;
	const struct efivar_operations *ops = __efivars->ops;
	efi_char16_t *name = entry->var.VariableName;
	if (head && efivar_entry_find(name, entry->var.VendorGuid, head, false)) {
		up(&efivars_lock);
		return -EEXIST;
	}
	efi_status_t status = check_var_size(ops, attributes, size + ucs2_strsize(name, EFI_VAR_NAME_LEN), false);
	if (status == EFI_SUCCESS || status == EFI_UNSUPPORTED)
		status = ops->set_variable(name, &entry->var.VendorGuid, attributes, size, data);
	up(&efivars_lock);
	return efi_status_to_err(status);
}

int efivar_entry_set_safe(const efi_char16_t *name, efi_guid_t vendor, u32 attributes, bool block, unsigned long size,
			  const void *data)
{
	if (!__efivars)
		return -EINVAL;
	const struct efivar_operations *ops = __efivars->ops;
	if (!ops->query_variable_store)
		return -ENOSYS;
	unsigned long name_size = ucs2_strsize(name, EFI_VAR_NAME_LEN);
	// Where sleeping is impossible the firmware's non-blocking path is taken when it has one.
	bool nonblocking = !block && ops->set_variable_nonblocking;
	if (!block) {
		if (down_trylock(&efivars_lock))
			return -EBUSY;
	} else if (down_interruptible(&efivars_lock)) {
		return -EINTR;
	}
	efi_status_t status = check_var_size(ops, attributes, size + name_size, nonblocking);
	if (status != EFI_SUCCESS) {
		up(&efivars_lock);
		return -ENOSPC;
	}
	efi_set_variable_t *set = nonblocking ? ops->set_variable_nonblocking : ops->set_variable;
	status = set(name, &vendor, attributes, size, data);
	up(&efivars_lock);
	return efi_status_to_err(status);
}

int efivar_entry_size(struct efivar_entry *entry, unsigned long *size)
{
	*size = 0;
	if (int err = lock_registered())
		return err;
	efi_status_t status =
		__efivars->ops->get_variable(entry->var.VariableName, &entry->var.VendorGuid, nullptr, size, nullptr);
	up(&efivars_lock);
	if (status != EFI_BUFFER_TOO_SMALL)
		return efi_status_to_err(status);
	return 0;
}

int __efivar_entry_get(struct efivar_entry *entry, u32 *attributes, unsigned long *size, void *data)
{
	if (!__efivars)
		return -EINVAL;
	efi_status_t status =
		__efivars->ops->get_variable(entry->var.VariableName, &entry->var.VendorGuid, attributes, size, data);
	return efi_status_to_err(status);
}

int efivar_entry_get(struct efivar_entry *entry, u32 *attributes, unsigned long *size, void *data)
{
	if (down_interruptible(&efivars_lock))
		return -EINTR;
	int err = __efivar_entry_get(entry, attributes, size, data);
	up(&efivars_lock);
	return err;
}

int efivar_entry_set_get_size(struct efivar_entry *entry, u32 attributes, unsigned long *size, const void *data,
			      bool *set)
{
	efi_char16_t *name = entry->var.VariableName;
	efi_guid_t *vendor = &entry->var.VendorGuid;
	*set = false;
	if (!efivar_validate(*vendor, name, (const u8 *)data, *size))
		return -EINVAL;
	if (int err = lock_registered())
		return err;
	const struct efivar_operations *ops = __efivars->ops;
	int err;
	efi_status_t status = check_var_size(ops, attributes, *size + ucs2_strsize(name, EFI_VAR_NAME_LEN), false);
	if (status != EFI_SUCCESS) {
		if (status != EFI_UNSUPPORTED) {
			err = efi_status_to_err(status);
			goto out;
		}
		if (*size > 65536) {
			err = -ENOSPC;
			goto out;
		}
	}
	status = ops->set_variable(name, vendor, attributes, *size, data);
	if (status != EFI_SUCCESS) {
		err = efi_status_to_err(status);
		goto out;
	}
	*set = true;
	// Writing may have appended or, with no data, deleted: read back what is there now.
	*size = 0;
	status = ops->get_variable(name, vendor, nullptr, size, nullptr);
	if (status == EFI_NOT_FOUND) {
		list_del(&entry->list);
		up(&efivars_lock);
		return -ENOENT;
	}
	err = (status == EFI_SUCCESS || status == EFI_BUFFER_TOO_SMALL) ? 0 : efi_status_to_err(status);
out:
	up(&efivars_lock);
	return err;
}

int efivar_entry_iter_begin(void) { return down_interruptible(&efivars_lock); }
void efivar_entry_iter_end(void) { up(&efivars_lock); }

int __efivar_entry_iter(efivar_iter_fn *func, struct list_head *head, void *data, struct efivar_entry **prev)
{
	// Where the walk starts: after the entry a previous walk stopped at, or at the front.
	struct list_head *pos = prev && *prev ? (*prev)->list.next : head->next;
	struct efivar_entry *last = nullptr;
	int err = 0;
	while (pos != head) {
		struct list_head *next = pos->next; // func may unlink the entry
		struct efivar_entry *entry = list_entry(pos, struct efivar_entry, list);
		last = entry;
		err = func(entry, data);
		if (err)
			break;
		pos = next;
	}
	// A walk that ran out leaves the last entry, so that continuing finds nothing more.
	if (prev && last)
		*prev = last;
	return err;
}

int efivar_entry_iter(efivar_iter_fn *func, struct list_head *head, void *data)
{
	if (down_interruptible(&efivars_lock))
		return -EINTR;
	int err = __efivar_entry_iter(func, head, data, nullptr);
	up(&efivars_lock);
	return err;
}
