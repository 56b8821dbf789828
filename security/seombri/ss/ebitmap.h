/* Sparse bitmaps over 32-bit bit numbers: category sets, role and type sets and every other
 * per-policy set of the security server. One node covers 384 consecutive bits. */
#ifndef SEOMBRI_SS_EBITMAP_H
#define SEOMBRI_SS_EBITMAP_H

#include <ombri/types.h>

#define EBITMAP_UNIT_NUMS 6
#define EBITMAP_UNIT_SIZE 64
#define EBITMAP_SIZE (EBITMAP_UNIT_NUMS * EBITMAP_UNIT_SIZE)

struct ebitmap_node {
	struct ebitmap_node *next;
	u64 maps[EBITMAP_UNIT_NUMS];
	u32 startbit;
};

struct ebitmap {
	struct ebitmap_node *node;
	u32 highbit;
};

struct policy_file;

__BEGIN_DECLS
static inline void ebitmap_init(struct ebitmap *e)
{
	e->node = nullptr;
	e->highbit = 0;
}
int ebitmap_cmp(const struct ebitmap *e1, const struct ebitmap *e2);
int ebitmap_cpy(struct ebitmap *dst, const struct ebitmap *src);
int ebitmap_contains(const struct ebitmap *e1, const struct ebitmap *e2, u32 last_e2bit);
int ebitmap_get_bit(const struct ebitmap *e, unsigned long bit);
int ebitmap_set_bit(struct ebitmap *e, unsigned long bit, int value);
void ebitmap_destroy(struct ebitmap *e);
int ebitmap_read(struct ebitmap *e, struct policy_file *fp);
int ebitmap_write(const struct ebitmap *e, struct policy_file *fp);
/* The first set bit at or after bit, or e->highbit when there is none. */
u32 ebitmap_next_set(const struct ebitmap *e, u32 bit);
/* The last set bit plus one, 0 when empty. */
u32 ebitmap_last_bit_end(const struct ebitmap *e);
int ebitmap_cache_init(void);
__END_DECLS

#define ebitmap_for_each_bit(e, b) \
	for (u32 b = ebitmap_next_set((e), 0); b < (e)->highbit; b = ebitmap_next_set((e), b + 1))

#endif
