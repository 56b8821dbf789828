// The kernel page-table entry that finally maps an address, for suites that check
// permissions as the MMU sees them.
#pragma once

#include <asm/memory.h>
#include <asm/pgtable-prot.h>
#include <ombri/pgtable.h>

// The entry that finally maps va at whatever level, 0 when none does.
inline u64 leaf_entry(unsigned long va)
{
	u64 e = kernel_pgd[pgd_index(va)];
	if (!pgtable_entry_is_table(e))
		return (e & PTE_VALID) ? e : 0;
	e = pgtable_entry_table(e)[pmd_index(va)];
	if (!pgtable_entry_is_table(e))
		return (e & PTE_VALID) ? e : 0;
	e = pgtable_entry_table(e)[pte_index(va)];
	return (e & PTE_VALID) ? e : 0;
}
