/* The host port's boot of the memory subsystem: a window of host memory becomes the
 * machine's RAM and goes through the same set-up as on the phone, memblock, sparse memory
 * and the memory map, the node and its zone, the hand-over to the page allocator. */
#ifndef ASM_HOST_MM_H
#define ASM_HOST_MM_H

#include <ombri/types.h>

__BEGIN_DECLS
/* Pages at the top of memory that host_mm_setup makes a Movable zone (0: none). */
extern unsigned long host_mm_movable_pages;
/* Forgets all memory state and sets up [base, base + size) as RAM up to, not including,
 * the hand-over: memblock holds the window (a test may reserve more before handing over),
 * the sections, memory map, zone and zonelist exist. */
void host_mm_setup(phys_addr_t base, size_t size);
/* host_mm_setup, then what boot does next: the hand-over of all free memory, the memory
 * summary, the per-CPU page lists, the watermarks. */
void host_mm_init(phys_addr_t base, size_t size);
/* What boot does after host_mm_setup. */
void host_mm_handover(void);
/* Where host_phys_ram_init mapped the RAM window: its host address and length. */
extern unsigned long host_ram_start, host_ram_bytes;
/* Every simulated CPU folds each counter update at once, so counts read exactly. */
void host_exact_vmstat(void);
__END_DECLS

/* Whether p lies in the RAM window: one compare, since nothing else is mapped there. */
static inline bool host_ram_holds(const void *p) { return (unsigned long)p - host_ram_start < host_ram_bytes; }

#endif
