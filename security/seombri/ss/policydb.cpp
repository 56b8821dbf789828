// The policy database: reading a binary image into it (with every check that keeps a
// malformed image out), releasing it, and writing it back in the same format.
#include "policydb.h"
#include "conditional.h"
#include "mls.h"
#include "policy_file.h"
#include "../seombri.h"

#include <ombri/errno.h>
#include <ombri/printk.h>
#include <ombri/slab.h>
#include <ombri/string.h>

namespace {

// The symbol and object-context table counts for each version; policydb_parse_image demands an
// exact match with the image's header. Tables are read from index 0 up, so SYM_NUM - 3 stops after
// users, SYM_NUM - 2 adds booleans, and SYM_NUM adds levels and categories. Tables beyond the
// count stay empty.
const struct policydb_compat_info policydb_compat[] = {
	{POLICYDB_VERSION_BASE, SYM_NUM - 3, OCON_NUM - 3},
	{POLICYDB_VERSION_BOOL, SYM_NUM - 2, OCON_NUM - 3},
	{POLICYDB_VERSION_IPV6, SYM_NUM - 2, OCON_NUM - 2},
	{POLICYDB_VERSION_NLCLASS, SYM_NUM - 2, OCON_NUM - 2},
	{POLICYDB_VERSION_MLS, SYM_NUM, OCON_NUM - 2},
	{POLICYDB_VERSION_AVTAB, SYM_NUM, OCON_NUM - 2},
	{POLICYDB_VERSION_RANGETRANS, SYM_NUM, OCON_NUM - 2},
	{POLICYDB_VERSION_POLCAP, SYM_NUM, OCON_NUM - 2},
	{POLICYDB_VERSION_PERMISSIVE, SYM_NUM, OCON_NUM - 2},
	{POLICYDB_VERSION_BOUNDARY, SYM_NUM, OCON_NUM - 2},
	{POLICYDB_VERSION_FILENAME_TRANS, SYM_NUM, OCON_NUM - 2},
	{POLICYDB_VERSION_ROLETRANS, SYM_NUM, OCON_NUM - 2},
	{POLICYDB_VERSION_NEW_OBJECT_DEFAULTS, SYM_NUM, OCON_NUM - 2},
	{POLICYDB_VERSION_DEFAULT_TYPE, SYM_NUM, OCON_NUM - 2},
	{POLICYDB_VERSION_CONSTRAINT_NAMES, SYM_NUM, OCON_NUM - 2},
	{POLICYDB_VERSION_XPERMS_IOCTL, SYM_NUM, OCON_NUM - 2},
	{POLICYDB_VERSION_INFINIBAND, SYM_NUM, OCON_NUM},
};

// Bucket counts in the same order as read_f, such as 512 for types at index 3. They are not
// limits, since buckets are chains.
const u32 symtab_sizes[SYM_NUM] = {2, 32, 16, 512, 128, 16, 16, 16};

} // namespace

extern "C" const struct policydb_compat_info *policydb_lookup_compat(unsigned int version)
{
	for (const auto &c : policydb_compat)
		if (c.version == version)
			return &c;
	return nullptr;
}

// The ?: operator hands back the first nonzero result and does not run the calls after it.
extern "C" int policydb_caches_init(void)
{
	return ebitmap_cache_init() ?: hashtab_cache_init() ?: avtab_cache_init();
}

// The length is held against the bytes left before the allocation, so a false length cannot ask
// for more memory than the image has bytes. *strp is written on success alone: callers start it as
// null and can pass it to their cleanup after a failure.
extern "C" int str_read(char **strp, gfp_t flags, struct policy_file *fp, u32 len)
{
	// An empty name is refused, which lets the record readers count at least one byte per name.
	// With a 32-bit size_t, 0xffffffff plus one would wrap to 0.
	if (!len || len == 0xffffffffU || len > fp->len)
		return -EINVAL;
	char *s = (char *)kmalloc((size_t)len + 1, flags | __GFP_NOWARN);
	if (!s)
		return -ENOMEM;
	int rc = next_entry(s, fp, len);
	// A name with a NUL inside would be a shorter name to every lookup and to the writer.
	if (!rc && memchr(s, 0, len))
		rc = -EINVAL;
	if (rc) {
		kfree(s);
		return rc;
	}
	s[len] = 0;
	*strp = s;
	return 0;
}

/* ---- validity of values ---- */

extern "C" int policydb_class_isvalid(const struct policydb *p, unsigned int c)
{
	// Values count from 1, so 0 names nothing and nprim itself is the last valid value: with three
	// classes, 1, 2 and 3 pass. The four checks below follow the same rule. They are meaningful
	// once the table has been read, because nprim is set after its entries.
	return c && c <= p->symtab[SYM_CLASSES].nprim;
}
extern "C" int policydb_role_isvalid(const struct policydb *p, unsigned int r)
{
	return r && r <= p->symtab[SYM_ROLES].nprim;
}
extern "C" int policydb_type_isvalid(const struct policydb *p, unsigned int t)
{
	return t && t <= p->symtab[SYM_TYPES].nprim;
}
extern "C" int policydb_user_isvalid(const struct policydb *p, unsigned int u)
{
	return u && u <= p->symtab[SYM_USERS].nprim;
}
extern "C" int policydb_bool_isvalid(const struct policydb *p, unsigned int b)
{
	return b && b <= p->symtab[SYM_BOOLS].nprim;
}

/* ---- MLS levels and ranges ---- */

namespace {

int mls_read_level(struct seombri_level *lp, struct policy_file *fp)
{
	// Initialised before the first read, so the owner can destroy the level even if the image ends
	// here.
	mls_level_init(lp);
	if (read_u32s(fp, &lp->sens, 1)) {
		pr_err("SEOmbri: mls: truncated level\n");
		return -EINVAL;
	}
	if (ebitmap_read(&lp->cat, fp)) {
		pr_err("SEOmbri: mls:  error reading level categories\n");
		return -EINVAL;
	}
	return 0;
}

// The image holds a count of one or two, that many sensitivities, then that many category sets. A
// count of one means that low and high are the same level, and the high one becomes a copy with
// its own category set.
int mls_read_range_helper(struct seombri_range *r, struct policy_file *fp)
{
	u32 buf[2];
	u32 items;
	mls_level_init(&r->level[0]);
	mls_level_init(&r->level[1]);
	if (read_u32s(fp, &items, 1))
		return -EINVAL;
	// The count is checked before the sensitivities are read because buf has room for two words.
	if (items > 2) {
		pr_err("SEOmbri: mls:  range overflow\n");
		return -EINVAL;
	}
	if (!items || read_u32s(fp, buf, items)) {
		pr_err("SEOmbri: mls:  truncated range\n");
		return -EINVAL;
	}
	r->level[0].sens = buf[0];
	r->level[1].sens = items > 1 ? buf[1] : buf[0];
	int rc = ebitmap_read(&r->level[0].cat, fp);
	if (rc) {
		pr_err("SEOmbri: mls:  error reading low categories\n");
		return rc == -ENOMEM ? rc : -EINVAL;
	}
	if (items > 1) {
		rc = ebitmap_read(&r->level[1].cat, fp);
		if (rc)
			pr_err("SEOmbri: mls:  error reading high categories\n");
	} else {
		rc = ebitmap_cpy(&r->level[1].cat, &r->level[0].cat);
		if (rc)
			pr_err("SEOmbri: mls:  out of memory\n");
	}
	if (rc) {
		// Releases the low categories here because range_read frees the range with a plain kfree
		// when this function fails.
		ebitmap_destroy(&r->level[0].cat);
		return rc == -ENOMEM ? rc : -EINVAL;
	}
	return 0;
}

} // namespace

/* ---- destructors ---- */

namespace {

// Takes partly read lists too: read_cons_helper links zeroed nodes before filling them. type_names
// is null for expressions without names and for versions that do not store it. Each next pointer
// is read before its node is freed.
void constraint_list_destroy(struct constraint_node *c)
{
	while (c) {
		struct constraint_expr *e = c->expr;
		while (e) {
			struct constraint_expr *en = e->next;
			ebitmap_destroy(&e->names);
			if (e->type_names) {
				ebitmap_destroy(&e->type_names->types);
				ebitmap_destroy(&e->type_names->negset);
				kfree(e->type_names);
			}
			kfree(e);
			e = en;
		}
		struct constraint_node *cn = c->next;
		kfree(c);
		c = cn;
	}
}

// A name and a datum that owns nothing more (permissions, types, booleans, categories).
int perm_destroy(void *key, void *datum, void *)
{
	kfree(key);
	kfree(datum);
	return 0;
}

void perm_table_destroy(struct symtab *s)
{
	// The table holds plain pointers and cannot tell what they own, so the callback frees names
	// and datums before the table itself goes.
	hashtab_map(s->table, perm_destroy, nullptr);
	hashtab_destroy(s->table);
	s->table = nullptr;
}

int common_destroy(void *key, void *datum, void *)
{
	kfree(key);
	if (datum) {
		struct common_datum *c = (struct common_datum *)datum;
		perm_table_destroy(&c->permissions);
	}
	kfree(datum);
	return 0;
}

// comdatum is not freed: it points into the commons table, which owns it. comkey is this class's
// own copy of the common's name.
int cls_destroy(void *key, void *datum, void *)
{
	kfree(key);
	if (datum) {
		struct class_datum *c = (struct class_datum *)datum;
		perm_table_destroy(&c->permissions);
		constraint_list_destroy(c->constraints);
		constraint_list_destroy(c->validatetrans);
		kfree(c->comkey);
	}
	kfree(datum);
	return 0;
}

int role_destroy(void *key, void *datum, void *)
{
	kfree(key);
	if (datum) {
		struct role_datum *r = (struct role_datum *)datum;
		ebitmap_destroy(&r->dominates);
		ebitmap_destroy(&r->types);
	}
	kfree(datum);
	return 0;
}

int user_destroy(void *key, void *datum, void *)
{
	kfree(key);
	if (datum) {
		struct user_datum *u = (struct user_datum *)datum;
		ebitmap_destroy(&u->roles);
		mls_range_destroy(&u->range);
		mls_level_destroy(&u->dfltlevel);
	}
	kfree(datum);
	return 0;
}

int sens_destroy(void *key, void *datum, void *)
{
	kfree(key);
	if (datum) {
		struct level_datum *l = (struct level_datum *)datum;
		// level is null when sens_read fails before or while allocating it.
		if (l->level)
			ebitmap_destroy(&l->level->cat);
		kfree(l->level);
	}
	kfree(datum);
	return 0;
}

// Indexed by symbol table number, so the order must match read_f: a wrong entry would free a datum
// as another type.
int (*const destroy_f[SYM_NUM])(void *, void *, void *) = {common_destroy, cls_destroy,  role_destroy, perm_destroy,
							   user_destroy,   perm_destroy, sens_destroy, perm_destroy};

// The kind i says which member of the union u is in use, and so which string has to be freed.
// Ports, nodes and partition keys own none. The entries of genfs are not in an OCON list but also
// hold u.name, so their callers pass OCON_FSUSE.
void ocontext_destroy(struct ocontext *c, int i)
{
	if (!c)
		return;
	context_destroy(&c->context[0]);
	context_destroy(&c->context[1]);
	if (i == OCON_ISID || i == OCON_FS || i == OCON_NETIF || i == OCON_FSUSE)
		kfree(c->u.name);
	else if (i == OCON_IBENDPORT)
		kfree(c->u.ibendport.dev_name);
	kfree(c);
}

int filenametr_destroy(void *key, void *datum, void *)
{
	struct filename_trans_key *ft = (struct filename_trans_key *)key;
	kfree(ft->name);
	kfree(key);
	kfree(datum);
	return 0;
}

int range_tr_destroy(void *key, void *datum, void *)
{
	kfree(key);
	if (datum)
		mls_range_destroy((struct seombri_range *)datum);
	kfree(datum);
	return 0;
}

} // namespace

// Serves both a complete database and one whose parse stopped midway, which works because
// policydb_init zeroes the structure before anything is allocated. The value-indexed arrays hold
// borrowed pointers, so the arrays are freed but not what they point to.
extern "C" void policydb_release(struct policydb *p)
{
	for (int i = 0; i < SYM_NUM; i++) {
		hashtab_map(p->symtab[i].table, destroy_f[i], nullptr);
		hashtab_destroy(p->symtab[i].table);
		kvfree(p->sym_val_to_name[i]);
	}
	kfree(p->class_val_to_struct);
	kfree(p->role_val_to_struct);
	kfree(p->user_val_to_struct);
	kvfree(p->type_val_to_struct);
	avtab_destroy(&p->te_avtab);
	for (int i = 0; i < OCON_NUM; i++) {
		struct ocontext *c = p->ocontexts[i];
		while (c) {
			struct ocontext *n = c->next;
			ocontext_destroy(c, i);
			c = n;
		}
	}
	struct genfs *g = p->genfs;
	while (g) {
		struct ocontext *c = g->head;
		while (c) {
			struct ocontext *n = c->next;
			ocontext_destroy(c, OCON_FSUSE);
			c = n;
		}
		struct genfs *gn = g->next;
		kfree(g->fstype);
		kfree(g);
		g = gn;
	}
	cond_policydb_destroy(p);
	kfree(p->bool_val_to_struct);
	struct role_trans *tr = p->role_tr;
	while (tr) {
		struct role_trans *n = tr->next;
		kfree(tr);
		tr = n;
	}
	struct role_allow *ra = p->role_allow;
	while (ra) {
		struct role_allow *n = ra->next;
		kfree(ra);
		ra = n;
	}
	hashtab_map(p->filename_trans, filenametr_destroy, nullptr);
	hashtab_destroy(p->filename_trans);
	hashtab_map(p->range_tr, range_tr_destroy, nullptr);
	hashtab_destroy(p->range_tr);
	// nprim still holds the number of types although the type table is gone by now; it is lost in
	// the memset at the end. After a parse that stopped midway, the entries not yet reached are
	// zeroed bitmaps from kvzalloc.
	if (p->type_attr_map_array) {
		for (u32 i = 0; i < p->symtab[SYM_TYPES].nprim; i++)
			ebitmap_destroy(&p->type_attr_map_array[i]);
		kvfree(p->type_attr_map_array);
	}
	ebitmap_destroy(&p->filename_trans_ttypes);
	ebitmap_destroy(&p->policycaps);
	ebitmap_destroy(&p->permissive_map);
	memset(p, 0, sizeof(*p));
}

/* ---- the two policy hash tables ---- */

namespace {

// The mask needs a power-of-two table size. For types 5 and 3, class 1 and the name "a" (97), the
// start is 5 ^ 3 ^ 1 = 7, the step gives (7 + 1552 + 6) * 11 = 17215, and with 1024 buckets the
// result is 831.
u32 filenametr_hash(const struct hashtab *h, const void *k)
{
	const struct filename_trans_key *ft = (const struct filename_trans_key *)k;
	u64 hash = ft->stype ^ ft->ttype ^ ft->tclass;
	for (const unsigned char *p = (const unsigned char *)ft->name; *p; p++)
		hash = (hash + ((u64)*p << 4) + (*p >> 4)) * 11;
	return (u32)(hash & (h->size - 1));
}

// Has to give a full order and not just equality, since buckets are kept sorted. The numbers are
// compared rather than subtracted, because an unsigned difference does not give a reliable sign.
int filenametr_cmp(const struct hashtab *, const void *k1, const void *k2)
{
	const struct filename_trans_key *a = (const struct filename_trans_key *)k1,
					*b = (const struct filename_trans_key *)k2;
	if (a->stype != b->stype)
		return a->stype < b->stype ? -1 : 1;
	if (a->ttype != b->ttype)
		return a->ttype < b->ttype ? -1 : 1;
	if (a->tclass != b->tclass)
		return a->tclass < b->tclass ? -1 : 1;
	return strcmp(a->name, b->name);
}

// With 256 buckets, source type 3, target type 2 and class 1 give 3 + 16 + 32 = 51. The size must
// be a power of two for the mask, as in filenametr_hash.
u32 rangetr_hash(const struct hashtab *h, const void *k)
{
	const struct range_trans *key = (const struct range_trans *)k;
	return (key->source_type + (key->target_type << 3) + (key->target_class << 5)) & (h->size - 1);
}

int rangetr_cmp(const struct hashtab *, const void *k1, const void *k2)
{
	const struct range_trans *a = (const struct range_trans *)k1, *b = (const struct range_trans *)k2;
	if (a->source_type != b->source_type)
		return a->source_type < b->source_type ? -1 : 1;
	if (a->target_type != b->target_type)
		return a->target_type < b->target_type ? -1 : 1;
	if (a->target_class != b->target_class)
		return a->target_class < b->target_class ? -1 : 1;
	return 0;
}

// On failure this returns with some tables already made; policydb_parse_image releases them.
int policydb_init(struct policydb *p)
{
	memset(p, 0, sizeof(*p));
	for (int i = 0; i < SYM_NUM; i++) {
		int rc = symtab_init(&p->symtab[i], symtab_sizes[i]);
		if (rc)
			return rc;
	}
	avtab_init(&p->te_avtab);
	avtab_init(&p->te_cond_avtab);
	struct role_datum *role = (struct role_datum *)kzalloc(sizeof(*role), GFP_KERNEL);
	char *key = kstrdup(OBJECT_R, GFP_KERNEL);
	if (!role || !key) {
		kfree(role);
		kfree(key);
		return -ENOMEM;
	}
	// object_r takes the first role value before the image is read. role_read relies on this entry
	// when it meets the image's own object_r and drops that copy.
	role->value = ++p->symtab[SYM_ROLES].nprim;
	int rc = hashtab_insert(p->symtab[SYM_ROLES].table, key, role);
	// The table takes over the key and the datum when the insert succeeds; until then they are
	// freed by hand.
	if (rc) {
		kfree(role);
		kfree(key);
		return rc;
	}
	p->filename_trans = hashtab_create(filenametr_hash, filenametr_cmp, 1024);
	p->range_tr = hashtab_create(rangetr_hash, rangetr_cmp, 256);
	if (!p->filename_trans || !p->range_tr)
		return -ENOMEM;
	return 0;
}

} // namespace

extern "C" struct filename_trans_datum *policydb_filenametr_search(struct policydb *p,
								   const struct filename_trans_key *key)
{
	return (struct filename_trans_datum *)hashtab_search(p->filename_trans, key);
}

extern "C" struct seombri_range *policydb_rangetr_search(struct policydb *p, const struct range_trans *key)
{
	return (struct seombri_range *)hashtab_search(p->range_tr, key);
}

/* ---- symbol records ---- */

namespace {

// Counts that the image gives for what follows: none may promise more records than there
// are bytes left, so a lying count fails at once rather than after a long allocation.
bool count_fits(const struct policy_file *fp, u32 count, size_t min_bytes)
{
	// The product is taken in 64 bits: a count of 0x20000000 times 8 would wrap to 0 in 32 bits
	// and pass. min_bytes is a lower bound for one record, so passing does not promise that the
	// records really fit; the reads still check that.
	return (u64)count * min_bytes <= fp->len;
}

// The record is the name's length, the value, then the name. This is the pattern of the symbol
// readers: fill a zeroed datum, insert it last, and on failure free what the table has not taken
// over. A duplicate name fails in the insert.
int perm_read(struct policydb *, struct symtab *s, struct policy_file *fp)
{
	u32 buf[2];
	char *key = nullptr;
	int rc = read_u32s(fp, buf, 2);
	if (rc)
		return rc;
	struct perm_datum *perdatum = (struct perm_datum *)kzalloc(sizeof(*perdatum), GFP_KERNEL);
	if (!perdatum)
		return -ENOMEM;
	perdatum->value = buf[1];
	rc = str_read(&key, GFP_KERNEL, fp, buf[0]);
	if (!rc)
		rc = hashtab_insert(s->table, key, perdatum);
	if (rc) {
		kfree(key);
		kfree(perdatum);
	}
	return rc;
}

// Permission values are bit numbers plus one: at most 32 of them fit a mask.
int perm_table_read(struct policydb *p, struct symtab *s, u32 nprim, u32 nel, struct policy_file *fp)
{
	// Nine bytes are the least a permission takes: two words and a name of one character.
	if (nel > 32 || nprim > 32 || !count_fits(fp, nel, 9))
		return -EINVAL;
	for (u32 i = 0; i < nel; i++) {
		int rc = perm_read(p, s, fp);
		if (rc)
			return rc;
	}
	// Set once the entries are in. If a read fails, the permissions inserted so far stay in the
	// table for the caller's destroy function.
	s->nprim = nprim;
	return 0;
}

// Runs over a permission table through hashtab_map. With nprim at most 32, a value that passes
// gives a shift of 0 to 31 in string_to_av_perm.
int check_perm_values(void *, void *datum, void *args)
{
	u32 nprim = *(u32 *)args;
	u32 v = ((struct perm_datum *)datum)->value;
	return v && v <= nprim ? 0 : -EINVAL;
}

int common_read(struct policydb *p, struct symtab *s, struct policy_file *fp)
{
	u32 buf[4];
	char *key = nullptr;
	int rc = read_u32s(fp, buf, 4);
	if (rc)
		return rc;
	struct common_datum *comdatum = (struct common_datum *)kzalloc(sizeof(*comdatum), GFP_KERNEL);
	if (!comdatum)
		return -ENOMEM;
	comdatum->value = buf[1];
	rc = symtab_init(&comdatum->permissions, 32);
	if (!rc)
		rc = str_read(&key, GFP_KERNEL, fp, buf[0]);
	if (!rc)
		rc = perm_table_read(p, &comdatum->permissions, buf[2], buf[3], fp);
	if (!rc)
		rc = hashtab_map(comdatum->permissions.table, check_perm_values, &comdatum->permissions.nprim);
	// Inserted last: before this point a failure may destroy the datum, since no table holds it
	// yet.
	if (!rc)
		rc = hashtab_insert(s->table, key, comdatum);
	if (rc)
		common_destroy(key, comdatum, nullptr);
	return rc;
}

void type_set_init(struct type_set *t)
{
	ebitmap_init(&t->types);
	ebitmap_init(&t->negset);
	t->flags = 0;
}

// Nodes and expressions are linked in before they are read, so each early return leaves a list
// that cls_destroy can free through the class. A constraint takes at least 8 bytes and an
// expression at least 12, their fixed words.
int read_cons_helper(struct policydb *p, struct constraint_node **nodep, u32 ncons, int allowxtarget,
		     struct policy_file *fp)
{
	struct constraint_node *lc = nullptr;
	if (!count_fits(fp, ncons, 8))
		return -EINVAL;
	for (u32 i = 0; i < ncons; i++) {
		struct constraint_node *c = (struct constraint_node *)kzalloc(sizeof(*c), GFP_KERNEL);
		if (!c)
			return -ENOMEM;
		if (lc)
			lc->next = c;
		else
			*nodep = c;
		lc = c;
		u32 buf[3];
		int rc = read_u32s(fp, buf, 2);
		if (rc)
			return rc;
		c->permissions = buf[0];
		u32 nexpr = buf[1];
		if (!count_fits(fp, nexpr, 12))
			return -EINVAL;
		// The expression is in postfix order, and depth is the index of the top value on the stack
		// its evaluation would use, with -1 for empty. Two attributes and an AND go 0, 1, 0 and
		// pass; one attribute and an AND fail, since AND needs depth 1.
		int depth = -1;
		struct constraint_expr *le = nullptr;
		for (u32 j = 0; j < nexpr; j++) {
			struct constraint_expr *e = (struct constraint_expr *)kzalloc(sizeof(*e), GFP_KERNEL);
			if (!e)
				return -ENOMEM;
			if (le)
				le->next = e;
			else
				c->expr = e;
			le = e;
			rc = read_u32s(fp, buf, 3);
			if (rc)
				return rc;
			e->expr_type = buf[0];
			e->attr = buf[1];
			e->op = buf[2];
			switch (e->expr_type) {
			case CEXPR_NOT:
				if (depth < 0)
					return -EINVAL;
				break;
			case CEXPR_AND:
			case CEXPR_OR:
				if (depth < 1)
					return -EINVAL;
				depth--;
				break;
			case CEXPR_ATTR:
				// A push is refused once CEXPR_MAXDEPTH values are on the stack.
				if (depth == CEXPR_MAXDEPTH - 1)
					return -EINVAL;
				depth++;
				break;
			case CEXPR_NAMES:
				// allowxtarget is 0 for a class's constraints and 1 for its validatetrans rules,
				// so names that refer to the extra target are accepted in the latter alone.
				if (!allowxtarget && (e->attr & CEXPR_XTARGET))
					return -EINVAL;
				if (depth == CEXPR_MAXDEPTH - 1)
					return -EINVAL;
				depth++;
				rc = ebitmap_read(&e->names, fp);
				if (rc)
					return rc;
				if (p->policyvers >= POLICYDB_VERSION_CONSTRAINT_NAMES) {
					e->type_names = (struct type_set *)kzalloc(sizeof(*e->type_names), GFP_KERNEL);
					if (!e->type_names)
						return -ENOMEM;
					type_set_init(e->type_names);
					rc = ebitmap_read(&e->type_names->types, fp);
					if (!rc)
						rc = ebitmap_read(&e->type_names->negset, fp);
					if (!rc)
						rc = read_u32s(fp, &e->type_names->flags, 1);
					if (rc)
						return rc;
				}
				break;
			default:
				return -EINVAL;
			}
		}
		// Exactly one result must be left. This also refuses an expression with no terms, whose
		// depth is still -1.
		if (depth != 0)
			return -EINVAL;
	}
	return 0;
}

// The six words are the lengths of the class's and its common's names, the value, the permission
// value count, the permission entry count and the constraint count. Later parts are read as the
// policy version provides them and otherwise keep the zeros from kzalloc.
int class_read(struct policydb *p, struct symtab *s, struct policy_file *fp)
{
	u32 buf[6];
	char *key = nullptr;
	int rc = read_u32s(fp, buf, 6);
	if (rc)
		return rc;
	struct class_datum *cladatum = (struct class_datum *)kzalloc(sizeof(*cladatum), GFP_KERNEL);
	if (!cladatum)
		return -ENOMEM;
	u32 len = buf[0], len2 = buf[1];
	cladatum->value = buf[2];
	rc = symtab_init(&cladatum->permissions, 32);
	if (rc)
		goto bad;
	rc = str_read(&key, GFP_KERNEL, fp, len);
	if (rc)
		goto bad;
	if (len2) {
		rc = str_read(&cladatum->comkey, GFP_KERNEL, fp, len2);
		if (rc)
			goto bad;
		// Works because commons are table 0 and are read before the classes. The pointer is
		// borrowed from that table.
		cladatum->comdatum = (struct common_datum *)hashtab_search(p->symtab[SYM_COMMONS].table, cladatum->comkey);
		if (!cladatum->comdatum) {
			pr_err("SEOmbri:  unknown common %s\n", cladatum->comkey);
			rc = -EINVAL;
			goto bad;
		}
	}
	rc = perm_table_read(p, &cladatum->permissions, buf[3], buf[4], fp);
	if (rc)
		goto bad;
	{
		// A class's own permissions continue the bit numbers after its common's.
		u32 limit = cladatum->permissions.nprim;
		rc = hashtab_map(cladatum->permissions.table, check_perm_values, &limit);
		if (rc)
			goto bad;
		// The class's count includes the common's permissions: with five in the common and two of
		// its own, it should be 7. A count below the common's is refused.
		if (cladatum->comdatum && cladatum->comdatum->permissions.nprim > limit) {
			rc = -EINVAL;
			goto bad;
		}
	}
	rc = read_cons_helper(p, &cladatum->constraints, buf[5], 0, fp);
	if (rc)
		goto bad;
	if (p->policyvers >= POLICYDB_VERSION_VALIDATETRANS) {
		u32 ncons;
		rc = read_u32s(fp, &ncons, 1);
		if (!rc)
			rc = read_cons_helper(p, &cladatum->validatetrans, ncons, 1, fp);
		if (rc)
			goto bad;
	}
	if (p->policyvers >= POLICYDB_VERSION_NEW_OBJECT_DEFAULTS) {
		u32 d[3];
		rc = read_u32s(fp, d, 3);
		if (rc)
			goto bad;
		// Checked as full words before they are narrowed: 256 cast to u8 would turn into 0 and
		// look valid.
		if (d[0] > DEFAULT_TARGET || d[1] > DEFAULT_TARGET || d[2] > DEFAULT_TARGET_LOW_HIGH) {
			rc = -EINVAL;
			goto bad;
		}
		cladatum->default_user = (u8)d[0];
		cladatum->default_role = (u8)d[1];
		cladatum->default_range = (u8)d[2];
	}
	if (p->policyvers >= POLICYDB_VERSION_DEFAULT_TYPE) {
		u32 d;
		rc = read_u32s(fp, &d, 1);
		if (rc)
			goto bad;
		if (d > DEFAULT_TARGET) {
			rc = -EINVAL;
			goto bad;
		}
		cladatum->default_type = (u8)d;
	}
	rc = hashtab_insert(s->table, key, cladatum);
	if (rc)
		goto bad;
	return 0;
bad:
	// The datum was zeroed at allocation, so members not yet read are null when they are
	// destroyed.
	cls_destroy(key, cladatum, nullptr);
	return rc;
}

int role_read(struct policydb *p, struct symtab *s, struct policy_file *fp)
{
	u32 buf[3];
	char *key = nullptr;
	// The third word, the bounding role, exists from POLICYDB_VERSION_BOUNDARY on. For earlier
	// versions bounds stays 0, which means no bound. Types and users follow the same rule.
	u32 to_read = p->policyvers >= POLICYDB_VERSION_BOUNDARY ? 3 : 2;
	int rc = read_u32s(fp, buf, to_read);
	if (rc)
		return rc;
	struct role_datum *role = (struct role_datum *)kzalloc(sizeof(*role), GFP_KERNEL);
	if (!role)
		return -ENOMEM;
	role->value = buf[1];
	if (to_read == 3)
		role->bounds = buf[2];
	rc = str_read(&key, GFP_KERNEL, fp, buf[0]);
	if (!rc)
		rc = ebitmap_read(&role->dominates, fp);
	if (!rc)
		rc = ebitmap_read(&role->types, fp);
	if (rc)
		goto bad;
	// policydb_init has already inserted object_r, so another insert would fail as a duplicate.
	// The image's copy is checked for the expected value and then dropped with success.
	if (!strcmp(key, OBJECT_R)) {
		if (role->value != OBJECT_R_VAL) {
			pr_err("SEOmbri: Role %s has wrong value %d\n", OBJECT_R, (int)role->value);
			rc = -EINVAL;
			goto bad;
		}
		// The role exists from the start; the image's copy adds nothing.
		role_destroy(key, role, nullptr);
		return 0;
	}
	rc = hashtab_insert(s->table, key, role);
	if (rc)
		goto bad;
	return 0;
bad:
	role_destroy(key, role, nullptr);
	return rc;
}

int type_read(struct policydb *p, struct symtab *s, struct policy_file *fp)
{
	u32 buf[4];
	char *key = nullptr;
	u32 to_read = p->policyvers >= POLICYDB_VERSION_BOUNDARY ? 4 : 3;
	int rc = read_u32s(fp, buf, to_read);
	if (rc)
		return rc;
	struct type_datum *typdatum = (struct type_datum *)kzalloc(sizeof(*typdatum), GFP_KERNEL);
	if (!typdatum)
		return -ENOMEM;
	typdatum->value = buf[1];
	// The third word changes meaning with the version: a set of property flags when there are four
	// words, a plain primary flag when there are three. In the older form no type is marked as an
	// attribute.
	if (to_read == 4) {
		typdatum->primary = (buf[2] & TYPEDATUM_PROPERTY_PRIMARY) ? 1 : 0;
		typdatum->attribute = (buf[2] & TYPEDATUM_PROPERTY_ATTRIBUTE) ? 1 : 0;
		typdatum->bounds = buf[3];
	} else {
		typdatum->primary = buf[2] ? 1 : 0;
	}
	rc = str_read(&key, GFP_KERNEL, fp, buf[0]);
	if (!rc)
		rc = hashtab_insert(s->table, key, typdatum);
	if (rc)
		perm_destroy(key, typdatum, nullptr);
	return rc;
}

int user_read(struct policydb *p, struct symtab *s, struct policy_file *fp)
{
	u32 buf[3];
	char *key = nullptr;
	u32 to_read = p->policyvers >= POLICYDB_VERSION_BOUNDARY ? 3 : 2;
	int rc = read_u32s(fp, buf, to_read);
	if (rc)
		return rc;
	struct user_datum *usrdatum = (struct user_datum *)kzalloc(sizeof(*usrdatum), GFP_KERNEL);
	if (!usrdatum)
		return -ENOMEM;
	usrdatum->value = buf[1];
	if (to_read == 3)
		usrdatum->bounds = buf[2];
	rc = str_read(&key, GFP_KERNEL, fp, buf[0]);
	if (!rc)
		rc = ebitmap_read(&usrdatum->roles, fp);
	// Users carry a range and a default level from the MLS version on, whether or not the policy
	// turns MLS on, so the bytes have to be consumed either way.
	if (!rc && p->policyvers >= POLICYDB_VERSION_MLS) {
		rc = mls_read_range_helper(&usrdatum->range, fp);
		if (!rc)
			rc = mls_read_level(&usrdatum->dfltlevel, fp);
	}
	if (!rc)
		rc = hashtab_insert(s->table, key, usrdatum);
	if (rc)
		user_destroy(key, usrdatum, nullptr);
	return rc;
}

// The name's length comes last in this record, after value and state. A state other than 0 or 1
// sets rc rather than returning, so that the datum is freed at the end.
int cond_read_bool(struct policydb *, struct symtab *s, struct policy_file *fp)
{
	u32 buf[3];
	char *key = nullptr;
	int rc = read_u32s(fp, buf, 3);
	if (rc)
		return rc;
	struct cond_bool_datum *booldatum = (struct cond_bool_datum *)kzalloc(sizeof(*booldatum), GFP_KERNEL);
	if (!booldatum)
		return -ENOMEM;
	booldatum->value = buf[0];
	booldatum->state = (int)buf[1];
	if (buf[1] > 1)
		rc = -EINVAL;
	if (!rc)
		rc = str_read(&key, GFP_KERNEL, fp, buf[2]);
	if (!rc)
		rc = hashtab_insert(s->table, key, booldatum);
	if (rc)
		perm_destroy(key, booldatum, nullptr);
	return rc;
}

int sens_read(struct policydb *, struct symtab *s, struct policy_file *fp)
{
	u32 buf[2];
	char *key = nullptr;
	int rc = read_u32s(fp, buf, 2);
	if (rc)
		return rc;
	struct level_datum *levdatum = (struct level_datum *)kzalloc(sizeof(*levdatum), GFP_ATOMIC);
	if (!levdatum)
		return -ENOMEM;
	levdatum->isalias = buf[1] ? 1 : 0;
	rc = str_read(&key, GFP_ATOMIC, fp, buf[0]);
	if (!rc) {
		// The level must exist before the entry goes into the table: index_one reads level->sens
		// without a null check.
		levdatum->level = (struct seombri_level *)kzalloc(sizeof(*levdatum->level), GFP_ATOMIC);
		if (!levdatum->level)
			rc = -ENOMEM;
	}
	if (!rc)
		rc = mls_read_level(levdatum->level, fp);
	if (!rc)
		rc = hashtab_insert(s->table, key, levdatum);
	if (rc)
		sens_destroy(key, levdatum, nullptr);
	return rc;
}

int cat_read(struct policydb *, struct symtab *s, struct policy_file *fp)
{
	u32 buf[3];
	char *key = nullptr;
	int rc = read_u32s(fp, buf, 3);
	if (rc)
		return rc;
	struct cat_datum *catdatum = (struct cat_datum *)kzalloc(sizeof(*catdatum), GFP_ATOMIC);
	if (!catdatum)
		return -ENOMEM;
	catdatum->value = buf[1];
	// An alias is a second name for a category. It keeps its value for lookups by name, but
	// index_one gives it no slot in the value-to-name array.
	catdatum->isalias = buf[2] ? 1 : 0;
	rc = str_read(&key, GFP_ATOMIC, fp, buf[0]);
	if (!rc)
		rc = hashtab_insert(s->table, key, catdatum);
	if (rc)
		perm_destroy(key, catdatum, nullptr);
	return rc;
}

// Indexed by symbol table number and called in that order, which is also the order of the tables
// in the image.
int (*const read_f[SYM_NUM])(struct policydb *, struct symtab *, struct policy_file *) = {
	common_read, class_read, role_read, type_read, user_read, cond_read_bool, sens_read, cat_read};

/* ---- indexing by value ---- */

struct index_args {
	// hashtab_map passes one pointer to its callback, so the database and the table number travel
	// together.
	struct policydb *p;
	int sym;
};

// Called for each entry of one table. The first switch takes value and bounds from the datum's own
// type, the checks in the middle are common to all tables, and the second switch fills the
// value-to-struct array where the table has one.
int index_one(void *key, void *datum, void *ptr)
{
	struct index_args *a = (struct index_args *)ptr;
	struct policydb *p = a->p;
	u32 value = 0, bounds = 0;
	bool skip = false;
	switch (a->sym) {
	case SYM_COMMONS:
		value = ((struct common_datum *)datum)->value;
		break;
	case SYM_CLASSES:
		value = ((struct class_datum *)datum)->value;
		break;
	case SYM_ROLES: {
		struct role_datum *r = (struct role_datum *)datum;
		value = r->value;
		bounds = r->bounds;
		break;
	}
	case SYM_TYPES: {
		struct type_datum *t = (struct type_datum *)datum;
		value = t->value;
		bounds = t->bounds;
		// A type that is not primary is another name for a value. It is checked for range but
		// takes no slot.
		skip = !t->primary;
		break;
	}
	case SYM_USERS: {
		struct user_datum *u = (struct user_datum *)datum;
		value = u->value;
		bounds = u->bounds;
		break;
	}
	case SYM_BOOLS:
		value = ((struct cond_bool_datum *)datum)->value;
		break;
	case SYM_LEVELS: {
		struct level_datum *l = (struct level_datum *)datum;
		skip = l->isalias;
		value = l->level->sens;
		break;
	}
	case SYM_CATS: {
		struct cat_datum *c = (struct cat_datum *)datum;
		skip = c->isalias;
		value = c->value;
		break;
	}
	}
	u32 nprim = p->symtab[a->sym].nprim;
	// Aliases and attributes' secondary names carry values too: they must stay in range.
	if (!value || value > nprim || bounds > nprim)
		return -EINVAL;
	if (skip)
		return 0;
	// Two entries with the same value are refused, since a slot holds one name. For roles the test
	// is made on role_val_to_struct below.
	if (p->sym_val_to_name[a->sym][value - 1] && a->sym != SYM_ROLES)
		return -EINVAL;
	// The name stays owned by the hash table; the array borrows it.
	p->sym_val_to_name[a->sym][value - 1] = (char *)key;
	switch (a->sym) {
	case SYM_CLASSES:
		p->class_val_to_struct[value - 1] = (struct class_datum *)datum;
		break;
	case SYM_ROLES:
		if (p->role_val_to_struct[value - 1])
			return -EINVAL;
		p->role_val_to_struct[value - 1] = (struct role_datum *)datum;
		break;
	case SYM_TYPES:
		p->type_val_to_struct[value - 1] = (struct type_datum *)datum;
		break;
	case SYM_USERS:
		p->user_val_to_struct[value - 1] = (struct user_datum *)datum;
		break;
	case SYM_BOOLS:
		p->bool_val_to_struct[value - 1] = (struct cond_bool_datum *)datum;
		break;
	}
	return 0;
}

// Needs nprim of each table, so it runs after the symbol tables are read. Its arrays turn a value
// into a name or a datum with one index, value - 1. What is allocated before a failure is left to
// policydb_release.
int policydb_index(struct policydb *p)
{
	p->class_val_to_struct =
		(struct class_datum **)kcalloc(p->symtab[SYM_CLASSES].nprim, sizeof(void *), GFP_KERNEL);
	p->role_val_to_struct = (struct role_datum **)kcalloc(p->symtab[SYM_ROLES].nprim, sizeof(void *), GFP_KERNEL);
	p->user_val_to_struct = (struct user_datum **)kcalloc(p->symtab[SYM_USERS].nprim, sizeof(void *), GFP_KERNEL);
	p->type_val_to_struct =
		(struct type_datum **)kvzalloc((size_t)p->symtab[SYM_TYPES].nprim * sizeof(void *), GFP_KERNEL);
	p->bool_val_to_struct =
		(struct cond_bool_datum **)kcalloc(p->symtab[SYM_BOOLS].nprim, sizeof(void *), GFP_KERNEL);
	// A null array is an error just when its count is not zero; a table without values may have
	// none.
	if ((p->symtab[SYM_CLASSES].nprim && !p->class_val_to_struct) ||
	    (p->symtab[SYM_ROLES].nprim && !p->role_val_to_struct) ||
	    (p->symtab[SYM_USERS].nprim && !p->user_val_to_struct) ||
	    (p->symtab[SYM_TYPES].nprim && !p->type_val_to_struct) ||
	    (p->symtab[SYM_BOOLS].nprim && !p->bool_val_to_struct))
		return -ENOMEM;
	for (int i = 0; i < SYM_NUM; i++) {
		u32 n = p->symtab[i].nprim;
		// With a count of 0 no name array is made, and index_one does not reach for it: it refuses
		// any entry, as its value is either 0 or above the count.
		if (n) {
			p->sym_val_to_name[i] = (char **)kvzalloc((size_t)n * sizeof(char *), GFP_KERNEL);
			if (!p->sym_val_to_name[i])
				return -ENOMEM;
		}
		struct index_args a = {p, i};
		int rc = hashtab_map(p->symtab[i].table, index_one, &a);
		if (rc)
			return rc;
	}
	// Every value below the count names something: the decisions index these arrays
	// without looking for holes.
	const int dense[] = {SYM_CLASSES, SYM_ROLES, SYM_TYPES, SYM_USERS, SYM_BOOLS, SYM_LEVELS, SYM_CATS};
	// Commons are not in the list, so a gap in their values is accepted. A type, level or category
	// value that is held by aliases alone leaves its slot empty and fails here.
	for (int i : dense)
		for (u32 v = 0; v < p->symtab[i].nprim; v++)
			if (!p->sym_val_to_name[i][v])
				return -EINVAL;
	return 0;
}

/* ---- object contexts ---- */

int context_read_and_validate(struct seombri_context *c, struct policydb *p, struct policy_file *fp)
{
	// The tables must be indexed before this runs, because policydb_context_valid looks up roles
	// and users by value. Before the MLS version the range is not in the image and keeps the zeros
	// of the caller's allocation.
	u32 buf[3];
	if (read_u32s(fp, buf, 3)) {
		pr_err("SEOmbri: context truncated\n");
		return -EINVAL;
	}
	c->user = buf[0];
	c->role = buf[1];
	c->type = buf[2];
	if (p->policyvers >= POLICYDB_VERSION_MLS) {
		int rc = mls_read_range_helper(&c->range, fp);
		if (rc) {
			pr_err("SEOmbri: error reading MLS range of context\n");
			return rc == -ENOMEM ? rc : -EINVAL;
		}
	}
	if (!policydb_context_valid(p, c)) {
		pr_err("SEOmbri:  invalid security context\n");
		// The range's category sets have been read by now, so a refused context has to release
		// them.
		context_destroy(c);
		return -EINVAL;
	}
	return 0;
}

// Reads one list per kind, with i as both the kind and the list's index. Each list keeps the
// image's order. Twelve bytes are the user, role and type that a context has at the least.
int ocontext_read(struct policydb *p, const struct policydb_compat_info *info, struct policy_file *fp)
{
	for (unsigned int i = 0; i < info->ocon_num; i++) {
		u32 nel;
		int rc = read_u32s(fp, &nel, 1);
		if (rc)
			return rc;
		if (!count_fits(fp, nel, 12))
			return -EINVAL;
		struct ocontext *l = nullptr;
		for (u32 j = 0; j < nel; j++) {
			struct ocontext *c = (struct ocontext *)kzalloc(sizeof(*c), GFP_KERNEL);
			if (!c)
				return -ENOMEM;
			// Linked in while still zeroed, so the returns below can leave a half-read entry
			// behind for policydb_release.
			if (l)
				l->next = c;
			else
				p->ocontexts[i] = c;
			l = c;
			u32 buf[8];
			u32 len;
			switch (i) {
			case OCON_ISID:
				rc = read_u32s(fp, buf, 1);
				if (rc)
					return rc;
				// Must come before the next lines, which index initial_sid_to_string with this
				// number.
				if (!buf[0] || buf[0] > SECINITSID_NUM)
					return -EINVAL;
				c->sid[0] = buf[0];
				c->u.name = kstrdup(initial_sid_to_string[buf[0]], GFP_KERNEL);
				if (!c->u.name)
					return -ENOMEM;
				rc = context_read_and_validate(&c->context[0], p, fp);
				break;
			case OCON_FS:
			case OCON_NETIF:
				rc = read_u32s(fp, &len, 1);
				if (!rc)
					rc = str_read(&c->u.name, GFP_KERNEL, fp, len);
				if (!rc)
					rc = context_read_and_validate(&c->context[0], p, fp);
				// These two kinds carry two contexts; the others carry one.
				if (!rc)
					rc = context_read_and_validate(&c->context[1], p, fp);
				break;
			case OCON_PORT:
				rc = read_u32s(fp, buf, 3);
				if (rc)
					return rc;
				c->u.port.protocol = (u8)buf[0];
				c->u.port.low_port = (u16)buf[1];
				c->u.port.high_port = (u16)buf[2];
				rc = context_read_and_validate(&c->context[0], p, fp);
				break;
			case OCON_NODE:
				// Address and mask stay in network order, as the image holds them.
				rc = next_entry(buf, fp, 8);
				if (rc)
					return rc;
				c->u.node.addr = buf[0];
				c->u.node.mask = buf[1];
				rc = context_read_and_validate(&c->context[0], p, fp);
				break;
			case OCON_FSUSE:
				rc = read_u32s(fp, buf, 2);
				if (rc)
					return rc;
				c->v.behavior = buf[0];
				// The mount-point behaviour is refused like the values above the maximum: a policy
				// cannot ask for it here.
				if (c->v.behavior == SEOMBRI_FS_USE_MNTPOINT || c->v.behavior > SEOMBRI_FS_USE_MAX)
					return -EINVAL;
				rc = str_read(&c->u.name, GFP_KERNEL, fp, buf[1]);
				if (!rc)
					rc = context_read_and_validate(&c->context[0], p, fp);
				break;
			case OCON_NODE6:
				rc = next_entry(buf, fp, 32);
				if (rc)
					return rc;
				// The 32 bytes are four words of address followed by four of mask, copied as they
				// stand in the image, so no byte order is changed.
				for (int k = 0; k < 4; k++) {
					c->u.node6.addr[k] = buf[k];
					c->u.node6.mask[k] = buf[k + 4];
				}
				rc = context_read_and_validate(&c->context[0], p, fp);
				break;
			case OCON_IBPKEY: {
				u8 raw[8];
				rc = next_entry(raw, fp, 8);
				if (rc)
					return rc;
				u64 prefix = 0;
				// The prefix is stored with its highest byte first, unlike the words around it:
				// the bytes fe 80 and six zeros give 0xfe80000000000000.
				for (int k = 0; k < 8; k++)
					prefix = prefix << 8 | raw[k];
				c->u.ibpkey.subnet_prefix = prefix;
				rc = read_u32s(fp, buf, 2);
				if (rc)
					return rc;
				// The words are tested before being narrowed to 16 bits, where 0x10000 would
				// become 0.
				if (buf[0] > 0xffff || buf[1] > 0xffff)
					return -EINVAL;
				c->u.ibpkey.low_pkey = (u16)buf[0];
				c->u.ibpkey.high_pkey = (u16)buf[1];
				rc = context_read_and_validate(&c->context[0], p, fp);
				break;
			}
			case OCON_IBENDPORT:
				rc = read_u32s(fp, buf, 2);
				if (rc)
					return rc;
				// The port has to fit 8 bits and 0 is refused, so 1 to 255 pass.
				if (!buf[1] || buf[1] > 0xff)
					return -EINVAL;
				c->u.ibendport.port = (u8)buf[1];
				rc = str_read(&c->u.ibendport.dev_name, GFP_KERNEL, fp, buf[0]);
				if (!rc)
					rc = context_read_and_validate(&c->context[0], p, fp);
				break;
			}
			if (rc)
				return rc;
		}
	}
	return 0;
}

// Each filesystem type has a list of paths with contexts. Until a new node is linked in, an error
// frees it on the spot; afterwards policydb_release does.
int genfs_read(struct policydb *p, struct policy_file *fp)
{
	u32 nel;
	int rc = read_u32s(fp, &nel, 1);
	if (rc)
		return rc;
	if (!count_fits(fp, nel, 8))
		return -EINVAL;
	for (u32 i = 0; i < nel; i++) {
		u32 len;
		rc = read_u32s(fp, &len, 1);
		if (rc)
			return rc;
		struct genfs *newgenfs = (struct genfs *)kzalloc(sizeof(*newgenfs), GFP_KERNEL);
		if (!newgenfs)
			return -ENOMEM;
		rc = str_read(&newgenfs->fstype, GFP_KERNEL, fp, len);
		if (rc) {
			kfree(newgenfs);
			return rc;
		}
		struct genfs *genfs_p, *l;
		// The list is kept in strcmp order, with l trailing one node behind. With "cgroup" and
		// "sysfs" present, "proc" stops at "sysfs" and is linked after "cgroup".
		for (genfs_p = p->genfs, l = nullptr; genfs_p; l = genfs_p, genfs_p = genfs_p->next) {
			int cmp = strcmp(newgenfs->fstype, genfs_p->fstype);
			if (!cmp) {
				pr_err("SEOmbri:  dup genfs fstype %s\n", newgenfs->fstype);
				kfree(newgenfs->fstype);
				kfree(newgenfs);
				return -EINVAL;
			}
			if (cmp < 0)
				break;
		}
		newgenfs->next = genfs_p;
		if (l)
			l->next = newgenfs;
		else
			p->genfs = newgenfs;
		u32 nel2;
		rc = read_u32s(fp, &nel2, 1);
		if (rc)
			return rc;
		// An entry takes at least 20 bytes: a length, a class and the three words of a context.
		if (!count_fits(fp, nel2, 20))
			return -EINVAL;
		for (u32 j = 0; j < nel2; j++) {
			rc = read_u32s(fp, &len, 1);
			if (rc)
				return rc;
			struct ocontext *newc = (struct ocontext *)kzalloc(sizeof(*newc), GFP_KERNEL);
			if (!newc)
				return -ENOMEM;
			rc = str_read(&newc->u.name, GFP_KERNEL, fp, len);
			if (!rc)
				rc = read_u32s(fp, &newc->v.sclass, 1);
			if (!rc)
				rc = context_read_and_validate(&newc->context[0], p, fp);
			if (rc) {
				ocontext_destroy(newc, OCON_FSUSE);
				return rc;
			}
			struct ocontext *c, *lc;
			size_t len_new = strlen(newc->u.name);
			// Entries are sorted by falling path length, so a search from the head meets
			// "/net/rpc" before "/net" and "/net" before "/". Duplicates have equal length, so
			// they are met before the loop stops at a shorter path.
			for (lc = nullptr, c = newgenfs->head; c; lc = c, c = c->next) {
				// A class of 0 on either side clashes with any class for the same path; two
				// different nonzero classes may share a path.
				if (!strcmp(newc->u.name, c->u.name) &&
				    (!c->v.sclass || !newc->v.sclass || newc->v.sclass == c->v.sclass)) {
					pr_err("SEOmbri:  dup genfs entry (%s,%s)\n", newgenfs->fstype, c->u.name);
					ocontext_destroy(newc, OCON_FSUSE);
					return -EINVAL;
				}
				if (len_new > strlen(c->u.name))
					break;
			}
			newc->next = c;
			if (lc)
				lc->next = newc;
			else
				newgenfs->head = newc;
		}
	}
	return 0;
}

int range_read(struct policydb *p, struct policy_file *fp)
{
	if (p->policyvers < POLICYDB_VERSION_MLS)
		return 0;
	u32 nel;
	int rc = read_u32s(fp, &nel, 1);
	if (rc)
		return rc;
	if (!count_fits(fp, nel, 12))
		return -EINVAL;
	for (u32 i = 0; i < nel; i++) {
		struct range_trans *rt = (struct range_trans *)kzalloc(sizeof(*rt), GFP_KERNEL);
		if (!rt)
			return -ENOMEM;
		u32 buf[3];
		rc = read_u32s(fp, buf, 2);
		if (rc) {
			kfree(rt);
			return rc;
		}
		rt->source_type = buf[0];
		rt->target_type = buf[1];
		if (p->policyvers >= POLICYDB_VERSION_RANGETRANS) {
			rc = read_u32s(fp, &rt->target_class, 1);
			if (rc) {
				kfree(rt);
				return rc;
			}
		} else {
			// Older images do not name a class, and the transition then applies to processes.
			// process_class must therefore be set before this runs.
			rt->target_class = p->process_class;
		}
		if (!policydb_type_isvalid(p, rt->source_type) || !policydb_type_isvalid(p, rt->target_type) ||
		    !policydb_class_isvalid(p, rt->target_class)) {
			kfree(rt);
			return -EINVAL;
		}
		struct seombri_range *r = (struct seombri_range *)kzalloc(sizeof(*r), GFP_KERNEL);
		if (!r) {
			kfree(rt);
			return -ENOMEM;
		}
		rc = mls_read_range_helper(r, fp);
		if (rc) {
			kfree(r);
			kfree(rt);
			return rc;
		}
		// From here on the range owns category sets, so range_tr_destroy replaces the plain kfree
		// used above.
		if (!mls_range_isvalid(p, r)) {
			pr_warn("SEOmbri:  rangetrans:  invalid range\n");
			range_tr_destroy(rt, r, nullptr);
			return -EINVAL;
		}
		// A repeated key is an error here, unlike in filename_trans_read.
		rc = hashtab_insert(p->range_tr, rt, r);
		if (rc) {
			range_tr_destroy(rt, r, nullptr);
			return rc;
		}
	}
	return 0;
}

// Each record is a name and four words: source type, target type, class and resulting type. Twenty
// bytes are the length word and those four.
int filename_trans_read(struct policydb *p, struct policy_file *fp)
{
	if (p->policyvers < POLICYDB_VERSION_FILENAME_TRANS)
		return 0;
	u32 nel;
	int rc = read_u32s(fp, &nel, 1);
	if (rc)
		return rc;
	if (!count_fits(fp, nel, 20))
		return -EINVAL;
	for (u32 i = 0; i < nel; i++) {
		u32 len;
		char *name = nullptr;
		rc = read_u32s(fp, &len, 1);
		if (!rc)
			rc = str_read(&name, GFP_KERNEL, fp, len);
		if (rc)
			return rc;
		u32 buf[4];
		rc = read_u32s(fp, buf, 4);
		if (rc) {
			kfree(name);
			return rc;
		}
		// Only values the decisions can use: everything else would be read past the tables.
		if (!policydb_type_isvalid(p, buf[0]) || !policydb_type_isvalid(p, buf[1]) ||
		    !policydb_class_isvalid(p, buf[2]) || !policydb_type_isvalid(p, buf[3]) || buf[2] > 0xffff) {
			kfree(name);
			return -EINVAL;
		}
		struct filename_trans_key *ft = (struct filename_trans_key *)kzalloc(sizeof(*ft), GFP_KERNEL);
		struct filename_trans_datum *otype = (struct filename_trans_datum *)kzalloc(sizeof(*otype), GFP_KERNEL);
		if (!ft || !otype) {
			kfree(ft);
			kfree(otype);
			kfree(name);
			return -ENOMEM;
		}
		ft->name = name;
		ft->stype = buf[0];
		ft->ttype = buf[1];
		ft->tclass = (u16)buf[2];
		otype->otype = buf[3];
		// The bit is the type's value itself, not the value less one as in the role and type sets.
		// One bit test thus tells whether a target type has named transitions.
		rc = ebitmap_set_bit(&p->filename_trans_ttypes, ft->ttype, 1);
		if (!rc) {
			rc = hashtab_insert(p->filename_trans, ft, otype);
			// A repeated transition is kept once.
			if (rc == -EEXIST) {
				filenametr_destroy(ft, otype, nullptr);
				continue;
			}
		}
		if (rc) {
			filenametr_destroy(ft, otype, nullptr);
			return rc;
		}
	}
	return 0;
}

/* ---- bounds ---- */

int user_bounds_sanity_check(void *key, void *datum, void *datap)
{
	struct policydb *p = (struct policydb *)datap;
	struct user_datum *upper = (struct user_datum *)datum, *user = upper;
	int depth = 0;
	// Follows the chain of bounds upwards for at most three steps. The fourth fails, which also
	// ends a loop such as a user bounded by itself. Indexing by bounds - 1 relies on index_one
	// having checked the range and policydb_index having refused gaps.
	while (upper->bounds) {
		if (++depth == 4) {
			pr_err("SEOmbri: user %s: too deep or looped boundary", (char *)key);
			return -EINVAL;
		}
		upper = p->user_val_to_struct[upper->bounds - 1];
		// The roles compared are those of the user the walk began with, so each user above it in
		// the chain must hold them all.
		ebitmap_for_each_bit(&user->roles, bit) {
			if (ebitmap_get_bit(&upper->roles, bit))
				continue;
			pr_err("SEOmbri: boundary violated policy: user=%s role=%s bounds=%s\n",
			       sym_name(p, SYM_USERS, user->value - 1), sym_name(p, SYM_ROLES, bit),
			       sym_name(p, SYM_USERS, upper->value - 1));
			return -EINVAL;
		}
	}
	return 0;
}

int role_bounds_sanity_check(void *key, void *datum, void *datap)
{
	struct policydb *p = (struct policydb *)datap;
	struct role_datum *upper = (struct role_datum *)datum, *role = upper;
	int depth = 0;
	// The same walk as for users, with types in place of roles: each role above must allow all the
	// types of the starting one.
	while (upper->bounds) {
		if (++depth == 4) {
			pr_err("SEOmbri: role %s: too deep or looped bounds\n", (char *)key);
			return -EINVAL;
		}
		upper = p->role_val_to_struct[upper->bounds - 1];
		ebitmap_for_each_bit(&role->types, bit) {
			if (ebitmap_get_bit(&upper->types, bit))
				continue;
			pr_err("SEOmbri: boundary violated policy: role=%s type=%s bounds=%s\n",
			       sym_name(p, SYM_ROLES, role->value - 1),
			       bit < p->symtab[SYM_TYPES].nprim ? sym_name(p, SYM_TYPES, bit) : "?",
			       sym_name(p, SYM_ROLES, upper->value - 1));
			return -EINVAL;
		}
	}
	return 0;
}

// Only the shape of the chain is checked: at most three steps up, and no attribute as a bound.
// Permissions are not compared here.
int type_bounds_sanity_check(void *key, void *datum, void *datap)
{
	struct policydb *p = (struct policydb *)datap;
	struct type_datum *upper = (struct type_datum *)datum;
	int depth = 0;
	while (upper->bounds) {
		if (++depth == 4) {
			pr_err("SEOmbri: type %s: too deep or looped boundary\n", (char *)key);
			return -EINVAL;
		}
		upper = p->type_val_to_struct[upper->bounds - 1];
		if (!upper)
			return -EINVAL;
		if (upper->attribute) {
			pr_err("SEOmbri: type %s: bounded by attribute %s", (char *)key,
			       sym_name(p, SYM_TYPES, upper->value - 1));
			return -EINVAL;
		}
	}
	return 0;
}

// Images before the boundary version have no bounds to check. The first failing table ends the
// chain of ?: calls.
int policydb_bounds_sanity_check(struct policydb *p)
{
	if (p->policyvers < POLICYDB_VERSION_BOUNDARY)
		return 0;
	return hashtab_map(p->symtab[SYM_USERS].table, user_bounds_sanity_check, p)
		?: hashtab_map(p->symtab[SYM_ROLES].table, role_bounds_sanity_check, p)
		?: hashtab_map(p->symtab[SYM_TYPES].table, type_bounds_sanity_check, p);
}

// Role bits and type bits the image names must be roles and types: every later walk looks
// their names up by bit.
int role_check_bits(void *, void *datum, void *datap)
{
	// Value v is bit v - 1, so with ten types the bits 0 to 9 are in range. A higher bit would
	// index past the name array.
	struct policydb *p = (struct policydb *)datap;
	struct role_datum *r = (struct role_datum *)datum;
	if (ebitmap_last_bit_end(&r->types) > p->symtab[SYM_TYPES].nprim ||
	    ebitmap_last_bit_end(&r->dominates) > p->symtab[SYM_ROLES].nprim)
		return -EINVAL;
	return 0;
}

int user_check_bits(void *, void *datum, void *datap)
{
	struct policydb *p = (struct policydb *)datap;
	struct user_datum *u = (struct user_datum *)datum;
	return ebitmap_last_bit_end(&u->roles) > p->symtab[SYM_ROLES].nprim ? -EINVAL : 0;
}

} // namespace

// Returns 0 for an unknown name, which cannot be mistaken for a class since values start at 1. It
// needs the class table alone, so it works before policydb_index.
extern "C" u16 string_to_security_class(struct policydb *p, const char *name)
{
	struct class_datum *cladatum = (struct class_datum *)hashtab_search(p->symtab[SYM_CLASSES].table, name);
	return cladatum ? (u16)cladatum->value : 0;
}

// Returns the mask bit of a permission, or 0 if the class lacks it: value 1 gives 0x1 and value 6
// gives 0x20. The class's own permissions are searched before its common's. It reads
// class_val_to_struct, so policydb_index must have run.
extern "C" u32 string_to_av_perm(struct policydb *p, u16 tclass, const char *name)
{
	if (!tclass || tclass > p->symtab[SYM_CLASSES].nprim)
		return 0;
	struct class_datum *cladatum = p->class_val_to_struct[tclass - 1];
	struct perm_datum *perdatum = (struct perm_datum *)hashtab_search(cladatum->permissions.table, name);
	if (perdatum)
		return 1U << (perdatum->value - 1);
	struct common_datum *comdatum = cladatum->comdatum;
	if (comdatum) {
		perdatum = (struct perm_datum *)hashtab_search(comdatum->permissions.table, name);
		if (perdatum)
			return 1U << (perdatum->value - 1);
	}
	return 0;
}

// Reads the sections in the image's fixed order; later ones are checked against earlier ones, so
// the steps cannot be swapped. On failure p has been released and zeroed before the return.
extern "C" int policydb_parse_image(struct policydb *p, struct policy_file *fp)
{
	u32 buf[4];
	char *policydb_str = nullptr;
	const struct policydb_compat_info *info;
	int rc = policydb_init(p);
	if (rc)
		goto bad;
	rc = read_u32s(fp, buf, 2);
	if (rc)
		goto bad;
	// Successful reads leave rc at 0, so it is set again before each group of plain checks;
	// without that a refused image would return success.
	rc = -EINVAL;
	if (buf[0] != POLICYDB_MAGIC) {
		pr_err("SEOmbri:  policydb magic number 0x%x does not match expected magic number 0x%x\n", buf[0],
		       POLICYDB_MAGIC);
		goto bad;
	}
	if (buf[1] != strlen(POLICYDB_STRING)) {
		pr_err("SEOmbri:  policydb string length %d does not match expected length %zu\n", (int)buf[1],
		       strlen(POLICYDB_STRING));
		goto bad;
	}
	rc = str_read(&policydb_str, GFP_KERNEL, fp, buf[1]);
	if (rc) {
		if (rc == -ENOMEM)
			pr_err("SEOmbri:  unable to allocate memory for policydb string of length %d\n", (int)buf[1]);
		else
			pr_err("SEOmbri:  truncated policydb string identifier\n");
		goto bad;
	}
	rc = -EINVAL;
	if (strcmp(policydb_str, POLICYDB_STRING)) {
		pr_err("SEOmbri:  policydb string %s does not match my string %s\n", policydb_str, POLICYDB_STRING);
		kfree(policydb_str);
		goto bad;
	}
	kfree(policydb_str);
	// The four words are version, configuration flags, symbol table count and object context
	// count. The last two stay in buf until the bitmaps below are read, so buf must not be reused
	// before they are compared.
	rc = read_u32s(fp, buf, 4);
	if (rc)
		goto bad;
	rc = -EINVAL;
	p->policyvers = buf[0];
	if (p->policyvers < POLICYDB_VERSION_MIN || p->policyvers > POLICYDB_VERSION_MAX) {
		pr_err("SEOmbri:  policydb version %d does not match my version range %d-%d\n", (int)buf[0],
		       POLICYDB_VERSION_MIN, POLICYDB_VERSION_MAX);
		goto bad;
	}
	if (buf[1] & POLICYDB_CONFIG_MLS) {
		if (p->policyvers < POLICYDB_VERSION_MLS) {
			pr_err("SEOmbri: security policydb version %d (MLS) not backwards compatible\n", (int)p->policyvers);
			goto bad;
		}
		p->mls_on = 1;
	}
	p->reject_unknown = !!(buf[1] & REJECT_UNKNOWN);
	p->allow_unknown = !!(buf[1] & ALLOW_UNKNOWN);
	p->netlink_route_ext = !!(buf[1] & POLICYDB_CONFIG_ROUTE_EXT);
	p->netlink_getneigh_ext = !!(buf[1] & POLICYDB_CONFIG_GETNEIGH_EXT);
	if (p->policyvers >= POLICYDB_VERSION_POLCAP) {
		rc = ebitmap_read(&p->policycaps, fp);
		if (rc)
			goto bad;
	}
	if (p->policyvers >= POLICYDB_VERSION_PERMISSIVE) {
		rc = ebitmap_read(&p->permissive_map, fp);
		if (rc)
			goto bad;
	}
	rc = -EINVAL;
	info = policydb_lookup_compat(p->policyvers);
	if (!info) {
		pr_err("SEOmbri:  unable to find policy compat info for version %d\n", (int)p->policyvers);
		goto bad;
	}
	if (buf[2] != info->sym_num || buf[3] != info->ocon_num) {
		pr_err("SEOmbri:  policydb table sizes (%d,%d) do not match mine (%d,%d)\n", (int)buf[2], (int)buf[3],
		       (int)info->sym_num, (int)info->ocon_num);
		goto bad;
	}
	for (unsigned int i = 0; i < info->sym_num; i++) {
		u32 nums[2];
		rc = read_u32s(fp, nums, 2);
		if (rc)
			goto bad;
		rc = -EINVAL;
		if (!count_fits(fp, nums[1], 8))
			goto bad;
		// nums[1] counts the entries and nums[0] the distinct values. Aliases make the first
		// larger than the second.
		for (u32 j = 0; j < nums[1]; j++) {
			rc = read_f[i](p, &p->symtab[i], fp);
			if (rc)
				goto bad;
		}
		// Every value is named by an entry (object_r, always there, among the roles): a
		// larger count is a lie that would only size the tables indexed by value.
		rc = -EINVAL;
		if (nums[0] > p->symtab[i].table->nel)
			goto bad;
		p->symtab[i].nprim = nums[0];
	}
	rc = -EINVAL;
	// The 16-bit limit matters for classes because string_to_security_class and string_to_av_perm
	// carry them as u16.
	if (p->symtab[SYM_ROLES].nprim < 1 || p->symtab[SYM_TYPES].nprim > 0xffff ||
	    p->symtab[SYM_CLASSES].nprim > 0xffff)
		goto bad;
	// Found before the rules are read: role and range transitions of older versions take this
	// class as their default.
	p->process_class = string_to_security_class(p, "process");
	if (!p->process_class) {
		pr_err("SEOmbri: process class is required, not defined in policy\n");
		goto bad;
	}
	// The rule and transition readers check values against the tables, so index first.
	rc = policydb_index(p);
	if (rc)
		goto bad;
	// Runs before the contexts and the bounds checks, which use these bits.
	rc = hashtab_map(p->symtab[SYM_ROLES].table, role_check_bits, p)
		?: hashtab_map(p->symtab[SYM_USERS].table, user_check_bits, p);
	if (rc)
		goto bad;
	rc = avtab_read(&p->te_avtab, fp, p);
	if (rc)
		goto bad;
	if (p->policyvers >= POLICYDB_VERSION_BOOL) {
		rc = cond_read_list(p, fp);
		if (rc)
			goto bad;
	}
	{
		u32 nel;
		rc = read_u32s(fp, &nel, 1);
		if (rc)
			goto bad;
		rc = -EINVAL;
		if (!count_fits(fp, nel, 12))
			goto bad;
		// tail points at the link to fill next, so the first node needs no special case and the
		// image's order is kept. Nodes are linked before they are read, and policydb_release frees
		// them after a failure.
		struct role_trans **tail = &p->role_tr;
		for (u32 i = 0; i < nel; i++) {
			struct role_trans *tr = (struct role_trans *)kzalloc(sizeof(*tr), GFP_KERNEL);
			rc = -ENOMEM;
			if (!tr)
				goto bad;
			*tail = tr;
			tail = &tr->next;
			rc = read_u32s(fp, buf, 3);
			if (rc)
				goto bad;
			tr->role = buf[0];
			tr->type = buf[1];
			tr->new_role = buf[2];
			if (p->policyvers >= POLICYDB_VERSION_ROLETRANS) {
				rc = read_u32s(fp, &tr->tclass, 1);
				if (rc)
					goto bad;
			} else {
				tr->tclass = p->process_class;
			}
			rc = -EINVAL;
			if (!policydb_role_isvalid(p, tr->role) || !policydb_type_isvalid(p, tr->type) ||
			    !policydb_class_isvalid(p, tr->tclass) || !policydb_role_isvalid(p, tr->new_role))
				goto bad;
		}
		rc = read_u32s(fp, &nel, 1);
		if (rc)
			goto bad;
		rc = -EINVAL;
		if (!count_fits(fp, nel, 8))
			goto bad;
		struct role_allow **atail = &p->role_allow;
		for (u32 i = 0; i < nel; i++) {
			struct role_allow *ra = (struct role_allow *)kzalloc(sizeof(*ra), GFP_KERNEL);
			rc = -ENOMEM;
			if (!ra)
				goto bad;
			*atail = ra;
			atail = &ra->next;
			rc = read_u32s(fp, buf, 2);
			if (rc)
				goto bad;
			ra->role = buf[0];
			ra->new_role = buf[1];
			rc = -EINVAL;
			if (!policydb_role_isvalid(p, ra->role) || !policydb_role_isvalid(p, ra->new_role))
				goto bad;
		}
	}
	rc = filename_trans_read(p, fp);
	if (rc)
		goto bad;
	rc = -EINVAL;
	// One of the two permissions is enough. A process class with neither leaves the mask 0 and the
	// image is refused.
	p->process_trans_perms = string_to_av_perm(p, p->process_class, "transition") |
				 string_to_av_perm(p, p->process_class, "dyntransition");
	if (!p->process_trans_perms)
		goto bad;
	rc = ocontext_read(p, info, fp);
	if (rc)
		goto bad;
	rc = genfs_read(p, fp);
	if (rc)
		goto bad;
	rc = range_read(p, fp);
	if (rc)
		goto bad;
	rc = -ENOMEM;
	p->type_attr_map_array =
		(struct ebitmap *)kvzalloc((size_t)p->symtab[SYM_TYPES].nprim * sizeof(struct ebitmap), GFP_KERNEL);
	if (!p->type_attr_map_array && p->symtab[SYM_TYPES].nprim)
		goto bad;
	for (u32 i = 0; i < p->symtab[SYM_TYPES].nprim; i++) {
		struct ebitmap *e = &p->type_attr_map_array[i];
		ebitmap_init(e);
		if (p->policyvers >= POLICYDB_VERSION_AVTAB) {
			rc = ebitmap_read(e, fp);
			if (rc)
				goto bad;
			rc = -EINVAL;
			if (ebitmap_last_bit_end(e) > p->symtab[SYM_TYPES].nprim)
				goto bad;
		}
		// Each type is put into its own set, so a walk over type 5's set also meets bit 4, the
		// type itself. Before POLICYDB_VERSION_AVTAB the image has no sets and this is the one bit
		// in each.
		rc = ebitmap_set_bit(e, i, 1);
		if (rc)
			goto bad;
	}
	rc = policydb_bounds_sanity_check(p);
	if (rc)
		goto bad;
	return 0;
bad:
	policydb_release(p);
	return rc;
}

// Requires an indexed database. It checks the three numbers for range first, then how they fit
// together, and the MLS range last.
extern "C" int policydb_context_valid(struct policydb *p, const struct seombri_context *c)
{
	if (!c->role || c->role > p->symtab[SYM_ROLES].nprim)
		return 0;
	if (!c->user || c->user > p->symtab[SYM_USERS].nprim)
		return 0;
	if (!c->type || c->type > p->symtab[SYM_TYPES].nprim)
		return 0;
	// The object role goes with any user and type. For others the role must allow the type and the
	// user must hold the role: with role 3 and type 7, that is bit 6 of the role's types and bit 2
	// of the user's roles.
	if (c->role != OBJECT_R_VAL) {
		struct role_datum *role = p->role_val_to_struct[c->role - 1];
		if (!role || !ebitmap_get_bit(&role->types, c->type - 1))
			return 0;
		struct user_datum *usrdatum = p->user_val_to_struct[c->user - 1];
		if (!usrdatum || !ebitmap_get_bit(&usrdatum->roles, c->role - 1))
			return 0;
	}
	return mls_context_isvalid(p, c);
}
