/* What the random driver's device side shares with its generator. */
#ifndef DRIVERS_CHAR_RANDOM_INTERNAL_H
#define DRIVERS_CHAR_RANDOM_INTERNAL_H

#include <ombri/types.h>
#include <ombri/ratelimit.h>
#include <ombri/poll.h>
#include <ombri/crypto/chacha.h>

struct ctl_table;

__BEGIN_DECLS
void crng_reseed(void);
void random_credit_bits(size_t bits);
unsigned int random_credited_bits(void);
void random_mix_bytes(const void *buf, size_t len);
void random_jitter_collect(void);
/* A request state whose first 32 bytes of output sit on words 4-11; then blocks. */
void random_read_prepare(u32 chacha_state[CHACHA_STATE_WORDS]);
void random_read_next_block(u32 chacha_state[CHACHA_STATE_WORDS], u8 *out);
void random_wait_queue_add(struct file *file, poll_table *wait);
void generate_random_uuid(u8 uuid[16]);
void random_boot_id(u8 uuid[16]);
/* The kernel/random sysctl directory (its device initcall). */
int random_sysctls_init(void);
int random_proc_uuid(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);

/* Unready urandom reads: three a second, ten in all; the missed count is told at readiness. */
extern struct ratelimit_state urandom_warn_limit;
extern int urandom_warn_left;
void urandom_warn_limit_reset(void);

#ifdef OMBRI_HOST
void random_test_reset(void);
void random_test_set_generation(unsigned long generation);
unsigned long random_test_generation(void);
#endif
__END_DECLS

#endif
