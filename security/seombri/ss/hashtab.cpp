// The security server's hash tables and symbol tables.
#include "hashtab.h"

#include <ombri/errno.h>
#include <ombri/slab.h>
#include <ombri/string.h>

namespace {
struct kmem_cache *hashtab_node_cachep;
}

extern "C" int hashtab_cache_init(void)
{
	if (!hashtab_node_cachep)
		hashtab_node_cachep = kmem_cache_create("hashtab_node", sizeof(struct hashtab_node), 0, SLAB_PANIC, nullptr);
	return hashtab_node_cachep ? 0 : -ENOMEM;
}

extern "C" struct hashtab *hashtab_create(u32 (*hash_value)(const struct hashtab *, const void *),
					  int (*keycmp)(const struct hashtab *, const void *, const void *), u32 size)
{
	struct hashtab *h = (struct hashtab *)kzalloc(sizeof(*h), GFP_KERNEL);
	if (!h)
		return nullptr;
	h->size = size;
	h->hash_value = hash_value;
	h->keycmp = keycmp;
	h->htable = (struct hashtab_node **)kcalloc(size, sizeof(*h->htable), GFP_KERNEL);
	if (!h->htable) {
		kfree(h);
		return nullptr;
	}
	return h;
}

extern "C" int hashtab_insert(struct hashtab *h, void *key, void *datum)
{
	if (!h || h->nel == HASHTAB_MAX_NODES)
		return -EINVAL;
	u32 hv = h->hash_value(h, key);
	struct hashtab_node **pp = &h->htable[hv];
	while (*pp && h->keycmp(h, key, (*pp)->key) > 0)
		pp = &(*pp)->next;
	if (*pp && !h->keycmp(h, key, (*pp)->key))
		return -EEXIST;
	struct hashtab_node *n = (struct hashtab_node *)kmem_cache_zalloc(hashtab_node_cachep, GFP_KERNEL);
	if (!n)
		return -ENOMEM;
	n->key = key;
	n->datum = datum;
	n->next = *pp;
	*pp = n;
	h->nel++;
	return 0;
}

extern "C" void *hashtab_search(const struct hashtab *h, const void *key)
{
	if (!h)
		return nullptr;
	for (struct hashtab_node *n = h->htable[h->hash_value(h, key)]; n; n = n->next) {
		int c = h->keycmp(h, key, n->key);
		if (!c)
			return n->datum;
		if (c < 0)
			break;
	}
	return nullptr;
}

extern "C" void hashtab_destroy(struct hashtab *h)
{
	if (!h)
		return;
	for (u32 i = 0; i < h->size; i++) {
		struct hashtab_node *n = h->htable[i];
		while (n) {
			struct hashtab_node *next = n->next;
			kmem_cache_free(hashtab_node_cachep, n);
			n = next;
		}
	}
	kfree(h->htable);
	kfree(h);
}

extern "C" int hashtab_map(struct hashtab *h, int (*apply)(void *k, void *d, void *args), void *args)
{
	if (!h)
		return 0;
	for (u32 i = 0; i < h->size; i++)
		for (struct hashtab_node *n = h->htable[i]; n;) {
			// The callback may free the node's key and datum, never the node.
			struct hashtab_node *next = n->next;
			int rc = apply(n->key, n->datum, args);
			if (rc)
				return rc;
			n = next;
		}
	return 0;
}

extern "C" u32 symhash(const struct hashtab *h, const void *key)
{
	u32 v = 0;
	for (const unsigned char *p = (const unsigned char *)key; *p; p++)
		v = ((v << 4) | (v >> 28)) ^ *p;
	return v & (h->size - 1);
}

namespace {
int symcmp(const struct hashtab *, const void *a, const void *b) { return strcmp((const char *)a, (const char *)b); }
} // namespace

extern "C" int symtab_init(struct symtab *s, u32 size)
{
	s->table = hashtab_create(symhash, symcmp, size);
	s->nprim = 0;
	return s->table ? 0 : -ENOMEM;
}
