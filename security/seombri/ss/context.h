/* Security contexts and their MLS levels and ranges. A context either names policy values
 * (mapped) or keeps the text that the running policy does not understand (unmapped). */
#ifndef SEOMBRI_SS_CONTEXT_H
#define SEOMBRI_SS_CONTEXT_H

#include "ebitmap.h"

#include <ombri/errno.h>

#include <ombri/slab.h>
#include <ombri/string.h>

struct seombri_level {
	u32 sens;
	struct ebitmap cat;
};

struct seombri_range {
	struct seombri_level level[2];
};

struct seombri_context {
	u32 user;
	u32 role;
	u32 type;
	u32 str_len;
	struct seombri_range range;
	char *str;
	u32 hash;
};

static inline void mls_level_init(struct seombri_level *l)
{
	l->sens = 0;
	ebitmap_init(&l->cat);
}

static inline void mls_level_destroy(struct seombri_level *l)
{
	ebitmap_destroy(&l->cat);
	l->sens = 0;
}

static inline int mls_level_eq(const struct seombri_level *a, const struct seombri_level *b)
{
	return a->sens == b->sens && ebitmap_cmp(&a->cat, &b->cat);
}

static inline int mls_level_dom(const struct seombri_level *a, const struct seombri_level *b)
{
	return a->sens >= b->sens && ebitmap_contains(&a->cat, &b->cat, 0);
}

static inline int mls_level_incomp(const struct seombri_level *a, const struct seombri_level *b)
{
	return !mls_level_dom(a, b) && !mls_level_dom(b, a);
}

static inline int mls_level_between(const struct seombri_level *l, const struct seombri_level *lo,
				    const struct seombri_level *hi)
{
	return mls_level_dom(hi, l) && mls_level_dom(l, lo);
}

static inline int mls_range_contains(const struct seombri_range *r1, const struct seombri_range *r2)
{
	return mls_level_dom(&r2->level[0], &r1->level[0]) && mls_level_dom(&r1->level[1], &r2->level[1]);
}

static inline int mls_level_cpy(struct seombri_level *dst, const struct seombri_level *src)
{
	dst->sens = src->sens;
	int rc = ebitmap_cpy(&dst->cat, &src->cat);
	if (rc)
		mls_level_init(dst);
	return rc;
}

static inline void mls_range_destroy(struct seombri_range *r)
{
	mls_level_destroy(&r->level[0]);
	mls_level_destroy(&r->level[1]);
}

static inline int mls_range_cpy(struct seombri_range *dst, const struct seombri_range *src)
{
	int rc = mls_level_cpy(&dst->level[0], &src->level[0]);
	if (rc)
		return rc;
	rc = mls_level_cpy(&dst->level[1], &src->level[1]);
	if (rc)
		mls_level_destroy(&dst->level[0]);
	return rc;
}

static inline void context_init(struct seombri_context *c) { memset(c, 0, sizeof(*c)); }

static inline void context_destroy(struct seombri_context *c)
{
	c->user = c->role = c->type = 0;
	kfree(c->str);
	c->str = nullptr;
	c->str_len = 0;
	mls_range_destroy(&c->range);
	c->hash = 0;
}

static inline int context_cpy(struct seombri_context *dst, const struct seombri_context *src)
{
	dst->user = src->user;
	dst->role = src->role;
	dst->type = src->type;
	dst->hash = src->hash;
	dst->str = nullptr;
	dst->str_len = 0;
	if (src->str) {
		dst->str = (char *)kmemdup(src->str, src->str_len, GFP_ATOMIC);
		if (!dst->str)
			return -ENOMEM;
		dst->str_len = src->str_len;
	}
	int rc = mls_range_cpy(&dst->range, &src->range);
	if (rc) {
		kfree(dst->str);
		dst->str = nullptr;
		dst->str_len = 0;
	}
	return rc;
}

static inline int context_equal(const struct seombri_context *a, const struct seombri_context *b)
{
	if (a->str_len || b->str_len)
		return a->str_len == b->str_len && a->str && b->str && !strcmp(a->str, b->str);
	return a->user == b->user && a->role == b->role && a->type == b->type &&
	       mls_level_eq(&a->range.level[0], &b->range.level[0]) && mls_level_eq(&a->range.level[1], &b->range.level[1]);
}

#endif
