// The firmware's configuration tables at boot: which known tables it has and where, the
// random seed fed to the pool, and the regions some tables say must survive (the memory
// attributes, the TPM logs, the persistent reservations of an earlier kernel).
#include <ombri/early_ioremap.h>
#include <ombri/efi.h>
#include <ombri/kernel.h>
#include <ombri/memblock.h>
#include <ombri/printk.h>
#include <ombri/random.h>
#include <ombri/string.h>
#include <ombri/unaligned.h>
#include <asm/page.h>

int efi_tpm_final_log_size;

struct efi efi = {
	.mps = EFI_INVALID_TABLE_ADDR,
	.acpi = EFI_INVALID_TABLE_ADDR,
	.acpi20 = EFI_INVALID_TABLE_ADDR,
	.smbios = EFI_INVALID_TABLE_ADDR,
	.smbios3 = EFI_INVALID_TABLE_ADDR,
	.sal_systab = EFI_INVALID_TABLE_ADDR,
	.boot_info = EFI_INVALID_TABLE_ADDR,
	.hcdp = EFI_INVALID_TABLE_ADDR,
	.uga = EFI_INVALID_TABLE_ADDR,
	.fw_vendor = EFI_INVALID_TABLE_ADDR,
	.runtime = EFI_INVALID_TABLE_ADDR,
	.config_table = EFI_INVALID_TABLE_ADDR,
	.esrt = EFI_INVALID_TABLE_ADDR,
	.properties_table = EFI_INVALID_TABLE_ADDR,
	.mem_attr_table = EFI_INVALID_TABLE_ADDR,
	.rng_seed = EFI_INVALID_TABLE_ADDR,
	.tpm_log = EFI_INVALID_TABLE_ADDR,
	.tpm_final_log = EFI_INVALID_TABLE_ADDR,
	.mem_reserve = EFI_INVALID_TABLE_ADDR,
};

namespace {

#define pr_efi(fmt, ...) printk(KERN_INFO "efi: " fmt, ##__VA_ARGS__)
#define pr_efi_err(fmt, ...) printk(KERN_ERR "efi: " fmt, ##__VA_ARGS__)

const efi_config_table_type_t common_tables[] = {
	{ACPI_20_TABLE_GUID, &efi.acpi20, "ACPI 2.0"},
	{ACPI_TABLE_GUID, &efi.acpi, "ACPI"},
	{HCDP_TABLE_GUID, &efi.hcdp, "HCDP"},
	{MPS_TABLE_GUID, &efi.mps, "MPS"},
	{SMBIOS_TABLE_GUID, &efi.smbios, "SMBIOS"},
	{SMBIOS3_TABLE_GUID, &efi.smbios3, "SMBIOS 3.0"},
	{UGA_IO_PROTOCOL_GUID, &efi.uga, "UGA"},
	{EFI_SYSTEM_RESOURCE_TABLE_GUID, &efi.esrt, "ESRT"},
	{EFI_PROPERTIES_TABLE_GUID, &efi.properties_table, "PROP"},
	{EFI_MEMORY_ATTRIBUTES_TABLE_GUID, &efi.mem_attr_table, "MEMATTR"},
	{OMBRI_EFI_RANDOM_SEED_TABLE_GUID, &efi.rng_seed, "RNG"},
	{EFI_TCG2_EVENT_LOG_GUID, &efi.tpm_log, "TPMEventLog"},
	{EFI_TCG2_FINAL_EVENTS_TABLE_GUID, &efi.tpm_final_log, "TPMFinalLog"},
	{OMBRI_EFI_MEMRESERVE_TABLE_GUID, &efi.mem_reserve, "MEMRESERVE"},
	{{0, 0, 0, {0}}, nullptr, nullptr},
};

// The first table of the list with this GUID takes the address; true when one did.
bool match_table(const efi_guid_t *guid, unsigned long table, const efi_config_table_type_t *list)
{
	for (; list && list->ptr; list++) {
		if (!efi_guideq(guid, &list->guid))
			continue;
		*list->ptr = table;
		if (list->name)
			pr_cont(" %s=0x%lx ", list->name, table);
		return true;
	}
	return false;
}

void reserve(phys_addr_t base, phys_addr_t size) { efi_mem_reserve(base, size); }

// At most 32 bytes of the firmware's seed go into the pool, whatever size it announces.
void seed_from_table(void)
{
	if (efi.rng_seed == EFI_INVALID_TABLE_ADDR)
		return;
	auto *hdr = (struct ombri_efi_random_seed *)early_memremap(efi.rng_seed, sizeof(struct ombri_efi_random_seed));
	if (!hdr) {
		pr_efi_err("Could not map UEFI random seed!\n");
		return;
	}
	u32 size = min(hdr->size, EFI_RANDOM_SEED_SIZE);
	early_memunmap(hdr, sizeof(*hdr));
	if (!size)
		return;
	auto *seed = (struct ombri_efi_random_seed *)early_memremap(efi.rng_seed, sizeof(struct ombri_efi_random_seed) + size);
	if (!seed) {
		pr_efi_err("Could not map UEFI random seed!\n");
		return;
	}
	pr_efi("seeding entropy pool\n");
	add_bootloader_randomness(seed->bits, size);
	early_memunmap(seed, sizeof(*seed) + size);
}

int memattr_init(void)
{
	if (efi.mem_attr_table == EFI_INVALID_TABLE_ADDR)
		return 0;
	auto *tbl = (efi_memory_attributes_table_t *)early_memremap(efi.mem_attr_table, sizeof(efi_memory_attributes_table_t));
	if (!tbl) {
		pr_efi_err("memattr: Failed to map EFI Memory Attributes table @ 0x%lx\n", efi.mem_attr_table);
		return -ENOMEM;
	}
	if (tbl->version > 2) {
		printk(KERN_WARNING "efi: memattr: Unexpected EFI Memory Attributes table version %d\n", tbl->version);
	} else {
		reserve(efi.mem_attr_table, sizeof(*tbl) + (phys_addr_t)tbl->num_entries * tbl->desc_size);
		set_bit(EFI_MEM_ATTR, &efi.flags);
	}
	early_memunmap(tbl, sizeof(*tbl));
	return 0;
}

// The TPM's event log must outlive the boot for its readers: the table is the size of the
// log, how much of the final-events log was logged before boot services ended, the log's
// format (2: crypto-agile), then the log.
struct tpm_log_header {
	u32 size;
	u32 final_events_preboot_size;
	u8 version;
	u8 log[];
};
static_assert(sizeof(struct tpm_log_header) == 12, "the TPM log table header is 12 bytes");

// Reads len bytes of firmware memory at phys; false when it cannot be mapped.
bool copy_phys(void *dst, phys_addr_t phys, size_t len)
{
	void *p = early_memremap(phys, len);
	if (!p)
		return false;
	memcpy(dst, p, len);
	early_memunmap(p, len);
	return true;
}

} // namespace

int tpm2_read_spec_id(phys_addr_t first_event, struct tpm2_digest_sizes *sizes)
{
	// The log's first event is in the old format: PCR, type, a SHA-1 digest, the event's size
	// and then the Spec ID event, which names every algorithm with its digest size.
	u8 head[32 + 28];
	if (!copy_phys(head, first_event, sizeof(head)))
		return -ENOMEM;
	static const char signature[16] = "Spec ID Event03";
	u32 event_size = get_unaligned_le32(head + 28);
	if (event_size < 28 || memcmp(head + 32, signature, sizeof(signature)))
		return -EINVAL;
	u32 nr = get_unaligned_le32(head + 32 + 24);
	if (!nr || nr > TPM2_MAX_ALGS || 28 + nr * 4 > event_size)
		return -EINVAL;
	u8 algs[TPM2_MAX_ALGS * 4];
	if (!copy_phys(algs, first_event + 32 + 28, nr * 4))
		return -ENOMEM;
	sizes->nr = nr;
	for (u32 i = 0; i < nr; i++) {
		sizes->alg[i] = get_unaligned_le16(algs + 4 * i);
		sizes->size[i] = get_unaligned_le16(algs + 4 * i + 2);
	}
	return 0;
}

long tpm2_calc_event_log_size(phys_addr_t events, u64 count, const struct tpm2_digest_sizes *sizes, u64 limit)
{
	u64 off = 0;
	// Every field read lies within the log's memory: a walk that leaves it would read what
	// is not the log's.
	auto read = [&](void *dst, size_t len) {
		if (off > limit || limit - off < len)
			return -EINVAL;
		if (!copy_phys(dst, events + off, len))
			return -ENOMEM;
		off += len;
		return 0;
	};
	for (u64 n = 0; n < count; n++) {
		// PCR index, event type, the number of digests: one per algorithm of the log.
		u8 head[12];
		int err = read(head, sizeof(head));
		if (err)
			return err;
		u32 digests = get_unaligned_le32(head + 8);
		if (digests != sizes->nr)
			return -EINVAL;
		for (u32 d = 0; d < digests; d++) {
			u8 alg_le[2];
			err = read(alg_le, 2);
			if (err)
				return err;
			u16 alg = get_unaligned_le16(alg_le);
			u32 i = 0;
			while (i < sizes->nr && sizes->alg[i] != alg)
				i++;
			if (i == sizes->nr)
				return -EINVAL;
			off += sizes->size[i];
		}
		u8 size_le[4];
		err = read(size_le, 4);
		if (err)
			return err;
		u32 event_size = get_unaligned_le32(size_le);
		// An event larger than any log the firmware could hold is a broken log.
		if (event_size > TPM2_MAX_EVENT_SIZE)
			return -EINVAL;
		off += event_size;
	}
	if (off > limit)
		return -EINVAL;
	return (long)off;
}

namespace {

int tpm_logs_init(void)
{
	if (efi.tpm_log == EFI_INVALID_TABLE_ADDR)
		return 0;
	struct tpm_log_header log;
	if (!copy_phys(&log, efi.tpm_log, sizeof(log))) {
		printk(KERN_ERR "Failed to map TPM Event Log table @ 0x%lx\n", efi.tpm_log);
		return -ENOMEM;
	}
	reserve(efi.tpm_log, sizeof(log) + log.size);
	if (efi.tpm_final_log == EFI_INVALID_TABLE_ADDR) {
		printk(KERN_INFO "TPM Final Events table not present\n");
		return 0;
	}
	if (log.version != 2) {
		printk(KERN_WARNING "[Firmware Bug]: TPM Final Events table invalid\n");
		return 0;
	}
	struct efi_tcg2_final_events_table final_tbl;
	if (!copy_phys(&final_tbl, efi.tpm_final_log, sizeof(final_tbl))) {
		printk(KERN_ERR "Failed to map TPM Final Event Log table @ 0x%lx\n", efi.tpm_final_log);
		return -ENOMEM;
	}
	// The events stay within the region of the memory map that holds the table.
	u64 limit = ~0ULL;
	efi_memory_desc_t md;
	phys_addr_t events = efi.tpm_final_log + sizeof(final_tbl);
	if (efi_enabled(EFI_MEMMAP))
		limit = efi_mem_desc_lookup(events, &md) ? 0 : md.phys_addr + (md.num_pages << EFI_PAGE_SHIFT) - events;
	struct tpm2_digest_sizes sizes;
	long size = tpm2_read_spec_id(efi.tpm_log + __builtin_offsetof(struct tpm_log_header, log), &sizes);
	if (!size)
		size = tpm2_calc_event_log_size(events, final_tbl.nr_events, &sizes, limit);
	if (size < 0) {
		printk(KERN_WARNING "[Firmware Bug]: Failed to parse event in TPM Final Events Log\n");
		return -EINVAL;
	}
	reserve(efi.tpm_final_log, sizeof(final_tbl) + (phys_addr_t)size);
	efi_tpm_final_log_size = (int)size;
	return 0;
}

int properties_init(void)
{
	if (efi.properties_table == EFI_INVALID_TABLE_ADDR)
		return 0;
	auto *tbl = (efi_properties_table_t *)early_memremap(efi.properties_table, sizeof(efi_properties_table_t));
	if (!tbl) {
		pr_efi_err("Could not map Properties table!\n");
		return -ENOMEM;
	}
	if (tbl->memory_protection_attribute & EFI_PROPERTIES_RUNTIME_MEMORY_PROTECTION_NON_EXECUTABLE_PE_DATA)
		set_bit(EFI_NX_PE_DATA, &efi.flags);
	early_memunmap(tbl, sizeof(*tbl));
	return 0;
}

// An earlier kernel's persistent reservations: a chain of tables, each kept with the
// ranges it holds.
int memreserve_init(void)
{
	phys_addr_t prsv = efi.mem_reserve;
	while (prsv && prsv != EFI_INVALID_TABLE_ADDR) {
		phys_addr_t page = prsv & PAGE_MASK;
		auto *base = (u8 *)early_memremap(page, PAGE_SIZE);
		if (!base) {
			pr_efi_err("Could not map UEFI memreserve entry!\n");
			return -ENOMEM;
		}
		auto *rsv = (struct ombri_efi_memreserve *)(base + (prsv - page));
		int size = rsv->size, count = __atomic_load_n(&rsv->count, __ATOMIC_RELAXED);
		phys_addr_t next = rsv->next;
		// A table claims to hold no more than it has room for, and it fits in its page.
		size_t room = (PAGE_SIZE - (prsv - page) - sizeof(*rsv)) / sizeof(rsv->entry[0]);
		if (size < 0 || (size_t)size > room)
			size = (int)room;
		count = min(max(count, 0), size);
		reserve(prsv, sizeof(*rsv) + (phys_addr_t)size * sizeof(rsv->entry[0]));
		for (int i = 0; i < count; i++)
			reserve(rsv->entry[i].base, rsv->entry[i].size);
		early_memunmap(base, PAGE_SIZE);
		prsv = next;
	}
	return 0;
}

} // namespace

void efi_mem_reserve(phys_addr_t addr, u64 size)
{
	if (!memblock_is_region_reserved(addr, size))
		memblock_reserve(addr, size);
}

int efi_config_parse_tables(const void *config_tables, int count, int sz, const efi_config_table_type_t *arch_tables)
{
	const u8 *tablep = (const u8 *)config_tables;
	pr_efi("");
	for (int i = 0; i < count; i++, tablep += sz) {
		const efi_guid_t *guid = (const efi_guid_t *)tablep;
		unsigned long table = efi_enabled(EFI_64BIT) ? *(const u64 *)(tablep + 16) : *(const u32 *)(tablep + 16);
		if (!match_table(guid, table, common_tables))
			match_table(guid, table, arch_tables);
	}
	pr_cont("\n");
	set_bit(EFI_CONFIG_TABLES, &efi.flags);

	seed_from_table();
	if (efi_enabled(EFI_MEMMAP))
		memattr_init();
	tpm_logs_init();
	int err = properties_init();
	if (err)
		return err;
	return memreserve_init();
}
