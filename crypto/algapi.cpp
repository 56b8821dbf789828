// Providers enter and leave the registry here: algorithms, templates and the instances
// templates build, which hold their inner algorithms through spawns. A registration waits
// for its test verdict; an implementation that passes tears down the instances built on
// a worse one, so later lookups build fresh ones over it.
#include "internal.h"

#include <ombri/bug.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/export.h>
#include <ombri/kmod.h>
#include <ombri/module.h>
#include <ombri/printk.h>
#include <ombri/slab.h>
#include <ombri/sprintf.h>
#include <ombri/string.h>

LIST_HEAD(crypto_templates);
EXPORT_SYMBOL_GPL(crypto_templates);

namespace {

int crypto_check_alg(struct crypto_alg *alg)
{
	if (!alg->cra_name[0] || !alg->cra_driver_name[0])
		return -EINVAL;
	if (alg->cra_alignmask & (alg->cra_alignmask + 1))
		return -EINVAL;
	if (alg->cra_alignmask > MAX_ALGAPI_ALIGNMASK)
		return -EINVAL;
	if (alg->cra_blocksize > MAX_ALGAPI_BLOCKSIZE)
		return -EINVAL;
	if (!alg->cra_type && (alg->cra_flags & CRYPTO_ALG_TYPE_MASK) == CRYPTO_ALG_TYPE_CIPHER) {
		if (alg->cra_alignmask > MAX_CIPHER_ALIGNMASK)
			return -EINVAL;
		if (alg->cra_blocksize > MAX_CIPHER_BLOCKSIZE)
			return -EINVAL;
	}
	if (alg->cra_priority < 0)
		return -EINVAL;
	refcount_set(&alg->cra_refcnt, 1);
	return 0;
}

bool crypto_tmpl_get(struct crypto_template *tmpl) { return try_module_get(tmpl->module); }
void crypto_tmpl_put(struct crypto_template *tmpl) { module_put(tmpl->module); }

void crypto_free_instance(struct crypto_instance *inst)
{
	if (inst->alg.cra_type && inst->alg.cra_type->free)
		inst->alg.cra_type->free(inst);
	else
		inst->tmpl->free(inst);
}

void crypto_destroy_instance(struct crypto_alg *alg)
{
	struct crypto_instance *inst = (struct crypto_instance *)alg;
	struct crypto_template *tmpl = inst->tmpl;
	crypto_free_instance(inst);
	crypto_tmpl_put(tmpl);
}

void crypto_remove_instance(struct crypto_instance *inst, struct list_head *list)
{
	struct crypto_template *tmpl = inst->tmpl;
	if (inst->alg.cra_flags & CRYPTO_ALG_DEAD)
		return;
	inst->alg.cra_flags |= CRYPTO_ALG_DEAD;
	if (hlist_unhashed(&inst->list))
		return;
	if (!tmpl || !crypto_tmpl_get(tmpl))
		return;
	list_move(&inst->alg.cra_list, list);
	hlist_del_init(&inst->list);
	inst->alg.cra_destroy = crypto_destroy_instance;
	BUG_ON(!list_empty(&inst->alg.cra_users));
}

// Pops the spawn on top of the walk's stack. A spawn still attached marks a path to the
// new algorithm: the one below it gets its target back, so that chain survives.
struct list_head *crypto_more_spawns(struct crypto_alg *alg, struct list_head *stack, struct list_head *top,
				     struct list_head *secondary)
{
	if (list_empty(stack))
		return nullptr;
	struct crypto_spawn *spawn = list_first_entry(stack, struct crypto_spawn, list);
	struct crypto_spawn *n = list_next_entry(spawn, list);
	if (spawn->alg && &n->list != stack && !n->alg)
		n->alg = (n->list.next == stack) ? alg : &list_next_entry(n, list)->inst->alg;
	list_move(&spawn->list, secondary);
	return &n->list == stack ? top : &n->inst->alg.cra_users;
}

// A descriptor is listed when its link is in a list: never-registered records are zeroed.
bool crypto_alg_listed(const struct crypto_alg *alg) { return alg->cra_list.next && !list_empty(&alg->cra_list); }

int crypto_remove_alg(struct crypto_alg *alg, struct list_head *list)
{
	if (!crypto_alg_listed(alg))
		return -ENOENT;
	alg->cra_flags |= CRYPTO_ALG_DEAD;
	list_del_init(&alg->cra_list);
	crypto_remove_spawns(alg, list, nullptr);
	return 0;
}

struct crypto_larval *__crypto_register_alg(struct crypto_alg *alg)
{
	if (alg->cra_flags & CRYPTO_ALG_DEAD)
		return (struct crypto_larval *)ERR_PTR(-EAGAIN);
	INIT_LIST_HEAD(&alg->cra_users);
	// Only the registry says an algorithm passed its test.
	alg->cra_flags &= ~CRYPTO_ALG_TESTED;

	struct crypto_alg *q;
	list_for_each_entry(q, &crypto_alg_list, cra_list) {
		if (q == alg)
			return (struct crypto_larval *)ERR_PTR(-EEXIST);
		if (crypto_is_moribund(q))
			continue;
		if (crypto_is_larval(q)) {
			if (!strcmp(alg->cra_driver_name, q->cra_driver_name))
				return (struct crypto_larval *)ERR_PTR(-EEXIST);
			continue;
		}
		if (!strcmp(q->cra_driver_name, alg->cra_name) || !strcmp(q->cra_name, alg->cra_driver_name))
			return (struct crypto_larval *)ERR_PTR(-EEXIST);
	}

	struct crypto_larval *larval = crypto_larval_alloc(alg->cra_name, alg->cra_flags | CRYPTO_ALG_TESTED, 0);
	if (IS_ERR(larval))
		return larval;
	larval->result_alg = crypto_mod_get(alg);
	if (!larval->result_alg) {
		kfree(larval);
		return (struct crypto_larval *)ERR_PTR(-ENOENT);
	}
	refcount_set(&larval->alg.cra_refcnt, 1);
	memcpy(larval->alg.cra_driver_name, alg->cra_driver_name, CRYPTO_MAX_ALG_NAME);
	larval->alg.cra_priority = alg->cra_priority;

	list_add(&alg->cra_list, &crypto_alg_list);
	list_add(&larval->alg.cra_list, &crypto_alg_list);
	return larval;
}

void crypto_wait_for_test(struct crypto_larval *larval)
{
	int err = crypto_probing_notify(CRYPTO_MSG_ALG_REGISTER, larval->result_alg);
	if (err != NOTIFY_STOP) {
		if (WARN_ON(err != NOTIFY_DONE))
			goto out;
		crypto_alg_tested(larval->alg.cra_driver_name, 0);
	}
	err = wait_for_completion_killable(&larval->completion);
	WARN_ON(err);
	if (!err)
		crypto_probing_notify(CRYPTO_MSG_ALG_LOADED, larval);
out:
	crypto_larval_kill(&larval->alg);
}

struct crypto_template *__crypto_lookup_template(const char *name)
{
	struct crypto_template *q, *tmpl = nullptr;
	down_read(&crypto_alg_sem);
	list_for_each_entry(q, &crypto_templates, list) {
		if (strcmp(q->name, name))
			continue;
		if (!crypto_tmpl_get(q))
			continue;
		tmpl = q;
		break;
	}
	up_read(&crypto_alg_sem);
	return tmpl;
}

struct crypto_alg *crypto_spawn_alg(struct crypto_spawn *spawn)
{
	down_read(&crypto_alg_sem);
	struct crypto_alg *alg = spawn->alg;
	if (alg && !crypto_mod_get(alg)) {
		alg->cra_flags |= CRYPTO_ALG_DYING;
		alg = nullptr;
	}
	up_read(&crypto_alg_sem);
	return alg ? alg : (struct crypto_alg *)ERR_PTR(-EAGAIN);
}

} // namespace

void crypto_remove_spawns(struct crypto_alg *alg, struct list_head *list, struct crypto_alg *nalg)
{
	u32 new_type = (nalg ? nalg : alg)->cra_flags;
	LIST_HEAD(top);
	LIST_HEAD(secondary);
	LIST_HEAD(stack);
	struct crypto_spawn *spawn, *n;

	list_for_each_entry_safe(spawn, n, &alg->cra_users, list) {
		if ((spawn->alg->cra_flags ^ new_type) & spawn->mask)
			continue;
		list_move(&spawn->list, &top);
	}

	struct list_head *spawns = &top;
	do {
		while (!list_empty(spawns)) {
			spawn = list_first_entry(spawns, struct crypto_spawn, list);
			struct crypto_instance *inst = spawn->inst;
			list_move(&spawn->list, &stack);
			if (&inst->alg == nalg)
				break;
			spawn->alg = nullptr;
			spawns = &inst->alg.cra_users;
			// An instance not yet registered has no users.
			if (!spawns->next)
				break;
		}
	} while ((spawns = crypto_more_spawns(alg, &stack, &top, &secondary)));

	list_for_each_entry_safe(spawn, n, &secondary, list) {
		if (spawn->alg)
			list_move(&spawn->list, &spawn->alg->cra_users);
		else
			crypto_remove_instance(spawn->inst, list);
	}
}
EXPORT_SYMBOL_GPL(crypto_remove_spawns);

void crypto_remove_final(struct list_head *list)
{
	struct crypto_alg *alg, *n;
	list_for_each_entry_safe(alg, n, list, cra_list) {
		list_del_init(&alg->cra_list);
		if (refcount_dec_and_test(&alg->cra_refcnt) && alg->cra_destroy)
			alg->cra_destroy(alg);
	}
}
EXPORT_SYMBOL_GPL(crypto_remove_final);

void crypto_alg_tested(const char *name, int err)
{
	CRYPTO_ALG_LIST_HEAD(list);
	struct crypto_larval *test = nullptr;
	struct crypto_alg *q, *alg;
	bool best = true;

	down_write(&crypto_alg_sem);
	list_for_each_entry(q, &crypto_alg_list, cra_list) {
		if (crypto_is_moribund(q) || !crypto_is_larval(q))
			continue;
		if (!strcmp(q->cra_driver_name, name)) {
			test = (struct crypto_larval *)q;
			break;
		}
	}
	if (!test) {
		pr_err("alg: Unexpected test result for %s: %d\n", name, err);
		up_write(&crypto_alg_sem);
		return;
	}

	test->alg.cra_flags |= CRYPTO_ALG_DEAD;
	alg = test->result_alg;
	if (err || !crypto_alg_listed(alg))
		goto complete;

	alg->cra_flags |= CRYPTO_ALG_TESTED;

	// A better implementation still under test takes the waiting lookups itself.
	list_for_each_entry(q, &crypto_alg_list, cra_list) {
		if (crypto_is_moribund(q) || !crypto_is_larval(q))
			continue;
		if (strcmp(alg->cra_name, q->cra_name))
			continue;
		if (q->cra_priority > alg->cra_priority) {
			best = false;
			break;
		}
	}

	list_for_each_entry(q, &crypto_alg_list, cra_list) {
		if (q == alg || crypto_is_moribund(q))
			continue;
		if (crypto_is_larval(q)) {
			struct crypto_larval *larval = (struct crypto_larval *)q;
			if (strcmp(alg->cra_name, q->cra_name) && strcmp(alg->cra_driver_name, q->cra_name))
				continue;
			if (larval->result_alg)
				continue;
			if ((q->cra_flags ^ alg->cra_flags) & larval->mask)
				continue;
			if (best && crypto_mod_get(alg))
				larval->result_alg = alg;
			else
				larval->result_alg = (struct crypto_alg *)ERR_PTR(-EAGAIN);
			continue;
		}
		if (strcmp(alg->cra_name, q->cra_name))
			continue;
		if (strcmp(alg->cra_driver_name, q->cra_driver_name) && q->cra_priority > alg->cra_priority)
			continue;
		crypto_remove_spawns(q, &list, alg);
	}

complete:
	complete_all(&test->completion);
	up_write(&crypto_alg_sem);
	crypto_remove_final(&list);
}
EXPORT_SYMBOL_GPL(crypto_alg_tested);

int crypto_register_alg(struct crypto_alg *alg)
{
	alg->cra_flags &= ~CRYPTO_ALG_DEAD;
	int err = crypto_check_alg(alg);
	if (err)
		return err;
	down_write(&crypto_alg_sem);
	struct crypto_larval *larval = __crypto_register_alg(alg);
	up_write(&crypto_alg_sem);
	if (IS_ERR(larval))
		return (int)PTR_ERR(larval);
	crypto_wait_for_test(larval);
	return 0;
}
EXPORT_SYMBOL_GPL(crypto_register_alg);

int crypto_unregister_alg(struct crypto_alg *alg)
{
	CRYPTO_ALG_LIST_HEAD(list);
	down_write(&crypto_alg_sem);
	int ret = crypto_remove_alg(alg, &list);
	up_write(&crypto_alg_sem);
	if (ret)
		return ret;
	// Callers unregister only what no transform or lookup still holds.
	WARN_ON(refcount_read(&alg->cra_refcnt) != 1);
	if (alg->cra_destroy)
		alg->cra_destroy(alg);
	crypto_remove_final(&list);
	return 0;
}
EXPORT_SYMBOL_GPL(crypto_unregister_alg);

int crypto_register_algs(struct crypto_alg *algs, int count)
{
	return crypto_register_array(algs, count, crypto_register_alg, crypto_unregister_alg);
}
EXPORT_SYMBOL_GPL(crypto_register_algs);

int crypto_unregister_algs(struct crypto_alg *algs, int count)
{
	for (int i = 0; i < count; i++) {
		int ret = crypto_unregister_alg(&algs[i]);
		if (ret)
			pr_err("Failed to unregister %s %s: %d\n", algs[i].cra_driver_name, algs[i].cra_name, ret);
	}
	return 0;
}
EXPORT_SYMBOL_GPL(crypto_unregister_algs);

int crypto_register_template(struct crypto_template *tmpl)
{
	struct crypto_template *q;
	int err = -EEXIST;
	down_write(&crypto_alg_sem);
	list_for_each_entry(q, &crypto_templates, list) {
		if (q == tmpl)
			goto out;
	}
	list_add(&tmpl->list, &crypto_templates);
	err = 0;
out:
	up_write(&crypto_alg_sem);
	return err;
}
EXPORT_SYMBOL_GPL(crypto_register_template);

int crypto_register_templates(struct crypto_template *tmpls, int count)
{
	return crypto_register_array(tmpls, count, crypto_register_template, crypto_unregister_template);
}
EXPORT_SYMBOL_GPL(crypto_register_templates);

void crypto_unregister_template(struct crypto_template *tmpl)
{
	CRYPTO_ALG_LIST_HEAD(users);
	struct crypto_instance *inst;
	struct hlist_node *n;

	down_write(&crypto_alg_sem);
	BUG_ON(list_empty(&tmpl->list));
	list_del_init(&tmpl->list);
	hlist_for_each_entry(inst, &tmpl->instances, list) {
		int err = crypto_remove_alg(&inst->alg, &users);
		BUG_ON(err);
	}
	up_write(&crypto_alg_sem);

	hlist_for_each_entry_safe(inst, n, &tmpl->instances, list) {
		WARN_ON(refcount_read(&inst->alg.cra_refcnt) != 1);
		crypto_free_instance(inst);
	}
	crypto_remove_final(&users);
}
EXPORT_SYMBOL_GPL(crypto_unregister_template);

void crypto_unregister_templates(struct crypto_template *tmpls, int count)
{
	for (int i = count - 1; i >= 0; --i)
		crypto_unregister_template(&tmpls[i]);
}
EXPORT_SYMBOL_GPL(crypto_unregister_templates);

struct crypto_template *crypto_lookup_template(const char *name)
{
	struct crypto_template *tmpl = __crypto_lookup_template(name);
	if (tmpl)
		return tmpl;
	request_module("crypto-%s", name);
	return __crypto_lookup_template(name);
}
EXPORT_SYMBOL_GPL(crypto_lookup_template);

int crypto_register_instance(struct crypto_template *tmpl, struct crypto_instance *inst)
{
	int err = crypto_check_alg(&inst->alg);
	if (err)
		return err;
	inst->alg.cra_module = tmpl->module;
	inst->alg.cra_flags |= CRYPTO_ALG_INSTANCE;

	down_write(&crypto_alg_sem);
	struct crypto_larval *larval = __crypto_register_alg(&inst->alg);
	if (!IS_ERR(larval)) {
		hlist_add_head(&inst->list, &tmpl->instances);
		inst->tmpl = tmpl;
	}
	up_write(&crypto_alg_sem);
	if (IS_ERR(larval))
		return (int)PTR_ERR(larval);
	crypto_wait_for_test(larval);
	return 0;
}
EXPORT_SYMBOL_GPL(crypto_register_instance);

int crypto_unregister_instance(struct crypto_instance *inst)
{
	CRYPTO_ALG_LIST_HEAD(list);
	down_write(&crypto_alg_sem);
	crypto_remove_spawns(&inst->alg, &list, nullptr);
	crypto_remove_instance(inst, &list);
	up_write(&crypto_alg_sem);
	crypto_remove_final(&list);
	return 0;
}
EXPORT_SYMBOL_GPL(crypto_unregister_instance);

int crypto_init_spawn(struct crypto_spawn *spawn, struct crypto_alg *alg, struct crypto_instance *inst, u32 mask)
{
	if (WARN_ON_ONCE(!inst))
		return -EINVAL;
	spawn->inst = inst;
	spawn->mask = mask;
	int err = -EAGAIN;
	down_write(&crypto_alg_sem);
	if (!crypto_is_moribund(alg)) {
		list_add(&spawn->list, &alg->cra_users);
		spawn->alg = alg;
		err = 0;
	}
	up_write(&crypto_alg_sem);
	return err;
}
EXPORT_SYMBOL_GPL(crypto_init_spawn);

int crypto_init_spawn2(struct crypto_spawn *spawn, struct crypto_alg *alg, struct crypto_instance *inst,
		       const struct crypto_type *frontend)
{
	if ((alg->cra_flags ^ frontend->type) & frontend->maskset)
		return -EINVAL;
	spawn->frontend = frontend;
	return crypto_init_spawn(spawn, alg, inst, frontend->maskset);
}
EXPORT_SYMBOL_GPL(crypto_init_spawn2);

int crypto_grab_spawn(struct crypto_spawn *spawn, const char *name, u32 type, u32 mask)
{
	struct crypto_alg *alg = crypto_find_alg(name, spawn->frontend, type, mask);
	if (IS_ERR(alg))
		return (int)PTR_ERR(alg);
	int err = crypto_init_spawn(spawn, alg, spawn->inst, mask);
	crypto_mod_put(alg);
	return err;
}
EXPORT_SYMBOL_GPL(crypto_grab_spawn);

void crypto_drop_spawn(struct crypto_spawn *spawn)
{
	down_write(&crypto_alg_sem);
	if (spawn->alg)
		list_del(&spawn->list);
	up_write(&crypto_alg_sem);
}
EXPORT_SYMBOL_GPL(crypto_drop_spawn);

struct crypto_tfm *crypto_spawn_tfm(struct crypto_spawn *spawn, u32 type, u32 mask)
{
	struct crypto_alg *alg = crypto_spawn_alg(spawn);
	if (IS_ERR(alg))
		return (struct crypto_tfm *)alg;
	struct crypto_tfm *tfm = (struct crypto_tfm *)ERR_PTR(-EINVAL);
	if (unlikely((alg->cra_flags ^ type) & mask))
		goto out_put_alg;
	tfm = __crypto_alloc_tfm(alg, type, mask);
	if (IS_ERR(tfm))
		goto out_put_alg;
	return tfm;
out_put_alg:
	crypto_mod_put(alg);
	return tfm;
}
EXPORT_SYMBOL_GPL(crypto_spawn_tfm);

void *crypto_spawn_tfm2(struct crypto_spawn *spawn)
{
	struct crypto_alg *alg = crypto_spawn_alg(spawn);
	if (IS_ERR(alg))
		return alg;
	void *tfm = crypto_create_tfm(alg, spawn->frontend);
	if (IS_ERR(tfm))
		crypto_mod_put(alg);
	return tfm;
}
EXPORT_SYMBOL_GPL(crypto_spawn_tfm2);

int crypto_register_notifier(struct notifier_block *nb)
{
	return blocking_notifier_chain_register(&crypto_chain, nb);
}
EXPORT_SYMBOL_GPL(crypto_register_notifier);

int crypto_unregister_notifier(struct notifier_block *nb)
{
	return blocking_notifier_chain_unregister(&crypto_chain, nb);
}
EXPORT_SYMBOL_GPL(crypto_unregister_notifier);

struct crypto_attr_type *crypto_get_attr_type(struct rtattr **tb)
{
	struct rtattr *rta = tb[0];
	if (!rta)
		return (struct crypto_attr_type *)ERR_PTR(-ENOENT);
	if (RTA_PAYLOAD(rta) < (int)sizeof(struct crypto_attr_type))
		return (struct crypto_attr_type *)ERR_PTR(-EINVAL);
	if (rta->rta_type != CRYPTOA_TYPE)
		return (struct crypto_attr_type *)ERR_PTR(-EINVAL);
	return (struct crypto_attr_type *)RTA_DATA(rta);
}
EXPORT_SYMBOL_GPL(crypto_get_attr_type);

int crypto_check_attr_type(struct rtattr **tb, u32 type)
{
	struct crypto_attr_type *algt = crypto_get_attr_type(tb);
	if (IS_ERR(algt))
		return (int)PTR_ERR(algt);
	if ((algt->type ^ type) & algt->mask)
		return -EINVAL;
	return 0;
}
EXPORT_SYMBOL_GPL(crypto_check_attr_type);

const char *crypto_attr_alg_name(struct rtattr *rta)
{
	if (!rta)
		return (const char *)ERR_PTR(-ENOENT);
	if (RTA_PAYLOAD(rta) < (int)sizeof(struct crypto_attr_alg))
		return (const char *)ERR_PTR(-EINVAL);
	if (rta->rta_type != CRYPTOA_ALG)
		return (const char *)ERR_PTR(-EINVAL);
	struct crypto_attr_alg *alga = (struct crypto_attr_alg *)RTA_DATA(rta);
	alga->name[CRYPTO_MAX_ALG_NAME - 1] = 0;
	return alga->name;
}
EXPORT_SYMBOL_GPL(crypto_attr_alg_name);

struct crypto_alg *crypto_attr_alg2(struct rtattr *rta, const struct crypto_type *frontend, u32 type, u32 mask)
{
	const char *name = crypto_attr_alg_name(rta);
	if (IS_ERR(name))
		return (struct crypto_alg *)name;
	return crypto_find_alg(name, frontend, type, mask);
}
EXPORT_SYMBOL_GPL(crypto_attr_alg2);

int crypto_attr_u32(struct rtattr *rta, u32 *num)
{
	if (!rta)
		return -ENOENT;
	if (RTA_PAYLOAD(rta) < (int)sizeof(struct crypto_attr_u32))
		return -EINVAL;
	if (rta->rta_type != CRYPTOA_U32)
		return -EINVAL;
	*num = ((struct crypto_attr_u32 *)RTA_DATA(rta))->num;
	return 0;
}
EXPORT_SYMBOL_GPL(crypto_attr_u32);

int crypto_inst_setname(struct crypto_instance *inst, const char *name, struct crypto_alg *alg)
{
	if (snprintf(inst->alg.cra_name, CRYPTO_MAX_ALG_NAME, "%s(%s)", name, alg->cra_name) >= CRYPTO_MAX_ALG_NAME)
		return -ENAMETOOLONG;
	if (snprintf(inst->alg.cra_driver_name, CRYPTO_MAX_ALG_NAME, "%s(%s)", name, alg->cra_driver_name) >=
	    CRYPTO_MAX_ALG_NAME)
		return -ENAMETOOLONG;
	return 0;
}
EXPORT_SYMBOL_GPL(crypto_inst_setname);

void *crypto_alloc_instance(const char *name, struct crypto_alg *alg, unsigned int head)
{
	char *p = (char *)kzalloc(head + sizeof(struct crypto_instance) + sizeof(struct crypto_spawn), GFP_KERNEL);
	if (!p)
		return ERR_PTR(-ENOMEM);
	struct crypto_instance *inst = (struct crypto_instance *)(p + head);
	int err = crypto_inst_setname(inst, name, alg);
	if (err) {
		kfree(p);
		return ERR_PTR(err);
	}
	return p;
}
EXPORT_SYMBOL_GPL(crypto_alloc_instance);

unsigned int crypto_alg_extsize(struct crypto_alg *alg)
{
	return alg->cra_ctxsize + (alg->cra_alignmask & ~(CRYPTO_MINALIGN - 1));
}
EXPORT_SYMBOL_GPL(crypto_alg_extsize);

int crypto_type_has_alg(const char *name, const struct crypto_type *frontend, u32 type, u32 mask)
{
	struct crypto_alg *alg = crypto_find_alg(name, frontend, type, mask);
	if (IS_ERR(alg))
		return 0;
	crypto_mod_put(alg);
	return 1;
}
EXPORT_SYMBOL_GPL(crypto_type_has_alg);
