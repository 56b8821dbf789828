// What the UEFI stub handed the kernel, read back from the device tree on the real
// firmware. The runner says what to expect: ktest.rng=1 (the firmware had an RNG, so
// "kaslr-seed" must be there; without one QEMU's own tree may still carry a seed),
// ktest.initrd_size and ktest.initrd_sum (bytes of the initrd and their sum), and
// ktest.word (a word of the command line, UTF-8, that the firmware got as UTF-16).
#include <asm/boot.h>
#include <ombri/early_ioremap.h>
#include <ombri/efi.h>
#include <ombri/kernel.h>
#include <ombri/ktest.h>
#include <ombri/string.h>
#include <libfdt.h>

#include <ombri/of_fdt.h>

namespace {

u64 chosen_u64(struct ktest *t, const char *name, int want_len)
{
	int node = fdt_path_offset(initial_boot_params, "/chosen"), len = 0;
	const u8 *p = node >= 0 ? (const u8 *)fdt_getprop(initial_boot_params, node, name, &len) : nullptr;
	if (!p) {
		ktest_fail(t, __FILE__, __LINE__, "no %s", name);
		return 0;
	}
	KTEST_EXPECT_EQ(t, len, want_len);
	u64 v = 0;
	for (int i = 0; i < len; i++)
		v = (v << 8) | p[i];
	return v;
}

bool have_chosen(const char *name)
{
	int node = fdt_path_offset(initial_boot_params, "/chosen");
	return node >= 0 && fdt_getprop(initial_boot_params, node, name, nullptr);
}

void uefi_parameters(struct ktest *t)
{
	KTEST_EXPECT(t, initial_boot_params != nullptr);
	u64 st = chosen_u64(t, "ombri,uefi-system-table", 8);
	u64 start = chosen_u64(t, "ombri,uefi-mmap-start", 8);
	u64 size = chosen_u64(t, "ombri,uefi-mmap-size", 4);
	u64 desc_size = chosen_u64(t, "ombri,uefi-mmap-desc-size", 4);
	u64 ver = chosen_u64(t, "ombri,uefi-mmap-desc-ver", 4);
	// The placeholders were replaced with the final map's values.
	KTEST_EXPECT(t, st != 0 && st % 8 == 0);
	KTEST_EXPECT(t, start != U64_MAX && start != 0 && start % 8 == 0);
	KTEST_EXPECT(t, desc_size >= sizeof(efi_memory_desc_t) && desc_size != U32_MAX);
	KTEST_EXPECT(t, size != U32_MAX && size >= desc_size && size % desc_size == 0);
	KTEST_EXPECT_EQ(t, ver, EFI_MEMORY_DESCRIPTOR_VERSION);
	KTEST_EXPECT_EQ(t, fdt_num_mem_rsv(initial_boot_params), 0);

	// The map itself: sorted by address, and the system table lies in runtime memory.
	early_ioremap_init();
	bool st_in_runtime = false;
	u64 prev = 0;
	for (u64 off = 0; off < size; off += desc_size) {
		efi_memory_desc_t md;
		copy_from_early_mem(&md, start + off, sizeof(md));
		KTEST_EXPECT(t, md.phys_addr >= prev);
		prev = md.phys_addr;
		if ((md.attribute & EFI_MEMORY_RUNTIME) && st >= md.phys_addr &&
		    st < md.phys_addr + (md.num_pages << EFI_PAGE_SHIFT))
			st_in_runtime = true;
	}
	KTEST_EXPECT(t, st_in_runtime);
	u64 sig;
	copy_from_early_mem(&sig, st, sizeof(sig));
	KTEST_EXPECT_EQ(t, sig, EFI_SYSTEM_TABLE_SIGNATURE);
}

void command_line(struct ktest *t)
{
	int node = fdt_path_offset(initial_boot_params, "/chosen"), len = 0;
	const char *args = (const char *)fdt_getprop(initial_boot_params, node, "bootargs", &len);
	KTEST_EXPECT(t, args != nullptr);
	if (!args)
		return;
	KTEST_EXPECT_EQ(t, strnlen(args, len), (u64)len - 1);
	char word[64];
	if (!ktest_param("ktest.word", word, sizeof(word))) {
		ktest_skip(t, "no ktest.word");
		return;
	}
	// The word as a whole word of bootargs, byte for byte.
	size_t n = strlen(word);
	bool found = false;
	for (const char *p = args; *p; p++)
		if ((p == args || p[-1] == ' ') && !strncmp(p, "ktest.word=", 11) && !strncmp(p + 11, word, n) &&
		    (p[11 + n] == ' ' || p[11 + n] == 0))
			found = true;
	KTEST_EXPECT(t, found);
}

void placement_and_seed(struct ktest *t)
{
	if (ktest_param_ull("ktest.rng", 0))
		KTEST_EXPECT(t, have_chosen("kaslr-seed"));
	// Wherever it went, the kernel sits at the offset its header asks for.
	u64 phys = (u64)_text - kimage_voffset;
	KTEST_EXPECT_EQ(t, phys % MIN_KIMG_ALIGN, TEXT_OFFSET);
}

void initrd_loaded(struct ktest *t)
{
	u64 want = ktest_param_ull("ktest.initrd_size", 0);
	if (!want) {
		KTEST_EXPECT(t, !have_chosen("ombri,initrd-start"));
		return;
	}
	u64 start = chosen_u64(t, "ombri,initrd-start", 8), end = chosen_u64(t, "ombri,initrd-end", 8);
	KTEST_EXPECT_EQ(t, end - start, want);
	KTEST_EXPECT_EQ(t, start % 4096, 0);
	early_ioremap_init();
	u32 sum = 0;
	u8 buf[256];
	for (u64 p = start; p < end; p += sizeof(buf)) {
		u64 n = min_t(u64, sizeof(buf), end - p);
		copy_from_early_mem(buf, p, n);
		for (u64 i = 0; i < n; i++)
			sum += buf[i];
	}
	KTEST_EXPECT_EQ(t, sum, ktest_param_ull("ktest.initrd_sum", 0));
}

// The firmware's configuration-table array, walked again: every table the kernel knows by
// GUID is where the boot recorded it, and the stub's random seed and reservation tables are
// among them.
void config_tables_recorded(struct ktest *t)
{
	KTEST_EXPECT(t, efi_enabled(EFI_BOOT) && efi_enabled(EFI_CONFIG_TABLES));
	KTEST_EXPECT(t, efi.config_table != EFI_INVALID_TABLE_ADDR);
	if (efi.config_table == EFI_INVALID_TABLE_ADDR)
		return;
	const struct {
		efi_guid_t guid;
		unsigned long *where;
	} known[] = {
		{ACPI_20_TABLE_GUID, &efi.acpi20},
		{SMBIOS_TABLE_GUID, &efi.smbios},
		{SMBIOS3_TABLE_GUID, &efi.smbios3},
		{EFI_SYSTEM_RESOURCE_TABLE_GUID, &efi.esrt},
		{EFI_PROPERTIES_TABLE_GUID, &efi.properties_table},
		{EFI_MEMORY_ATTRIBUTES_TABLE_GUID, &efi.mem_attr_table},
		{OMBRI_EFI_RANDOM_SEED_TABLE_GUID, &efi.rng_seed},
		{EFI_TCG2_EVENT_LOG_GUID, &efi.tpm_log},
		{OMBRI_EFI_MEMRESERVE_TABLE_GUID, &efi.mem_reserve},
	};
	bool seen[ARRAY_SIZE(known)] = {};
	early_ioremap_init();
	// The array's length sits in the system table, which the stub passed in "/chosen".
	u64 st_phys = chosen_u64(t, "ombri,uefi-system-table", 8);
	efi_system_table_t st;
	copy_from_early_mem(&st, st_phys, sizeof(st));
	for (unsigned long i = 0; i < st.nr_tables; i++) {
		efi_config_table_t ct;
		copy_from_early_mem(&ct, efi.config_table + i * sizeof(ct), sizeof(ct));
		for (size_t k = 0; k < ARRAY_SIZE(known); k++) {
			if (!efi_guideq(&ct.guid, &known[k].guid))
				continue;
			seen[k] = true;
			if (*known[k].where != (unsigned long)ct.table)
				ktest_fail(t, __FILE__, __LINE__, "table %zu at %#lx, recorded %#lx", k,
					   (unsigned long)ct.table, *known[k].where);
		}
	}
	for (size_t k = 0; k < ARRAY_SIZE(known); k++)
		if (!seen[k] && *known[k].where != EFI_INVALID_TABLE_ADDR)
			ktest_fail(t, __FILE__, __LINE__, "table %zu recorded but not in the array", k);
	// The stub's seed comes from the firmware's RNG; its reservation table always.
	if (ktest_param_ull("ktest.rng", 0))
		KTEST_EXPECT(t, seen[6]);
	KTEST_EXPECT(t, seen[8]);
}

const struct ktest_case efi_stub_cases[] = {
	KTEST_CASE(config_tables_recorded),
	KTEST_CASE(uefi_parameters),
	KTEST_CASE(command_line),
	KTEST_CASE(placement_and_seed),
	KTEST_CASE(initrd_loaded),
	{},
};

} // namespace

KTEST_SUITE(efi_stub, efi_stub_cases);
