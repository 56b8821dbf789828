/* A page frame number with what kind of frame it is, for the insertion of raw frames. */
#ifndef OMBRI_PFN_T_H
#define OMBRI_PFN_T_H

#include <ombri/types.h>

/* The kind bits sit above any frame number a 48-bit physical address space can have. */
#define PFN_FLAGS_MASK (0xfULL << 59)
#define PFN_DEV (1ULL << 61)       /* device memory */
#define PFN_MAP (1ULL << 60)       /* with PFN_DEV: device memory that has page descriptors */
#define PFN_SPECIAL (1ULL << 59)   /* never to be treated as a normal page */

typedef struct {
	u64 val;
} pfn_t;

static inline pfn_t __pfn_to_pfn_t(unsigned long pfn, u64 flags)
{
	return pfn_t{(u64)pfn | (flags & PFN_FLAGS_MASK)};
}
static inline unsigned long pfn_t_to_pfn(pfn_t pfn) { return (unsigned long)(pfn.val & ~PFN_FLAGS_MASK); }
static inline bool pfn_t_devmap(pfn_t pfn)
{
	return (pfn.val & (PFN_DEV | PFN_MAP)) == (PFN_DEV | PFN_MAP);
}
static inline bool pfn_t_special(pfn_t pfn) { return pfn.val & PFN_SPECIAL; }

#endif
