/* The swap entry: which area and which slot a page was written to. */
#ifndef OMBRI_SWP_ENTRY_H
#define OMBRI_SWP_ENTRY_H

#include <ombri/types.h>

/* ---- entries ---- */
/* The type (area number) in bits 58 to 62, the offset (slot) below; 0 is no entry. */
typedef struct {
	unsigned long val;
} swp_entry_t;

#define MAX_SWAPFILES_SHIFT 5
#define SWP_TYPE_SHIFT_ENTRY (63 - MAX_SWAPFILES_SHIFT)
#define SWP_OFFSET_MASK_ENTRY ((1UL << SWP_TYPE_SHIFT_ENTRY) - 1)
/* 32 types less the two of migration entries. */
#define MAX_SWAPFILES 30

static inline swp_entry_t swp_entry(unsigned long type, pgoff_t offset)
{
	swp_entry_t e = {(type << SWP_TYPE_SHIFT_ENTRY) | (offset & SWP_OFFSET_MASK_ENTRY)};
	return e;
}
static inline unsigned swp_type(swp_entry_t entry) { return (unsigned)(entry.val >> SWP_TYPE_SHIFT_ENTRY); }
static inline pgoff_t swp_offset(swp_entry_t entry) { return entry.val & SWP_OFFSET_MASK_ENTRY; }

#endif
