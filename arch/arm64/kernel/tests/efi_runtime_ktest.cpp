// UEFI runtime services on the real firmware and through the real call wrapper. The runner
// says what to expect: ktest.rtc=1 (the clock started at 2020-02-29T12:00:00),
// ktest.var_phase=1 or 2 (the first boot on a variable store writes the test variable and
// keeps it, the second finds it and deletes it; without a phase one boot does both), and
// ktest.noruntime=1 (runtime services were turned off on the command line).
#include <asm/efi.h>
#include <asm/memory.h>
#include <asm/pgtable-prot.h>
#include <ombri/efi.h>
#include <ombri/irqflags.h>
#include <ombri/kernel.h>
#include <ombri/ktest.h>
#include <ombri/mm_struct.h>
#include <ombri/panic.h>
#include <ombri/preempt.h>
#include <ombri/reboot.h>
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
		u64 got = efi_region_protection(&md);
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
	KTEST_EXPECT(t, pm_power_off != nullptr);
}

void x18_repaired(struct ktest *t)
{
	u64 before = efi_test_read_x18();
	efi_status_t st = __efi_rt_asm_wrapper((const void *)efi_standin_clobber_x18, "standin_x18");
	u64 after = efi_test_read_x18();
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
	KTEST_CASE(x18_repaired),
	KTEST_CASE(irq_flags_restored),
	KTEST_CASE(get_time),
	KTEST_CASE(variables),
	{},
};

} // namespace

KTEST_SUITE(efi_runtime, efi_runtime_cases);
