// UEFI runtime services on the real firmware and through the real call wrapper. The runner
// says what to expect: ktest.rtc=1 (the clock started at 2020-02-29T12:00:00),
// ktest.var_phase=1 or 2 (the first boot on a variable store writes the test variable and
// keeps it, the second finds it and deletes it; without a phase one boot does both), and
// ktest.noruntime=1 (runtime services were turned off on the command line).
#include "../../../../fs/tests/kernel_mount.h"
#include "../../../../drivers/firmware/efi/esrt_internal.h"

#include <asm/efi.h>
#include <asm/memory.h>
#include <asm/pgtable-prot.h>
#include <ombri/efi.h>
#include <ombri/capability.h>
#include <ombri/cred.h>
#include <ombri/irqflags.h>
#include <ombri/kernel.h>
#include <ombri/ktest.h>
#include <ombri/mm_struct.h>
#include <ombri/panic.h>
#include <ombri/preempt.h>
#include <ombri/psci.h>
#include <ombri/reboot.h>
#include <ombri/memremap.h>
#include <ombri/slab.h>
#include <ombri/sprintf.h>
#include <ombri/string.h>

__BEGIN_DECLS
u64 efi_region_protection(const efi_memory_desc_t *md);
efi_status_t efi_standin_clobber_x18(void);
efi_status_t efi_standin_unmask_irq(void);
u64 efi_test_read_x18(void);
__END_DECLS

// Stand-ins for a buggy firmware: one returns 0x8000000000000007 with x18 trashed, the
// other unmasks IRQs and returns 0.
__asm__(".text\n"
	".globl efi_standin_clobber_x18\n"
	"efi_standin_clobber_x18:\n"
	"	mov x18, #0x5a5a\n"
	"	mov x0, #7\n"
	"	orr x0, x0, #0x8000000000000000\n"
	"	ret\n"
	".globl efi_standin_unmask_irq\n"
	"efi_standin_unmask_irq:\n"
	"	msr daifclr, #2\n"
	"	mov x0, #0\n"
	"	ret\n"
	".globl efi_test_read_x18\n"
	"efi_test_read_x18:\n"
	"	mov x0, x18\n"
	"	ret\n");

namespace {

void region_protection(struct ktest *t)
{
	const struct {
		u32 type;
		u64 attr;
		u64 want;
	} cases[] = {
		{EFI_MEMORY_MAPPED_IO, 0, 0x68000000000707},			      // device nGnRE
		{EFI_MEMORY_MAPPED_IO, EFI_MEMORY_RO | EFI_MEMORY_XP, 0x68000000000707}, // whatever the bits
		{EFI_RUNTIME_SERVICES_DATA, EFI_MEMORY_RO | EFI_MEMORY_XP, 0x60000000000793},
		{EFI_RUNTIME_SERVICES_CODE, EFI_MEMORY_RO, 0x40000000000793},
		{EFI_RUNTIME_SERVICES_CODE, EFI_MEMORY_XP, 0x68000000000713},
		{EFI_RUNTIME_SERVICES_CODE, EFI_MEMORY_XP | EFI_MEMORY_WP, 0x48000000000713},
		{EFI_RUNTIME_SERVICES_CODE, 0, 0x48000000000713},		      // read-write-execute
		{EFI_RUNTIME_SERVICES_DATA, 0, 0x68000000000713},
		{EFI_RUNTIME_SERVICES_CODE, EFI_MEMORY_RUNTIME | EFI_MEMORY_WB, 0x48000000000713},
	};
	for (const auto &c : cases) {
		efi_memory_desc_t md = {};
		md.type = c.type;
		md.attribute = c.attr;
		// The kernel's protections: non-global too while the kernel's mappings are (under
		// UEFI a randomised base makes them so).
		u64 got = efi_region_protection(&md);
		if ((got & PTE_NG) != (arm64_kernel_use_ng_mappings() ? PTE_NG : 0))
			ktest_fail(t, __FILE__, __LINE__, "type %u attr %#llx: %#llx, nG unlike the kernel's", c.type,
				   (unsigned long long)c.attr, (unsigned long long)got);
		got &= ~PTE_NG;
		if (got != c.want)
			ktest_fail(t, __FILE__, __LINE__, "type %u attr %#llx: %#llx, want %#llx", c.type,
				   (unsigned long long)c.attr, (unsigned long long)got, (unsigned long long)c.want);
	}
}

// The leaf entry for va in efi_mm's tables (three levels of 4 KiB pages), 0 when none;
// *phys is where it leads.
u64 efi_mm_leaf(u64 va, u64 *phys)
{
	const u64 *table = efi_mm->pgd;
	for (int shift = 30; shift >= 12; shift -= 9) {
		u64 e = table[(va >> shift) & 511];
		if (!(e & 1))
			return 0;
		u64 out = e & 0x0000fffffffff000UL;
		if (shift == 12 || !(e & 2)) {
			u64 span = 1UL << shift;
			*phys = (out & ~(span - 1)) + (va & (span - 1));
			return e; // a page, or a block
		}
		table = (const u64 *)phys_to_virt(out);
	}
	return 0;
}

// Every runtime region is where the stub put it: device memory for MMIO, normal memory
// that the kernel alone may reach (never user, never global) for the rest.
void efi_mm_regions(struct ktest *t)
{
	if (!efi_enabled(EFI_RUNTIME_SERVICES)) {
		ktest_skip(t, "runtime services off");
		return;
	}
	int mmio = 0, runtime = 0;
	efi_memory_desc_t *md;
	for_each_efi_memory_desc(md) {
		if (!(md->attribute & EFI_MEMORY_RUNTIME))
			continue;
		runtime++;
		for (u64 off = 0; off < md->num_pages << EFI_PAGE_SHIFT; off += 4096) {
			u64 phys = 0;
			u64 e = efi_mm_leaf(md->virt_addr + off, &phys);
			u64 attrindx = (e >> 2) & 7;
			bool ok = (e & 1) && phys == md->phys_addr + off && (e & PTE_NG) && !(e & PTE_USER);
			if (md->type == EFI_MEMORY_MAPPED_IO)
				ok = ok && attrindx == MT_DEVICE_nGnRE && (e & PTE_PXN);
			else
				ok = ok && attrindx == MT_NORMAL;
			if (!ok) {
				ktest_fail(t, __FILE__, __LINE__, "type %u at %#llx+%#llx: entry %#llx", md->type,
					   (unsigned long long)md->virt_addr, (unsigned long long)off,
					   (unsigned long long)e);
				break;
			}
		}
		if (md->type == EFI_MEMORY_MAPPED_IO)
			mmio++;
	}
	KTEST_EXPECT(t, runtime > 0);
	if (ktest_param_ull("ktest.pflash", 0))
		KTEST_EXPECT(t, mmio > 0); // the variable flash
	// The system table is reached through the firmware's own addresses now.
	KTEST_EXPECT(t, (unsigned long)efi.systab < (1UL << 39));
	// Power-off is the firmware's ResetSystem now, not PSCI's call.
	KTEST_EXPECT(t, pm_power_off != nullptr && pm_power_off != psci_sys_poweroff);
}

// The memory-attributes table tightened what each runtime region was mapped with: its
// read-only parts are read-only and its never-executable parts are never executable.
void memattr_applied(struct ktest *t)
{
	if (!efi_enabled(EFI_RUNTIME_SERVICES) || !efi_enabled(EFI_MEM_ATTR)) {
		ktest_skip(t, "no runtime services or no memory-attributes table");
		return;
	}
	auto *hdr = (efi_memory_attributes_table_t *)memremap(efi.mem_attr_table, 4096, MEMREMAP_WB);
	KTEST_EXPECT(t, hdr != nullptr);
	if (!hdr)
		return;
	int checked = 0;
	for (u32 i = 0; i < hdr->num_entries && sizeof(*hdr) + (i + 1) * hdr->desc_size <= 4096; i++) {
		auto *e = (const efi_memory_desc_t *)((const u8 *)(hdr + 1) + i * hdr->desc_size);
		u64 phys = 0;
		// The entry's virtual address: its region's offset applied to its start.
		efi_memory_desc_t *md;
		u64 virt = 0;
		for_each_efi_memory_desc(md)
			if ((md->attribute & EFI_MEMORY_RUNTIME) && e->phys_addr >= md->phys_addr &&
			    e->phys_addr < md->phys_addr + (md->num_pages << EFI_PAGE_SHIFT))
				virt = md->virt_addr + (e->phys_addr - md->phys_addr);
		if (!virt)
			continue;
		for (u64 off = 0; off < e->num_pages << EFI_PAGE_SHIFT; off += 4096) {
			u64 pte = efi_mm_leaf(virt + off, &phys);
			bool ro = pte & PTE_RDONLY, pxn = pte & PTE_PXN;
			if (ro != !!(e->attribute & EFI_MEMORY_RO) || ((e->attribute & EFI_MEMORY_XP) && !pxn)) {
				ktest_fail(t, __FILE__, __LINE__, "entry %u (attr %#llx) at %#llx: pte %#llx", i,
					   (unsigned long long)e->attribute, (unsigned long long)(virt + off),
					   (unsigned long long)pte);
				break;
			}
		}
		checked++;
	}
	memunmap(hdr);
	KTEST_EXPECT(t, checked > 0);
}

// What /sys/firmware/efi shows a reader, and the firmware's memory map as lookups see it.
void sysfs_and_lookups(struct ktest *t)
{
	KTEST_EXPECT_EQ(t, efi_mem_type(0xffff00000000UL), -EINVAL);
	KTEST_EXPECT(t, efi_mem_type(efi.memmap.phys_map) >= 0);
	kernel_mount sys("sysfs");
	KTEST_EXPECT(t, sys.mnt != nullptr);
	if (!sys.mnt)
		return;
	char buf[256], want[64];
	KTEST_EXPECT_EQ(t, sys.read("firmware/efi/fw_platform_size", buf, sizeof(buf)), 3);
	KTEST_EXPECT(t, !strcmp(buf, "64\n"));
	snprintf(want, sizeof(want), "0x%lx\n", efi.runtime);
	KTEST_EXPECT(t, sys.read("firmware/efi/runtime", buf, sizeof(buf)) > 0 && !strcmp(buf, want));
	snprintf(want, sizeof(want), "0x%lx\n", efi.config_table);
	KTEST_EXPECT(t, sys.read("firmware/efi/config_table", buf, sizeof(buf)) > 0 && !strcmp(buf, want));
	// The variable file system's mount point.
	KTEST_EXPECT_EQ(t, sys.read("firmware/efi/efivars", buf, sizeof(buf)), -EISDIR);
	snprintf(want, sizeof(want), "SMBIOS3=0x%lx\n", efi.smbios3);
	KTEST_EXPECT(t, sys.read("firmware/efi/systab", buf, sizeof(buf)) > 0 && strstr(buf, want));

	// EDK II for QEMU has no ESRT: one of two entries is published as firmware would give it.
	KTEST_EXPECT_EQ(t, esrt_data, 0UL);
	auto *tbl = (u8 *)kzalloc(16 + 2 * 40, GFP_KERNEL);
	auto *h = (struct efi_system_resource_table *)tbl;
	*h = {2, 4, 1};
	auto *e = (efi_system_resource_entry_v1_t *)(tbl + 16);
	e[1] = {EFI_GUID(0x01234567, 0x89ab, 0xcdef, 0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef), 2, 0x10002, 7,
		0x50000, 0x10001, 1};
	esrt_data = virt_to_phys(tbl);
	esrt_data_size = 16 + 2 * 40;
	KTEST_EXPECT_EQ(t, esrt_sysfs_init(), 0);
	const struct {
		const char *file, *text;
	} files[] = {
		{"firmware/efi/esrt/fw_resource_count", "2\n"},
		{"firmware/efi/esrt/fw_resource_count_max", "4\n"},
		{"firmware/efi/esrt/fw_resource_version", "1\n"},
		{"firmware/efi/esrt/entries/entry1/fw_class", "01234567-89ab-cdef-0123-456789abcdef\n"},
		{"firmware/efi/esrt/entries/entry1/fw_type", "2\n"},
		{"firmware/efi/esrt/entries/entry1/fw_version", "65538\n"},
		{"firmware/efi/esrt/entries/entry1/lowest_supported_fw_version", "7\n"},
		{"firmware/efi/esrt/entries/entry1/capsule_flags", "0x50000\n"},
		{"firmware/efi/esrt/entries/entry1/last_attempt_version", "65537\n"},
		{"firmware/efi/esrt/entries/entry1/last_attempt_status", "1\n"},
		{"firmware/efi/esrt/entries/entry0/fw_version", "0\n"},
	};
	for (const auto &f : files) {
		long n = sys.read(f.file, buf, sizeof(buf));
		if (n < 0 || strcmp(buf, f.text))
			ktest_fail(t, __FILE__, __LINE__, "%s: %ld \"%s\"", f.file, n, n < 0 ? "" : buf);
	}
	KTEST_EXPECT(t, sys.read("firmware/efi/esrt/entries/entry2/fw_type", buf, sizeof(buf)) < 0);
	// Firmware versions are for administrators only.
	struct cred *c = prepare_creds();
	cap_lower(c->cap_effective, CAP_SYS_ADMIN);
	const struct cred *old = override_creds(c);
	KTEST_EXPECT_EQ(t, sys.read("firmware/efi/esrt/entries/entry1/fw_version", buf, sizeof(buf)), -EACCES);
	KTEST_EXPECT_EQ(t, sys.read("firmware/efi/esrt/fw_resource_count", buf, sizeof(buf)), 2);
	revert_creds(old);
	put_cred(c);
}

void x18_repaired(struct ktest *t)
{
	// As every runtime call, with preemption off: an interrupt may still come in the few
	// instructions that run on the stand-in's x18 (its entry switches to this CPU's IRQ
	// shadow stack), but its exit must not schedule on that x18.
	preempt_disable();
	u64 before = efi_test_read_x18();
	efi_status_t st = __efi_rt_asm_wrapper((const void *)efi_standin_clobber_x18, "standin_x18");
	u64 after = efi_test_read_x18();
	preempt_enable();
	KTEST_EXPECT_EQ(t, st, EFI_DEVICE_ERROR);
	KTEST_EXPECT_EQ(t, after, before);
	KTEST_EXPECT(t, after != 0x5a5a);
}

void irq_flags_restored(struct ktest *t)
{
	ktest_expect_warnings(t, 1);
	unsigned long irq = arch_local_irq_save();
	unsigned long flags = efi_call_virt_save_flags();
	efi_status_t st = __efi_rt_asm_wrapper((const void *)efi_standin_unmask_irq, "standin_irq");
	bool unmasked = !(efi_call_virt_save_flags() & 0x80);
	efi_call_virt_check_flags(flags, "standin_irq");
	unsigned long after = efi_call_virt_save_flags();
	arch_local_irq_restore(irq);
	KTEST_EXPECT_EQ(t, st, 0UL);
	KTEST_EXPECT(t, unmasked);
	KTEST_EXPECT_EQ(t, after & 0x3c0, flags & 0x3c0);
	KTEST_EXPECT(t, test_taint(TAINT_FIRMWARE_WORKAROUND));
}

void get_time(struct ktest *t)
{
	if (ktest_param_ull("ktest.noruntime", 0)) {
		KTEST_EXPECT(t, !efi_enabled(EFI_RUNTIME_SERVICES));
		KTEST_EXPECT(t, efi.get_time == nullptr);
		// The wrappers refuse once installed without the firmware behind them.
		efi_native_runtime_setup();
		efi_time_t tm;
		KTEST_EXPECT_EQ(t, efi.get_time(&tm, nullptr), EFI_DEVICE_ERROR);
		KTEST_EXPECT_EQ(t, efi.get_time(&tm, nullptr), EFI_DEVICE_ERROR);
		u32 attr;
		unsigned long size = 0;
		KTEST_EXPECT_EQ(t, efi.get_variable((const efi_char16_t *)u"x", nullptr, &attr, &size, nullptr), EFI_DEVICE_ERROR);
		return;
	}
	KTEST_EXPECT(t, efi_enabled(EFI_RUNTIME_SERVICES));
	efi_time_t tm = {};
	efi_time_cap_t tc = {};
	KTEST_EXPECT_EQ(t, efi.get_time(&tm, &tc), EFI_SUCCESS);
	if (ktest_param_ull("ktest.rtc", 0)) {
		KTEST_EXPECT_EQ(t, tm.year, 2020);
		KTEST_EXPECT_EQ(t, tm.month, 2);
		KTEST_EXPECT_EQ(t, tm.day, 29);
		KTEST_EXPECT_EQ(t, tm.hour, 12);
		KTEST_EXPECT(t, tm.minute <= 2);
	}
}

// The test variable: name, vendor and data that the store reader looks for between boots.
const char16_t test_var_text[] = u"OmbriRuntimeTest";
const efi_char16_t *const test_var_name = (const efi_char16_t *)test_var_text;
const efi_guid_t test_var_guid = EFI_GUID(0x3c8b859e, 0xf154, 0x4d0b, 0x9a, 0x5e, 0x0e, 0xf1, 0x54, 0x01, 0x02, 0x03);
const u8 test_var_data[] = "ombri variable store check";
constexpr u32 NV_BS_RT = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

bool listed(void)
{
	efi_char16_t name[256] = {};
	efi_guid_t guid = {};
	for (int n = 0; n < 1000; n++) {
		unsigned long size = sizeof(name);
		if (efi.get_next_variable(&size, name, &guid) != EFI_SUCCESS)
			return false;
		if (efi_guideq(&guid, &test_var_guid) && !memcmp(name, test_var_text, sizeof(test_var_text)))
			return true;
	}
	return false;
}

void variables(struct ktest *t)
{
	if (!efi_enabled(EFI_RUNTIME_SERVICES)) {
		ktest_skip(t, "runtime services off");
		return;
	}
	unsigned long long phase = ktest_param_ull("ktest.var_phase", 0);
	u8 buf[64];
	u32 attr = 0;
	unsigned long size = sizeof(buf);
	if (phase != 2) {
		KTEST_EXPECT_EQ(t, efi.set_variable(test_var_name, &test_var_guid, NV_BS_RT, sizeof(test_var_data),
						    test_var_data),
				EFI_SUCCESS);
	}
	KTEST_EXPECT_EQ(t, efi.get_variable(test_var_name, &test_var_guid, &attr, &size, buf), EFI_SUCCESS);
	KTEST_EXPECT_EQ(t, attr, NV_BS_RT);
	KTEST_EXPECT_EQ(t, size, sizeof(test_var_data));
	KTEST_EXPECT(t, !memcmp(buf, test_var_data, sizeof(test_var_data)));
	// One byte short of the data: the firmware says how much it needs.
	size = sizeof(test_var_data) - 1;
	KTEST_EXPECT_EQ(t, efi.get_variable(test_var_name, &test_var_guid, &attr, &size, buf), EFI_BUFFER_TOO_SMALL);
	KTEST_EXPECT_EQ(t, size, sizeof(test_var_data));
	KTEST_EXPECT(t, listed());
	if (phase == 1)
		return;
	KTEST_EXPECT_EQ(t, efi.set_variable(test_var_name, &test_var_guid, NV_BS_RT, 0, nullptr), EFI_SUCCESS);
	size = sizeof(buf);
	KTEST_EXPECT_EQ(t, efi.get_variable(test_var_name, &test_var_guid, &attr, &size, buf), EFI_NOT_FOUND);
	KTEST_EXPECT(t, !listed());
}

const struct ktest_case efi_runtime_cases[] = {
	KTEST_CASE(region_protection),
	KTEST_CASE(efi_mm_regions),
	KTEST_CASE(memattr_applied),
	KTEST_CASE(sysfs_and_lookups),
	KTEST_CASE(x18_repaired),
	KTEST_CASE(irq_flags_restored),
	KTEST_CASE(get_time),
	KTEST_CASE(variables),
	{},
};

} // namespace

KTEST_SUITE(efi_runtime, efi_runtime_cases);
