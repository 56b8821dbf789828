/* The host port's fixmap: a reserved range of host address space whose pages the port maps
 * onto the host RAM window, so that code using fixed slots reads and writes real memory. Only
 * the slots portable code uses are named; the indices are the arm64 port's. */
#ifndef ASM_HOST_FIXMAP_H
#define ASM_HOST_FIXMAP_H

#include <ombri/types.h>
#include <asm/page.h>

enum fixed_addresses {
	FIX_HOLE = 0,
	FIX_EARLYCON_MEM_BASE = 1025,
	FIX_BTMAP_END = 1031,
	FIX_BTMAP_BEGIN = 1478,
	__end_of_fixed_addresses = 1483,
};

#define FIXMAP_PAGE_NORMAL 0x713UL
#define FIXMAP_PAGE_RO 0x793UL
#define FIXMAP_PAGE_IO 0x70fUL
#define FIXMAP_PAGE_CLEAR 0UL

__BEGIN_DECLS
/* Top of the reserved range; set up together with the RAM window (host_phys_ram_init). */
extern unsigned long host_fixaddr_top;
void __set_fixmap(enum fixed_addresses idx, phys_addr_t phys, u64 prot);
/* The protection a slot was last given; 0 when it is clear. */
u64 host_fixmap_prot(enum fixed_addresses idx);
__END_DECLS

#define __fix_to_virt(x) (host_fixaddr_top - ((unsigned long)(x) << PAGE_SHIFT))
static inline unsigned long fix_to_virt(enum fixed_addresses idx) { return __fix_to_virt(idx); }

#endif
