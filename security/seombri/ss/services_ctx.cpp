// Contexts as text: SID to text, text to SID, the context hash and the names of
// permissions.
#include "mls.h"
#include "services_internal.h"

#include <ombri/dcache.h>
#include <ombri/errno.h>
#include <ombri/printk.h>
#include <ombri/slab.h>
#include <ombri/string.h>

namespace {

// Turns security contexts into text and back, and ties both forms to SIDs. Parsing splits the text
// at its colons, resolves the names through the policy's symbol tables and hands the filled
// context to the hash step, which renders it as text again so that equal contexts hash alike
// before the SID table is asked. The other way, a SID is looked up and its context rendered. A
// context that holds raw text in str stands for one the policy could not interpret, and that text
// is used as it is. The public entry points take the policy read lock around policy and SID table
// access.
struct perm_name_args {
	u32 value;
	const char *name;
};

// Returns 1 on a hit, which perm_name tests, and 0 to let the walk go on. The name handed back is
// the table's own key, not a copy, so it must not be freed.
int find_perm(void *k, void *d, void *args)
{
	auto *a = (struct perm_name_args *)args;
	if (((struct perm_datum *)d)->value == a->value) {
		a->name = (const char *)k;
		return 1;
	}
	return 0;
}

} // namespace

const char *perm_name(struct class_datum *cls, u32 v)
{
	struct perm_name_args a = {v, nullptr};
	// The class's own permissions are tried first, then those of the common it inherits from, if
	// it has one. A value found in neither gives null.
	if (hashtab_map(cls->permissions.table, find_perm, &a))
		return a.name;
	if (cls->comdatum && hashtab_map(cls->comdatum->permissions.table, find_perm, &a))
		return a.name;
	return nullptr;
}

int context_struct_to_string(struct policydb *p, struct seombri_context *context, char **scontext, u32 *len)
{
	if (scontext)
		*scontext = nullptr;
	*len = 0;
	// An uninterpreted context is copied out byte for byte. str_len already counts the terminator,
	// so the copy is a complete string.
	if (context->str_len) {
		*len = context->str_len;
		if (scontext) {
			*scontext = (char *)kmemdup(context->str, *len, GFP_ATOMIC);
			if (!*scontext)
				return -ENOMEM;
		}
		return 0;
	}
	const char *u = sym_name(p, SYM_USERS, context->user - 1), *r = sym_name(p, SYM_ROLES, context->role - 1),
		   *t = sym_name(p, SYM_TYPES, context->type - 1);
	*len = (u32)(strlen(u) + strlen(r) + strlen(t) + 3) + mls_compute_context_len(p, context);
	// The 3 covers two colons and the terminator: "u:r:t" without an MLS part needs 1 + 1 + 1 + 3
	// = 6 bytes. A caller that passes no scontext gets just this length.
	if (!scontext)
		return 0;
	char *s = (char *)kmalloc(*len, GFP_ATOMIC);
	if (!s)
		return -ENOMEM;
	*scontext = s;
	s += snprintf(s, *len, "%s:%s:%s", u, r, t);
	// The MLS writer moves s past what it appends, so s then marks where the terminator belongs.
	mls_sid_to_context(p, context, &s);
	*s = 0;
	return 0;
}

namespace {

// Both branches hash the text without its terminator (strlen here, len - 1 below), so they agree
// with the hashes computed when contexts are converted at policy load.
int context_add_hash(struct policydb *p, struct seombri_context *context)
{
	if (context->str) {
		context->hash = full_name_hash(nullptr, context->str, (unsigned)strlen(context->str));
		return 0;
	}
	char *str;
	u32 len;
	int rc = context_struct_to_string(p, context, &str, &len);
	if (rc)
		return rc;
	context->hash = full_name_hash(nullptr, str, len - 1);
	kfree(str);
	return 0;
}

} // namespace

int context_struct_to_sid(struct policydb *p, struct sidtab *sidtab, struct seombri_context *context, u32 *sid)
{
	int rc = context_add_hash(p, context);
	if (rc)
		return rc;
	return sidtab_context_to_sid(sidtab, context, sid);
}

extern "C" int security_sidtab_hash_stats(struct seombri_module_state *state, char *page)
{
	if (!state->initialized) {
		pr_err("SEOmbri: %s:  called before initial load_policy\n", __func__);
		return -EINVAL;
	}
	read_lock(&state->ss->policy_lock);
	int rc = sidtab_hash_stats(state->ss->sidtab, page);
	read_unlock(&state->ss->policy_lock);
	return rc;
}

namespace {

int sid_to_context_core(struct seombri_module_state *state, u32 sid, char **scontext, u32 *scontext_len, int force,
			int only_invalid, const char *op)
{
	if (scontext)
		*scontext = nullptr;
	*scontext_len = 0;
	if (!state->initialized) {
		// Before the first load there is no SID table, so the fixed names of the initial SIDs
		// serve as their contexts.
		if (sid <= SECINITSID_NUM) {
			const char *name = initial_sid_to_string[sid];
			*scontext_len = (u32)strlen(name) + 1;
			if (!scontext)
				return 0;
			*scontext = kstrdup(name, GFP_ATOMIC);
			return *scontext ? 0 : -ENOMEM;
		}
		pr_err("SEOmbri: %s:  called before initial load_policy on unknown SID %d\n", op, (int)sid);
		return -EINVAL;
	}
	struct seombri_ss *ss = state->ss;
	int rc = 0;
	read_lock(&ss->policy_lock);
	struct seombri_context *context =
		force ? sidtab_search_force(ss->sidtab, sid) : sidtab_search(ss->sidtab, sid);
	if (!context) {
		pr_err("SEOmbri: %s:  unrecognized SID %d\n", op, (int)sid);
		rc = -EINVAL;
	} else if (only_invalid && !context->str_len) {
		// The context is valid and the caller wanted just invalid ones: success is reported with
		// null text and length 0.
		rc = 0;
	} else {
		rc = context_struct_to_string(&ss->policydb, context, scontext, scontext_len);
	}
	read_unlock(&ss->policy_lock);
	return rc;
}

} // namespace

extern "C" int security_sid_to_string(struct seombri_module_state *state, u32 sid, char **scontext, u32 *len)
{
	return sid_to_context_core(state, sid, scontext, len, 0, 0, "security_sid_to_context");
}

extern "C" int security_sid_to_string_force(struct seombri_module_state *state, u32 sid, char **scontext, u32 *len)
{
	return sid_to_context_core(state, sid, scontext, len, 1, 0, "security_sid_to_context_force");
}

extern "C" int security_sid_to_string_inval(struct seombri_module_state *state, u32 sid, char **scontext, u32 *len)
{
	return sid_to_context_core(state, sid, scontext, len, 1, 1, "security_sid_to_context_inval");
}

int string_to_context_struct(struct policydb *p, struct sidtab *sidtabp, char *scontext, struct seombri_context *ctx,
			     u32 def_sid)
{
	// The text is cut up in place by writing terminators over the colons, so callers pass a
	// writable copy and keep another if they need the original.
	context_init(ctx);
	char *scontextp = scontext, *p2;
	char oldc = 0;
	int rc = -EINVAL;
	// user:role:type[:mls]
	p2 = strchr(scontextp, ':');
	if (!p2)
		goto out;
	*p2++ = 0;
	{
		struct user_datum *usrdatum = (struct user_datum *)hashtab_search(p->symtab[SYM_USERS].table, scontextp);
		if (!usrdatum)
			goto out;
		ctx->user = usrdatum->value;
	}
	scontextp = p2;
	p2 = strchr(scontextp, ':');
	if (!p2)
		goto out;
	*p2++ = 0;
	{
		struct role_datum *role = (struct role_datum *)hashtab_search(p->symtab[SYM_ROLES].table, scontextp);
		if (!role)
			goto out;
		ctx->role = role->value;
	}
	scontextp = p2;
	p2 = scontextp;
	while (*p2 && *p2 != ':')
		p2++;
	// Remembers whether the type ended at a colon. For "u:r:t:s0" oldc is ':' and the MLS parser
	// starts at "s0"; for "u:r:t" oldc is 0 and it gets the empty rest.
	oldc = *p2;
	*p2 = 0;
	{
		struct type_datum *typdatum = (struct type_datum *)hashtab_search(p->symtab[SYM_TYPES].table, scontextp);
		// An attribute shares the type table but cannot be the type of a context.
		if (!typdatum || typdatum->attribute)
			goto out;
		ctx->type = typdatum->value;
	}
	{
		const struct seombri_context *def = nullptr;
		if (def_sid) {
			// A null SID table is accepted as long as def_sid is 0, which is how convert_context
			// calls this.
			if (!sidtabp)
				goto out;
			def = sidtab_search(sidtabp, def_sid);
			if (!def)
				goto out;
		}
		rc = mls_context_to_sid(p, oldc, p2 + (oldc ? 1 : 0), ctx, def);
		if (rc)
			goto out;
	}
	// Names that each exist may still not be allowed together, so the finished context is checked
	// as a whole.
	rc = -EINVAL;
	if (!policydb_context_valid(p, ctx))
		goto out;
	rc = 0;
out:
	// On failure the context is already destroyed, so the caller must initialise it again before
	// reuse.
	if (rc)
		context_destroy(ctx);
	return rc;
}

namespace {

int security_context_to_sid_core(struct seombri_module_state *state, const char *scontext, u32 scontext_len,
				 u32 *sid, u32 def_sid, gfp_t gfp_flags, int force)
{
	if (!scontext_len)
		return -EINVAL;
	char *scontext2 = (char *)kmemdup_nul(scontext, scontext_len, gfp_flags);
	if (!scontext2)
		return -ENOMEM;
	int rc = 0;
	if (!state->initialized) {
		*sid = SECINITSID_KERNEL;
		// Without a policy just initial SID names can be matched; other text maps to the kernel's
		// SID rather than failing.
		for (u32 i = 1; i < SECINITSID_NUM; i++)
			if (!strcmp(initial_sid_to_string[i], scontext2)) {
				*sid = i;
				break;
			}
		kfree(scontext2);
		return 0;
	}
	char *str = nullptr;
	if (force) {
		// Parsing overwrites scontext2, so the forced case needs its own untouched copy. It is
		// made before the read lock is taken, because gfp_flags may allow sleeping.
		str = kstrdup(scontext2, gfp_flags);
		if (!str) {
			kfree(scontext2);
			return -ENOMEM;
		}
	}
	struct seombri_ss *ss = state->ss;
	struct seombri_context context;
	*sid = SECSID_NULL;
	read_lock(&ss->policy_lock);
	rc = string_to_context_struct(&ss->policydb, ss->sidtab, scontext2, &context, def_sid);
	// Just -EINVAL, meaning the policy cannot interpret the text, is turned into an uninterpreted
	// context; other errors such as -ENOMEM still reach the caller.
	if (rc == -EINVAL && force) {
		context_init(&context);
		context.str = str;
		context.str_len = (u32)strlen(str) + 1;
		// The context now owns the text and context_destroy releases it; clearing str turns the
		// kfree at the end into a no-op.
		str = nullptr;
		rc = 0;
	}
	if (!rc) {
		rc = context_struct_to_sid(&ss->policydb, ss->sidtab, &context, sid);
		context_destroy(&context);
	}
	read_unlock(&ss->policy_lock);
	kfree(scontext2);
	kfree(str);
	return rc;
}

} // namespace

extern "C" int security_parse_context(struct seombri_module_state *state, const char *scontext, u32 scontext_len,
				      u32 *sid, gfp_t gfp)
{
	return security_context_to_sid_core(state, scontext, scontext_len, sid, SECSID_NULL, gfp, 0);
}

extern "C" int security_context_str_to_sid(struct seombri_module_state *state, const char *scontext, u32 *sid,
					   gfp_t gfp)
{
	return security_parse_context(state, scontext, (u32)strlen(scontext), sid, gfp);
}

extern "C" int security_parse_context_default(struct seombri_module_state *state, const char *scontext,
					      u32 scontext_len, u32 *sid, u32 def_sid, gfp_t gfp)
{
	return security_context_to_sid_core(state, scontext, scontext_len, sid, def_sid, gfp, 0);
}

extern "C" int security_parse_context_force(struct seombri_module_state *state, const char *scontext,
					    u32 scontext_len, u32 *sid)
{
	return security_context_to_sid_core(state, scontext, scontext_len, sid, SECSID_NULL, GFP_KERNEL, 1);
}
