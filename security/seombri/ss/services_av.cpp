// Access decisions of the security server: the class mapping, the rule walk over the
// attributes of both types, constraints, role changes, type bounds, and extended
// permissions; and the label of a new object or process.
#include "conditional.h"
#include "mls.h"
#include "services.h"
#include "services_internal.h"
#include "../avc.h"

#include <ombri/audit.h>
#include <ombri/errno.h>
#include <ombri/printk.h>
#include <ombri/ratelimit.h>
#include <ombri/slab.h>
#include <ombri/string.h>
#include <uapi/ombri/audit.h>

namespace {

// Answers access queries and computes new labels for pairs of SIDs, holding policy_lock for
// reading while it uses the policy and the SID table. An access query resolves both SIDs and the
// class, gathers the rules for every pair of source and target attributes, then trims the grants
// by constraints, role allows and type bounds; for kernel callers the bits are finally mapped back
// to the kernel's numbering. A label query picks user, role, type and range by default and lets
// matching rules override them. Before the state is initialized, access queries grant everything
// and label queries return one of the input SIDs.
DEFINE_RATELIMIT_STATE(invalid_class_rs, 5 * HZ, 10);

void warn_invalid_class(u16 tclass)
{
	// Lets through at most ten messages in five seconds, so a caller that repeats a bad class
	// cannot flood the log.
	if (__ratelimit(&invalid_class_rs))
		pr_err("SEOmbri:  Invalid class %hu\n", tclass);
}

} // namespace

// A result of 0 means the policy has no counterpart for the kernel class, and callers test for it.
// A number beyond the table is returned unchanged, so the result still has to be checked against
// the policy's class count before it is used as an index.
u16 unmap_class(struct seombri_class_map *map, u16 tclass)
{
	if (tclass < map->size)
		return map->mapping[tclass].value;
	return tclass;
}

// The reverse lookup, by linear search. Slot 0 is skipped because 0 is the answer for no match; if
// several slots hold the same policy value, the lowest one wins.
u16 map_class(struct seombri_class_map *map, u16 pol_value)
{
	for (u16 i = 1; i < map->size; i++)
		if (map->mapping[i].value == pol_value)
			return i;
	return 0;
}

namespace {

// Rewrites a decision from policy permission bits to kernel ones, where perms[i] is the policy
// mask for kernel bit i and 0 marks a permission unknown to the policy. With perms {0x4, 0} and
// allowed 0x4, the result is 0x1, or 0x3 when unknown permissions are allowed. A class outside the
// table leaves the decision as it is.
void map_decision(struct seombri_class_map *map, u16 tclass, struct seombri_av_decision *avd, int allow_unknown)
{
	if (tclass >= map->size)
		return;
	struct seombri_map *mapping = &map->mapping[tclass];
	u32 i, n = mapping->num_perms, result = 0;
	for (i = 0; i < n; i++) {
		if (avd->allowed & mapping->perms[i])
			result |= 1U << i;
		if (allow_unknown && !mapping->perms[i])
			result |= 1U << i;
	}
	avd->allowed = result;
	// Unknown permissions get no special case here: a zero mask matches nothing, so they are not
	// audited when granted.
	for (i = 0, result = 0; i < n; i++)
		if (avd->auditallow & mapping->perms[i])
			result |= 1U << i;
	avd->auditallow = result;
	for (i = 0, result = 0; i < n; i++) {
		if (avd->auditdeny & mapping->perms[i])
			result |= 1U << i;
		if (!allow_unknown && !mapping->perms[i])
			result |= 1U << i;
	}
	// Bits the class does not have are audited, so a denial of them never goes unseen.
	for (; i < 32; i++)
		result |= 1U << i;
	avd->auditdeny = result;
}

// Evaluates an expression in postfix order on a small stack. For user equality, type equality, OR,
// the two comparisons fill s[0] and s[1], then OR folds them into s[0] and sp returns to 0. A
// malformed expression, such as one with a missing operand, too much depth or an unknown operator,
// yields 0, which callers treat as a constraint that is not met.
int constraint_expr_eval(struct policydb *p, struct seombri_context *scontext, struct seombri_context *tcontext,
			 struct seombri_context *xcontext, struct constraint_expr *cexpr)
{
	int s[CEXPR_MAXDEPTH];
	int sp = -1;
	for (struct constraint_expr *e = cexpr; e; e = e->next) {
		switch (e->expr_type) {
		case CEXPR_NOT:
			if (sp < 0)
				return 0;
			s[sp] = !s[sp];
			break;
		case CEXPR_AND:
			if (sp < 1)
				return 0;
			sp--;
			s[sp] &= s[sp + 1];
			break;
		case CEXPR_OR:
			if (sp < 1)
				return 0;
			sp--;
			s[sp] |= s[sp + 1];
			break;
		case CEXPR_ATTR: {
			// Tested before any push in this case, since the pushes below use ++sp without a check
			// of their own.
			if (sp == CEXPR_MAXDEPTH - 1)
				return 0;
			u32 val1, val2;
			struct role_datum *r1, *r2;
			struct seombri_level *l1, *l2;
			switch (e->attr) {
			case CEXPR_USER:
				val1 = scontext->user;
				val2 = tcontext->user;
				break;
			case CEXPR_TYPE:
				val1 = scontext->type;
				val2 = tcontext->type;
				break;
			case CEXPR_ROLE:
				val1 = scontext->role;
				val2 = tcontext->role;
				// Values count from 1 while the arrays and bitmaps count from 0, so role value 3
				// is found at index 2 and at bit 2 of another role's dominates map.
				r1 = p->role_val_to_struct[val1 - 1];
				r2 = p->role_val_to_struct[val2 - 1];
				// Dominance operators push their result and go on to the next node. Equality and
				// inequality leave this switch and use the comparison of val1 and val2 that all
				// three plain attributes share.
				switch (e->op) {
				case CEXPR_DOM:
					s[++sp] = ebitmap_get_bit(&r1->dominates, val2 - 1);
					continue;
				case CEXPR_DOMBY:
					s[++sp] = ebitmap_get_bit(&r2->dominates, val1 - 1);
					continue;
				case CEXPR_INCOMP:
					s[++sp] = !ebitmap_get_bit(&r1->dominates, val2 - 1) &&
						  !ebitmap_get_bit(&r2->dominates, val1 - 1);
					continue;
				default:
					break;
				}
				break;
			case CEXPR_L1L2:
				l1 = &scontext->range.level[0];
				l2 = &tcontext->range.level[0];
				goto mls_ops;
			case CEXPR_L1H2:
				l1 = &scontext->range.level[0];
				l2 = &tcontext->range.level[1];
				goto mls_ops;
			case CEXPR_H1L2:
				l1 = &scontext->range.level[1];
				l2 = &tcontext->range.level[0];
				goto mls_ops;
			case CEXPR_H1H2:
				l1 = &scontext->range.level[1];
				l2 = &tcontext->range.level[1];
				goto mls_ops;
			case CEXPR_L1H1:
				l1 = &scontext->range.level[0];
				l2 = &scontext->range.level[1];
				goto mls_ops;
			case CEXPR_L2H2:
				l1 = &tcontext->range.level[0];
				l2 = &tcontext->range.level[1];
			// All six level pairs meet here with l1 and l2 set. The continue statements act on the
			// outer loop, as a switch does not take them, so the comparison of val1 and val2
			// further down is never reached with unset values.
			mls_ops:
				switch (e->op) {
				case CEXPR_EQ:
					s[++sp] = mls_level_eq(l1, l2);
					continue;
				case CEXPR_NEQ:
					s[++sp] = !mls_level_eq(l1, l2);
					continue;
				case CEXPR_DOM:
					s[++sp] = mls_level_dom(l1, l2);
					continue;
				case CEXPR_DOMBY:
					// Being dominated is the same test with the arguments swapped.
					s[++sp] = mls_level_dom(l2, l1);
					continue;
				case CEXPR_INCOMP:
					s[++sp] = mls_level_incomp(l2, l1);
					continue;
				default:
					return 0;
				}
			default:
				return 0;
			}
			switch (e->op) {
			case CEXPR_EQ:
				s[++sp] = val1 == val2;
				break;
			case CEXPR_NEQ:
				s[++sp] = val1 != val2;
				break;
			default:
				return 0;
			}
			break;
		}
		case CEXPR_NAMES: {
			if (sp == CEXPR_MAXDEPTH - 1)
				return 0;
			// In this node attr is a set of flags, not a single code: one flag may redirect from
			// the source to the target or the third context, and another selects the user, role or
			// type. The third context is given only for transition checks, so an ordinary
			// constraint that asks for it evaluates to 0.
			struct seombri_context *c = scontext;
			if (e->attr & CEXPR_TARGET)
				c = tcontext;
			else if (e->attr & CEXPR_XTARGET) {
				c = xcontext;
				if (!c)
					return 0;
			}
			u32 val1;
			if (e->attr & CEXPR_USER)
				val1 = c->user;
			else if (e->attr & CEXPR_ROLE)
				val1 = c->role;
			else if (e->attr & CEXPR_TYPE)
				val1 = c->type;
			else
				return 0;
			switch (e->op) {
			case CEXPR_EQ:
				s[++sp] = ebitmap_get_bit(&e->names, val1 - 1);
				break;
			case CEXPR_NEQ:
				s[++sp] = !ebitmap_get_bit(&e->names, val1 - 1);
				break;
			default:
				return 0;
			}
			break;
		}
		default:
			return 0;
		}
	}
	// A well-formed expression leaves exactly one value. An empty one leaves sp at -1 and counts
	// as not met.
	return sp == 0 ? s[0] : 0;
}

// Declared ahead because this function and type_attribute_bounds_av call each other.
void context_struct_compute_av(struct policydb *p, struct seombri_context *scontext,
			       struct seombri_context *tcontext, u16 tclass, struct seombri_av_decision *avd,
			       struct seombri_extended_perms *xperms);

// Limits a bounded source type to what its parent may do. With allowed 0x7 and a parent allowed
// 0x5, masked is 0x2, so allowed drops to 0x5 and the lost bit is audited. The nested computation
// applies the parent's own bounds in turn, and the recursion ends at a type without bounds.
void type_attribute_bounds_av(struct policydb *p, struct seombri_context *scontext, struct seombri_context *tcontext,
			      u16 tclass, struct seombri_av_decision *avd)
{
	struct type_datum *source = p->type_val_to_struct[scontext->type - 1];
	if (!source->bounds)
		return;
	struct type_datum *target = p->type_val_to_struct[tcontext->type - 1];
	// Plain struct copies in which only the type is replaced. They are not contexts in their own
	// right and must not be passed to context_destroy.
	struct seombri_context lo_scontext = *scontext, lo_tcontext = *tcontext;
	struct seombri_av_decision lo_avd = {};
	lo_scontext.type = source->bounds;
	// The target moves to its parent too when it has one; otherwise the parent source is tested
	// against the same target.
	if (target->bounds)
		lo_tcontext.type = target->bounds;
	context_struct_compute_av(p, &lo_scontext, &lo_tcontext, tclass, &lo_avd, nullptr);
	u32 masked = ~lo_avd.allowed & avd->allowed;
	if (!masked)
		return;
	avd->allowed &= ~masked;
	audit_seombri_bounds(p, scontext, tcontext, tclass, masked, "bounds");
}

void context_struct_compute_av(struct policydb *p, struct seombri_context *scontext,
			       struct seombri_context *tcontext, u16 tclass, struct seombri_av_decision *avd,
			       struct seombri_extended_perms *xperms)
{
	avd->allowed = 0;
	avd->auditallow = 0;
	// Starts with every bit set because rules of this kind are combined by AND and can only clear
	// bits, while the other two fields start empty and collect bits by OR.
	avd->auditdeny = 0xffffffff;
	if (xperms)
		memset(xperms, 0, sizeof(*xperms));
	// Must come before the class value is used as an index. The caller is left with nothing
	// allowed and all denials audited.
	if (!tclass || tclass > p->symtab[SYM_CLASSES].nprim) {
		warn_invalid_class(tclass);
		return;
	}
	struct class_datum *tclass_datum = p->class_val_to_struct[tclass - 1];
	struct avtab_key avkey;
	avkey.target_class = tclass;
	avkey.specified = AVTAB_AV | AVTAB_XPERMS;
	struct ebitmap *sattr = &p->type_attr_map_array[scontext->type - 1];
	struct ebitmap *tattr = &p->type_attr_map_array[tcontext->type - 1];
	// Bit numbers start at 0 and type values at 1, so bit 4 stands for type 5; hence the + 1 in
	// both keys. The cost is one lookup in each table for every pair of source and target
	// attributes.
	ebitmap_for_each_bit(sattr, i) {
		ebitmap_for_each_bit(tattr, j) {
			avkey.source_type = (u16)(i + 1);
			avkey.target_type = (u16)(j + 1);
			for (struct avtab_node *node = avtab_search_node(&p->te_avtab, &avkey); node;
			     node = avtab_search_node_next(node, avkey.specified)) {
				if (node->key.specified == AVTAB_ALLOWED)
					avd->allowed |= node->datum.u.data;
				else if (node->key.specified == AVTAB_AUDITALLOW)
					avd->auditallow |= node->datum.u.data;
				else if (node->key.specified == AVTAB_AUDITDENY)
					avd->auditdeny &= node->datum.u.data;
				else if (xperms && (node->key.specified & AVTAB_XPERMS))
					services_compute_xperms_drivers(xperms, node);
			}
			// Adds the conditional rules for the same pair of types, so both tables are merged
			// before any grant is taken away.
			cond_compute_av(&p->te_cond_avtab, &avkey, avd, xperms);
		}
	}
	// Runs once all grants are known. A constraint that touches none of the granted permissions is
	// not evaluated, and one that fails removes all the permissions it names, not just some of
	// them.
	for (struct constraint_node *constraint = tclass_datum->constraints; constraint; constraint = constraint->next)
		if ((constraint->permissions & avd->allowed) &&
		    !constraint_expr_eval(p, scontext, tcontext, nullptr, constraint->expr))
			avd->allowed &= ~constraint->permissions;
	// A process changing role needs the change allowed as well.
	if (tclass == p->process_class && (avd->allowed & p->process_trans_perms) && scontext->role != tcontext->role) {
		// Declared outside the loop so that a null pointer afterwards tells that no entry matched
		// both roles.
		struct role_allow *ra;
		for (ra = p->role_allow; ra; ra = ra->next)
			if (scontext->role == ra->role && tcontext->role == ra->new_role)
				break;
		if (!ra)
			avd->allowed &= ~p->process_trans_perms;
	}
	// Comes last so that the parent's result is compared with grants already trimmed by
	// constraints and roles.
	type_attribute_bounds_av(p, scontext, tcontext, tclass, avd);
}

// Sets the denying default that every early exit relies on. Both callers hold policy_lock, so
// seqno is read under the same lock as the policy that the decision is worked out from.
void avd_init(struct seombri_ss *ss, struct seombri_av_decision *avd)
{
	avd->allowed = 0;
	avd->auditallow = 0;
	avd->auditdeny = 0xffffffff;
	avd->seqno = ss->latest_granting;
	avd->flags = 0;
}

} // namespace

// Takes the class and the permission bits in the policy's numbering. Bit 0 is looked up as
// permission value 1, and a bit without a name is printed as question marks. If a context cannot
// be turned into a string, no record is written.
void audit_seombri_bounds(struct policydb *p, struct seombri_context *scontext, struct seombri_context *tcontext,
			  u16 tclass, u32 permissions, const char *reason)
{
	char *o_scontext = nullptr, *o_tcontext = nullptr;
	u32 length;
	if (context_struct_to_string(p, scontext, &o_scontext, &length) < 0)
		goto out;
	if (context_struct_to_string(p, tcontext, &o_tcontext, &length) < 0)
		goto out;
	{
		// The allocation must not sleep, because this is reached with policy_lock held. The
		// enclosing braces keep the initialised locals out of the way of the jumps to out, which
		// C++ would otherwise reject.
		struct audit_buffer *ab = audit_log_start(audit_context(), GFP_ATOMIC, AUDIT_SEOMBRI_ERR);
		if (!ab)
			goto out;
		audit_log_format(ab, "op=security_compute_av reason=%s scontext=%s tcontext=%s tclass=%s perms=", reason,
				 o_scontext, o_tcontext, sym_name(p, SYM_CLASSES, tclass - 1));
		struct class_datum *cls = p->class_val_to_struct[tclass - 1];
		bool first = true;
		for (u32 index = 0; index < 32; index++) {
			if (!(permissions & (1U << index)))
				continue;
			const char *name = perm_name(cls, index + 1);
			audit_log_format(ab, "%s%s", first ? "" : ",", name ? name : "????");
			first = false;
		}
		audit_log_end(ab);
	}
out:
	// Either pointer may still be null after an early jump; kfree accepts that.
	kfree(o_tcontext);
	kfree(o_scontext);
}

extern "C" void security_compute_av(struct seombri_module_state *state, u32 ssid, u32 tsid, u16 orig_tclass,
				    struct seombri_av_decision *avd, struct seombri_extended_perms *xperms)
{
	struct seombri_ss *ss = state->ss;
	read_lock(&ss->policy_lock);
	avd_init(ss, avd);
	// Cleared here as well as in context_struct_compute_av, because the early exits below never
	// get that far.
	if (xperms)
		memset(xperms, 0, sizeof(*xperms));
	if (!state->initialized) {
		avd->allowed = 0xffffffff;
		read_unlock(&ss->policy_lock);
		return;
	}
	struct policydb *p = &ss->policydb;
	struct sidtab *sidtab = ss->sidtab;
	// tcontext and tclass are declared without a value, since a goto may not jump over an
	// initialised declaration in the same scope.
	struct seombri_context *scontext = sidtab_search(sidtab, ssid), *tcontext;
	u16 tclass;
	if (!scontext) {
		pr_err("SEOmbri: %s:  unrecognized SID %d\n", __func__, (int)ssid);
		goto out;
	}
	// This map is indexed by the type value itself, unlike type_attr_map_array, which needs the
	// value minus one. The flag is set before the target is looked up, so it is reported even if
	// that lookup fails.
	if (ebitmap_get_bit(&p->permissive_map, scontext->type))
		avd->flags |= SEOMBRI_AVD_FLAGS_PERMISSIVE;
	tcontext = sidtab_search(sidtab, tsid);
	if (!tcontext) {
		pr_err("SEOmbri: %s:  unrecognized SID %d\n", __func__, (int)tsid);
		goto out;
	}
	tclass = unmap_class(&ss->map, orig_tclass);
	// The policy does not know this class, so its setting for unknown classes decides: everything
	// is granted, or the denying default from avd_init stands.
	if (!tclass) {
		if (p->allow_unknown)
			avd->allowed = 0xffffffff;
		goto out;
	}
	context_struct_compute_av(p, scontext, tcontext, tclass, avd, xperms);
	// Uses the kernel's class number, because the mapping table is indexed by it; the policy's
	// number would pick the wrong row.
	map_decision(&ss->map, orig_tclass, avd, p->allow_unknown);
out:
	read_unlock(&ss->policy_lock);
}

// The variant for callers that already use the policy's class numbers. It neither translates the
// class nor maps the result back, so the bits stay in the policy's numbering, and no extended
// permissions are gathered.
extern "C" void security_compute_av_user(struct seombri_module_state *state, u32 ssid, u32 tsid, u16 tclass,
					 struct seombri_av_decision *avd)
{
	struct seombri_ss *ss = state->ss;
	read_lock(&ss->policy_lock);
	avd_init(ss, avd);
	if (!state->initialized) {
		avd->allowed = 0xffffffff;
		read_unlock(&ss->policy_lock);
		return;
	}
	struct policydb *p = &ss->policydb;
	struct seombri_context *scontext = sidtab_search(ss->sidtab, ssid), *tcontext;
	if (!scontext) {
		pr_err("SEOmbri: %s:  unrecognized SID %d\n", __func__, (int)ssid);
		goto out;
	}
	if (ebitmap_get_bit(&p->permissive_map, scontext->type))
		avd->flags |= SEOMBRI_AVD_FLAGS_PERMISSIVE;
	tcontext = sidtab_search(ss->sidtab, tsid);
	if (!tcontext) {
		pr_err("SEOmbri: %s:  unrecognized SID %d\n", __func__, (int)tsid);
		goto out;
	}
	if (!tclass) {
		if (p->allow_unknown)
			avd->allowed = 0xffffffff;
		goto out;
	}
	context_struct_compute_av(p, scontext, tcontext, tclass, avd, nullptr);
out:
	read_unlock(&ss->policy_lock);
}

extern "C" void security_compute_xperms_decision(struct seombri_module_state *state, u32 ssid, u32 tsid,
						 u16 orig_tclass, u8 driver, struct seombri_xperms_decision *xpermd)
{
	struct seombri_ss *ss = state->ss;
	// The result is cleared before anything can fail, so an unknown SID or class returns empty
	// bitmaps. The driver must be set first of all, as services_compute_xperms_decision compares
	// each rule with it.
	xpermd->driver = driver;
	xpermd->used = 0;
	memset(xpermd->allowed->p, 0, sizeof(xpermd->allowed->p));
	memset(xpermd->auditallow->p, 0, sizeof(xpermd->auditallow->p));
	memset(xpermd->dontaudit->p, 0, sizeof(xpermd->dontaudit->p));
	read_lock(&ss->policy_lock);
	if (!state->initialized) {
		// Opens every command of the driver but leaves used at 0, as no rule contributed.
		memset(xpermd->allowed->p, 0xff, sizeof(xpermd->allowed->p));
		read_unlock(&ss->policy_lock);
		return;
	}
	struct policydb *p = &ss->policydb;
	struct seombri_context *scontext = sidtab_search(ss->sidtab, ssid), *tcontext;
	u16 tclass;
	struct avtab_key avkey;
	if (!scontext) {
		pr_err("SEOmbri: %s:  unrecognized SID %d\n", __func__, (int)ssid);
		goto out;
	}
	tcontext = sidtab_search(ss->sidtab, tsid);
	if (!tcontext) {
		pr_err("SEOmbri: %s:  unrecognized SID %d\n", __func__, (int)tsid);
		goto out;
	}
	tclass = unmap_class(&ss->map, orig_tclass);
	if (!tclass) {
		if (p->allow_unknown)
			memset(xpermd->allowed->p, 0xff, sizeof(xpermd->allowed->p));
		goto out;
	}
	// This path does not go through context_struct_compute_av, so it has to make the range check
	// itself.
	if (tclass > p->symtab[SYM_CLASSES].nprim) {
		warn_invalid_class(tclass);
		goto out;
	}
	avkey.target_class = tclass;
	// Asks for extended rules alone; the plain allow and audit rules are of no interest to this
	// query.
	avkey.specified = AVTAB_XPERMS;
	ebitmap_for_each_bit(&p->type_attr_map_array[scontext->type - 1], i) {
		ebitmap_for_each_bit(&p->type_attr_map_array[tcontext->type - 1], j) {
			avkey.source_type = (u16)(i + 1);
			avkey.target_type = (u16)(j + 1);
			for (struct avtab_node *node = avtab_search_node(&p->te_avtab, &avkey); node;
			     node = avtab_search_node_next(node, avkey.specified))
				services_compute_xperms_decision(xpermd, node);
			cond_compute_xperms(&p->te_cond_avtab, &avkey, xpermd);
		}
	}
out:
	read_unlock(&ss->policy_lock);
}

namespace {

// Reports a computed context that the policy does not accept and decides whether that is fatal. In
// enforcing mode the caller gets -EACCES; otherwise it gets 0 and goes on to look up a SID for the
// context. A failed string conversion skips the record but does not change the return value.
int compute_sid_handle_invalid_context(struct seombri_module_state *state, struct policydb *p,
				       struct seombri_context *scontext, struct seombri_context *tcontext, u16 tclass,
				       struct seombri_context *newcontext)
{
	char *s = nullptr, *t = nullptr, *n = nullptr;
	u32 slen, tlen, nlen;
	struct audit_buffer *ab;
	if (context_struct_to_string(p, scontext, &s, &slen))
		goto out;
	if (context_struct_to_string(p, tcontext, &t, &tlen))
		goto out;
	if (context_struct_to_string(p, newcontext, &n, &nlen))
		goto out;
	ab = audit_log_start(audit_context(), GFP_ATOMIC, AUDIT_SEOMBRI_ERR);
	if (ab) {
		audit_log_format(ab, "op=security_compute_sid invalid_context=");
		audit_log_n_untrustedstring(ab, n, nlen - 1);
		audit_log_format(ab, " scontext=%s tcontext=%s tclass=%s", s, t, sym_name(p, SYM_CLASSES, tclass - 1));
		audit_log_end(ab);
	}
out:
	kfree(s);
	kfree(t);
	kfree(n);
	return state->enforcing ? -EACCES : 0;
}

// Overrides the new type when a rule matches the object's name along with both types and the
// class. The bitmap of target types that occur in such rules, indexed by the plain type value,
// spares most other targets the hash lookup.
void filename_compute_type(struct policydb *p, struct seombri_context *newcontext, u32 stype, u32 ttype, u16 tclass,
			   const char *objname)
{
	if (!ebitmap_get_bit(&p->filename_trans_ttypes, ttype))
		return;
	struct filename_trans_key ft;
	ft.stype = stype;
	ft.ttype = ttype;
	ft.tclass = tclass;
	// The cast only fits the key's field type; the key is a local used for this one search.
	ft.name = (char *)objname;
	struct filename_trans_datum *otype = policydb_filenametr_search(p, &ft);
	if (otype)
		newcontext->type = otype->otype;
}

// Fills in the new range by precedence: for a transition, first an explicit range rule, then the
// class default, then the general rule from the source. With MLS off it returns 0 and leaves the
// range untouched.
int mls_compute_sid(struct policydb *p, struct seombri_context *scontext, struct seombri_context *tcontext,
		    u16 tclass, u32 specified, struct seombri_context *newcontext, bool sock)
{
	if (!p->mls_on)
		return 0;
	switch (specified) {
	case AVTAB_TRANSITION: {
		struct range_trans rtr = {scontext->type, tcontext->type, tclass};
		struct seombri_range *r = policydb_rangetr_search(p, &rtr);
		if (r)
			return mls_range_cpy(&newcontext->range, r);
		struct class_datum *cladatum = tclass && tclass <= p->symtab[SYM_CLASSES].nprim
						       ? p->class_val_to_struct[tclass - 1]
						       : nullptr;
		if (cladatum && cladatum->default_range) {
			struct seombri_range *sr = &scontext->range, *tr = &tcontext->range;
			struct seombri_level *lo = nullptr, *hi = nullptr;
			// The single-level defaults point lo and hi at the same level, so the new range has
			// equal ends. The low-high variants keep both ends of the chosen context.
			switch (cladatum->default_range) {
			case DEFAULT_SOURCE_LOW:
				lo = hi = &sr->level[0];
				break;
			case DEFAULT_SOURCE_HIGH:
				lo = hi = &sr->level[1];
				break;
			case DEFAULT_SOURCE_LOW_HIGH:
				lo = &sr->level[0];
				hi = &sr->level[1];
				break;
			case DEFAULT_TARGET_LOW:
				lo = hi = &tr->level[0];
				break;
			case DEFAULT_TARGET_HIGH:
				lo = hi = &tr->level[1];
				break;
			case DEFAULT_TARGET_LOW_HIGH:
				lo = &tr->level[0];
				hi = &tr->level[1];
				break;
			}
			// A default outside the listed values leaves lo null, and control falls through to the
			// general rule instead of failing.
			if (lo) {
				int rc = mls_level_cpy(&newcontext->range.level[0], lo);
				if (!rc)
					rc = mls_level_cpy(&newcontext->range.level[1], hi);
				return rc;
			}
		}
		[[fallthrough]];
	}
	case AVTAB_CHANGE:
		// Processes and sockets keep the source's whole range. Other classes fall through and get
		// only its low level.
		if (tclass == p->process_class || sock)
			return mls_range_cpy(&newcontext->range, &scontext->range);
		[[fallthrough]];
	case AVTAB_MEMBER: {
		// Both ends are taken from the source's low level, so a source ranging from 1 to 3 gives a
		// new range of 1 to 1.
		int rc = mls_level_cpy(&newcontext->range.level[0], &scontext->range.level[0]);
		if (!rc)
			rc = mls_level_cpy(&newcontext->range.level[1], &scontext->range.level[0]);
		return rc;
	}
	}
	return -EINVAL;
}

int security_compute_sid(struct seombri_module_state *state, u32 ssid, u32 tsid, u16 orig_tclass, u32 specified,
			 const char *objname, u32 *out_sid, bool kern)
{
	struct seombri_ss *ss = state->ss;
	struct seombri_context *scontext, *tcontext, newcontext;
	struct class_datum *cladatum = nullptr;
	struct avtab_key avkey;
	struct avtab_node *avnode, *node;
	u16 tclass;
	int rc = 0;
	bool sock;
	struct policydb *p;
	// Without a policy there is nothing to compute: a process keeps the source SID, and other
	// objects take the target SID. This returns before the lock is taken and newcontext is set up,
	// so there is nothing to undo.
	if (!state->initialized) {
		switch (orig_tclass) {
		case SECCLASS_PROCESS:
			*out_sid = ssid;
			break;
		default:
			*out_sid = tsid;
			break;
		}
		return 0;
	}
	// Has to precede every jump to out_unlock, where newcontext is destroyed whatever stage was
	// reached.
	context_init(&newcontext);
	read_lock(&ss->policy_lock);
	p = &ss->policydb;
	// kern tells which numbering the class uses. The socket test expects a kernel class, so the
	// other branch maps the policy class back for that test alone.
	if (kern) {
		tclass = unmap_class(&ss->map, orig_tclass);
		sock = security_is_socket_class(orig_tclass);
	} else {
		tclass = orig_tclass;
		sock = security_is_socket_class(map_class(&ss->map, tclass));
	}
	scontext = sidtab_search(ss->sidtab, ssid);
	if (!scontext) {
		pr_err("SEOmbri: %s:  unrecognized SID %d\n", __func__, (int)ssid);
		rc = -EINVAL;
		goto out_unlock;
	}
	tcontext = sidtab_search(ss->sidtab, tsid);
	if (!tcontext) {
		pr_err("SEOmbri: %s:  unrecognized SID %d\n", __func__, (int)tsid);
		rc = -EINVAL;
		goto out_unlock;
	}
	if (tclass && tclass <= p->symtab[SYM_CLASSES].nprim)
		cladatum = p->class_val_to_struct[tclass - 1];
	switch (specified) {
	case AVTAB_TRANSITION:
	case AVTAB_CHANGE:
		// An unset default falls to the source user along with an explicit source default; only an
		// explicit target default picks the other.
		newcontext.user = cladatum && cladatum->default_user == DEFAULT_TARGET ? tcontext->user : scontext->user;
		break;
	case AVTAB_MEMBER:
		newcontext.user = tcontext->user;
		break;
	}
	// An explicit class default wins. Failing that, processes and sockets inherit the source role
	// and other objects get object_r. A role transition further down may still replace the result.
	if (cladatum && cladatum->default_role == DEFAULT_SOURCE)
		newcontext.role = scontext->role;
	else if (cladatum && cladatum->default_role == DEFAULT_TARGET)
		newcontext.role = tcontext->role;
	else if (tclass == p->process_class || sock)
		newcontext.role = scontext->role;
	else
		newcontext.role = OBJECT_R_VAL;
	// The same precedence as for the role, except that ordinary objects take the target's type.
	if (cladatum && cladatum->default_type == DEFAULT_SOURCE)
		newcontext.type = scontext->type;
	else if (cladatum && cladatum->default_type == DEFAULT_TARGET)
		newcontext.type = tcontext->type;
	else if (tclass == p->process_class || sock)
		newcontext.type = scontext->type;
	else
		newcontext.type = tcontext->type;
	avkey.source_type = (u16)scontext->type;
	avkey.target_type = (u16)tcontext->type;
	avkey.target_class = tclass;
	avkey.specified = (u16)specified;
	// The lookup uses the two types themselves, not their attributes. An unconditional rule wins;
	// the conditional table is searched only when there is none, and there a rule counts only
	// while it is enabled.
	avnode = avtab_search_node(&p->te_avtab, &avkey);
	if (!avnode) {
		for (node = avtab_search_node(&p->te_cond_avtab, &avkey); node;
		     node = avtab_search_node_next(node, specified))
			if (node->key.specified & AVTAB_ENABLED) {
				avnode = node;
				break;
			}
	}
	if (avnode)
		newcontext.type = avnode->datum.u.data;
	// Runs after the type rule has been applied, so a match on the object's name replaces that
	// rule's type.
	if (objname)
		filename_compute_type(p, &newcontext, scontext->type, tcontext->type, tclass, objname);
	// The first entry that matches the source role, target type and class decides, and the rest of
	// the list is not read.
	if (specified & AVTAB_TRANSITION) {
		for (struct role_trans *tr = p->role_tr; tr; tr = tr->next)
			if (tr->role == scontext->role && tr->type == tcontext->type && tr->tclass == tclass) {
				newcontext.role = tr->new_role;
				break;
			}
	}
	rc = mls_compute_sid(p, scontext, tcontext, tclass, specified, &newcontext, sock);
	if (rc)
		goto out_unlock;
	// Checked once user, role, type and range are all final, as validity depends on their
	// combination.
	if (!policydb_context_valid(p, &newcontext)) {
		rc = compute_sid_handle_invalid_context(state, p, scontext, tcontext, tclass, &newcontext);
		if (rc)
			goto out_unlock;
	}
	rc = context_struct_to_sid(p, ss->sidtab, &newcontext, out_sid);
out_unlock:
	// Shared by success and failure. On a failure before the SID lookup, the caller's out_sid has
	// not been written.
	read_unlock(&ss->policy_lock);
	context_destroy(&newcontext);
	return rc;
}

} // namespace

extern "C" int security_compute_create_sid(struct seombri_module_state *state, u32 ssid, u32 tsid, u16 tclass,
					   const char *objname, u32 *out_sid)
{
	return security_compute_sid(state, ssid, tsid, tclass, AVTAB_TRANSITION, objname, out_sid, true);
}

// Differs from security_compute_create_sid only in the last argument: the class is taken as a
// policy number.
extern "C" int security_compute_create_sid_user(struct seombri_module_state *state, u32 ssid, u32 tsid, u16 tclass,
						const char *objname, u32 *out_sid)
{
	return security_compute_sid(state, ssid, tsid, tclass, AVTAB_TRANSITION, objname, out_sid, false);
}

// No object name is passed, so name-based type rules do not apply, and the class is taken as a
// policy number. security_compute_relabel_sid does the same.
extern "C" int security_compute_member_sid(struct seombri_module_state *state, u32 ssid, u32 tsid, u16 tclass,
					   u32 *out_sid)
{
	return security_compute_sid(state, ssid, tsid, tclass, AVTAB_MEMBER, nullptr, out_sid, false);
}

extern "C" int security_compute_relabel_sid(struct seombri_module_state *state, u32 ssid, u32 tsid, u16 tclass,
					    u32 *out_sid)
{
	return security_compute_sid(state, ssid, tsid, tclass, AVTAB_CHANGE, nullptr, out_sid, false);
}

namespace {

// Checks a label change against the class's validatetrans rules. For a user query a failed rule
// gives -EPERM whatever the mode and writes no record; for a kernel query it is audited and gives
// -EPERM only in enforcing mode. An uninitialized state accepts every change.
int security_validate_transition_core(struct seombri_module_state *state, u32 oldsid, u32 newsid, u32 tasksid,
				      u16 orig_tclass, bool user)
{
	if (!state->initialized)
		return 0;
	struct seombri_ss *ss = state->ss;
	int rc = 0;
	read_lock(&ss->policy_lock);
	struct policydb *p = &ss->policydb;
	u16 tclass = user ? orig_tclass : unmap_class(&ss->map, orig_tclass);
	struct seombri_context *oc, *nc, *tc;
	// Guards the array access below: class 0 would index before the first element.
	if (!tclass || tclass > p->symtab[SYM_CLASSES].nprim) {
		rc = -EINVAL;
		goto out;
	}
	oc = sidtab_search(ss->sidtab, oldsid);
	nc = sidtab_search(ss->sidtab, newsid);
	tc = sidtab_search(ss->sidtab, tasksid);
	if (!oc || !nc || !tc) {
		pr_err("SEOmbri: %s:  unrecognized SID %d\n", __func__, (int)(!oc ? oldsid : !nc ? newsid : tasksid));
		rc = -EINVAL;
		goto out;
	}
	// The old context takes the source's place, the new one the target's, and the task's context
	// is the third one that these expressions may name. The first rule that is not met ends the
	// walk.
	for (struct constraint_node *c = p->class_val_to_struct[tclass - 1]->validatetrans; c; c = c->next) {
		if (constraint_expr_eval(p, oc, nc, tc, c->expr))
			continue;
		if (user) {
			rc = -EPERM;
			break;
		}
		char *o = nullptr, *n = nullptr, *t = nullptr;
		u32 len;
		// The conversions run in order and stop at the first failure, so the record is written
		// only with all three strings at hand. The frees below cope with those that stayed null.
		if (!context_struct_to_string(p, oc, &o, &len) && !context_struct_to_string(p, nc, &n, &len) &&
		    !context_struct_to_string(p, tc, &t, &len)) {
			audit_log(audit_context(), GFP_ATOMIC, AUDIT_SEOMBRI_ERR,
				  "op=security_validate_transition seresult=denied oldcontext=%s newcontext=%s taskcontext=%s tclass=%s",
				  o, n, t, sym_name(p, SYM_CLASSES, tclass - 1));
		}
		kfree(o);
		kfree(n);
		kfree(t);
		rc = state->enforcing ? -EPERM : 0;
		break;
	}
out:
	read_unlock(&ss->policy_lock);
	return rc;
}

} // namespace

extern "C" int security_validate_transition(struct seombri_module_state *state, u32 oldsid, u32 newsid,
					    u32 tasksid, u16 tclass)
{
	return security_validate_transition_core(state, oldsid, newsid, tasksid, tclass, false);
}

extern "C" int security_validate_transition_user(struct seombri_module_state *state, u32 oldsid, u32 newsid,
						 u32 tasksid, u16 tclass)
{
	return security_validate_transition_core(state, oldsid, newsid, tasksid, tclass, true);
}

// Allows a type change only downwards, to a type that the old one bounds directly or through
// parents. If type 7 is bounded by 5 and 5 by 3, going from 3 to 7 compares 5, then 3, and
// succeeds; going from 3 to an unbounded type gives -EPERM.
extern "C" int security_bounded_transition(struct seombri_module_state *state, u32 old_sid, u32 new_sid)
{
	if (!state->initialized)
		return 0;
	struct seombri_ss *ss = state->ss;
	int rc = 0;
	read_lock(&ss->policy_lock);
	struct policydb *p = &ss->policydb;
	struct seombri_context *oc = sidtab_search(ss->sidtab, old_sid), *nc;
	if (!oc) {
		pr_err("SEOmbri: %s: unrecognized SID %u\n", __func__, old_sid);
		rc = -EINVAL;
		goto out;
	}
	nc = sidtab_search(ss->sidtab, new_sid);
	if (!nc) {
		pr_err("SEOmbri: %s: unrecognized SID %u\n", __func__, new_sid);
		rc = -EINVAL;
		goto out;
	}
	// An unchanged type is accepted without a walk, even if it has no bounds at all.
	if (oc->type == nc->type)
		goto out;
	{
		struct type_datum *type = p->type_val_to_struct[nc->type - 1];
		int depth = 0;
		while (true) {
			if (!type->bounds) {
				rc = -EPERM;
				break;
			}
			if (type->bounds == oc->type)
				break;
			// The reader bounds chains at three steps; stay bounded on any other image too.
			if (++depth > 4) {
				rc = -EPERM;
				break;
			}
			// Moves one step up the chain. The bounds value was found to be nonzero above, so
			// subtracting one gives a valid start for the index.
			type = p->type_val_to_struct[type->bounds - 1];
		}
	}
	// Only a refused transition gets here with rc set, as the unknown-SID errors jump past the
	// record. The refusal is returned in permissive mode too, since enforcing is not consulted.
	if (rc) {
		char *o = nullptr, *n = nullptr;
		u32 len;
		if (!context_struct_to_string(p, oc, &o, &len) && !context_struct_to_string(p, nc, &n, &len))
			audit_log(audit_context(), GFP_ATOMIC, AUDIT_SEOMBRI_ERR,
				  "op=security_bounded_transition seresult=denied oldcontext=%s newcontext=%s", o, n);
		kfree(o);
		kfree(n);
	}
out:
	read_unlock(&ss->policy_lock);
	return rc;
}
