// Writing a policy database back into a binary image, in the record formats the reader
// takes for the policy's own version (rules always in the format of version 20 onwards).
#include "conditional.h"
#include "policy_file.h"
#include "policydb.h"

#include <ombri/errno.h>
#include <ombri/printk.h>
#include <ombri/string.h>

namespace {

// Serialises a loaded policy into the stream behind a policy_file, in a fixed order of sections:
// header, symbol tables, rules, role data, filename transitions, object contexts, genfs entries,
// range transitions and type maps. policydb_emit_image drives the sequence and hands hash tables
// to per-entry callbacks, which take either the bare stream or this pair of policy and stream.
// Counts go out ahead of the records they cover, and tests on policyvers decide which fields
// exist. Steps are chained so that the first nonzero result stops the work and is returned, with
// whatever was written before it left in the stream.
struct policy_data {
	struct policydb *p;
	struct policy_file *fp;
};

// Writes the characters without the terminating null, so callers must put the length out as a word
// of its own beforehand.
int put_str(const char *s, struct policy_file *fp) { return put_entry(s, 1, strlen(s), fp); }

int write_level(const struct seombri_level *l, struct policy_file *fp)
{
	return put_u32(l->sens, fp) ?: ebitmap_write(&l->cat, fp);
}

// Equal low and high levels collapse into one. Both sensitivities come before both category maps,
// not level by level: sensitivities 1 and 3 give the words 2, 1, 3, then the low categories and
// the high ones, while two equal levels of sensitivity 1 give 1, 1 and one category map.
int write_range(const struct seombri_range *r, struct policy_file *fp)
{
	u32 items = mls_level_eq(&r->level[0], &r->level[1]) ? 1 : 2;
	int rc = put_u32(items, fp) ?: put_u32(r->level[0].sens, fp);
	if (!rc && items > 1)
		rc = put_u32(r->level[1].sens, fp);
	if (!rc)
		rc = ebitmap_write(&r->level[0].cat, fp);
	if (!rc && items > 1)
		rc = ebitmap_write(&r->level[1].cat, fp);
	return rc;
}

// Here ptr is the policy_file itself, not a policy_data. The void pointer hides a mix-up from the
// compiler, so calls through hashtab_map must pass the bare stream, as common_write and
// class_write do.
int perm_write(void *key, void *datum, void *ptr)
{
	struct policy_file *fp = (struct policy_file *)ptr;
	const char *name = (const char *)key;
	return put_u32((u32)strlen(name), fp) ?: put_u32(((struct perm_datum *)datum)->value, fp) ?: put_str(name, fp);
}

int common_write(void *key, void *datum, void *ptr)
{
	struct policy_data *pd = (struct policy_data *)ptr;
	struct common_datum *c = (struct common_datum *)datum;
	const char *name = (const char *)key;
	return put_u32((u32)strlen(name), pd->fp) ?: put_u32(c->value, pd->fp)
		?: put_u32(c->permissions.nprim, pd->fp) ?: put_u32(c->permissions.table->nel, pd->fp)
		?: put_str(name, pd->fp) ?: hashtab_map(c->permissions.table, perm_write, pd->fp);
}

int type_set_write(const struct type_set *t, struct policy_file *fp)
{
	return ebitmap_write(&t->types, fp) ?: ebitmap_write(&t->negset, fp) ?: put_u32(t->flags, fp);
}

// Writes the nodes but not how many there are: the caller puts out cons_count of the same list
// first. An empty list writes nothing and returns 0.
int write_cons_helper(struct policydb *p, const struct constraint_node *node, struct policy_file *fp)
{
	for (const struct constraint_node *c = node; c; c = c->next) {
		u32 nel = 0;
		for (const struct constraint_expr *e = c->expr; e; e = e->next)
			nel++;
		int rc = put_u32(c->permissions, fp) ?: put_u32(nel, fp);
		for (const struct constraint_expr *e = c->expr; !rc && e; e = e->next) {
			rc = put_u32(e->expr_type, fp) ?: put_u32(e->attr, fp) ?: put_u32(e->op, fp);
			if (!rc && e->expr_type == CEXPR_NAMES) {
				rc = ebitmap_write(&e->names, fp);
				// From this version on a type set follows the names bitmap of such an expression.
				// A node without one still writes an empty set, two empty maps and zero flags,
				// because leaving it out would shift everything after it.
				if (!rc && p->policyvers >= POLICYDB_VERSION_CONSTRAINT_NAMES) {
					struct type_set empty = {};
					rc = type_set_write(e->type_names ? e->type_names : &empty, fp);
				}
			}
		}
		if (rc)
			return rc;
	}
	return 0;
}

u32 cons_count(const struct constraint_node *c)
{
	u32 n = 0;
	for (; c; c = c->next)
		n++;
	return n;
}

int class_write(void *key, void *datum, void *ptr)
{
	struct policy_data *pd = (struct policy_data *)ptr;
	struct policydb *p = pd->p;
	struct policy_file *fp = pd->fp;
	struct class_datum *c = (struct class_datum *)datum;
	const char *name = (const char *)key;
	// A class without a common writes length 0 here and no string below. Both places test the same
	// pointer, so length and string stay in step.
	u32 len2 = c->comkey ? (u32)strlen(c->comkey) : 0;
	int rc = put_u32((u32)strlen(name), fp) ?: put_u32(len2, fp) ?: put_u32(c->value, fp)
		?: put_u32(c->permissions.nprim, fp) ?: put_u32(c->permissions.table->nel, fp)
		?: put_u32(cons_count(c->constraints), fp) ?: put_str(name, fp);
	if (!rc && c->comkey)
		rc = put_str(c->comkey, fp);
	if (!rc)
		rc = hashtab_map(c->permissions.table, perm_write, fp) ?: write_cons_helper(p, c->constraints, fp);
	// The count of ordinary constraints sits among the header words above, but this count stands
	// directly before its own records, since the whole block is absent from older formats.
	if (!rc && p->policyvers >= POLICYDB_VERSION_VALIDATETRANS)
		rc = put_u32(cons_count(c->validatetrans), fp) ?: write_cons_helper(p, c->validatetrans, fp);
	// The defaults have two separate version gates, so a version that passes this test but not the
	// next one gets three words instead of four.
	if (!rc && p->policyvers >= POLICYDB_VERSION_NEW_OBJECT_DEFAULTS)
		rc = put_u32(c->default_user, fp) ?: put_u32(c->default_role, fp) ?: put_u32(c->default_range, fp);
	if (!rc && p->policyvers >= POLICYDB_VERSION_DEFAULT_TYPE)
		rc = put_u32(c->default_type, fp);
	return rc;
}

int role_write(void *key, void *datum, void *ptr)
{
	struct policy_data *pd = (struct policy_data *)ptr;
	struct role_datum *r = (struct role_datum *)datum;
	const char *name = (const char *)key;
	int rc = put_u32((u32)strlen(name), pd->fp) ?: put_u32(r->value, pd->fp);
	// The bounds word belongs between the value and the name, which is why the name is held back
	// until this test is done.
	if (!rc && pd->p->policyvers >= POLICYDB_VERSION_BOUNDARY)
		rc = put_u32(r->bounds, pd->fp);
	return rc ?: put_str(name, pd->fp) ?: ebitmap_write(&r->dominates, pd->fp) ?: ebitmap_write(&r->types, pd->fp);
}

int type_write(void *key, void *datum, void *ptr)
{
	struct policy_data *pd = (struct policy_data *)ptr;
	struct type_datum *t = (struct type_datum *)datum;
	const char *name = (const char *)key;
	int rc = put_u32((u32)strlen(name), pd->fp) ?: put_u32(t->value, pd->fp);
	if (rc)
		return rc;
	// With bounds support the primary and attribute flags share one word and the bounds follow it.
	// The older format has a single word for primary, so the attribute flag and the bounds are
	// dropped from such an image.
	if (pd->p->policyvers >= POLICYDB_VERSION_BOUNDARY) {
		u32 props = (t->primary ? TYPEDATUM_PROPERTY_PRIMARY : 0) | (t->attribute ? TYPEDATUM_PROPERTY_ATTRIBUTE : 0);
		rc = put_u32(props, pd->fp) ?: put_u32(t->bounds, pd->fp);
	} else {
		rc = put_u32(t->primary, pd->fp);
	}
	return rc ?: put_str(name, pd->fp);
}

int user_write(void *key, void *datum, void *ptr)
{
	struct policy_data *pd = (struct policy_data *)ptr;
	struct user_datum *u = (struct user_datum *)datum;
	const char *name = (const char *)key;
	int rc = put_u32((u32)strlen(name), pd->fp) ?: put_u32(u->value, pd->fp);
	if (!rc && pd->p->policyvers >= POLICYDB_VERSION_BOUNDARY)
		rc = put_u32(u->bounds, pd->fp);
	rc = rc ?: put_str(name, pd->fp) ?: ebitmap_write(&u->roles, pd->fp);
	// The gate is the format version and not mls_on, so a policy with MLS switched off still
	// writes its range and default level here.
	if (!rc && pd->p->policyvers >= POLICYDB_VERSION_MLS)
		rc = write_range(&u->range, pd->fp) ?: write_level(&u->dfltlevel, pd->fp);
	return rc;
}

// Value and state come before the name length, unlike in the other symbol callbacks, which begin
// with the length.
int bool_write(void *key, void *datum, void *ptr)
{
	struct policy_data *pd = (struct policy_data *)ptr;
	struct cond_bool_datum *b = (struct cond_bool_datum *)datum;
	const char *name = (const char *)key;
	return put_u32(b->value, pd->fp) ?: put_u32((u32)b->state, pd->fp) ?: put_u32((u32)strlen(name), pd->fp)
		?: put_str(name, pd->fp);
}

// There is no value word for the sensitivity itself; its number goes out as the first word of
// write_level.
int sens_write(void *key, void *datum, void *ptr)
{
	struct policy_data *pd = (struct policy_data *)ptr;
	struct level_datum *l = (struct level_datum *)datum;
	const char *name = (const char *)key;
	return put_u32((u32)strlen(name), pd->fp) ?: put_u32(l->isalias, pd->fp) ?: put_str(name, pd->fp)
		?: write_level(l->level, pd->fp);
}

int cat_write(void *key, void *datum, void *ptr)
{
	struct policy_data *pd = (struct policy_data *)ptr;
	struct cat_datum *c = (struct cat_datum *)datum;
	const char *name = (const char *)key;
	return put_u32((u32)strlen(name), pd->fp) ?: put_u32(c->value, pd->fp) ?: put_u32(c->isalias, pd->fp)
		?: put_str(name, pd->fp);
}

// Indexed by symbol table number, so the order must follow the SYM_ constants. An entry out of
// place would cast a datum to the wrong struct. The roles slot is bypassed by policydb_emit_image,
// which calls role_write directly.
int (*const write_f[SYM_NUM])(void *, void *, void *) = {common_write, class_write,  role_write, type_write,
							 user_write,   bool_write,   sens_write, cat_write};

int context_write(struct policydb *p, const struct seombri_context *c, struct policy_file *fp)
{
	int rc = put_u32(c->user, fp) ?: put_u32(c->role, fp) ?: put_u32(c->type, fp);
	if (!rc && p->policyvers >= POLICYDB_VERSION_MLS)
		rc = write_range(&c->range, fp);
	return rc;
}

int ocontext_write(struct policydb *p, const struct policydb_compat_info *info, struct policy_file *fp)
{
	// The bound comes from the compatibility record, the same number that went into the image
	// header, so context kinds the target version does not have are left out altogether.
	for (unsigned int i = 0; i < info->ocon_num; i++) {
		u32 nel = 0;
		for (struct ocontext *c = p->ocontexts[i]; c; c = c->next)
			nel++;
		int rc = put_u32(nel, fp);
		for (struct ocontext *c = p->ocontexts[i]; !rc && c; c = c->next) {
			switch (i) {
			case OCON_ISID:
				rc = put_u32(c->sid[0], fp) ?: context_write(p, &c->context[0], fp);
				break;
			// These two kinds carry a pair of contexts, where the other cases write just one.
			case OCON_FS:
			case OCON_NETIF:
				rc = put_u32((u32)strlen(c->u.name), fp) ?: put_str(c->u.name, fp)
					?: context_write(p, &c->context[0], fp) ?: context_write(p, &c->context[1], fp);
				break;
			case OCON_PORT:
				rc = put_u32(c->u.port.protocol, fp) ?: put_u32(c->u.port.low_port, fp)
					?: put_u32(c->u.port.high_port, fp) ?: context_write(p, &c->context[0], fp);
				break;
			// Address and mask are copied as the four bytes held in memory, without passing
			// through put_u32.
			case OCON_NODE:
				rc = put_entry(&c->u.node.addr, 4, 1, fp) ?: put_entry(&c->u.node.mask, 4, 1, fp)
					?: context_write(p, &c->context[0], fp);
				break;
			case OCON_FSUSE:
				rc = put_u32(c->v.behavior, fp) ?: put_u32((u32)strlen(c->u.name), fp)
					?: put_str(c->u.name, fp) ?: context_write(p, &c->context[0], fp);
				break;
			case OCON_NODE6:
				rc = put_entry(c->u.node6.addr, 4, 4, fp) ?: put_entry(c->u.node6.mask, 4, 4, fp)
					?: context_write(p, &c->context[0], fp);
				break;
			// The 64-bit prefix is laid out by hand with its most significant byte first: k = 0
			// shifts by 56 and yields the top byte, k = 7 shifts by 0 and yields the lowest. The
			// result does not depend on the byte order of the machine.
			case OCON_IBPKEY: {
				u8 raw[8];
				for (int k = 0; k < 8; k++)
					raw[k] = (u8)(c->u.ibpkey.subnet_prefix >> (56 - 8 * k));
				rc = put_entry(raw, 8, 1, fp) ?: put_u32(c->u.ibpkey.low_pkey, fp)
					?: put_u32(c->u.ibpkey.high_pkey, fp) ?: context_write(p, &c->context[0], fp);
				break;
			}
			// The port stands between the name length and the name, so the length-then-string pair
			// used elsewhere cannot be written in one go.
			case OCON_IBENDPORT:
				rc = put_u32((u32)strlen(c->u.ibendport.dev_name), fp) ?: put_u32(c->u.ibendport.port, fp)
					?: put_str(c->u.ibendport.dev_name, fp) ?: context_write(p, &c->context[0], fp);
				break;
			}
		}
		if (rc)
			return rc;
	}
	return 0;
}

// Two nested lists, each preceded by its length: the filesystem types, and under each type its
// path entries. Both are singly linked, so they are walked once to count and once to write.
int genfs_write(struct policydb *p, struct policy_file *fp)
{
	u32 len = 0;
	for (struct genfs *g = p->genfs; g; g = g->next)
		len++;
	int rc = put_u32(len, fp);
	for (struct genfs *g = p->genfs; !rc && g; g = g->next) {
		u32 n = 0;
		for (struct ocontext *c = g->head; c; c = c->next)
			n++;
		rc = put_u32((u32)strlen(g->fstype), fp) ?: put_str(g->fstype, fp) ?: put_u32(n, fp);
		for (struct ocontext *c = g->head; !rc && c; c = c->next)
			rc = put_u32((u32)strlen(c->u.name), fp) ?: put_str(c->u.name, fp) ?: put_u32(c->v.sclass, fp)
				?: context_write(p, &c->context[0], fp);
	}
	return rc;
}

// The rule's types and class live in the hash key, and the datum is the resulting range. The class
// word is dropped for older versions, whose format has no place for it.
int range_write_helper(void *key, void *datum, void *ptr)
{
	struct policy_data *pd = (struct policy_data *)ptr;
	struct range_trans *rt = (struct range_trans *)key;
	int rc = put_u32(rt->source_type, pd->fp) ?: put_u32(rt->target_type, pd->fp);
	if (!rc && pd->p->policyvers >= POLICYDB_VERSION_RANGETRANS)
		rc = put_u32(rt->target_class, pd->fp);
	return rc ?: write_range((struct seombri_range *)datum, pd->fp);
}

// Takes the bare stream as ptr, whereas range_write_helper needs a policy_data for its version
// test.
int filename_write_helper(void *key, void *datum, void *ptr)
{
	struct policy_file *fp = (struct policy_file *)ptr;
	struct filename_trans_key *ft = (struct filename_trans_key *)key;
	return put_u32((u32)strlen(ft->name), fp) ?: put_str(ft->name, fp) ?: put_u32(ft->stype, fp)
		?: put_u32(ft->ttype, fp) ?: put_u32(ft->tclass, fp)
		?: put_u32(((struct filename_trans_datum *)datum)->otype, fp);
}

} // namespace

extern "C" int policydb_emit_image(struct policydb *p, struct policy_file *fp)
{
	// Both refusals, this one and the failed lookup below, come before the first write, so they
	// leave the stream untouched.
	if (p->policyvers < POLICYDB_VERSION_AVTAB) {
		pr_err("SEOmbri: refusing to write policy version %d.  Because it is less than version %d\n",
		       (int)p->policyvers, POLICYDB_VERSION_AVTAB);
		return -EINVAL;
	}
	const struct policydb_compat_info *info = policydb_lookup_compat(p->policyvers);
	if (!info) {
		pr_err("SEOmbri: compatibility lookup failed for policy version %d", (int)p->policyvers);
		return -EINVAL;
	}
	// The netlink bits go back as they were read: a policy read back and loaded again keeps
	// its netlink permissions.
	u32 config = (p->mls_on ? POLICYDB_CONFIG_MLS : 0) | (p->reject_unknown ? REJECT_UNKNOWN : 0) |
		     (p->allow_unknown ? ALLOW_UNKNOWN : 0) | (p->netlink_route_ext ? POLICYDB_CONFIG_ROUTE_EXT : 0) |
		     (p->netlink_getneigh_ext ? POLICYDB_CONFIG_GETNEIGH_EXT : 0);
	int rc = put_u32(POLICYDB_MAGIC, fp) ?: put_u32((u32)strlen(POLICYDB_STRING), fp) ?: put_str(POLICYDB_STRING, fp)
		?: put_u32(p->policyvers, fp) ?: put_u32(config, fp) ?: put_u32(info->sym_num, fp)
		?: put_u32(info->ocon_num, fp);
	if (!rc && p->policyvers >= POLICYDB_VERSION_POLCAP)
		rc = ebitmap_write(&p->policycaps, fp);
	if (!rc && p->policyvers >= POLICYDB_VERSION_PERMISSIVE)
		rc = ebitmap_write(&p->permissive_map, fp);
	struct policy_data pd = {p, fp};
	for (unsigned int i = 0; !rc && i < info->sym_num; i++) {
		// object_r is not in the image: the reader makes it itself.
		u32 nel = p->symtab[i].table->nel;
		// The entry count must equal the number of records that follow. With five roles in the
		// table, object_r among them, the count is 4 and the loop below writes four records. The
		// subtraction relies on object_r being present; nprim is written unreduced.
		rc = put_u32(p->symtab[i].nprim, fp) ?: put_u32(i == SYM_ROLES ? nel - 1 : nel, fp);
		if (rc)
			break;
		// Roles are walked bucket by bucket instead of through hashtab_map because one entry has
		// to be skipped by its key.
		if (i == SYM_ROLES) {
			for (u32 b = 0; !rc && b < p->symtab[i].table->size; b++)
				for (struct hashtab_node *n = p->symtab[i].table->htable[b]; !rc && n; n = n->next)
					if (strcmp((const char *)n->key, OBJECT_R))
						rc = role_write(n->key, n->datum, &pd);
		} else {
			rc = hashtab_map(p->symtab[i].table, write_f[i], &pd);
		}
	}
	if (!rc)
		rc = avtab_write(p, &p->te_avtab, fp);
	if (!rc)
		rc = cond_write_list(p, fp);
	if (!rc) {
		u32 n = 0;
		for (struct role_trans *tr = p->role_tr; tr; tr = tr->next)
			n++;
		rc = put_u32(n, fp);
		for (struct role_trans *tr = p->role_tr; !rc && tr; tr = tr->next) {
			// The class comes last in the record, so older formats simply end after the new role.
			rc = put_u32(tr->role, fp) ?: put_u32(tr->type, fp) ?: put_u32(tr->new_role, fp);
			if (!rc && p->policyvers >= POLICYDB_VERSION_ROLETRANS)
				rc = put_u32(tr->tclass, fp);
		}
	}
	if (!rc) {
		u32 n = 0;
		for (struct role_allow *ra = p->role_allow; ra; ra = ra->next)
			n++;
		rc = put_u32(n, fp);
		for (struct role_allow *ra = p->role_allow; !rc && ra; ra = ra->next)
			rc = put_u32(ra->role, fp) ?: put_u32(ra->new_role, fp);
	}
	if (!rc && p->policyvers >= POLICYDB_VERSION_FILENAME_TRANS)
		rc = put_u32(p->filename_trans->nel, fp) ?: hashtab_map(p->filename_trans, filename_write_helper, fp);
	if (!rc)
		rc = ocontext_write(p, info, fp);
	if (!rc)
		rc = genfs_write(p, fp);
	if (!rc && p->policyvers >= POLICYDB_VERSION_MLS)
		rc = put_u32(p->range_tr->nel, fp) ?: hashtab_map(p->range_tr, range_write_helper, &pd);
	// Each type's map holds its own bit too; the reader sets it again, so either form reads back the same.
	for (u32 i = 0; !rc && i < p->symtab[SYM_TYPES].nprim; i++)
		rc = ebitmap_write(&p->type_attr_map_array[i], fp);
	return rc;
}
