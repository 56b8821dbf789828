/* The arithmetic of kernel address randomisation: portable, so the host build tests it. */
#ifndef ARM64_KERNEL_KASLR_SEED_H
#define ARM64_KERNEL_KASLR_SEED_H

#include <ombri/types.h>

struct kaslr_choice {
	u64 offset;            /* displacement of the kernel's virtual base; 0 = none */
	u16 memstart_seed;     /* seeds the linear map's randomisation */
	u64 module_alloc_base; /* start of the 128 MiB module area */
};

__BEGIN_DECLS
/* The 8-byte big-endian "/chosen" "kaslr-seed" (any other size is ignored), zeroed in the
 * blob so that nothing can read it again; 0 when there is none. */
u64 kaslr_take_fdt_seed(void *fdt);
/* The command line of the tree: "bootargs", or the built-in line without it. */
const char *kaslr_fdt_cmdline(const void *fdt);
/* Whether "nokaslr" starts the line or follows a blank. */
bool kaslr_disabled_by_cmdline(const char *cmdline);
/* The offset, linear-map seed and module area for seed, for an image whose text starts at
 * stext and which ends at end (virtual addresses as the image runs now). */
struct kaslr_choice kaslr_choose(u64 seed, u64 stext, u64 end, u64 modules_vaddr);
__END_DECLS

#endif
