/* Whether crypto code may use the SIMD registers here: the architecture's answer (not in a
 * hard interrupt or NMI, interrupts on, no kernel-mode NEON section already open). */
#ifndef OMBRI_CRYPTO_INTERNAL_SIMD_H
#define OMBRI_CRYPTO_INTERNAL_SIMD_H

#include <asm/neon.h>

static inline bool crypto_simd_usable(void) { return may_use_simd(); }

#endif
