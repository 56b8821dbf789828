/* The kernel's random pool.
 *
 * PLACEHOLDER until the random-number driver lands (that work replaces this header and
 * drivers/char/random_placeholder.cpp). There is no pool yet to mix seed bytes into, so a
 * boot-loader seed is dropped unread; only how many bytes were offered is counted, never
 * their value, so that no secret stays behind in memory. */
#ifndef OMBRI_RANDOM_H
#define OMBRI_RANDOM_H

#include <ombri/types.h>

__BEGIN_DECLS
void add_bootloader_randomness(const void *buf, size_t len);
/* Bytes offered by the boot loader so far (placeholder bookkeeping, for tests). */
extern size_t bootloader_randomness_offered;
__END_DECLS

#endif
