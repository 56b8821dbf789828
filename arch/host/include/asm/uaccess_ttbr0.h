/* The host plays a CPU without hardware PAN: user access is switched by page tables, so the
 * address-space switch leaves TTBR0 to the return to user space. */
#ifndef ASM_HOST_UACCESS_TTBR0_H
#define ASM_HOST_UACCESS_TTBR0_H

static inline bool system_uses_ttbr0_pan(void) { return true; }

#endif
