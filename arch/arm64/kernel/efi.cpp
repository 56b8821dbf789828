// The processor's side of UEFI runtime services: the firmware's own address space (efi_mm,
// each runtime region at the virtual address the stub gave SetVirtualAddressMap), its
// permissions tightened from the memory-attributes table, loading and unloading it around
// a call, the report of a firmware that clobbered x18, and the start-up step that decides
// whether runtime services are used at all.
#include <asm/efi.h>
#include <asm/mmu_context.h>
#include <asm/page.h>
#include <asm/pgtable-prot.h>
#include <asm/tlbflush.h>
#include <asm/uaccess_ttbr0.h>
#include <asm/asid.h>
#include <ombri/efi.h>
#include <ombri/errno.h>
#include <ombri/gfp.h>
#include <ombri/init.h>
#include <ombri/kernel.h>
#include <ombri/mm.h>
#include <ombri/mm_struct.h>
#include <ombri/pgtable.h>
#include <ombri/preempt.h>
#include <ombri/printk.h>
#include <ombri/ratelimit.h>
#include <ombri/sched.h>
#include <ombri/smp.h>

#include "../mm/context.h"
#include "../mm/pgtable_build.h"

__BEGIN_DECLS
u64 efi_region_protection(const efi_memory_desc_t *md);
int efi_create_mapping(struct mm_struct *mm, efi_memory_desc_t *md);
int efi_set_mapping_permissions(struct mm_struct *mm, efi_memory_desc_t *md);
void cpu_set_reserved_ttbr0(void);
void post_ttbr_update_workaround(void);
int arm_enable_runtime_services(void);
__END_DECLS

struct mm_struct *efi_mm;

u64 efi_region_protection(const efi_memory_desc_t *md)
{
	u64 attr = md->attribute;
	if (md->type == EFI_MEMORY_MAPPED_IO)
		return PROT_DEVICE_nGnRE;
	if ((attr & (EFI_MEMORY_XP | EFI_MEMORY_RO)) == (EFI_MEMORY_XP | EFI_MEMORY_RO))
		return PAGE_KERNEL_RO;
	if (attr & EFI_MEMORY_RO)
		return PAGE_KERNEL_ROX;
	if ((attr & (EFI_MEMORY_RP | EFI_MEMORY_WP | EFI_MEMORY_XP)) == EFI_MEMORY_XP ||
	    md->type != EFI_RUNTIME_SERVICES_CODE)
		return PAGE_KERNEL;
	// Runtime code without restrictions stays writable and executable: firmware that
	// patches itself depends on it, and the memory-attributes table may tighten it.
	return PAGE_KERNEL_EXEC;
}

namespace {

// The firmware's tables are built after the linear map exists: pages come from the page
// allocator and are reached through it.
phys_addr_t late_pgtable_alloc(int)
{
	unsigned long page = get_zeroed_page(GFP_KERNEL);
	return page ? virt_to_phys((void *)page) : 0;
}
u64 *late_map(enum mmu_table_level, phys_addr_t phys) { return (u64 *)phys_to_virt(phys); }
void late_unmap(enum mmu_table_level) {}
void late_set_top(u64 *entry, u64 value)
{
	WRITE_ONCE(*entry, value);
	dsb(ishst);
}
const struct mmu_table_ops late_ops = {late_pgtable_alloc, late_map, late_unmap, late_set_top};

bool is_runtime_memory(const efi_memory_desc_t *md)
{
	return md->type == EFI_RUNTIME_SERVICES_CODE || md->type == EFI_RUNTIME_SERVICES_DATA;
}

int set_permissions(u64 *ptep, unsigned long, void *data)
{
	const efi_memory_desc_t *md = (const efi_memory_desc_t *)data;
	u64 pte = READ_ONCE(*ptep);
	if (md->attribute & EFI_MEMORY_RO)
		pte |= PTE_RDONLY;
	if (md->attribute & EFI_MEMORY_XP)
		pte |= PTE_PXN;
	WRITE_ONCE(*ptep, pte);
	if (pte & PTE_VALID) {
		dsb(ishst);
		isb();
	}
	return 0;
}

} // namespace

int efi_create_mapping(struct mm_struct *mm, efi_memory_desc_t *md)
{
	// Runtime code and data may have their permissions changed page by page later.
	int flags = is_runtime_memory(md) ? (MMU_NO_BLOCKS | MMU_NO_CONT) : 0;
	mmu_create_mapping(&late_ops, mm->pgd, md->phys_addr, md->virt_addr, md->num_pages << EFI_PAGE_SHIFT,
			   efi_region_protection(md) | PTE_NG, flags);
	return 0;
}

int efi_set_mapping_permissions(struct mm_struct *mm, efi_memory_desc_t *md)
{
	BUG_ON(!is_runtime_memory(md));
	return apply_to_page_range(mm, md->virt_addr, md->num_pages << EFI_PAGE_SHIFT, set_permissions, md);
}

efi_status_t efi_handle_corrupted_x18(efi_status_t status, const char *name)
{
	pr_err_ratelimited("[Firmware Bug]: register x18 corrupted by EFI %s\n", name);
	return status;
}

bool efi_poweroff_required(void) { return efi_enabled(EFI_RUNTIME_SERVICES); }

// ---- Loading the firmware's address space ----

namespace {

// TTBR0 as the exception exit would install it without hardware PAN, saved across a call.
DEFINE_PER_CPU(u64, efi_saved_ttbr0);

void install_mm(struct mm_struct *mm)
{
	if (!mm || mm == &init_mm)
		cpu_set_reserved_ttbr0();
	else
		check_and_switch_context(mm, smp_processor_id());
}

} // namespace

void efi_virtmap_load(void)
{
	preempt_disable();
	install_mm(efi_mm);
	if (system_uses_ttbr0_pan()) {
		// Without PAN the exception exit reloads TTBR0 from thread_info.ttbr0 whenever it
		// returns to a context with user access open: an interrupt in the firmware must
		// come back to the firmware's table, so that field names it for the call.
		__this_cpu_write(efi_saved_ttbr0, current->thread_info.ttbr0);
		u64 asid = (u64)atomic64_read(&efi_mm->context.id) & 0xffff;
		WRITE_ONCE(current->thread_info.ttbr0, virt_to_phys(efi_mm->pgd) | asid << TTBR_ASID_SHIFT);
		uaccess_ttbr0_enable();
		post_ttbr_update_workaround();
	}
}

void efi_virtmap_unload(void)
{
	if (system_uses_ttbr0_pan()) {
		uaccess_ttbr0_disable();
		WRITE_ONCE(current->thread_info.ttbr0, __this_cpu_read(efi_saved_ttbr0));
	}
	install_mm(current->active_mm);
	preempt_enable();
}

// ---- Enabling ----

namespace {

bool efi_virtmap_init(void)
{
	efi_mm = mm_alloc();
	if (!efi_mm)
		return false;
	phys_addr_t systab_phys = (phys_addr_t)(unsigned long)efi.systab;
	bool systab_found = false;
	efi_memory_desc_t *md;
	for_each_efi_memory_desc(md) {
		if (!(md->attribute & EFI_MEMORY_RUNTIME))
			continue;
		if (!md->virt_addr)
			return false;
		phys_addr_t phys = md->phys_addr;
		int ret = efi_create_mapping(efi_mm, md);
		if (ret) {
			pr_warn("  EFI remap %pa: failed to create mapping (%d)\n", &phys, ret);
			return false;
		}
		u64 size = md->num_pages << EFI_PAGE_SHIFT;
		if (systab_phys >= phys && systab_phys - phys < size) {
			efi.systab = (efi_system_table_t *)(unsigned long)(md->virt_addr + (systab_phys - phys));
			systab_found = true;
		}
	}
	if (!systab_found) {
		pr_err("No virtual mapping found for the UEFI System Table\n");
		return false;
	}
	if (efi_memattr_apply_permissions(efi_mm, efi_set_mapping_permissions))
		return false;
	return true;
}

} // namespace

int arm_enable_runtime_services(void)
{
	if (!efi_enabled(EFI_BOOT)) {
		pr_info("EFI services will not be available.\n");
		return 0;
	}
	efi_memmap_unmap();
	if (efi_memmap_init_late(efi.memmap.phys_map, (unsigned long)efi.memmap.nr_map * efi.memmap.desc_size)) {
		pr_err("Failed to remap EFI memory map\n");
		return 0;
	}
	if (efi_runtime_disabled()) {
		pr_info("EFI runtime services will be disabled.\n");
		return 0;
	}
	if (efi_enabled(EFI_RUNTIME_SERVICES)) {
		pr_info("EFI runtime services access via paravirt.\n");
		return 0;
	}
	pr_info("Remapping and enabling EFI services.\n");
	if (!efi_virtmap_init()) {
		pr_err("UEFI virtual mapping missing or invalid -- runtime services will not be available\n");
		return -ENOMEM;
	}
	efi_native_runtime_setup();
	set_bit(EFI_RUNTIME_SERVICES, &efi.flags);
	return 0;
}
early_initcall(arm_enable_runtime_services);
