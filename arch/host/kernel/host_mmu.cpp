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

namespace {

struct register_model {
	phys_addr_t phys;
	size_t size;
	void *model;
};
// Enough for a full set of serial lines with a few other devices beside them.
register_model register_models[32];

} // namespace

void host_ioremap_model(phys_addr_t phys, size_t size, void *model)
{
	for (auto &m : register_models)
		if (m.model && m.phys == phys) {
			m = {phys, size, model};
			return;
		}
	for (auto &m : register_models)
		if (!m.model) {
			m = {phys, size, model};
			return;
		}
}

void *__ioremap(phys_addr_t phys_addr, size_t size, u64 prot)
{
	for (auto &m : register_models)
		if (m.model && phys_addr >= m.phys && phys_addr - m.phys + size <= m.size)
			return (char *)m.model + (phys_addr - m.phys);
	return host_phys_window_contains(phys_addr, size) ? __va(phys_addr) : nullptr;
}
void *ioremap_cache(phys_addr_t phys_addr, size_t size) { return nullptr; }
void iounmap(volatile void *addr) {}

// User TLB invalidations, recorded for the tests of the memory manager.
#include <asm/tlbflush.h>
#include <ombri/spinlock.h>

struct host_tlb_log host_tlb_log;
namespace {
DEFINE_SPINLOCK(host_tlb_lock);
}

void host_tlb_log_reset(void)
{
	spin_lock(&host_tlb_lock);
	host_tlb_log = {};
	host_tlb_log.first_va = ~0UL;
	spin_unlock(&host_tlb_lock);
}

void host_tlbi_user_va(unsigned long asid, unsigned long addr, bool last_level)
{
	spin_lock(&host_tlb_lock);
	host_tlb_log.va_flushes++;
	host_tlb_log.last_level_flushes += last_level;
	if (addr < host_tlb_log.first_va)
		host_tlb_log.first_va = addr;
	if (addr > host_tlb_log.last_va)
		host_tlb_log.last_va = addr;
	spin_unlock(&host_tlb_lock);
}

void host_tlbi_user_asid(unsigned long asid) { __atomic_add_fetch(&host_tlb_log.asid_flushes, 1, __ATOMIC_RELAXED); }

