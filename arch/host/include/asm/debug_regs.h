/* The debug system registers on the host port: a model per simulated CPU, which tests fill
 * with a pattern and read back (host_debug_regs_of). */
#ifndef ASM_HOST_DEBUG_REGS_H
#define ASM_HOST_DEBUG_REGS_H

#include <ombri/types.h>

struct host_debug_regs {
	u32 mdscr;
	u32 os_lock_clears;
	/* Whether the kernel plays running at EL2. */
	bool at_el2;
	/* BVR, BCR, WVR, WCR: 16 each, in bank order. */
	u64 bank[64];
};

__BEGIN_DECLS
struct host_debug_regs *host_debug_regs_of(unsigned int cpu);
u32 mdscr_read(void);
void mdscr_write(u32 mdscr);
void debug_clear_os_lock(void);
bool debug_kernel_at_el2(void);
u64 debug_bank_read(int bank, int n);
void debug_bank_write(int bank, int n, u64 val);
__END_DECLS

#endif
