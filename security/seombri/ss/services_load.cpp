// Installing a policy (first load and reload, keeping every SID), booleans, the status
// page, the object-labelling lookups, the user's reachable contexts, MLS copies, peer
// labels and the SEOmbri fields of audit rules.
#include "conditional.h"
#include "mls.h"
#include "policy_file.h"
#include "services_internal.h"
#include "../avc.h"
#include "../net_hooks.h"

#include <asm/barrier.h>
#include <ombri/audit.h>
#include <ombri/cred.h>
#include <ombri/dcache.h>
#include <ombri/user_namespace.h>
#include <ombri/errno.h>
#include <ombri/gfp.h>
#include <ombri/mm.h>
#include <ombri/page_alloc.h>
#include <ombri/printk.h>
#include <ombri/sched.h>
#include <ombri/slab.h>
#include <ombri/string.h>
#include <ombri/vmalloc.h>
#include <uapi/ombri/audit.h>

namespace {

// Replaces the live policy without losing SIDs and answers questions about the policy in force. A
// reload builds the new policy, class map and SID table to the side, carries over boolean values
// and converts old contexts, then swaps all of it under the policy write lock. Each swap or
// boolean commit raises latest_granting, and once the lock is dropped that number goes to the
// access vector cache, netlink listeners and the status page. Lookups hold the read lock, walk the
// policy's lists and create SIDs on first use. Audit rules remember the number they were built
// under and turn stale when it moves on.
const char *const policycap_names[POLICYDB_CAP_MAX] = {"network_peer_controls", "open_perms",
						       "extended_socket_class", "always_check_network",
						       "cgroup_seclabel",	"nnp_nosuid_transition"};

// The single security server record; seombri_ss_setup points the module state at it, so it is not
// allocated or freed.
struct seombri_ss seombri_ss_record;

// The module state the audit-rule hooks answer for (audit calls them without one).
struct seombri_module_state *audit_rule_state;

} // namespace

extern "C" int seombri_ss_setup(struct seombri_module_state *state)
{
	// The caches come first because a failure here returns before state->ss is set, leaving
	// nothing to undo.
	int rc = policydb_caches_init();
	if (rc)
		return rc;
	rwlock_init(&seombri_ss_record.policy_lock);
	mutex_init(&seombri_ss_record.status_lock);
	state->ss = &seombri_ss_record;
	audit_rule_state = state;
	return 0;
}

namespace {

// The kernel's classes by name onto the policy's values and bits.
int security_get_classes_map(struct policydb *p, struct seombri_class_map *out_map)
{
	// Slot 0 stays unused: kernel classes count from 1, so table entry j lands in slot j + 1. The
	// zeroed allocation makes unfilled slots read as value 0.
	u16 size = SECCLASS_NUM + 1;
	bool print_unknown_handle = false;
	out_map->mapping = (struct seombri_map *)kcalloc(size, sizeof(*out_map->mapping), GFP_ATOMIC);
	if (!out_map->mapping)
		return -ENOMEM;
	for (u16 j = 0; j < SECCLASS_NUM; j++) {
		const struct security_class_mapping *p_in = &secclass_map[j];
		struct seombri_map *p_out = &out_map->mapping[j + 1];
		if (!*p_in->name)
			continue;
		p_out->value = string_to_security_class(p, p_in->name);
		if (!p_out->value) {
			pr_info("SEOmbri:  Class %s not defined in policy.\n", p_in->name);
			// A policy that rejects unknowns fails the load here. Otherwise the class keeps value
			// 0 with no permissions, and how it is treated is left to allow_unknown.
			if (p->reject_unknown)
				goto err;
			p_out->num_perms = 0;
			print_unknown_handle = true;
			continue;
		}
		u32 k = 0;
		while (p_in->perms[k]) {
			// A blank entry still uses up index k, so the permissions after it keep their bit
			// positions.
			if (!*p_in->perms[k]) {
				k++;
				continue;
			}
			p_out->perms[k] = string_to_av_perm(p, p_out->value, p_in->perms[k]);
			if (!p_out->perms[k]) {
				pr_info("SEOmbri:  Permission %s in class %s not defined in policy.\n", p_in->perms[k],
					p_in->name);
				if (p->reject_unknown)
					goto err;
				print_unknown_handle = true;
			}
			k++;
		}
		// k counts blank and unknown entries too, so num_perms is the length of the kernel's list
		// and not the number of permissions the policy knows.
		p_out->num_perms = k;
	}
	if (print_unknown_handle)
		pr_info("SEOmbri: the above unknown classes and permissions will be %s\n",
			p->allow_unknown ? "allowed" : "denied");
	out_map->size = size;
	return 0;
err:
	kfree(out_map->mapping);
	// The null pointer lets the reload path free newmap.mapping again on its shared error path
	// without harm.
	out_map->mapping = nullptr;
	return -EINVAL;
}

// On reload this runs with the policy write lock held, after the new policydb is in place; on
// first load it runs before initialized is set.
void security_load_policycaps(struct seombri_module_state *state)
{
	struct policydb *p = &state->ss->policydb;
	for (unsigned i = 0; i < POLICYDB_CAP_MAX; i++)
		state->policy_caps[i] = ebitmap_get_bit(&p->policycaps, i);
	for (unsigned i = 0; i < POLICYDB_CAP_MAX; i++)
		pr_info("SEOmbri:  policy capability %s=%d\n", policycap_names[i], ebitmap_get_bit(&p->policycaps, i));
	// Reports capabilities the policy sets beyond those this kernel has names for. They are logged
	// and otherwise ignored.
	ebitmap_for_each_bit(&p->policycaps, i) {
		if (i >= POLICYDB_CAP_MAX)
			pr_info("SEOmbri:  unknown policy capability %u\n", i);
	}
	state->netlink_route_ext = p->netlink_route_ext;
	state->netlink_getneigh_ext = p->netlink_getneigh_ext;
	seombri_nlmsg_route_adjust(p->netlink_route_ext, p->netlink_getneigh_ext);
}

// What convert_context needs besides the two contexts. Both policies must stay intact until the
// conversion is over, since names are read from oldp and looked up in newp.
struct convert_context_args {
	struct seombri_module_state *state;
	struct policydb *oldp;
	struct policydb *newp;
};

// Rewrites one context from the old policy's numbers to the new one's by going through names.
// Returning 0 covers both outcomes, mapped or kept as text; a nonzero return makes the policy load
// fail.
int convert_context(struct seombri_context *oldc, struct seombri_context *newc, void *p)
{
	struct convert_context_args *args = (struct convert_context_args *)p;
	char *s;
	u32 len;
	int rc;
	context_init(newc);
	if (oldc->str) {
		// Also called under the SID table's lock for contexts made during the conversion.
		s = kstrdup(oldc->str, GFP_ATOMIC);
		if (!s)
			return -ENOMEM;
		// No SID table is needed because SECSID_NULL asks for no default context. The parser cuts
		// s up, which is why the text is copied back in from oldc when it is rejected.
		rc = string_to_context_struct(args->newp, nullptr, s, newc, SECSID_NULL);
		if (rc == -EINVAL) {
			// Still not understood: keep it unmapped.
			memcpy(s, oldc->str, strlen(oldc->str) + 1);
			context_init(newc);
			// s passes to newc here, so this path must not free it. Length and hash carry over
			// because the text is unchanged.
			newc->str = s;
			newc->str_len = oldc->str_len;
			newc->hash = oldc->hash;
			return 0;
		}
		kfree(s);
		if (rc) {
			pr_err("SEOmbri:   Unable to map context %s, rc = %d.\n", oldc->str, -rc);
			return rc;
		}
		pr_info("SEOmbri:  Context %s became valid (mapped).\n", oldc->str);
		// The hash is taken from the text the new policy renders, not from the stored string, so
		// it matches what a later lookup of the same context computes.
		rc = context_struct_to_string(args->newp, newc, &s, &len);
		if (rc) {
			context_destroy(newc);
			return rc;
		}
		newc->hash = full_name_hash(nullptr, s, len - 1);
		kfree(s);
		return 0;
	}
	{
		struct user_datum *usrdatum;
		struct role_datum *role;
		struct type_datum *typdatum;
		// Values start at 1 and symbol names are indexed from 0: a user with value 3 has its name
		// at index 2. The same name may have another value in the new policy, so numbers are not
		// carried across.
		usrdatum = (struct user_datum *)hashtab_search(args->newp->symtab[SYM_USERS].table,
							       sym_name(args->oldp, SYM_USERS, oldc->user - 1));
		if (!usrdatum)
			goto bad;
		newc->user = usrdatum->value;
		role = (struct role_datum *)hashtab_search(args->newp->symtab[SYM_ROLES].table,
							   sym_name(args->oldp, SYM_ROLES, oldc->role - 1));
		if (!role)
			goto bad;
		newc->role = role->value;
		typdatum = (struct type_datum *)hashtab_search(args->newp->symtab[SYM_TYPES].table,
							       sym_name(args->oldp, SYM_TYPES, oldc->type - 1));
		if (!typdatum)
			goto bad;
		newc->type = typdatum->value;
		// When the new policy has MLS off, neither branch runs and the range stays as context_init
		// left it.
		if (args->oldp->mls_on && args->newp->mls_on) {
			// Level 0 is the low end of the range and level 1 the high end. Each sensitivity is
			// translated by name like the user above.
			for (int l = 0; l < 2; l++) {
				struct seombri_level *ol = &oldc->range.level[l], *nl = &newc->range.level[l];
				struct level_datum *levdatum = (struct level_datum *)hashtab_search(
					args->newp->symtab[SYM_LEVELS].table, sym_name(args->oldp, SYM_LEVELS, ol->sens - 1));
				if (!levdatum)
					goto bad;
				nl->sens = levdatum->level->sens;
				// Category bit b stands for value b + 1. If the category behind bit 4 has value 9
				// in the new policy, bit 8 is set in the new level.
				ebitmap_for_each_bit(&ol->cat, b) {
					struct cat_datum *cat = (struct cat_datum *)hashtab_search(
						args->newp->symtab[SYM_CATS].table, sym_name(args->oldp, SYM_CATS, b));
					if (!cat)
						goto bad;
					if (ebitmap_set_bit(&nl->cat, cat->value - 1, 1))
						goto bad;
				}
			}
		} else if (!args->oldp->mls_on && args->newp->mls_on) {
			// Old contexts have no range to translate when MLS is being switched on, so they take
			// the low and high level of the new policy's unlabeled initial SID.
			struct ocontext *oc = args->newp->ocontexts[OCON_ISID];
			while (oc && oc->sid[0] != SECINITSID_UNLABELED)
				oc = oc->next;
			if (!oc) {
				pr_err("SEOmbri:  unable to look up the initial SIDs list\n");
				goto bad;
			}
			if (mls_range_cpy(&newc->range, &oc->context[0].range))
				goto bad;
		}
		if (!policydb_context_valid(args->newp, newc)) {
			// While enforcing, a combination the new policy forbids becomes unmapped. In
			// permissive mode it stays mapped and is just logged.
			if (args->state->enforcing)
				goto bad;
			if (!context_struct_to_string(args->newp, newc, &s, &len)) {
				pr_warn("SEOmbri:  Context %s would be invalid if enforcing\n", s);
				kfree(s);
			}
		}
		// The hash must follow the new numbers' text, since newc has no hash after context_init.
		rc = context_struct_to_string(args->newp, newc, &s, &len);
		if (rc)
			goto bad;
		newc->hash = full_name_hash(nullptr, s, len - 1);
		kfree(s);
		return 0;
	}
bad:
	// Not expressible under the new policy: kept as the text the old one gave it.
	context_destroy(newc);
	// The old policy does the rendering because the context's numbers have meaning there alone. If
	// this fails too, there is nothing to keep and the load is abandoned.
	rc = context_struct_to_string(args->oldp, oldc, &s, &len);
	if (rc)
		return rc;
	// newc takes over the allocation, so s is not freed here.
	newc->str = s;
	newc->str_len = len;
	newc->hash = full_name_hash(nullptr, s, len - 1);
	pr_info("SEOmbri:  Context %s became invalid (unmapped).\n", s);
	return 0;
}

// Carries the running boolean values into a policy that is not yet live, so a reload does not
// reset them to the values in its image.
int security_preserve_bools(struct seombri_module_state *state, struct policydb *newp)
{
	char **bnames = nullptr;
	int *bvalues = nullptr;
	u32 nbools = 0;
	int rc = security_list_bools(state, &nbools, &bnames, &bvalues);
	if (rc)
		return rc;
	for (u32 i = 0; i < nbools; i++) {
		// Matching is by name because a boolean's index can differ between policies. One the new
		// policy lacks is dropped; one that is new keeps the state from its image.
		struct cond_bool_datum *booldatum =
			(struct cond_bool_datum *)hashtab_search(newp->symtab[SYM_BOOLS].table, bnames[i]);
		if (booldatum)
			booldatum->state = bvalues[i];
	}
	// Every node is evaluated afresh: cur_state -1 forces the lists to follow.
	for (struct cond_node *n = newp->cond_list; n; n = n->next)
		evaluate_cond_node(newp, n);
	for (u32 i = 0; i < nbools; i++)
		kfree(bnames[i]);
	kfree(bnames);
	kfree(bvalues);
	return 0;
}

// Must be called without the policy lock: publishing to the status page takes a mutex, which may
// sleep.
void policy_reset_notices(struct seombri_module_state *state, u32 seqno)
{
	if (state->avc)
		avc_policy_reset(state->avc, seqno);
	seonl_notify_policyload(seqno);
	seombri_status_publish_load(state, (int)seqno);
}

} // namespace

// The initial SIDs of a new table, from the policy's initial-SID contexts.
extern "C" int policydb_seed_initial_sids(struct policydb *p, struct sidtab *s)
{
	// Failures are returned without tearing the table down; the callers destroy and free it.
	int rc = sidtab_init(s);
	if (rc) {
		pr_err("SEOmbri:  out of memory on SID table init\n");
		return rc;
	}
	for (struct ocontext *c = p->ocontexts[OCON_ISID]; c; c = c->next) {
		u32 sid = c->sid[0];
		// Entries outside 1 to SECINITSID_NUM have no slot in the table and are skipped.
		if (sid == SECSID_NULL || sid > SECINITSID_NUM)
			continue;
		// The SID table hashes contexts by their text.
		struct seombri_context *ctx = &c->context[0];
		// Contexts fresh from the policy image may have no hash yet; 0 is read as not computed.
		if (!ctx->hash) {
			char *str;
			u32 len;
			rc = context_struct_to_string(p, ctx, &str, &len);
			if (rc)
				return rc;
			ctx->hash = full_name_hash(nullptr, str, len - 1);
			kfree(str);
		}
		rc = sidtab_set_initial(s, sid, ctx);
		if (rc) {
			pr_err("SEOmbri:  unable to load initial SID %s.\n", c->u.name);
			return rc;
		}
	}
	return 0;
}

// Installs a policy image. The first load parses straight into the live record; later ones prepare
// everything aside, so a failure at any step before the swap leaves the running policy in force.
extern "C" int security_install_policy(struct seombri_module_state *state, void *data, size_t len)
{
	struct seombri_ss *ss = state->ss;
	struct policydb *oldpolicydb, *newpolicydb;
	struct sidtab *oldsidtab, *newsidtab;
	struct seombri_class_map newmap = {};
	struct sidtab_convert_params convert_params;
	struct convert_context_args args;
	u32 seqno;
	int rc;
	struct policy_file file = {(char *)data, len}, *fp = &file;

	// One block holds two records: the first receives the outgoing policy at the swap, the second
	// is where the new one is parsed. The single kfree at out releases both.
	oldpolicydb = (struct policydb *)kcalloc(2, sizeof(*oldpolicydb), GFP_KERNEL);
	if (!oldpolicydb)
		return -ENOMEM;
	newpolicydb = oldpolicydb + 1;
	newsidtab = (struct sidtab *)kmalloc(sizeof(*newsidtab), GFP_KERNEL);
	if (!newsidtab) {
		rc = -ENOMEM;
		goto out;
	}
	if (!state->initialized) {
		// Parsing into the live record is possible here because the lookups answer with defaults
		// until initialized is set.
		rc = policydb_parse_image(&ss->policydb, fp);
		if (rc) {
			kfree(newsidtab);
			goto out;
		}
		ss->policydb.len = len;
		rc = security_get_classes_map(&ss->policydb, &ss->map);
		if (rc) {
			kfree(newsidtab);
			policydb_release(&ss->policydb);
			goto out;
		}
		rc = policydb_seed_initial_sids(&ss->policydb, newsidtab);
		if (rc) {
			sidtab_destroy(newsidtab);
			kfree(newsidtab);
			kfree(ss->map.mapping);
			// Clears the freed mapping pointer so that a later attempt at a first load starts from
			// an empty map.
			ss->map = {};
			policydb_release(&ss->policydb);
			goto out;
		}
		// The SID table and the capabilities are put in place before initialized is set, since
		// that flag sends callers to them.
		ss->sidtab = newsidtab;
		security_load_policycaps(state);
		state->initialized = true;
		seqno = ++ss->latest_granting;
		policy_reset_notices(state, seqno);
		// The superblocks mounted before the first policy get their labels now.
		seombri_late_sb_setup();
		goto out;
	}
	rc = policydb_parse_image(newpolicydb, fp);
	if (rc) {
		kfree(newsidtab);
		goto out;
	}
	newpolicydb->len = len;
	if (ss->policydb.mls_on && !newpolicydb->mls_on)
		pr_info("SEOmbri: Disabling MLS support...\n");
	else if (!ss->policydb.mls_on && newpolicydb->mls_on)
		pr_info("SEOmbri: Enabling MLS support...\n");
	rc = policydb_seed_initial_sids(newpolicydb, newsidtab);
	if (rc) {
		pr_err("SEOmbri:  unable to load the initial SIDs\n");
		sidtab_destroy(newsidtab);
		kfree(newsidtab);
		policydb_release(newpolicydb);
		goto out;
	}
	rc = security_get_classes_map(newpolicydb, &newmap);
	if (rc)
		goto err;
	// Booleans are settled on the new policy before it goes live, so its conditional rules already
	// match the running values at the swap.
	rc = security_preserve_bools(state, newpolicydb);
	if (rc) {
		pr_err("SEOmbri:  unable to preserve booleans\n");
		goto err;
	}
	args.state = state;
	args.oldp = &ss->policydb;
	args.newp = newpolicydb;
	convert_params.func = convert_context;
	convert_params.args = &args;
	convert_params.target = newsidtab;
	// Fills the new table with the old table's contexts translated by convert_context, so that
	// SIDs held elsewhere in the kernel keep their meaning.
	rc = sidtab_convert(ss->sidtab, &convert_params);
	if (rc) {
		pr_err("SEOmbri:  unable to convert the internal representation of contexts in the new SID table\n");
		goto err;
	}
	// A shallow copy: it saves the pointers of the outgoing policy so it can be released after the
	// lock is dropped.
	memcpy(oldpolicydb, &ss->policydb, sizeof(ss->policydb));
	write_lock_irq(&ss->policy_lock);
	// Ownership of the new policy's contents moves into the live record, so from here on
	// newpolicydb must not be released, just its memory.
	memcpy(&ss->policydb, newpolicydb, sizeof(ss->policydb));
	oldsidtab = ss->sidtab;
	ss->sidtab = newsidtab;
	security_load_policycaps(state);
	{
		// The maps trade places, leaving the old mapping in newmap to be freed after the unlock.
		struct seombri_map *oldmapping = ss->map.mapping;
		ss->map = newmap;
		newmap.mapping = oldmapping;
	}
	// Raised under the write lock together with the swap, so a reader under the read lock sees the
	// new number and the new policy as one change.
	seqno = ++ss->latest_granting;
	write_unlock_irq(&ss->policy_lock);
	// Readers use the policy and the SID table under the read lock, so having held the write lock
	// means they have left the old ones.
	policydb_release(oldpolicydb);
	sidtab_destroy(oldsidtab);
	kfree(oldsidtab);
	kfree(newmap.mapping);
	policy_reset_notices(state, seqno);
	rc = 0;
	goto out;
err:
	// Frees whatever had been prepared. newmap.mapping is null if building the map was what
	// failed.
	kfree(newmap.mapping);
	sidtab_destroy(newsidtab);
	kfree(newsidtab);
	policydb_release(newpolicydb);
out:
	kfree(oldpolicydb);
	return rc;
}

extern "C" size_t security_policy_image_len(struct seombri_module_state *state)
{
	read_lock(&state->ss->policy_lock);
	size_t len = state->ss->policydb.len;
	read_unlock(&state->ss->policy_lock);
	return len;
}

// Writes the running policy into a fresh vmalloc_user buffer that the caller must vfree. The
// buffer is allocated before the read lock is taken because that allocation may sleep.
extern "C" int security_emit_policy(struct seombri_module_state *state, void **data, size_t *len)
{
	if (!state->initialized)
		return -EINVAL;
	*len = security_policy_image_len(state);
	*data = vmalloc_user(*len);
	if (!*data)
		return -ENOMEM;
	// The writer moves fp.data forward as it goes, so the distance from the start of the buffer is
	// the length reported in the end.
	struct policy_file fp = {(char *)*data, *len};
	read_lock(&state->ss->policy_lock);
	int rc = policydb_emit_image(&state->ss->policydb, &fp);
	read_unlock(&state->ss->policy_lock);
	if (rc) {
		vfree(*data);
		*data = nullptr;
		return rc;
	}
	*len = (size_t)((char *)fp.data - (char *)*data);
	return 0;
}

/* ---- booleans ---- */

extern "C" int security_list_bools(struct seombri_module_state *state, u32 *len, char ***pnames, int **pvalues)
{
	*len = 0;
	*pnames = nullptr;
	*pvalues = nullptr;
	// Having no policy is not an error: the caller gets a count of 0 and null arrays.
	if (!state->initialized)
		return 0;
	struct seombri_ss *ss = state->ss;
	int rc = -ENOMEM;
	read_lock(&ss->policy_lock);
	struct policydb *p = &ss->policydb;
	// Position i in both arrays is boolean value i + 1, the same indexing security_commit_bools
	// and security_bool_value use.
	u32 n = p->symtab[SYM_BOOLS].nprim;
	if (!n) {
		rc = 0;
		goto out;
	}
	*pnames = (char **)kcalloc(n, sizeof(char *), GFP_ATOMIC);
	*pvalues = (int *)kcalloc(n, sizeof(int), GFP_ATOMIC);
	if (!*pnames || !*pvalues)
		goto err;
	for (u32 i = 0; i < n; i++) {
		(*pvalues)[i] = p->bool_val_to_struct[i]->state;
		(*pnames)[i] = kstrdup(sym_name(p, SYM_BOOLS, i), GFP_ATOMIC);
		if (!(*pnames)[i])
			goto err;
	}
	*len = n;
	rc = 0;
out:
	read_unlock(&ss->policy_lock);
	return rc;
err:
	// The arrays come from kcalloc, so names not reached yet are null and kfree ignores them. The
	// jump back to out drops the lock.
	if (*pnames)
		for (u32 i = 0; i < n; i++)
			kfree((*pnames)[i]);
	kfree(*pnames);
	kfree(*pvalues);
	*pnames = nullptr;
	*pvalues = nullptr;
	goto out;
}

// Sets all booleans in one step: values must hold an entry for each boolean, in
// security_list_bools order, or the call fails with -EFAULT and changes nothing.
extern "C" int security_commit_bools(struct seombri_module_state *state, u32 len, const int *values)
{
	if (!state->initialized)
		return -EINVAL;
	struct seombri_ss *ss = state->ss;
	u32 seqno;
	write_lock_irq(&ss->policy_lock);
	struct policydb *p = &ss->policydb;
	if (len != p->symtab[SYM_BOOLS].nprim) {
		write_unlock_irq(&ss->policy_lock);
		return -EFAULT;
	}
	for (u32 i = 0; i < len; i++) {
		// Any nonzero input counts as 1, so passing 5 for a boolean that is already 1 is no change
		// and writes no audit record.
		int value = !!values[i];
		int old = p->bool_val_to_struct[i]->state;
		if (value != old)
			audit_log(audit_context(), GFP_ATOMIC, AUDIT_MAC_CONFIG_CHANGE,
				  "bool=%s val=%d old_val=%d auid=%u ses=%u", sym_name(p, SYM_BOOLS, i), value, old,
				  from_kuid(&init_user_ns, audit_get_loginuid(current)), audit_get_sessionid(current));
		p->bool_val_to_struct[i]->state = value;
	}
	// The conditional rules are switched once, after all states are set, so an expression over
	// several booleans does not see a half-applied mix.
	evaluate_cond_nodes(p);
	// A boolean change alters decisions just as a load does, so cached decisions and audit rules
	// built earlier must be outdated by it too.
	seqno = ++ss->latest_granting;
	write_unlock_irq(&ss->policy_lock);
	policy_reset_notices(state, seqno);
	return 0;
}

extern "C" int security_bool_value(struct seombri_module_state *state, u32 index)
{
	if (!state->initialized)
		return 0;
	read_lock(&state->ss->policy_lock);
	struct policydb *p = &state->ss->policydb;
	// An index past the last boolean gives -EFAULT, so a negative result must be told apart from
	// the states 0 and 1.
	int rc = index < p->symtab[SYM_BOOLS].nprim ? p->bool_val_to_struct[index]->state : -EFAULT;
	read_unlock(&state->ss->policy_lock);
	return rc;
}

extern "C" int security_reject_unknown(struct seombri_module_state *state)
{
	return state->initialized ? state->ss->policydb.reject_unknown : 0;
}

extern "C" int security_permit_unknown(struct seombri_module_state *state)
{
	// Takes no lock. It gives 0 before the first load, so a status page made that early shows
	// deny_unknown as 1.
	return state->initialized ? state->ss->policydb.allow_unknown : 0;
}

extern "C" int security_policycap_on(struct seombri_module_state *state, unsigned int cap)
{
	if (!state->initialized)
		return 0;
	read_lock(&state->ss->policy_lock);
	int rc = ebitmap_get_bit(&state->ss->policydb.policycaps, cap);
	read_unlock(&state->ss->policy_lock);
	return rc;
}

/* ---- the status page ---- */

extern "C" void *seombri_status_page_get(struct seombri_module_state *state)
{
	struct seombri_ss *ss = state->ss;
	mutex_lock(&ss->status_lock);
	// The page is made on the first request and kept; the mutex stops two callers from both making
	// one. If allocation fails the caller gets null and the next call tries again.
	if (!ss->status_page) {
		ss->status_page = alloc_page(GFP_KERNEL | __GFP_ZERO);
		if (ss->status_page) {
			auto *status = (struct seombri_policy_status *)page_address(ss->status_page);
			status->version = SEOMBRI_STATUS_VERSION;
			status->sequence = 0;
			status->enforcing = state->enforcing;
			status->policyload = 0;
			status->deny_unknown = !security_permit_unknown(state);
		}
	}
	void *page = ss->status_page ? page_address(ss->status_page) : nullptr;
	mutex_unlock(&ss->status_lock);
	return page;
}

extern "C" void seombri_status_publish_enforcing(struct seombri_module_state *state, int enforcing)
{
	struct seombri_ss *ss = state->ss;
	mutex_lock(&ss->status_lock);
	// Without a page nobody has asked for the status yet, and its creation reads the current
	// enforcing value, so nothing is lost by skipping.
	if (ss->status_page) {
		auto *status = (struct seombri_policy_status *)page_address(ss->status_page);
		// The sequence is odd while fields are changing: from 0 it goes to 1, the field is
		// written, then it goes to 2. The write barriers keep that order visible, so a reader can
		// retry on an odd or changed number.
		status->sequence++;
		smp_wmb();
		status->enforcing = (u32)enforcing;
		smp_wmb();
		status->sequence++;
	}
	mutex_unlock(&ss->status_lock);
}

extern "C" void seombri_status_publish_load(struct seombri_module_state *state, int seqno)
{
	struct seombri_ss *ss = state->ss;
	mutex_lock(&ss->status_lock);
	if (ss->status_page) {
		auto *status = (struct seombri_policy_status *)page_address(ss->status_page);
		// Both fields change inside one odd-to-even step, so a reader that checks the sequence
		// does not pair a new load number with the old deny_unknown.
		status->sequence++;
		smp_wmb();
		status->policyload = (u32)seqno;
		status->deny_unknown = !security_permit_unknown(state);
		smp_wmb();
		status->sequence++;
	}
	mutex_unlock(&ss->status_lock);
}

/* ---- object-labelling lookups ---- */

namespace {

// An object context's SID, made on first use; readers that see it see the table's entry.
int ocontext_to_sid(struct seombri_ss *ss, struct ocontext *c, int index, u32 *out_sid)
{
	// Pairs with the release store below: whoever sees a nonzero SID also sees the table entry
	// written before it.
	u32 sid = smp_load_acquire(&c->sid[index]);
	if (!sid) {
		// Callers hold just the read lock, so two may arrive here together; both ask the table for
		// the same context and store the result.
		int rc = context_struct_to_sid(&ss->policydb, ss->sidtab, &c->context[index], &sid);
		if (rc)
			return rc;
		smp_store_release(&c->sid[index], sid);
	}
	*out_sid = sid;
	return 0;
}

} // namespace

extern "C" int security_lookup_port_sid(struct seombri_module_state *state, u8 protocol, u16 port, u32 *out_sid)
{
	if (!state->initialized) {
		*out_sid = SECINITSID_PORT;
		return 0;
	}
	struct seombri_ss *ss = state->ss;
	int rc = 0;
	read_lock(&ss->policy_lock);
	struct ocontext *c;
	// The first entry that fits wins, so the policy's order decides between overlapping ranges.
	// Both ends are inclusive: a range of 1024 to 2048 covers 2048.
	for (c = ss->policydb.ocontexts[OCON_PORT]; c; c = c->next)
		if (c->u.port.protocol == protocol && c->u.port.low_port <= port && c->u.port.high_port >= port)
			break;
	if (c)
		rc = ocontext_to_sid(ss, c, 0, out_sid);
	else
		*out_sid = SECINITSID_PORT;
	read_unlock(&ss->policy_lock);
	return rc;
}

extern "C" int security_lookup_pkey_sid(struct seombri_module_state *state, u64 subnet_prefix, u16 pkey_num,
					u32 *out_sid)
{
	if (!state->initialized) {
		*out_sid = SECINITSID_UNLABELED;
		return 0;
	}
	struct seombri_ss *ss = state->ss;
	int rc = 0;
	read_lock(&ss->policy_lock);
	struct ocontext *c;
	// Matches on the same subnet prefix and an inclusive key range; the first fitting entry
	// decides.
	for (c = ss->policydb.ocontexts[OCON_IBPKEY]; c; c = c->next)
		if (c->u.ibpkey.low_pkey <= pkey_num && c->u.ibpkey.high_pkey >= pkey_num &&
		    c->u.ibpkey.subnet_prefix == subnet_prefix)
			break;
	if (c)
		rc = ocontext_to_sid(ss, c, 0, out_sid);
	else
		*out_sid = SECINITSID_UNLABELED;
	read_unlock(&ss->policy_lock);
	return rc;
}

extern "C" int security_lookup_endport_sid(struct seombri_module_state *state, const char *dev_name, u8 port_num,
					   u32 *out_sid)
{
	if (!state->initialized) {
		*out_sid = SECINITSID_UNLABELED;
		return 0;
	}
	struct seombri_ss *ss = state->ss;
	int rc = 0;
	read_lock(&ss->policy_lock);
	struct ocontext *c;
	// The port must be equal and the device names must agree up to their end or the first 64
	// bytes.
	for (c = ss->policydb.ocontexts[OCON_IBENDPORT]; c; c = c->next)
		if (c->u.ibendport.port == port_num && !strncmp(c->u.ibendport.dev_name, dev_name, 64))
			break;
	if (c)
		rc = ocontext_to_sid(ss, c, 0, out_sid);
	else
		*out_sid = SECINITSID_UNLABELED;
	read_unlock(&ss->policy_lock);
	return rc;
}

extern "C" int security_lookup_netif_sid(struct seombri_module_state *state, const char *name, u32 *if_sid)
{
	if (!state->initialized) {
		*if_sid = SECINITSID_NETIF;
		return 0;
	}
	struct seombri_ss *ss = state->ss;
	int rc = 0;
	read_lock(&ss->policy_lock);
	struct ocontext *c;
	// Interface names are compared whole, with no patterns; an interface the policy does not list
	// gets the default netif SID.
	for (c = ss->policydb.ocontexts[OCON_NETIF]; c; c = c->next)
		if (!strcmp(name, c->u.name))
			break;
	if (c)
		rc = ocontext_to_sid(ss, c, 0, if_sid);
	else
		*if_sid = SECINITSID_NETIF;
	read_unlock(&ss->policy_lock);
	return rc;
}

// Linux's numbers for the IPv4 and IPv6 address families.
#define AF_INET_ 2
#define AF_INET6_ 10

extern "C" int security_lookup_node_sid(struct seombri_module_state *state, u16 domain, const void *addrp,
					u32 addrlen, u32 *out_sid)
{
	if (!state->initialized) {
		*out_sid = SECINITSID_NODE;
		return 0;
	}
	struct seombri_ss *ss = state->ss;
	int rc = 0;
	struct ocontext *c = nullptr;
	read_lock(&ss->policy_lock);
	switch (domain) {
	case AF_INET_: {
		if (addrlen != 4) {
			// A length that does not fit the family is an error and leaves *out_sid unwritten.
			rc = -EINVAL;
			goto out;
		}
		u32 addr;
		memcpy(&addr, addrp, 4);
		// The mask is applied to the address alone, so an entry whose own address has bits outside
		// its mask cannot match. The first match wins, which makes the list order significant.
		for (c = ss->policydb.ocontexts[OCON_NODE]; c; c = c->next)
			if (c->u.node.addr == (addr & c->u.node.mask))
				break;
		break;
	}
	case AF_INET6_: {
		if (addrlen != 16) {
			rc = -EINVAL;
			goto out;
		}
		u32 addr[4];
		memcpy(addr, addrp, 16);
		for (c = ss->policydb.ocontexts[OCON_NODE6]; c; c = c->next) {
			bool match = true;
			// The 128 bits are compared as four words, and one differing word rules the entry out.
			for (int i = 0; i < 4; i++)
				if ((addr[i] & c->u.node6.mask[i]) != c->u.node6.addr[i])
					match = false;
			if (match)
				break;
		}
		break;
	}
	// Other families are not an error; they get the default node SID.
	default:
		*out_sid = SECINITSID_NODE;
		goto out;
	}
	if (c)
		rc = ocontext_to_sid(ss, c, 0, out_sid);
	else
		*out_sid = SECINITSID_NODE;
out:
	read_unlock(&ss->policy_lock);
	return rc;
}

namespace {

// Finds the label for a path on a filesystem type. The caller must hold the policy read lock,
// which lets security_fs_use_lookup use this inside its own locked section.
int genfs_sid_locked(struct seombri_ss *ss, const char *fstype, const char *path, u16 orig_sclass, u32 *sid)
{
	struct policydb *p = &ss->policydb;
	// Collapses leading slashes to one, so "//a/b" is matched as "/a/b".
	while (path[0] == '/' && path[1] == '/')
		path++;
	// The entries store the policy's class numbers while callers pass the kernel's, so the class
	// is translated before comparing.
	u16 sclass = unmap_class(&ss->map, orig_sclass);
	*sid = SECINITSID_UNLABELED;
	struct genfs *genfs;
	// The search relies on the list being sorted by type name. Looking for "nfs" among "cgroup",
	// "proc" and "sysfs" stops at "proc", and the equality test after the loop turns that into
	// -ENOENT.
	for (genfs = p->genfs; genfs; genfs = genfs->next) {
		int cmp = strcmp(fstype, genfs->fstype);
		if (cmp <= 0)
			break;
	}
	if (!genfs || strcmp(fstype, genfs->fstype))
		return -ENOENT;
	struct ocontext *c;
	for (c = genfs->head; c; c = c->next) {
		size_t len = strlen(c->u.name);
		// An entry matches if its name is a prefix of the path and its class is 0 (any class) or
		// equal. The first match wins, so "/net" has to stand before "/" to have any effect.
		if ((!c->v.sclass || sclass == c->v.sclass) && !strncmp(c->u.name, path, len))
			break;
	}
	if (!c)
		return -ENOENT;
	return ocontext_to_sid(ss, c, 0, sid);
}

} // namespace

extern "C" int security_lookup_genfs_sid(struct seombri_module_state *state, const char *fstype, const char *path,
					 u16 orig_sclass, u32 *sid)
{
	if (!state->initialized) {
		*sid = SECINITSID_UNLABELED;
		return 0;
	}
	read_lock(&state->ss->policy_lock);
	int rc = genfs_sid_locked(state->ss, fstype, path, orig_sclass, sid);
	read_unlock(&state->ss->policy_lock);
	return rc;
}

extern "C" int security_fs_use_lookup(struct seombri_module_state *state, const char *fstype,
				      unsigned short *behavior, u32 *sid)
{
	if (!state->initialized) {
		*behavior = SEOMBRI_FS_USE_NONE;
		*sid = SECINITSID_UNLABELED;
		return 0;
	}
	struct seombri_ss *ss = state->ss;
	int rc = 0;
	read_lock(&ss->policy_lock);
	struct ocontext *c;
	for (c = ss->policydb.ocontexts[OCON_FSUSE]; c; c = c->next)
		if (!strcmp(fstype, c->u.name))
			break;
	if (c) {
		*behavior = (unsigned short)c->v.behavior;
		rc = ocontext_to_sid(ss, c, 0, sid);
	} else {
		// With no explicit rule, the label of the type's root directory is tried. If that fails
		// too the call still succeeds, with no labelling behaviour and the unlabeled SID that
		// genfs_sid_locked stored first.
		rc = genfs_sid_locked(ss, fstype, "/", SECCLASS_DIR, sid);
		if (rc) {
			*behavior = SEOMBRI_FS_USE_NONE;
			rc = 0;
		} else {
			*behavior = SEOMBRI_FS_USE_GENFS;
		}
	}
	read_unlock(&ss->policy_lock);
	return rc;
}

/* ---- the user's reachable contexts ---- */

namespace {

// Works out the range a user would get when reached from fromcon, or -EINVAL if the two do not fit
// together. With MLS off the range is left untouched.
int mls_setup_user_range(struct policydb *p, struct seombri_context *fromcon, struct user_datum *user,
			 struct seombri_context *usercon)
{
	if (!p->mls_on)
		return 0;
	struct seombri_level *fromcon_sen = &fromcon->range.level[0], *fromcon_clr = &fromcon->range.level[1];
	struct seombri_level *user_low = &user->range.level[0], *user_clr = &user->range.level[1];
	struct seombri_level *user_def = &user->dfltlevel;
	struct seombri_level *usercon_sen = &usercon->range.level[0], *usercon_clr = &usercon->range.level[1];
	int rc;
	// Picks the low level: the user's default if it lies in the source range, else the source's
	// low, else the user's lowest. For source s2 to s3, default s1 and clearance s5, the default
	// is outside, but s2 lies between s1 and s5 and is taken.
	if (mls_level_between(user_def, fromcon_sen, fromcon_clr))
		rc = mls_level_cpy(usercon_sen, user_def);
	else if (mls_level_between(fromcon_sen, user_def, user_clr))
		rc = mls_level_cpy(usercon_sen, fromcon_sen);
	else if (mls_level_between(fromcon_clr, user_low, user_def))
		rc = mls_level_cpy(usercon_sen, user_low);
	else
		return -EINVAL;
	if (rc)
		return rc;
	// The high level is the lower of the two clearances: s3 against s5 gives s3. If neither
	// dominates the other there is no usable range.
	if (mls_level_dom(user_clr, fromcon_clr))
		rc = mls_level_cpy(usercon_clr, fromcon_clr);
	else if (mls_level_dom(fromcon_clr, user_clr))
		rc = mls_level_cpy(usercon_clr, user_clr);
	else
		rc = -EINVAL;
	if (rc)
		mls_level_destroy(usercon_sen);
	return rc;
}

} // namespace

// Lists the SIDs a user may be entered under from fromsid. It first gathers all role and type
// pairs of the user under the lock, then keeps those that fromsid may transition to.
extern "C" int security_list_user_sids(struct seombri_module_state *state, u32 fromsid, const char *username,
				       u32 **sids, u32 *nel)
{
	*sids = nullptr;
	*nel = 0;
	if (!state->initialized)
		return 0;
	struct seombri_ss *ss = state->ss;
	u32 *mysids = nullptr, mynel = 0, maxnel = 25;
	int rc = -ENOMEM;
	mysids = (u32 *)kcalloc(maxnel, sizeof(*mysids), GFP_KERNEL);
	if (!mysids)
		return -ENOMEM;
	read_lock(&ss->policy_lock);
	struct policydb *p = &ss->policydb;
	struct seombri_context *fromcon = sidtab_search(ss->sidtab, fromsid);
	struct user_datum *user;
	rc = -EINVAL;
	if (!fromcon)
		goto out_unlock;
	user = (struct user_datum *)hashtab_search(p->symtab[SYM_USERS].table, username);
	if (!user)
		goto out_unlock;
	rc = 0;
	// Bit i of a user's roles is role value i + 1, and likewise for types, hence the additions
	// when usercon is filled.
	ebitmap_for_each_bit(&user->roles, i) {
		struct role_datum *role = p->role_val_to_struct[i];
		ebitmap_for_each_bit(&role->types, j) {
			struct seombri_context usercon;
			context_init(&usercon);
			usercon.user = user->value;
			usercon.role = i + 1;
			usercon.type = j + 1;
			// A user whose range cannot be reconciled with the source is passed over, not reported
			// as an error.
			if (mls_setup_user_range(p, fromcon, user, &usercon))
				continue;
			u32 sid;
			rc = context_struct_to_sid(p, ss->sidtab, &usercon, &sid);
			context_destroy(&usercon);
			if (rc)
				goto out_unlock;
			if (mynel < maxnel) {
				mysids[mynel++] = sid;
			} else {
				// Grows by 25 entries when full: the 26th SID moves the list to room for 50. The
				// allocation is atomic because the read lock is held, unlike the first one above.
				maxnel += 25;
				u32 *mysids2 = (u32 *)kcalloc(maxnel, sizeof(*mysids2), GFP_ATOMIC);
				if (!mysids2) {
					rc = -ENOMEM;
					goto out_unlock;
				}
				memcpy(mysids2, mysids, mynel * sizeof(*mysids2));
				kfree(mysids);
				mysids = mysids2;
				mysids[mynel++] = sid;
			}
		}
	}
out_unlock:
	read_unlock(&ss->policy_lock);
	if (rc || !mynel) {
		kfree(mysids);
		return rc;
	}
	{
		// The second pass runs after the unlock because this allocation and cond_resched may
		// sleep.
		u32 *mysids2 = (u32 *)kcalloc(mynel, sizeof(*mysids2), GFP_KERNEL);
		if (!mysids2) {
			kfree(mysids);
			return -ENOMEM;
		}
		u32 j = 0;
		for (u32 i = 0; i < mynel; i++) {
			struct seombri_av_decision dummy_avd;
			// A return of 0 means the transition is allowed. If no SID passes, the caller still
			// gets an allocated array, with a count of 0, and has to free it.
			if (!avc_check_access_noaudit(state, fromsid, mysids[i], SECCLASS_PROCESS, 1U << 1 /* transition */,
						      AVC_STRICT, &dummy_avd))
				mysids2[j++] = mysids[i];
			cond_resched();
		}
		kfree(mysids);
		*sids = mysids2;
		*nel = j;
	}
	return 0;
}

// Builds a context with the user, role and type of sid and the range of mls_sid, and returns its
// SID. Without a policy or MLS there is no range to copy and sid comes back unchanged.
extern "C" int security_sid_mls_copy(struct seombri_module_state *state, u32 sid, u32 mls_sid, u32 *new_sid)
{
	struct seombri_ss *ss = state->ss;
	if (!state->initialized || !ss->policydb.mls_on) {
		*new_sid = sid;
		return 0;
	}
	struct seombri_context newcon;
	// Initialised before the first jump to out, because context_destroy runs there on all paths.
	context_init(&newcon);
	int rc = -EINVAL;
	read_lock(&ss->policy_lock);
	struct policydb *p = &ss->policydb;
	struct seombri_context *context1 = sidtab_search(ss->sidtab, sid), *context2;
	if (!context1) {
		pr_err("SEOmbri: %s:  unrecognized SID %d\n", __func__, (int)sid);
		goto out;
	}
	context2 = sidtab_search(ss->sidtab, mls_sid);
	if (!context2) {
		pr_err("SEOmbri: %s:  unrecognized SID %d\n", __func__, (int)mls_sid);
		goto out;
	}
	newcon.user = context1->user;
	newcon.role = context1->role;
	newcon.type = context1->type;
	rc = mls_range_cpy(&newcon.range, &context2->range);
	if (rc)
		goto out;
	// The mixture may break the policy's rules. Permissive mode logs it and still makes a SID;
	// enforcing mode writes an audit record and fails with -EINVAL.
	if (!policydb_context_valid(p, &newcon)) {
		char *s = nullptr;
		u32 len;
		if (!context_struct_to_string(p, &newcon, &s, &len)) {
			if (!state->enforcing) {
				pr_warn("SEOmbri:  Context %s would be invalid if enforcing\n", s);
			} else {
				struct audit_buffer *ab = audit_log_start(audit_context(), GFP_ATOMIC, AUDIT_SEOMBRI_ERR);
				if (ab) {
					audit_log_format(ab, "op=security_sid_mls_copy invalid_context=");
					audit_log_n_untrustedstring(ab, s, len - 1);
					audit_log_end(ab);
				}
			}
			kfree(s);
		}
		if (state->enforcing) {
			rc = -EINVAL;
			goto out;
		}
	}
	rc = context_struct_to_sid(p, ss->sidtab, &newcon, new_sid);
out:
	read_unlock(&ss->policy_lock);
	context_destroy(&newcon);
	return rc;
}

#define NETLBL_NLTYPE_UNLABELED_ 5

// Settles on one peer SID from the NetLabel and the IPsec labels. If just one of them is present
// it is used, and both are compared only when both carry a label.
extern "C" int security_net_peersid_resolve(struct seombri_module_state *state, u32 nlbl_sid, u32 nlbl_type,
					    u32 xfrm_sid, u32 *peer_sid)
{
	if (xfrm_sid == SECSID_NULL) {
		*peer_sid = nlbl_sid;
		return 0;
	}
	if (nlbl_sid == SECSID_NULL || nlbl_type == NETLBL_NLTYPE_UNLABELED_) {
		*peer_sid = xfrm_sid;
		return 0;
	}
	struct seombri_ss *ss = state->ss;
	// Two labels can be compared by their levels alone, so without MLS the result is SECSID_NULL
	// with success.
	if (!state->initialized || !ss->policydb.mls_on) {
		*peer_sid = SECSID_NULL;
		return 0;
	}
	int rc = 0;
	read_lock(&ss->policy_lock);
	struct seombri_context *nlbl_ctx = sidtab_search(ss->sidtab, nlbl_sid), *xfrm_ctx;
	if (!nlbl_ctx) {
		pr_err("SEOmbri: %s:  unrecognized SID %d\n", __func__, (int)nlbl_sid);
		rc = -EINVAL;
		goto out;
	}
	xfrm_ctx = sidtab_search(ss->sidtab, xfrm_sid);
	if (!xfrm_ctx) {
		pr_err("SEOmbri: %s:  unrecognized SID %d\n", __func__, (int)xfrm_sid);
		rc = -EINVAL;
		goto out;
	}
	// Both ends of the range must be equal. A mismatch gives -EACCES and leaves *peer_sid
	// unwritten.
	if (!mls_level_eq(&nlbl_ctx->range.level[0], &xfrm_ctx->range.level[0]) ||
	    !mls_level_eq(&nlbl_ctx->range.level[1], &xfrm_ctx->range.level[1])) {
		rc = -EACCES;
		goto out;
	}
	*peer_sid = xfrm_sid;
out:
	read_unlock(&ss->policy_lock);
	return rc;
}

/* ---- class and permission listings ---- */

namespace {

// Puts a copy of the name at index value - 1, so the order of the hash walk does not matter. A
// failed copy returns nonzero and fails the listing.
int get_classes_callback(void *k, void *d, void *args)
{
	struct class_datum *datum = (struct class_datum *)d;
	char **classes = (char **)args;
	classes[datum->value - 1] = kstrdup((const char *)k, GFP_ATOMIC);
	return classes[datum->value - 1] ? 0 : -ENOMEM;
}

int get_permissions_callback(void *k, void *d, void *args)
{
	struct perm_datum *datum = (struct perm_datum *)d;
	char **perms = (char **)args;
	perms[datum->value - 1] = kstrdup((const char *)k, GFP_ATOMIC);
	return perms[datum->value - 1] ? 0 : -ENOMEM;
}

} // namespace

extern "C" int security_list_classes(struct seombri_module_state *state, char ***classes, int *nclasses)
{
	*classes = nullptr;
	*nclasses = 0;
	if (!state->initialized)
		return 0;
	// The record is embedded in ss and a reload overwrites it in place, so its address may be
	// taken before the lock; its contents may not be read until then.
	struct policydb *p = &state->ss->policydb;
	read_lock(&state->ss->policy_lock);
	int n = (int)p->symtab[SYM_CLASSES].nprim;
	int rc = -ENOMEM;
	*classes = (char **)kcalloc(n, sizeof(**classes), GFP_ATOMIC);
	if (*classes) {
		rc = hashtab_map(p->symtab[SYM_CLASSES].table, get_classes_callback, *classes);
		if (rc) {
			// Slots the walk did not reach are null from kcalloc, so the whole array can be freed
			// after a partial fill.
			for (int i = 0; i < n; i++)
				kfree((*classes)[i]);
			kfree(*classes);
			*classes = nullptr;
		} else {
			*nclasses = n;
		}
	}
	read_unlock(&state->ss->policy_lock);
	return rc;
}

extern "C" int security_get_permissions(struct seombri_module_state *state, const char *cls, char ***perms,
					int *nperms)
{
	*perms = nullptr;
	*nperms = 0;
	if (!state->initialized)
		return 0;
	struct policydb *p = &state->ss->policydb;
	int rc = -EINVAL;
	read_lock(&state->ss->policy_lock);
	struct class_datum *match = (struct class_datum *)hashtab_search(p->symtab[SYM_CLASSES].table, cls);
	if (!match) {
		pr_err("SEOmbri: %s:  unrecognized class %s\n", __func__, cls);
		goto out;
	}
	rc = -ENOMEM;
	*nperms = (int)match->permissions.nprim;
	*perms = (char **)kcalloc(*nperms ? *nperms : 1, sizeof(**perms), GFP_ATOMIC);
	// A class without permissions still gets an array of one slot, so null here means that the
	// allocation failed.
	if (!*perms)
		goto out;
	rc = 0;
	// Inherited and own permissions share one numbering, so both walks fill the same array. The
	// second is skipped if the first failed.
	if (match->comdatum)
		rc = hashtab_map(match->comdatum->permissions.table, get_permissions_callback, *perms);
	if (!rc)
		rc = hashtab_map(match->permissions.table, get_permissions_callback, *perms);
	if (rc) {
		for (int i = 0; i < *nperms; i++)
			kfree((*perms)[i]);
		kfree(*perms);
		*perms = nullptr;
		*nperms = 0;
	}
out:
	read_unlock(&state->ss->policy_lock);
	return rc;
}

/* ---- SEOmbri fields of audit rules ---- */

namespace {

// A parsed rule operand. Just the part of au_ctxt that the rule's field names is filled in, and it
// holds numbers of the policy that was in force at au_seqno.
struct seombri_audit_rule {
	u32 au_seqno;
	struct seombri_context au_ctxt;
};

// Users, roles and types all begin with their value.
static_assert(__builtin_offsetof(struct user_datum, value) == 0 && __builtin_offsetof(struct role_datum, value) == 0 &&
		      __builtin_offsetof(struct type_datum, value) == 0,
	      "the value leads every datum a rule names");

int rule_name_value(struct policydb *p, int sym, const char *name, u32 *value)
{
	// Reads the value through a plain u32 pointer, whichever datum type the table holds; the
	// assertion above is what makes that valid.
	const u32 *datum = (const u32 *)hashtab_search(p->symtab[sym].table, name);
	if (!datum)
		return -EINVAL;
	*value = *datum;
	return 0;
}

} // namespace

extern "C" void seombri_audit_rule_free(void *vrule)
{
	struct seombri_audit_rule *rule = (struct seombri_audit_rule *)vrule;
	if (rule) {
		context_destroy(&rule->au_ctxt);
		kfree(rule);
	}
}

extern "C" int seombri_audit_rule_create(u32 field, u32 op, char *rulestr, void **vrule)
{
	struct seombri_module_state *state = audit_rule_state;
	*vrule = nullptr;
	if (!state || !state->initialized)
		return -EOPNOTSUPP;
	switch (field) {
	case AUDIT_SUBJ_USER:
	case AUDIT_SUBJ_ROLE:
	case AUDIT_SUBJ_TYPE:
	case AUDIT_OBJ_USER:
	case AUDIT_OBJ_ROLE:
	case AUDIT_OBJ_TYPE:
		// Names have no order, so just equality and inequality make sense for them.
		if (op != AUDIT_EQUAL && op != AUDIT_NOT_EQUAL)
			return -EINVAL;
		break;
	case AUDIT_SUBJ_SEN:
	case AUDIT_SUBJ_CLR:
	case AUDIT_OBJ_LEV_LOW:
	case AUDIT_OBJ_LEV_HIGH:
		// A dash would make the text a range, while these fields compare against a single level.
		if (strchr(rulestr, '-'))
			return -EINVAL;
		break;
	default:
		return -EINVAL;
	}
	struct seombri_audit_rule *tmprule = (struct seombri_audit_rule *)kzalloc(sizeof(*tmprule), GFP_KERNEL);
	if (!tmprule)
		return -ENOMEM;
	context_init(&tmprule->au_ctxt);
	struct seombri_ss *ss = state->ss;
	int rc = -EINVAL;
	read_lock(&ss->policy_lock);
	struct policydb *p = &ss->policydb;
	// Read under the same lock as the name lookups, so the number belongs to the policy that
	// supplied the values.
	tmprule->au_seqno = ss->latest_granting;
	switch (field) {
	case AUDIT_SUBJ_USER:
	case AUDIT_OBJ_USER:
		rc = rule_name_value(p, SYM_USERS, rulestr, &tmprule->au_ctxt.user);
		break;
	case AUDIT_SUBJ_ROLE:
	case AUDIT_OBJ_ROLE:
		rc = rule_name_value(p, SYM_ROLES, rulestr, &tmprule->au_ctxt.role);
		break;
	case AUDIT_SUBJ_TYPE:
	case AUDIT_OBJ_TYPE:
		rc = rule_name_value(p, SYM_TYPES, rulestr, &tmprule->au_ctxt.type);
		break;
	default: {
		// With MLS off rc is still -EINVAL, so a level rule is refused.
		if (!p->mls_on)
			break;
		// The level text is parsed as the part after a ":".
		char *copy = kstrdup(rulestr, GFP_ATOMIC);
		if (!copy) {
			rc = -ENOMEM;
			break;
		}
		rc = mls_context_to_sid(p, ':', copy, &tmprule->au_ctxt, nullptr);
		kfree(copy);
		if (rc)
			rc = -EINVAL;
		break;
	}
	}
	read_unlock(&ss->policy_lock);
	if (rc) {
		// Also releases whatever a failed level parse left in the context.
		seombri_audit_rule_free(tmprule);
		return rc;
	}
	*vrule = tmprule;
	return 0;
}

// Returns 1 as soon as one field of the rule concerns these labels, and 0 if none does.
extern "C" int seombri_audit_rule_known(struct audit_krule *rule)
{
	for (u32 i = 0; i < rule->field_count; i++) {
		switch (rule->fields[i].type) {
		case AUDIT_SUBJ_USER:
		case AUDIT_SUBJ_ROLE:
		case AUDIT_SUBJ_TYPE:
		case AUDIT_SUBJ_SEN:
		case AUDIT_SUBJ_CLR:
		case AUDIT_OBJ_USER:
		case AUDIT_OBJ_ROLE:
		case AUDIT_OBJ_TYPE:
		case AUDIT_OBJ_LEV_LOW:
		case AUDIT_OBJ_LEV_HIGH:
			return 1;
		}
	}
	return 0;
}

// Gives 1 for a match, 0 for none and a negative error, so callers must not treat any nonzero
// result as a match.
extern "C" int seombri_audit_rule_match(u32 sid, u32 field, u32 op, void *vrule)
{
	struct seombri_module_state *state = audit_rule_state;
	struct seombri_audit_rule *rule = (struct seombri_audit_rule *)vrule;
	if (!rule) {
		WARN_ONCE(1, "seombri_audit_rule_match: missing rule\n");
		return -ENOENT;
	}
	if (!state || !state->initialized)
		return 0;
	struct seombri_ss *ss = state->ss;
	int match = 0;
	read_lock(&ss->policy_lock);
	struct seombri_context *ctxt;
	struct seombri_level *level;
	// The stored values may mean something else after a change. A rule built at number 3 is stale
	// once a load or boolean commit raises it to 4, and has to be built again.
	if (rule->au_seqno < ss->latest_granting) {
		match = -ESTALE;
		goto out;
	}
	ctxt = sidtab_search(ss->sidtab, sid);
	if (!ctxt) {
		WARN_ONCE(1, "seombri_audit_rule_match: unrecognized SID %d\n", (int)sid);
		match = -ENOENT;
		goto out;
	}
	switch (field) {
	case AUDIT_SUBJ_USER:
	case AUDIT_OBJ_USER:
	case AUDIT_SUBJ_ROLE:
	case AUDIT_OBJ_ROLE:
	case AUDIT_SUBJ_TYPE:
	case AUDIT_OBJ_TYPE: {
		bool user = field == AUDIT_SUBJ_USER || field == AUDIT_OBJ_USER;
		bool role = field == AUDIT_SUBJ_ROLE || field == AUDIT_OBJ_ROLE;
		// The field picks which number is compared, from the SID's context and from the rule
		// alike; an operator other than the two below leaves match at 0.
		u32 have = user ? ctxt->user : role ? ctxt->role : ctxt->type;
		u32 want = user ? rule->au_ctxt.user : role ? rule->au_ctxt.role : rule->au_ctxt.type;
		if (op == AUDIT_EQUAL)
			match = have == want;
		else if (op == AUDIT_NOT_EQUAL)
			match = have != want;
		break;
	}
	case AUDIT_SUBJ_SEN:
	case AUDIT_SUBJ_CLR:
	case AUDIT_OBJ_LEV_LOW:
	case AUDIT_OBJ_LEV_HIGH:
		// Sensitivity and low fields use the low end of the SID's range, the others the high end.
		// The rule's own level is in level[0] in either case.
		level = (field == AUDIT_SUBJ_SEN || field == AUDIT_OBJ_LEV_LOW) ? &ctxt->range.level[0]
										 : &ctxt->range.level[1];
		switch (op) {
		case AUDIT_EQUAL:
			match = mls_level_eq(&rule->au_ctxt.range.level[0], level);
			break;
		case AUDIT_NOT_EQUAL:
			match = !mls_level_eq(&rule->au_ctxt.range.level[0], level);
			break;
		case AUDIT_LESS_THAN:
			// The SID's level is the left operand: for a rule level of s3 and a SID level of s1,
			// the rule dominates and differs, so "less than" matches. Levels where neither
			// dominates match none of the ordering operators.
			match = mls_level_dom(&rule->au_ctxt.range.level[0], level) &&
				!mls_level_eq(&rule->au_ctxt.range.level[0], level);
			break;
		case AUDIT_LESS_THAN_OR_EQUAL:
			match = mls_level_dom(&rule->au_ctxt.range.level[0], level);
			break;
		case AUDIT_GREATER_THAN:
			match = mls_level_dom(level, &rule->au_ctxt.range.level[0]) &&
				!mls_level_eq(level, &rule->au_ctxt.range.level[0]);
			break;
		case AUDIT_GREATER_THAN_OR_EQUAL:
			match = mls_level_dom(level, &rule->au_ctxt.range.level[0]);
			break;
		}
		break;
	}
out:
	read_unlock(&ss->policy_lock);
	return match;
}
