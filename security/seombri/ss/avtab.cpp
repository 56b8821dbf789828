// The type enforcement rule tables and their records in the image.
#include "avtab.h"
#include "policy_file.h"
#include "policydb.h"

#include <ombri/errno.h>
#include <ombri/printk.h>
#include <ombri/slab.h>

namespace {

struct kmem_cache *avtab_node_cachep;
struct kmem_cache *avtab_xperms_cachep;

u32 rol32_(u32 v, int s) { return (v << s) | (v >> (32 - s)); }

// The three parts of the key in one order everywhere: source, target, class.
int triple_cmp(const struct avtab_key *a, const struct avtab_key *b)
{
	if (a->source_type != b->source_type)
		return a->source_type < b->source_type ? -1 : 1;
	if (a->target_type != b->target_type)
		return a->target_type < b->target_type ? -1 : 1;
	if (a->target_class != b->target_class)
		return a->target_class < b->target_class ? -1 : 1;
	return 0;
}

u16 kinds(u16 specified) { return specified & (u16)~AVTAB_ENABLED; }

struct avtab_node *node_new(struct avtab *h, struct avtab_node **slot, const struct avtab_key *key,
			    const struct avtab_datum *datum)
{
	struct avtab_node *n = (struct avtab_node *)kmem_cache_zalloc(avtab_node_cachep, GFP_KERNEL);
	if (!n)
		return nullptr;
	n->key = *key;
	if (key->specified & AVTAB_XPERMS) {
		struct avtab_extended_perms *x =
			(struct avtab_extended_perms *)kmem_cache_zalloc(avtab_xperms_cachep, GFP_KERNEL);
		if (!x) {
			kmem_cache_free(avtab_node_cachep, n);
			return nullptr;
		}
		*x = *datum->u.xperms;
		n->datum.u.xperms = x;
	} else {
		n->datum.u.data = datum->u.data;
	}
	n->next = *slot;
	*slot = n;
	h->nel++;
	return n;
}

} // namespace

extern "C" int avtab_cache_init(void)
{
	if (!avtab_node_cachep)
		avtab_node_cachep = kmem_cache_create("avtab_node", sizeof(struct avtab_node), 0, SLAB_PANIC, nullptr);
	if (!avtab_xperms_cachep)
		avtab_xperms_cachep =
			kmem_cache_create("avtab_extended_perms", sizeof(struct avtab_extended_perms), 0, SLAB_PANIC, nullptr);
	return avtab_node_cachep && avtab_xperms_cachep ? 0 : -ENOMEM;
}

extern "C" u32 avtab_hash(const struct avtab_key *key, u32 mask)
{
	const u32 c1 = 0xcc9e2d51, c2 = 0x1b873593, r1 = 15, r2 = 13, m = 5, n = 0xe6546b64;
	u32 h = 0;
	const u32 parts[3] = {key->target_class, key->target_type, key->source_type};
	for (u32 v : parts) {
		v *= c1;
		v = rol32_(v, r1);
		v *= c2;
		h ^= v;
		h = rol32_(h, r2);
		h = h * m + n;
	}
	h ^= h >> 16;
	h *= 0x85ebca6b;
	h ^= h >> 13;
	h *= 0xc2b2ae35;
	h ^= h >> 16;
	return h & mask;
}

extern "C" void avtab_init(struct avtab *h)
{
	h->htable = nullptr;
	h->nel = 0;
	h->nslot = 0;
	h->mask = 0;
}

extern "C" int avtab_alloc(struct avtab *h, u32 nrules)
{
	u32 nslot = 0;
	if (nrules) {
		u32 shift = 32 - (u32)__builtin_clz(nrules);
		nslot = shift > 2 ? 1U << (shift - 2) : 1U << shift;
		if (nslot > MAX_AVTAB_HASH_BUCKETS)
			nslot = MAX_AVTAB_HASH_BUCKETS;
		h->htable = (struct avtab_node **)kvzalloc((size_t)nslot * sizeof(*h->htable), GFP_KERNEL);
		if (!h->htable)
			return -ENOMEM;
	}
	h->nel = 0;
	h->nslot = nslot;
	h->mask = nslot ? nslot - 1 : 0;
	return 0;
}

extern "C" int avtab_insert(struct avtab *h, const struct avtab_key *key, const struct avtab_datum *datum)
{
	if (!h || !h->nslot || h->nel == 0xffffffffU)
		return -EINVAL;
	u16 want = kinds(key->specified);
	struct avtab_node **pp = &h->htable[avtab_hash(key, h->mask)];
	for (; *pp; pp = &(*pp)->next) {
		int c = triple_cmp(key, &(*pp)->key);
		if (c < 0)
			break;
		if (!c && (kinds((*pp)->key.specified) & want)) {
			// Extended-permission rules of one key may repeat: each names other commands.
			if (want & AVTAB_XPERMS)
				break;
			return -EEXIST;
		}
	}
	return node_new(h, pp, key, datum) ? 0 : -ENOMEM;
}

extern "C" struct avtab_node *avtab_insert_nonunique(struct avtab *h, const struct avtab_key *key,
						     const struct avtab_datum *datum)
{
	if (!h || !h->nslot || h->nel == 0xffffffffU)
		return nullptr;
	u16 want = kinds(key->specified);
	struct avtab_node **pp = &h->htable[avtab_hash(key, h->mask)];
	for (; *pp; pp = &(*pp)->next) {
		int c = triple_cmp(key, &(*pp)->key);
		if (c < 0 || (!c && (kinds((*pp)->key.specified) & want)))
			break;
	}
	return node_new(h, pp, key, datum);
}

extern "C" struct avtab_node *avtab_search_node(const struct avtab *h, const struct avtab_key *key)
{
	if (!h || !h->nslot)
		return nullptr;
	u16 want = kinds(key->specified);
	for (struct avtab_node *n = h->htable[avtab_hash(key, h->mask)]; n; n = n->next) {
		int c = triple_cmp(key, &n->key);
		if (c < 0)
			break;
		if (!c && (kinds(n->key.specified) & want))
			return n;
	}
	return nullptr;
}

extern "C" struct avtab_datum *avtab_search(const struct avtab *h, const struct avtab_key *key)
{
	struct avtab_node *n = avtab_search_node(h, key);
	return n ? &n->datum : nullptr;
}

extern "C" struct avtab_node *avtab_search_node_next(struct avtab_node *node, int specified)
{
	if (!node)
		return nullptr;
	u16 want = kinds((u16)specified);
	for (struct avtab_node *n = node->next; n; n = n->next) {
		int c = triple_cmp(&node->key, &n->key);
		if (c < 0)
			break;
		if (!c && (kinds(n->key.specified) & want))
			return n;
	}
	return nullptr;
}

extern "C" void avtab_destroy(struct avtab *h)
{
	if (!h)
		return;
	for (u32 i = 0; h->htable && i < h->nslot; i++) {
		struct avtab_node *n = h->htable[i];
		while (n) {
			struct avtab_node *next = n->next;
			if (n->key.specified & AVTAB_XPERMS)
				kmem_cache_free(avtab_xperms_cachep, n->datum.u.xperms);
			kmem_cache_free(avtab_node_cachep, n);
			n = next;
		}
	}
	kvfree(h->htable);
	h->htable = nullptr;
	h->nel = 0;
	h->nslot = 0;
	h->mask = 0;
}

namespace {

const u16 spec_order[] = {AVTAB_ALLOWED, AVTAB_AUDITDENY, AVTAB_AUDITALLOW, AVTAB_TRANSITION, AVTAB_CHANGE,
			  AVTAB_MEMBER,  AVTAB_XPERMS_ALLOWED, AVTAB_XPERMS_AUDITALLOW, AVTAB_XPERMS_DONTAUDIT};

// The record format of images before version 20: up to eight words, one datum per kind.
int read_old_item(struct avtab *a, struct policy_file *fp, struct policydb *pol,
		  int (*insertf)(struct avtab *, const struct avtab_key *, const struct avtab_datum *, void *), void *p)
{
	u32 items2;
	if (read_u32s(fp, &items2, 1)) {
		pr_err("SEOmbri: avtab: truncated entry\n");
		return -EINVAL;
	}
	if (items2 > 8) {
		pr_err("SEOmbri: avtab: entry overflow\n");
		return -EINVAL;
	}
	u32 buf[8];
	if (read_u32s(fp, buf, items2)) {
		pr_err("SEOmbri: avtab: truncated entry\n");
		return -EINVAL;
	}
	u32 items = 0;
	struct avtab_key key = {};
	if (items2 < 4) {
		pr_err("SEOmbri: avtab: truncated entry\n");
		return -EINVAL;
	}
	u32 v = buf[items++];
	if (v & 0xffff0000U) {
		pr_err("SEOmbri: avtab: truncated source type\n");
		return -EINVAL;
	}
	key.source_type = (u16)v;
	v = buf[items++];
	if (v & 0xffff0000U) {
		pr_err("SEOmbri: avtab: truncated target type\n");
		return -EINVAL;
	}
	key.target_type = (u16)v;
	v = buf[items++];
	if (v & 0xffff0000U) {
		pr_err("SEOmbri: avtab: truncated target class\n");
		return -EINVAL;
	}
	key.target_class = (u16)v;
	u32 val = buf[items++];
	u16 enabled = (val & AVTAB_ENABLED_OLD) ? AVTAB_ENABLED : 0;
	if (!(val & (AVTAB_AV | AVTAB_TYPE))) {
		pr_err("SEOmbri: avtab: null entry\n");
		return -EINVAL;
	}
	if ((val & AVTAB_AV) && (val & AVTAB_TYPE)) {
		pr_err("SEOmbri: avtab: entry has both access vectors and types\n");
		return -EINVAL;
	}
	if (val & AVTAB_XPERMS) {
		pr_err("SEOmbri: avtab: entry has extended permissions\n");
		return -EINVAL;
	}
	for (u16 kind : spec_order) {
		if (!(val & kind))
			continue;
		if (items >= items2) {
			pr_err("SEOmbri: avtab: entry only had %d items, expected %d\n", (int)items2, (int)(items + 1));
			return -EINVAL;
		}
		key.specified = kind | enabled;
		struct avtab_datum d = {};
		d.u.data = buf[items++];
		if ((kind & AVTAB_TYPE) && !policydb_type_isvalid(pol, d.u.data)) {
			pr_err("SEOmbri: avtab: invalid type\n");
			return -EINVAL;
		}
		int rc = insertf(a, &key, &d, p);
		if (rc)
			return rc;
	}
	if (items != items2) {
		pr_err("SEOmbri: avtab: entry only had %d items, expected %d\n", (int)items2, (int)items);
		return -EINVAL;
	}
	return 0;
}

} // namespace

extern "C" int avtab_read_item(struct avtab *a, struct policy_file *fp, struct policydb *pol,
			       int (*insertf)(struct avtab *, const struct avtab_key *, const struct avtab_datum *, void *),
			       void *p)
{
	if (pol->policyvers < POLICYDB_VERSION_AVTAB)
		return read_old_item(a, fp, pol, insertf, p);
	u8 raw[8];
	if (next_entry(raw, fp, 8)) {
		pr_err("SEOmbri: avtab: truncated entry\n");
		return -EINVAL;
	}
	struct avtab_key key;
	key.source_type = (u16)(raw[0] | raw[1] << 8);
	key.target_type = (u16)(raw[2] | raw[3] << 8);
	key.target_class = (u16)(raw[4] | raw[5] << 8);
	key.specified = (u16)(raw[6] | raw[7] << 8);
	if (!policydb_type_isvalid(pol, key.source_type) || !policydb_type_isvalid(pol, key.target_type) ||
	    !policydb_class_isvalid(pol, key.target_class)) {
		pr_err("SEOmbri: avtab: invalid type or class\n");
		return -EINVAL;
	}
	int set = 0;
	for (u16 kind : spec_order)
		if (key.specified & kind)
			set++;
	if (set != 1 || (key.specified & (u16)~(AVTAB_ENABLED | AVTAB_AV | AVTAB_TYPE | AVTAB_XPERMS))) {
		pr_err("SEOmbri:  avtab:  more than one specifier\n");
		return -EINVAL;
	}
	struct avtab_datum d = {};
	struct avtab_extended_perms xperms = {};
	if (key.specified & AVTAB_XPERMS) {
		if (pol->policyvers < POLICYDB_VERSION_XPERMS_IOCTL) {
			pr_err("SEOmbri:  avtab:  policy version %u does not support extended permissions rules and one was specified\n",
			       pol->policyvers);
			return -EINVAL;
		}
		u8 head[2];
		u32 words[8];
		if (next_entry(head, fp, 2) || read_u32s(fp, words, 8)) {
			pr_err("SEOmbri: avtab: truncated entry\n");
			return -EINVAL;
		}
		xperms.specified = head[0];
		xperms.driver = head[1];
		memcpy(xperms.perms, words, sizeof(words));
		d.u.xperms = &xperms;
	} else {
		if (read_u32s(fp, &d.u.data, 1)) {
			pr_err("SEOmbri: avtab: truncated entry\n");
			return -EINVAL;
		}
		if ((key.specified & AVTAB_TYPE) && !policydb_type_isvalid(pol, d.u.data)) {
			pr_err("SEOmbri: avtab: invalid type\n");
			return -EINVAL;
		}
	}
	return insertf(a, &key, &d, p);
}

namespace {
int avtab_insertf(struct avtab *a, const struct avtab_key *k, const struct avtab_datum *d, void *)
{
	return avtab_insert(a, k, d);
}
} // namespace

extern "C" int avtab_read(struct avtab *a, struct policy_file *fp, struct policydb *pol)
{
	u32 nel;
	if (read_u32s(fp, &nel, 1)) {
		pr_err("SEOmbri: avtab: truncated table\n");
		return -EINVAL;
	}
	if (!nel) {
		pr_err("SEOmbri: avtab: table is empty\n");
		return -EINVAL;
	}
	// The count is the image's word: a table sized for it may not outgrow what the image
	// can hold (every record takes at least 12 bytes).
	u32 hint = nel;
	if (hint > fp->len / 12 + 1)
		hint = (u32)(fp->len / 12 + 1);
	int rc = avtab_alloc(a, hint);
	if (rc)
		return rc;
	for (u32 i = 0; i < nel; i++) {
		rc = avtab_read_item(a, fp, pol, avtab_insertf, nullptr);
		if (rc) {
			if (rc == -ENOMEM)
				pr_err("SEOmbri: avtab: out of memory\n");
			else if (rc == -EEXIST)
				pr_err("SEOmbri: avtab: duplicate entry\n");
			avtab_destroy(a);
			return rc;
		}
	}
	return 0;
}

extern "C" int avtab_write_item(struct policydb *, const struct avtab_node *cur, struct policy_file *fp)
{
	u8 raw[8] = {(u8)cur->key.source_type, (u8)(cur->key.source_type >> 8), (u8)cur->key.target_type,
		     (u8)(cur->key.target_type >> 8), (u8)cur->key.target_class, (u8)(cur->key.target_class >> 8),
		     (u8)cur->key.specified, (u8)(cur->key.specified >> 8)};
	int rc = put_entry(raw, 8, 1, fp);
	if (rc)
		return rc;
	if (cur->key.specified & AVTAB_XPERMS) {
		u8 head[2] = {cur->datum.u.xperms->specified, cur->datum.u.xperms->driver};
		rc = put_entry(head, 2, 1, fp);
		for (int i = 0; !rc && i < 8; i++)
			rc = put_u32(cur->datum.u.xperms->perms[i], fp);
		return rc;
	}
	return put_u32(cur->datum.u.data, fp);
}

extern "C" int avtab_write(struct policydb *p, const struct avtab *a, struct policy_file *fp)
{
	int rc = put_u32(a->nel, fp);
	for (u32 i = 0; !rc && i < a->nslot; i++)
		for (const struct avtab_node *n = a->htable[i]; !rc && n; n = n->next)
			rc = avtab_write_item(p, n, fp);
	return rc;
}
