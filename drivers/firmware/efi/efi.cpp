// UEFI after boot: the "efi=" and "noefi" options, the subsystem start (the runtime work
// queue, the "efi" directory below the firmware directory with its attributes, the
// variable operations and the mount point of the variable file system), and lookups in the
// memory map that the runtime set-up keeps mapped.
#include <ombri/efi.h>
#include <ombri/efivar.h>
#include <ombri/errno.h>
#include <ombri/init.h>
#include <ombri/kernel.h>
#include <ombri/kobject.h>
#include <ombri/memremap.h>
#include <ombri/platform_device.h>
#include <ombri/screen_info.h>
#include <ombri/printk.h>
#include <ombri/sprintf.h>
#include <ombri/string.h>
#include <ombri/sysfs.h>
#include <ombri/workqueue.h>

struct kobject *efi_kobj;

namespace {

bool disable_runtime;

int setup_noefi(char *) {
	disable_runtime = true;
	return 0;
}
early_param("noefi", setup_noefi);

bool word_is(const char *p, size_t n, const char *w) { return strlen(w) == n && !strncmp(p, w, n); }

} // namespace

int parse_efi_cmdline(char *str)
{
	if (!str || !*str) {
		pr_warn("efi: need at least one option\n");
		return -EINVAL;
	}
	while (*str) {
		char *end = strchr(str, ',');
		if (!end)
			end = str + strlen(str);
		size_t n = (size_t)(end - str);
		if (word_is(str, n, "debug"))
			set_bit(EFI_DBG, &efi.flags);
		else if (word_is(str, n, "noruntime"))
			disable_runtime = true;
		str = *end ? end + 1 : end;
	}
	return 0;
}

early_param("efi", parse_efi_cmdline);

bool efi_runtime_disabled(void) { return disable_runtime; }

// ---- sysfs ----

namespace {

ssize_t systab_show(struct kobject *kobj, struct kobj_attribute *, char *buf)
{
	if (!kobj || !buf)
		return -EINVAL;
	char *str = buf;
	const struct {
		const char *fmt;
		unsigned long addr;
	} rows[] = {
		{"MPS=0x%lx\n", efi.mps},	    {"ACPI20=0x%lx\n", efi.acpi20}, {"ACPI=0x%lx\n", efi.acpi},
		{"SMBIOS3=0x%lx\n", efi.smbios3}, {"SMBIOS=0x%lx\n", efi.smbios}, {"HCDP=0x%lx\n", efi.hcdp},
		{"BOOTINFO=0x%lx\n", efi.boot_info}, {"UGA=0x%lx\n", efi.uga},
	};
	for (const auto &r : rows)
		if (r.addr != EFI_INVALID_TABLE_ADDR)
			str += sprintf(str, r.fmt, r.addr);
	return str - buf;
}

ssize_t fw_vendor_show(struct kobject *, struct kobj_attribute *, char *buf)
{
	return sprintf(buf, "0x%lx\n", efi.fw_vendor);
}
ssize_t runtime_show(struct kobject *, struct kobj_attribute *, char *buf) { return sprintf(buf, "0x%lx\n", efi.runtime); }
ssize_t config_table_show(struct kobject *, struct kobj_attribute *, char *buf)
{
	return sprintf(buf, "0x%lx\n", efi.config_table);
}
ssize_t fw_platform_size_show(struct kobject *, struct kobj_attribute *, char *buf)
{
	return sprintf(buf, "%d\n", efi_enabled(EFI_64BIT) ? 64 : 32);
}

struct kobj_attribute efi_attr_systab = __ATTR(systab, 0400, systab_show, nullptr);
struct kobj_attribute efi_attr_fw_vendor = __ATTR_RO(fw_vendor);
struct kobj_attribute efi_attr_runtime = __ATTR_RO(runtime);
struct kobj_attribute efi_attr_config_table = __ATTR_RO(config_table);
struct kobj_attribute efi_attr_fw_platform_size = __ATTR_RO(fw_platform_size);

struct attribute *efi_subsys_attrs[] = {
	&efi_attr_systab.attr,		&efi_attr_fw_vendor.attr, &efi_attr_runtime.attr,
	&efi_attr_config_table.attr, &efi_attr_fw_platform_size.attr, nullptr,
};

// An address the firmware did not give hides its attribute.
umode_t efi_attr_is_visible(struct kobject *, struct attribute *attr, int)
{
	if (attr == &efi_attr_fw_vendor.attr)
		return efi_enabled(EFI_PARAVIRT) || efi.fw_vendor == EFI_INVALID_TABLE_ADDR ? 0 : attr->mode;
	if (attr == &efi_attr_runtime.attr)
		return efi.runtime == EFI_INVALID_TABLE_ADDR ? 0 : attr->mode;
	if (attr == &efi_attr_config_table.attr)
		return efi.config_table == EFI_INVALID_TABLE_ADDR ? 0 : attr->mode;
	return attr->mode;
}

const struct attribute_group efi_subsys_attr_group = {
	.name = nullptr,
	.is_visible = efi_attr_is_visible,
	.attrs = efi_subsys_attrs,
};

// The variable operations the layer gets: the runtime wrappers themselves, and a store
// check that has nothing to refuse.
efi_status_t generic_query_variable_store(u32, unsigned long, bool) { return EFI_SUCCESS; }

struct efivars generic_efivars;
struct efivar_operations generic_ops;

int generic_ops_register(void)
{
	generic_ops.get_variable = efi.get_variable;
	generic_ops.set_variable = efi.set_variable;
	generic_ops.set_variable_nonblocking = efi.set_variable_nonblocking;
	generic_ops.get_next_variable = efi.get_next_variable;
	generic_ops.query_variable_store = generic_query_variable_store;
	return efivars_register(&generic_efivars, &generic_ops, efi_kobj);
}

} // namespace

int efisubsys_init(void)
{
	if (!efi_enabled(EFI_BOOT))
		return 0;
	// Every blocking runtime call runs here, one at a time.
	efi_rts_wq = alloc_ordered_workqueue("efi_rts_wq", 0);
	if (!efi_rts_wq) {
		pr_err("efi: Creating efi_rts_wq failed, EFI runtime services disabled.\n");
		clear_bit(EFI_RUNTIME_SERVICES, &efi.flags);
		return 0;
	}
	efi_kobj = kobject_create_and_add("efi", firmware_kobj);
	if (!efi_kobj) {
		pr_err("efi: efi: Firmware registration failed.\n");
		destroy_workqueue(efi_rts_wq);
		efi_rts_wq = nullptr;
		return -ENOMEM;
	}
	int error = 0;
	bool registered = false;
	if (efi_enabled(EFI_RUNTIME_SERVICES)) {
		error = generic_ops_register();
		if (error)
			goto err_put;
		registered = true;
	}
	error = sysfs_create_group(efi_kobj, &efi_subsys_attr_group);
	if (error) {
		pr_err("efi: efi: Sysfs attribute export failed with error %d.\n", error);
		goto err_unregister;
	}
	error = sysfs_create_mount_point(efi_kobj, "efivars");
	if (error) {
		pr_err("efi: efivars: Subsystem registration failed.\n");
		goto err_remove_group;
	}
	return 0;

err_remove_group:
	sysfs_remove_group(efi_kobj, &efi_subsys_attr_group);
err_unregister:
	if (registered)
		efivars_unregister(&generic_efivars);
err_put:
	kobject_put(efi_kobj);
	efi_kobj = nullptr;
	destroy_workqueue(efi_rts_wq);
	efi_rts_wq = nullptr;
	return error;
}
subsys_initcall(efisubsys_init);

// The firmware's frame buffer as a device its display driver can bind to; a failure here
// costs that driver only, so start-up goes on.
int register_efi_framebuffer(void)
{
	if (screen_info.orig_video_is_vga != VIDEO_TYPE_EFI)
		return 0;
	struct platform_device_info info = {};
	info.name = "efi-framebuffer";
	info.id = 0;
	info.data = &screen_info;
	info.size_data = sizeof(screen_info);
	(void)platform_device_register_full(&info);
	return 0;
}
subsys_initcall(register_efi_framebuffer);

// ---- The memory map ----

int efi_memmap_init_late(phys_addr_t addr, unsigned long size)
{
	if (WARN_ON(efi.memmap.map))
		return -EINVAL;
	void *map = memremap(addr, size, MEMREMAP_WB);
	if (!map) {
		pr_err("efi: Could not map the memory map!\n");
		return -ENOMEM;
	}
	efi.memmap.phys_map = addr;
	efi.memmap.map = map;
	efi.memmap.map_end = (u8 *)map + size;
	efi.memmap.nr_map = efi.memmap.desc_size ? (int)(size / efi.memmap.desc_size) : 0;
	efi.memmap.late = true;
	set_bit(EFI_MEMMAP, &efi.flags);
	return 0;
}

void efi_memmap_unmap(void)
{
	if (!efi.memmap.map)
		return;
	if (efi.memmap.late)
		memunmap(efi.memmap.map);
	efi.memmap.map = nullptr;
	efi.memmap.map_end = nullptr;
	clear_bit(EFI_MEMMAP, &efi.flags);
}

namespace {
bool covers(const efi_memory_desc_t *md, u64 phys_addr)
{
	u64 size = md->num_pages << EFI_PAGE_SHIFT;
	return phys_addr >= md->phys_addr && phys_addr - md->phys_addr < size;
}
} // namespace

int efi_mem_desc_lookup(u64 phys_addr, efi_memory_desc_t *out_md)
{
	static bool warned_map, warned_out;
	if (!efi_enabled(EFI_MEMMAP)) {
		if (!warned_map) {
			warned_map = true;
			pr_err("efi: EFI_MEMMAP is not enabled.\n");
		}
		return -EINVAL;
	}
	if (!out_md) {
		if (!warned_out) {
			warned_out = true;
			pr_err("efi: out_md is null.\n");
		}
		return -EINVAL;
	}
	efi_memory_desc_t *md;
	for_each_efi_memory_desc(md) {
		if (covers(md, phys_addr)) {
			memcpy(out_md, md, sizeof(*out_md));
			return 0;
		}
	}
	return -ENOENT;
}

u64 efi_mem_attributes(unsigned long phys_addr)
{
	if (!efi_enabled(EFI_MEMMAP))
		return 0;
	efi_memory_desc_t *md;
	for_each_efi_memory_desc(md)
		if (covers(md, phys_addr))
			return md->attribute;
	return 0;
}

int efi_mem_type(unsigned long phys_addr)
{
	if (!efi_enabled(EFI_MEMMAP))
		return -ENOTSUPP;
	efi_memory_desc_t *md;
	for_each_efi_memory_desc(md)
		if (covers(md, phys_addr))
			return (int)md->type;
	return -EINVAL;
}

u64 efi_virt_to_phys_runtime(u64 addr)
{
	efi_memory_desc_t *md;
	for_each_efi_memory_desc(md) {
		if (!(md->attribute & EFI_MEMORY_RUNTIME) || !md->virt_addr)
			continue;
		u64 size = md->num_pages << EFI_PAGE_SHIFT;
		if (addr >= md->virt_addr && addr - md->virt_addr < size)
			return md->phys_addr + (addr - md->virt_addr);
	}
	return addr;
}

char *efi_md_typeattr_format(char *buf, size_t size, const efi_memory_desc_t *md)
{
	static const char *const type_names[] = {
		"Reserved",	    "Loader Code",	 "Loader Data",	    "Boot Code",	"Boot Data",
		"Runtime Code",	    "Runtime Data",	 "Conventional Memory", "Unusable Memory",
		"ACPI Reclaim Memory", "ACPI Memory NVS", "Memory Mapped I/O", "MMIO Port Space",
		"PAL Code",	    "Persistent Memory",
	};
	char *pos = buf;
	int n = md->type < ARRAY_SIZE(type_names) ? snprintf(pos, size, "[%-*s", 19, type_names[md->type])
						  : snprintf(pos, size, "[type=%u", md->type);
	if (n < 0 || (size_t)n >= size)
		return buf;
	pos += n;
	size -= (size_t)n;
	u64 attr = md->attribute;
	constexpr u64 known = EFI_MEMORY_RUNTIME | EFI_MEMORY_RO | EFI_MEMORY_MORE_RELIABLE | EFI_MEMORY_NV |
			      EFI_MEMORY_XP | EFI_MEMORY_RP | EFI_MEMORY_WP | EFI_MEMORY_UCE | EFI_MEMORY_WB |
			      EFI_MEMORY_WT | EFI_MEMORY_WC | EFI_MEMORY_UC;
	if (attr & ~known)
		snprintf(pos, size, "|attr=0x%016llx]", (unsigned long long)attr);
	else
		snprintf(pos, size, "|%3s|%2s|%2s|%2s|%2s|%2s|%2s|%3s|%2s|%2s|%2s|%2s]",
			 attr & EFI_MEMORY_RUNTIME ? "RUN" : "", attr & EFI_MEMORY_MORE_RELIABLE ? "MR" : "",
			 attr & EFI_MEMORY_NV ? "NV" : "", attr & EFI_MEMORY_XP ? "XP" : "",
			 attr & EFI_MEMORY_RP ? "RP" : "", attr & EFI_MEMORY_WP ? "WP" : "",
			 attr & EFI_MEMORY_RO ? "RO" : "", attr & EFI_MEMORY_UCE ? "UCE" : "",
			 attr & EFI_MEMORY_WB ? "WB" : "", attr & EFI_MEMORY_WT ? "WT" : "",
			 attr & EFI_MEMORY_WC ? "WC" : "", attr & EFI_MEMORY_UC ? "UC" : "");
	return buf;
}
