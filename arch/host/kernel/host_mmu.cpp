// The host port's translation-table registers: a record per CPU of what was installed, and
// the kernel table that generic mapping code walks.
#include <asm/asid.h>
#include <ombri/pgtable.h>

u64 host_cpu_mmfr0[NR_CPUS];
unsigned long host_local_tlb_flushes[NR_CPUS];
struct mm_struct *host_ttbr0_mm[NR_CPUS];

void cpu_switch_mm(struct mm_struct *mm) { host_ttbr0_mm[raw_smp_processor_id()] = mm; }
void cpu_set_reserved_ttbr0(void) { host_ttbr0_mm[raw_smp_processor_id()] = nullptr; }

// Tests point this at a table in the RAM window.
u64 *kernel_pgd;

void set_pud(u64 *pudp, u64 value) { __atomic_store_n(pudp, value, __ATOMIC_RELEASE); }

// Device mappings: a device window a test laid inside the RAM window is that host memory,
// where its register model lives; nothing else can be mapped.
#include <asm/ioremap.h>
#include <asm/memory.h>

void *__ioremap(phys_addr_t phys_addr, size_t size, u64 prot)
{
	return host_phys_window_contains(phys_addr, size) ? __va(phys_addr) : nullptr;
}
void *ioremap_cache(phys_addr_t phys_addr, size_t size) { return nullptr; }
void iounmap(volatile void *addr) {}
