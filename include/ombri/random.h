/* The kernel's random pool.
 *
 * PLACEHOLDER until the random-number driver lands (that work replaces this header and
 * drivers/char/random_placeholder.cpp). There is no pool yet to mix seed bytes into, so a
 * boot-loader seed is dropped unread; only how many bytes were offered is counted, never
 * their value, so that no secret stays behind in memory. */
#ifndef OMBRI_RANDOM_H
#define OMBRI_RANDOM_H

#include <ombri/types.h>
#include <ombri/notifier.h>

__BEGIN_DECLS
void add_bootloader_randomness(const void *buf, size_t len);
/* Bytes offered by the boot loader so far (placeholder bookkeeping, for tests). */
extern size_t bootloader_randomness_offered;
/* Mixes non-secret device data into the pool. */
void add_device_randomness(const void *buf, size_t len);

/* Mixes an interrupt's timing into the pool; there is no pool yet, so only the count of
 * offered interrupts is kept (placeholder bookkeeping, for tests). */
void add_interrupt_randomness(int irq);
extern unsigned long interrupt_randomness_offered;

/* Fills buf with cryptographically strong bytes. */
void get_random_bytes(void *buf, size_t nbytes);
/* A random value that never waits and never fails. */
u64 get_random_u64(void);
static inline u32 get_random_u32(void) { return (u32)get_random_u64(); }
/* 0: nb->notifier_call runs once when the generator is seeded; -EALREADY: it already is,
 * nb is not registered and the caller acts at once. */
int register_random_ready_notifier(struct notifier_block *nb);

struct file_operations;
/* The file operations of /dev/random and /dev/urandom (minors 8 and 9 of the memory
 * devices). */
extern const struct file_operations random_fops;
extern const struct file_operations urandom_fops;
__END_DECLS

#endif
