/* Chained hash tables with the caller's hash and comparison, each bucket sorted; and the
 * symbol tables, hash tables keyed by names with a count of primary values. */
#ifndef SEOMBRI_SS_HASHTAB_H
#define SEOMBRI_SS_HASHTAB_H

#include <ombri/types.h>

#define HASHTAB_MAX_NODES 0xffffffffU

struct hashtab_node {
	void *key;
	void *datum;
	struct hashtab_node *next;
};

struct hashtab {
	struct hashtab_node **htable;
	u32 size;
	u32 nel;
	u32 (*hash_value)(const struct hashtab *h, const void *key);
	int (*keycmp)(const struct hashtab *h, const void *key1, const void *key2);
};

struct symtab {
	struct hashtab *table;
	u32 nprim;
};

__BEGIN_DECLS
struct hashtab *hashtab_create(u32 (*hash_value)(const struct hashtab *, const void *),
			       int (*keycmp)(const struct hashtab *, const void *, const void *), u32 size);
int hashtab_insert(struct hashtab *h, void *key, void *datum);
void *hashtab_search(const struct hashtab *h, const void *key);
void hashtab_destroy(struct hashtab *h);
int hashtab_map(struct hashtab *h, int (*apply)(void *k, void *d, void *args), void *args);
int hashtab_cache_init(void);

int symtab_init(struct symtab *s, u32 size);
u32 symhash(const struct hashtab *h, const void *key);
__END_DECLS

#endif
