// The EFI System Resource Table: the firmware's list of updatable components. At boot it
// is checked against the memory map (it must lie whole in one region the kernel keeps)
// and reserved; later it is published read-only below /sys/firmware/efi/esrt, one
// directory per entry.
#include <ombri/capability.h>
#include <ombri/early_ioremap.h>
#include <ombri/efi.h>
#include <ombri/errno.h>
#include <ombri/init.h>
#include <ombri/kernel.h>
#include <ombri/kobject.h>
#include <ombri/list.h>
#include <ombri/memremap.h>
#include <ombri/printk.h>
#include <ombri/slab.h>
#include <ombri/sprintf.h>
#include <ombri/string.h>
#include <ombri/sysfs.h>

#include "esrt_internal.h"

phys_addr_t esrt_data;
size_t esrt_data_size;

namespace {

constexpr u32 ESRT_MAX_ENTRIES = 128;

// The table, mapped for good, and its sysfs objects.
struct efi_system_resource_table *esrt;
struct kobject *esrt_kobj;
struct kset *esrt_kset;
LIST_HEAD(entry_list);

struct esre_entry {
	efi_system_resource_entry_v1_t *esre1;
	struct kobject kobj;
	struct list_head list;
};

esre_entry *to_entry(struct kobject *kobj) { return container_of(kobj, esre_entry, kobj); }

struct esre_attribute {
	struct attribute attr;
	ssize_t (*show)(esre_entry *entry, char *buf);
};

ssize_t esre_attr_show(struct kobject *kobj, struct attribute *_attr, char *buf)
{
	esre_attribute *attr = container_of(_attr, esre_attribute, attr);
	// Firmware versions tell an attacker what to aim at: administrators only.
	if (!capable(CAP_SYS_ADMIN))
		return -EACCES;
	return attr->show(to_entry(kobj), buf);
}

const struct sysfs_ops esre_attr_ops = {.show = esre_attr_show, .store = nullptr};

ssize_t fw_class_show(esre_entry *entry, char *buf) { return sprintf(buf, "%pUl\n", &entry->esre1->fw_class); }

#define ESRE_U32(name, fmt) \
	ssize_t name##_show(esre_entry *entry, char *buf) { return sprintf(buf, fmt, entry->esre1->name); } \
	esre_attribute esre_##name = {{#name, 0400}, name##_show};
ESRE_U32(fw_type, "%u\n")
ESRE_U32(fw_version, "%u\n")
ESRE_U32(lowest_supported_fw_version, "%u\n")
ESRE_U32(capsule_flags, "0x%x\n")
ESRE_U32(last_attempt_version, "%u\n")
ESRE_U32(last_attempt_status, "%u\n")
esre_attribute esre_fw_class = {{"fw_class", 0400}, fw_class_show};

struct attribute *esre1_attrs[] = {
	&esre_fw_class.attr,			 &esre_fw_type.attr,	       &esre_fw_version.attr,
	&esre_lowest_supported_fw_version.attr, &esre_capsule_flags.attr,     &esre_last_attempt_version.attr,
	&esre_last_attempt_status.attr,	 nullptr,
};
const struct attribute_group esre1_group = {.name = nullptr, .attrs = esre1_attrs};
const struct attribute_group *esre1_groups[] = {&esre1_group, nullptr};

void esre_release(struct kobject *kobj)
{
	esre_entry *entry = to_entry(kobj);
	list_del(&entry->list);
	kfree(entry);
}

const struct kobj_type esre1_ktype = {
	.release = esre_release,
	.sysfs_ops = &esre_attr_ops,
	.default_groups = esre1_groups,
};

// The table's own attributes.
ssize_t fw_resource_count_show(struct kobject *, struct kobj_attribute *, char *buf)
{
	return sprintf(buf, "%u\n", esrt->fw_resource_count);
}
ssize_t fw_resource_count_max_show(struct kobject *, struct kobj_attribute *, char *buf)
{
	return sprintf(buf, "%u\n", esrt->fw_resource_count_max);
}
ssize_t fw_resource_version_show(struct kobject *, struct kobj_attribute *, char *buf)
{
	return sprintf(buf, "%llu\n", (unsigned long long)esrt->fw_resource_version);
}
struct kobj_attribute esrt_fw_resource_count = __ATTR(fw_resource_count, 0400, fw_resource_count_show, nullptr);
struct kobj_attribute esrt_fw_resource_count_max =
	__ATTR(fw_resource_count_max, 0400, fw_resource_count_max_show, nullptr);
struct kobj_attribute esrt_fw_resource_version = __ATTR(fw_resource_version, 0400, fw_resource_version_show, nullptr);
struct attribute *esrt_attrs[] = {&esrt_fw_resource_count.attr, &esrt_fw_resource_count_max.attr,
				  &esrt_fw_resource_version.attr, nullptr};
const struct attribute_group esrt_attr_group = {.name = nullptr, .attrs = esrt_attrs};

int esre_create_sysfs_entry(efi_system_resource_entry_v1_t *esre, int entry_num)
{
	auto *entry = (esre_entry *)kzalloc(sizeof(esre_entry), GFP_KERNEL);
	if (!entry)
		return -ENOMEM;
	entry->esre1 = esre;
	entry->kobj.kset = esrt_kset;
	INIT_LIST_HEAD(&entry->list);
	list_add_tail(&entry->list, &entry_list);
	int rc = kobject_init_and_add(&entry->kobj, &esre1_ktype, nullptr, "entry%d", entry_num);
	if (rc) {
		kobject_put(&entry->kobj);
		return rc;
	}
	return 0;
}

void cleanup_entry_list(void)
{
	esre_entry *entry, *next;
	list_for_each_entry_safe(entry, next, &entry_list, list)
		kobject_put(&entry->kobj);
}

int register_entries(void)
{
	if (esrt->fw_resource_version != 1) {
		pr_err("esrt: Unsupported ESRT version %lld.\n", (long long)esrt->fw_resource_version);
		return -EINVAL;
	}
	auto *v1 = (efi_system_resource_entry_v1_t *)(esrt + 1);
	for (u32 i = 0; i < esrt->fw_resource_count; i++) {
		int rc = esre_create_sysfs_entry(&v1[i], (int)i);
		if (rc < 0) {
			pr_err("esrt: ESRT entry creation failed with error %d.\n", rc);
			return rc;
		}
	}
	return 0;
}

} // namespace

void efi_esrt_init(void)
{
	if (!efi_enabled(EFI_CONFIG_TABLES) || efi.esrt == EFI_INVALID_TABLE_ADDR)
		return;
	efi_memory_desc_t md;
	int rc = efi_mem_desc_lookup(efi.esrt, &md);
	if (rc < 0 || (!(md.attribute & EFI_MEMORY_RUNTIME) && md.type != EFI_BOOT_SERVICES_DATA &&
		       md.type != EFI_RUNTIME_SERVICES_DATA)) {
		pr_warn("esrt: ESRT header is not in the memory map.\n");
		return;
	}
	u64 end = md.phys_addr + (md.num_pages << EFI_PAGE_SHIFT);
	if (end <= efi.esrt) {
		pr_err("esrt: EFI memory descriptor is invalid. (esrt: %p max: %p)\n", (void *)efi.esrt, (void *)end);
		return;
	}
	size_t max = (size_t)(end - efi.esrt);
	size_t size = sizeof(struct efi_system_resource_table);
	if (max < size) {
		pr_err("esrt: ESRT header doesn't fit on single memory map entry. (size: %zu max: %zu)\n", size, max);
		return;
	}
	auto *va = (struct efi_system_resource_table *)early_memremap(efi.esrt, size);
	if (!va) {
		pr_err("esrt: early_memremap(%p, %zu) failed.\n", (void *)efi.esrt, size);
		return;
	}
	struct efi_system_resource_table tmpesrt;
	memcpy(&tmpesrt, va, sizeof(tmpesrt));
	early_memunmap(va, size);

	if (tmpesrt.fw_resource_version != 1) {
		pr_err("esrt: Unsupported ESRT version %lld.\n", (long long)tmpesrt.fw_resource_version);
		return;
	}
	size_t entry_size = sizeof(efi_system_resource_entry_v1_t);
	if (tmpesrt.fw_resource_count > 0 && max - size < entry_size) {
		pr_err("esrt: ESRT memory map entry can only hold the header. (max: %zu size: %zu)\n", max - size,
		       entry_size);
		return;
	}
	// A count beyond this is a firmware bug, and 16 + 40 * count would not fit anyway.
	if (tmpesrt.fw_resource_count > ESRT_MAX_ENTRIES) {
		pr_err("esrt: ESRT says fw_resource_count has very large value %d.\n", tmpesrt.fw_resource_count);
		return;
	}
	size += (size_t)tmpesrt.fw_resource_count * entry_size;
	if (max < size) {
		pr_err("esrt: ESRT does not fit on single memory map entry (size: %zu max: %zu)\n", size, max);
		return;
	}
	esrt_data = (phys_addr_t)efi.esrt;
	esrt_data_size = size;
	phys_addr_t last = esrt_data + size;
	pr_info("esrt: Reserving ESRT space from %pa to %pa.\n", &esrt_data, &last);
	if (md.type == EFI_BOOT_SERVICES_DATA)
		efi_mem_reserve(esrt_data, esrt_data_size);
}

int esrt_sysfs_init(void)
{
	if (!esrt_data || !esrt_data_size)
		return -EINVAL;
	esrt = (struct efi_system_resource_table *)memremap(esrt_data, esrt_data_size, MEMREMAP_WB);
	if (!esrt) {
		pr_err("esrt: memremap(%pa, %zu) failed.\n", &esrt_data, esrt_data_size);
		return -ENOMEM;
	}
	int error;
	esrt_kobj = kobject_create_and_add("esrt", efi_kobj);
	if (!esrt_kobj) {
		pr_err("esrt: Firmware table registration failed.\n");
		error = -ENOMEM;
		goto err;
	}
	error = sysfs_create_group(esrt_kobj, &esrt_attr_group);
	if (error) {
		pr_err("esrt: Sysfs attribute export failed with error %d.\n", error);
		goto err_remove_esrt;
	}
	esrt_kset = kset_create_and_add("entries", nullptr, esrt_kobj);
	if (!esrt_kset) {
		pr_err("esrt: kset creation failed.\n");
		error = -ENOMEM;
		goto err_remove_group;
	}
	error = register_entries();
	if (error)
		goto err_cleanup_list;
	return 0;

err_cleanup_list:
	cleanup_entry_list();
	kset_unregister(esrt_kset);
	esrt_kset = nullptr;
err_remove_group:
	sysfs_remove_group(esrt_kobj, &esrt_attr_group);
err_remove_esrt:
	kobject_put(esrt_kobj);
	esrt_kobj = nullptr;
err:
	memunmap(esrt);
	esrt = nullptr;
	return error;
}
device_initcall(esrt_sysfs_init);
