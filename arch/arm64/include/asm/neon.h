/* Kernel-mode NEON: kernel code that uses the FP/SIMD registers (the libraries built for
 * user space, crypto) brackets its use with kernel_neon_begin/kernel_neon_end. The section
 * saves the user's live state once and runs with preemption off; the user's registers come
 * back lazily on its way to user space. Not allowed in hard interrupt or NMI context, with
 * interrupts off, or inside another section: may_use_simd() tells, and callers that may be
 * there keep a path without SIMD. */
#ifndef ASM_ARM64_NEON_H
#define ASM_ARM64_NEON_H

#include <ombri/types.h>

__BEGIN_DECLS
bool may_use_simd(void);
void kernel_neon_begin(void);
void kernel_neon_end(void);
__END_DECLS

#endif
