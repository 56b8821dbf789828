/* The kernel's random-number generator. */
#ifndef OMBRI_RANDOM_H
#define OMBRI_RANDOM_H

#include <ombri/types.h>
#include <ombri/notifier.h>

__BEGIN_DECLS
/* Fills buf with cryptographically strong bytes. */
void get_random_bytes(void *buf, size_t nbytes);
/* 0: nb->notifier_call runs once when the generator is seeded; -EALREADY: it already is,
 * nb is not registered and the caller acts at once. */
int register_random_ready_notifier(struct notifier_block *nb);
__END_DECLS

#endif
