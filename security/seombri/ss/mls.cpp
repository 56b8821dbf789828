// The multi-level part of contexts: level and range validity, the text form and its parser.
#include "mls.h"
#include "policydb.h"

#include <ombri/errno.h>
#include <ombri/printk.h>
#include <ombri/string.h>

// Sensitivities count from 1, so 0 names none and sens - 1 indexes the name table. The level's
// name leads back to the policy's own definition of that sensitivity, and the level passes if its
// categories lie within the set that definition allows.
extern "C" int mls_level_isvalid(struct policydb *p, const struct seombri_level *l)
{
	if (!l->sens || l->sens > p->symtab[SYM_LEVELS].nprim)
		return 0;
	struct level_datum *levdatum =
		(struct level_datum *)hashtab_search(p->symtab[SYM_LEVELS].table, sym_name(p, SYM_LEVELS, l->sens - 1));
	if (!levdatum)
		return 0;
	return ebitmap_contains(&levdatum->level->cat, &l->cat, p->symtab[SYM_CATS].nprim);
}

// level[0] is the low end and level[1] the high end. Two valid levels are not enough: the high one
// must also dominate the low one.
extern "C" int mls_range_isvalid(struct policydb *p, const struct seombri_range *r)
{
	return mls_level_isvalid(p, &r->level[0]) && mls_level_isvalid(p, &r->level[1]) &&
	       mls_level_dom(&r->level[1], &r->level[0]);
}

extern "C" int mls_context_isvalid(struct policydb *p, const struct seombri_context *c)
{
	if (!p->mls_on)
		return 1;
	if (!mls_range_isvalid(p, &c->range))
		return 0;
	// A context with the object role needs a valid range but is not held to its user's range, so
	// the user is not looked up.
	if (c->role == OBJECT_R_VAL)
		return 1;
	if (!c->user || c->user > p->symtab[SYM_USERS].nprim)
		return 0;
	struct user_datum *usrdatum = p->user_val_to_struct[c->user - 1];
	return usrdatum && mls_range_contains(&usrdatum->range, &c->range);
}

namespace {

// Walks the categories of a level as runs of consecutive values: fn(first, last) per run.
template <typename F> void for_each_run(const struct ebitmap *e, F fn)
{
	// Bits 0, 1, 2 and 5 give fn(0, 2) and then fn(5, 5); an empty set gives no call. Without the
	// open flag, a set starting at bit 1 would look like a continuation of the initial prev of 0.
	u32 first = 0, prev = 0;
	bool open = false;
	ebitmap_for_each_bit(e, b) {
		if (open && b == prev + 1) {
			prev = b;
			continue;
		}
		if (open)
			fn(first, prev);
		first = prev = b;
		open = true;
	}
	// The last run has no later bit to close it, so it is reported here.
	if (open)
		fn(first, prev);
}

} // namespace

// Must count exactly what mls_sid_to_context writes, so change the two together. The text
// ":s0-s0:c0.c2" counts 12. The terminating NUL is not included.
extern "C" u32 mls_compute_context_len(struct policydb *p, const struct seombri_context *context)
{
	if (!p->mls_on)
		return 0;
	u32 len = 1;
	for (int l = 0; l < 2; l++) {
		const struct seombri_level *lv = &context->range.level[l];
		len += (u32)strlen(sym_name(p, SYM_LEVELS, lv->sens - 1));
		bool head = true;
		for_each_run(&lv->cat, [&](u32 first, u32 last) {
			len += 1 + (u32)strlen(sym_name(p, SYM_CATS, first));
			head = false;
			if (last != first)
				len += 1 + (u32)strlen(sym_name(p, SYM_CATS, last));
		});
		(void)head;
		if (l == 0) {
			if (mls_level_eq(&context->range.level[0], &context->range.level[1]))
				break;
			len++;
		}
	}
	return len;
}

// Nothing here checks for room: the buffer needs mls_compute_context_len characters plus one for
// the NUL. On return *scontext points at that NUL, so a caller can go on appending. With MLS off
// neither the pointer nor the buffer is touched.
extern "C" void mls_sid_to_context(struct policydb *p, const struct seombri_context *context, char **scontext)
{
	if (!p->mls_on)
		return;
	char *s = *scontext;
	*s++ = ':';
	for (int l = 0; l < 2; l++) {
		const struct seombri_level *lv = &context->range.level[l];
		const char *n = sym_name(p, SYM_LEVELS, lv->sens - 1);
		size_t nl = strlen(n);
		memcpy(s, n, nl);
		s += nl;
		bool first_run = true;
		for_each_run(&lv->cat, [&](u32 first, u32 last) {
			*s++ = first_run ? ':' : ',';
			first_run = false;
			const char *a = sym_name(p, SYM_CATS, first);
			size_t al = strlen(a);
			memcpy(s, a, al);
			s += al;
			if (last != first) {
				// Two members are a list, three or more a range.
				*s++ = last - first > 1 ? '.' : ',';
				const char *b = sym_name(p, SYM_CATS, last);
				size_t bl = strlen(b);
				memcpy(s, b, bl);
				s += bl;
			}
		});
		if (l == 0) {
			if (mls_level_eq(&context->range.level[0], &context->range.level[1]))
				break;
			*s++ = '-';
		}
	}
	*scontext = s;
	*s = 0;
}

namespace {

// Cuts the text up in place by writing NULs over the separators. A failure can leave categories
// already set in lv, which mls_context_to_sid then destroys.
int mls_level_parse(struct policydb *p, char *text, struct seombri_level *lv)
{
	char *cats = strchr(text, ':');
	if (cats)
		*cats++ = 0;
	struct level_datum *levdatum = (struct level_datum *)hashtab_search(p->symtab[SYM_LEVELS].table, text);
	if (!levdatum)
		return -EINVAL;
	lv->sens = levdatum->level->sens;
	while (cats && *cats) {
		char *next = strchr(cats, ',');
		if (next)
			*next++ = 0;
		char *rngend = strchr(cats, '.');
		if (rngend)
			*rngend++ = 0;
		struct cat_datum *catdatum = (struct cat_datum *)hashtab_search(p->symtab[SYM_CATS].table, cats);
		if (!catdatum)
			return -EINVAL;
		int rc = ebitmap_set_bit(&lv->cat, catdatum->value - 1, 1);
		if (rc)
			return rc;
		if (rngend) {
			struct cat_datum *rngdatum = (struct cat_datum *)hashtab_search(p->symtab[SYM_CATS].table, rngend);
			if (!rngdatum || catdatum->value >= rngdatum->value)
				return -EINVAL;
			// For c0.c3 with values 1 and 4, bit 0 was set above and this loop sets bits 1, 2 and
			// 3.
			for (u32 i = catdatum->value; i < rngdatum->value; i++) {
				rc = ebitmap_set_bit(&lv->cat, i, 1);
				if (rc)
					return rc;
			}
		}
		cats = next;
	}
	return 0;
}

} // namespace

// oldc is tested just for being nonzero, which means the text had an MLS part. Whether the high
// level dominates the low one is left to mls_range_isvalid.
extern "C" int mls_context_to_sid(struct policydb *p, char oldc, char *scontext, struct seombri_context *context,
				  const struct seombri_context *def)
{
	if (!p->mls_on) {
		// A policy without levels takes a text that has one only beside a default.
		if (oldc && def)
			return 0;
		return oldc ? -EINVAL : 0;
	}
	if (!oldc) {
		if (!def)
			return -EINVAL;
		return mls_range_cpy(&context->range, &def->range);
	}
	char *high = strchr(scontext, '-');
	if (high)
		*high++ = 0;
	int rc = mls_level_parse(p, scontext, &context->range.level[0]);
	if (!rc) {
		if (high)
			rc = mls_level_parse(p, high, &context->range.level[1]);
		else
			rc = mls_level_cpy(&context->range.level[1], &context->range.level[0]);
	}
	if (rc)
		mls_range_destroy(&context->range);
	return rc;
}
