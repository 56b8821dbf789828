/* PLACEHOLDER for struct mm_struct, the memory descriptor of an address space, until
 * address-space lifetime lands (that work deletes this header and gives the full record
 * its home). It holds only what the architecture's address-space switch reads and writes:
 * the top-level table and the context with its ASID, and the flags word whose low bits are
 * the dump mode that credential changes reset. */
#ifndef OMBRI_MM_STRUCT_PLACEHOLDER_H
#define OMBRI_MM_STRUCT_PLACEHOLDER_H

#include <ombri/atomic.h>
#include <ombri/types.h>

/* The architecture's part: generation | ASID, 0 for an address space that never ran. */
typedef struct {
	atomic64_t id;
} mm_context_t;

struct mm_struct {
	u64 *pgd;
	mm_context_t context;
	unsigned long flags;
};

#endif
