/* The CPU jitter entropy collector behind "jitterentropy_rng": its state, the collector's
 * life cycle, the read, and the start-up health test. */
#ifndef CRYPTO_JITTERENTROPY_H
#define CRYPTO_JITTERENTROPY_H

#include <ombri/types.h>

struct jent_collector {
	u64 pool;
	u64 last_stamp;
	u64 delta1;
	s64 delta2;
	u32 oversampling;
	unsigned char *noise_mem;
	u32 mem_index;
	u32 mem_blocks;
	u32 mem_block_size;
	u32 mem_access_min;
};

/* Collector flag: no memory-access noise. */
#define JENT_DISABLE_MEMORY_ACCESS (1u << 2)

#define JENT_MEM_BLOCKS 64
#define JENT_MEM_BLOCK_SIZE 32
#define JENT_MEM_ACCESS_MIN 128

/* Health-test verdicts besides 0. */
#define JENT_ENOTIME 1
#define JENT_ECOARSETIME 2
#define JENT_ENOMONOTONIC 3
#define JENT_EVARVAR 5
#define JENT_ESTUCK 8

__BEGIN_DECLS
struct jent_collector *jent_collector_alloc(unsigned int oversampling, unsigned int flags);
void jent_collector_free(struct jent_collector *ec);
/* len bytes into data, a pool generation per 8 bytes; 0, or -1 without a collector. */
int jent_read_entropy(struct jent_collector *ec, unsigned char *data, unsigned int len);
/* 0 when the timer is good enough, else one of the codes above. */
int jent_entropy_init(void);

/* The generator's start-up step (health test, then registration) and its removal. */
int jent_mod_init(void);
void jent_mod_exit(void);
__END_DECLS

#endif
