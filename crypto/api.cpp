// The registry's spine: one list of algorithm descriptors searched by name and priority,
// larvals that make a lookup wait while the manager builds or tests what it asked for, and
// the allocation and release of transforms.
#include "internal.h"

#include <ombri/crypto/algapi.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/export.h>
#include <ombri/kmod.h>
#include <ombri/module.h>
#include <ombri/sched.h>
#include <ombri/sched/signal.h>
#include <ombri/slab.h>
#include <ombri/string.h>

// Walks over the list form the head into an algorithm record, so it has that record's
// alignment (the list link is the record's first field).
struct list_head crypto_alg_list CRYPTO_MINALIGN_ATTR = LIST_HEAD_INIT(crypto_alg_list);
EXPORT_SYMBOL_GPL(crypto_alg_list);
// Guards crypto_alg_list: the lookups here take it shared, while adding or unlinking a larval and
// marking an algorithm dying take it exclusively.
DECLARE_RWSEM(crypto_alg_sem);
EXPORT_SYMBOL_GPL(crypto_alg_sem);
BLOCKING_NOTIFIER_HEAD(crypto_chain);
EXPORT_SYMBOL_GPL(crypto_chain);

namespace {
// A larval satisfied by nobody gives up after a minute (250 ticks a second).
constexpr unsigned long crypto_larval_timeout = 60 * 250;

struct crypto_alg *crypto_larval_wait(struct crypto_alg *alg);
} // namespace

// A reference is a pair: one on the module, so that its code stays loaded, and one on the record.
// Null means the module could not be held, and the record's count is then untouched. Release both
// with crypto_mod_put.
struct crypto_alg *crypto_mod_get(struct crypto_alg *alg)
{
	if (!try_module_get(alg->cra_module))
		return nullptr;
	refcount_inc(&alg->cra_refcnt);
	return alg;
}
EXPORT_SYMBOL_GPL(crypto_mod_get);

void crypto_mod_put(struct crypto_alg *alg)
{
	// Read before the count drops, because cra_destroy may free alg, as crypto_larval_destroy
	// does.
	struct module *module = alg->cra_module;
	if (refcount_dec_and_test(&alg->cra_refcnt) && alg->cra_destroy)
		alg->cra_destroy(alg);
	module_put(module);
}
EXPORT_SYMBOL_GPL(crypto_mod_put);

// The caller must hold crypto_alg_sem. Returns a referenced entry or null. A driver-name match
// ends the search whatever its priority; otherwise the highest cra_priority with a matching
// cra_name wins, and on a tie the entry met first stays.
struct crypto_alg *__crypto_alg_lookup(const char *name, u32 type, u32 mask)
{
	struct crypto_alg *alg = nullptr;
	// Below the -1 that crypto_larval_alloc gives a larval, so a larval can still match by
	// cra_name when nothing better is listed.
	int best = -2;
	struct crypto_alg *q;
	list_for_each_entry(q, &crypto_alg_list, cra_list) {
		if (crypto_is_moribund(q))
			continue;
		// A flag that differs from type rules the entry out only if mask holds that bit; other
		// differences are ignored.
		if ((q->cra_flags ^ type) & mask)
			continue;
		// A larval requested with another mask may end in an algorithm this caller cannot use, so
		// such a larval is shared only between equal masks.
		if (crypto_is_larval(q) && !crypto_is_test_larval((struct crypto_larval *)q) &&
		    ((struct crypto_larval *)q)->mask != mask)
			continue;
		bool exact = !strcmp(q->cra_driver_name, name);
		bool fuzzy = !strcmp(q->cra_name, name);
		if (!exact && !(fuzzy && q->cra_priority > best))
			continue;
		// The new reference is taken before the old one is dropped, so if the module cannot be
		// held the previous best stays.
		if (!crypto_mod_get(q))
			continue;
		best = q->cra_priority;
		if (alg)
			crypto_mod_put(alg);
		alg = q;
		if (exact)
			break;
	}
	return alg;
}

namespace {

void crypto_larval_destroy(struct crypto_alg *alg)
{
	struct crypto_larval *larval = (struct crypto_larval *)alg;
	if (!IS_ERR_OR_NULL(larval->result_alg))
		crypto_mod_put(larval->result_alg);
	kfree(larval);
}

struct crypto_alg *crypto_alg_lookup_once(const char *name, u32 type, u32 mask)
{
	down_read(&crypto_alg_sem);
	struct crypto_alg *alg = __crypto_alg_lookup(name, type, mask);
	up_read(&crypto_alg_sem);
	return alg;
}

// Tested implementations first; an untested one that is no larval failed its test.
struct crypto_alg *crypto_alg_find_tested(const char *name, u32 type, u32 mask)
{
	// A caller that names CRYPTO_ALG_TESTED in type or mask gets a single lookup with exactly its
	// own bits.
	if ((type | mask) & CRYPTO_ALG_TESTED)
		return crypto_alg_lookup_once(name, type, mask);
	struct crypto_alg *alg =
		crypto_alg_lookup_once(name, type | CRYPTO_ALG_TESTED, mask | CRYPTO_ALG_TESTED);
	if (alg)
		return alg;
	alg = crypto_alg_lookup_once(name, type, mask);
	if (alg && !crypto_is_larval(alg)) {
		crypto_mod_put(alg);
		return (struct crypto_alg *)ERR_PTR(-ELIBBAD);
	}
	return alg;
}

struct crypto_alg *crypto_larval_add(const char *name, u32 type, u32 mask)
{
	struct crypto_larval *larval = crypto_larval_alloc(name, type, mask);
	if (IS_ERR(larval))
		return (struct crypto_alg *)larval;
	// One reference belongs to the list and is dropped by crypto_larval_kill. The other belongs to
	// the caller and is dropped by crypto_larval_wait, or directly by crypto_alg_mod_lookup when
	// no listener takes the request.
	refcount_set(&larval->alg.cra_refcnt, 2);

	down_write(&crypto_alg_sem);
	// Searched again under the write lock, because another task may have added a match since the
	// earlier lookup, and a second larval would start the same build twice.
	struct crypto_alg *alg = __crypto_alg_lookup(name, type, mask);
	if (!alg) {
		alg = &larval->alg;
		list_add(&alg->cra_list, &crypto_alg_list);
	}
	up_write(&crypto_alg_sem);

	if (alg != &larval->alg) {
		// This larval was never on the list and nobody else has seen it, so it is freed directly
		// despite its count of 2.
		kfree(larval);
		if (crypto_is_larval(alg))
			alg = crypto_larval_wait(alg);
	}
	return alg;
}

// Uses up the caller's larval reference on every path and returns either an algorithm with a
// reference of its own or an error pointer. -EAGAIN makes crypto_alloc_retrying look up again;
// -ENOENT means the wait ended with no result.
struct crypto_alg *crypto_larval_wait(struct crypto_alg *alg)
{
	struct crypto_larval *larval = (struct crypto_larval *)alg;
	long timeout = wait_for_completion_killable_timeout(&larval->completion, crypto_larval_timeout);

	alg = larval->result_alg;
	if (timeout < 0)
		alg = (struct crypto_alg *)ERR_PTR(-EINTR);
	else if (!timeout)
		alg = (struct crypto_alg *)ERR_PTR(-ETIMEDOUT);
	else if (!alg)
		alg = (struct crypto_alg *)ERR_PTR(-ENOENT);
	else if (IS_ERR(alg))
		;
	else if (crypto_is_test_larval(larval) && !(alg->cra_flags & CRYPTO_ALG_TESTED))
		alg = (struct crypto_alg *)ERR_PTR(-EAGAIN);
	else if (!crypto_mod_get(alg))
		alg = (struct crypto_alg *)ERR_PTR(-EAGAIN);
	// Dropped last: the larval's own reference keeps result_alg alive until crypto_mod_get has
	// taken one for the caller.
	crypto_mod_put(&larval->alg);
	return alg;
}

struct crypto_alg *crypto_larval_lookup(const char *name, u32 type, u32 mask)
{
	if (!name)
		return (struct crypto_alg *)ERR_PTR(-ENOENT);
	// These two bits describe an entry's state. Left in mask, CRYPTO_ALG_LARVAL could hide the
	// very larvals this lookup has to wait on.
	type &= ~(CRYPTO_ALG_LARVAL | CRYPTO_ALG_DEAD);
	mask &= ~(CRYPTO_ALG_LARVAL | CRYPTO_ALG_DEAD);

	struct crypto_alg *alg = crypto_alg_find_tested(name, type, mask);
	if (!alg && !(mask & CRYPTO_NOLOAD)) {
		request_module("crypto-%s", name);
		// Skipped only when mask covers CRYPTO_ALG_NEED_FALLBACK and type leaves it clear, that
		// is, when the caller wants an implementation that needs no fallback.
		if (!((type ^ CRYPTO_ALG_NEED_FALLBACK) & mask & CRYPTO_ALG_NEED_FALLBACK))
			request_module("crypto-%s-all", name);
		alg = crypto_alg_find_tested(name, type, mask);
	}
	if (!IS_ERR_OR_NULL(alg) && crypto_is_larval(alg))
		alg = crypto_larval_wait(alg);
	else if (!alg)
		alg = crypto_larval_add(name, type, mask);
	return alg;
}

// The part of an alignment mask that kmalloc's own alignment does not already give.
unsigned int crypto_ctxsize_extra(const struct crypto_alg *alg)
{
	// With a CRYPTO_MINALIGN of 8, a mask of 63 gives 56 spare bytes for moving the context up to
	// a 64-byte boundary, while a mask of 7 gives 0.
	return alg->cra_alignmask & ~(CRYPTO_MINALIGN - 1);
}

// 0 for an algorithm of no kind the typeless path serves.
unsigned int crypto_ctxsize(struct crypto_alg *alg, u32 type, u32 mask, bool *ok)
{
	const struct crypto_type *type_obj = alg->cra_type;
	unsigned int len = crypto_ctxsize_extra(alg);
	*ok = true;
	if (type_obj)
		return len + type_obj->ctxsize(alg, type, mask);
	switch (alg->cra_flags & CRYPTO_ALG_TYPE_MASK) {
	case CRYPTO_ALG_TYPE_CIPHER:
	case CRYPTO_ALG_TYPE_COMPRESS:
		return len + alg->cra_ctxsize;
	default:
		*ok = false;
		return 0;
	}
}

int crypto_init_ops(struct crypto_tfm *tfm, u32 type, u32 mask)
{
	const struct crypto_type *type_obj = tfm->__crt_alg->cra_type;
	if (type_obj)
		return type_obj->init(tfm, type, mask);
	switch (crypto_tfm_alg_type(tfm)) {
	case CRYPTO_ALG_TYPE_CIPHER:
		return crypto_init_cipher_ops(tfm);
	case CRYPTO_ALG_TYPE_COMPRESS:
		return crypto_init_compress_ops(tfm);
	default:
		return -EINVAL;
	}
}

void crypto_exit_ops(struct crypto_tfm *tfm)
{
	if (tfm->__crt_alg->cra_type && tfm->exit)
		tfm->exit(tfm);
}

// The last steps of every construction: the algorithm's own constructor unless the type
// set up its own teardown, and on failure the undoing; a constructor that asks for a retry
// marks its algorithm dying so that the next lookup passes it by.
int crypto_construct(struct crypto_tfm *tfm, int err)
{
	struct crypto_alg *alg = tfm->__crt_alg;
	if (!err && !tfm->exit && alg->cra_init) {
		err = alg->cra_init(tfm);
		if (err)
			crypto_exit_ops(tfm);
	}
	if (err == -EAGAIN)
		crypto_alg_mark_dying(alg);
	return err;
}

// Look up, then allocate; a lookup or allocation that asks for a retry starts again,
// unless the caller is being killed. The transform keeps the lookup's reference.
template <typename Lookup, typename Alloc> void *crypto_alloc_retrying(Lookup lookup, Alloc alloc)
{
	for (;;) {
		struct crypto_alg *alg = lookup();
		int err;
		if (IS_ERR(alg)) {
			err = (int)PTR_ERR(alg);
		} else {
			void *tfm = alloc(alg);
			if (!IS_ERR(tfm))
				return tfm;
			crypto_mod_put(alg);
			err = (int)PTR_ERR(tfm);
		}
		if (err != -EAGAIN)
			return ERR_PTR(err);
		if (fatal_signal_pending(current))
			return ERR_PTR(-EINTR);
	}
}

} // namespace

struct crypto_larval *crypto_larval_alloc(const char *name, u32 type, u32 mask)
{
	struct crypto_larval *larval = (struct crypto_larval *)kzalloc(sizeof(*larval), GFP_KERNEL);
	if (!larval)
		return (struct crypto_larval *)ERR_PTR(-ENOMEM);
	larval->mask = mask;
	larval->alg.cra_flags = CRYPTO_ALG_LARVAL | type;
	larval->alg.cra_priority = -1;
	larval->alg.cra_destroy = crypto_larval_destroy;
	crypto_copy_name(larval->alg.cra_name, name);
	init_completion(&larval->completion);
	return larval;
}
EXPORT_SYMBOL_GPL(crypto_larval_alloc);

void crypto_larval_kill(struct crypto_alg *alg)
{
	struct crypto_larval *larval = (struct crypto_larval *)alg;
	down_write(&crypto_alg_sem);
	// Unlinked before the waiters wake, so that a waiter that looks up again does not find this
	// larval.
	list_del(&alg->cra_list);
	up_write(&crypto_alg_sem);
	complete_all(&larval->completion);
	crypto_mod_put(alg);
}
EXPORT_SYMBOL_GPL(crypto_larval_kill);

int crypto_probing_notify(unsigned long val, void *v)
{
	int ok = blocking_notifier_call_chain(&crypto_chain, val, v);
	// NOTIFY_DONE means no listener took the event, as happens when the manager is not loaded yet.
	// It gets one more chance after the module request, and the second answer is final.
	if (ok == NOTIFY_DONE) {
		request_module("cryptomgr");
		ok = blocking_notifier_call_chain(&crypto_chain, val, v);
	}
	return ok;
}
EXPORT_SYMBOL_GPL(crypto_probing_notify);

struct crypto_alg *crypto_alg_mod_lookup(const char *name, u32 type, u32 mask)
{
	// Internal building blocks match only callers that name them in their type.
	if (!((type | mask) & CRYPTO_ALG_INTERNAL))
		mask |= CRYPTO_ALG_INTERNAL;

	struct crypto_alg *larval = crypto_larval_lookup(name, type, mask);
	// A larval that comes back here was newly added by crypto_larval_add for this task, since one
	// found on the list has already been waited on. This task must therefore announce it and later
	// remove it.
	if (IS_ERR(larval) || !crypto_is_larval(larval))
		return larval;

	struct crypto_alg *alg;
	if (crypto_probing_notify(CRYPTO_MSG_ALG_REQUEST, larval) == NOTIFY_STOP) {
		alg = crypto_larval_wait(larval);
	} else {
		crypto_mod_put(larval);
		alg = (struct crypto_alg *)ERR_PTR(-ENOENT);
	}
	// Both branches above gave up the caller's reference; the list's reference is what keeps
	// larval valid until this call.
	crypto_larval_kill(larval);
	return alg;
}
EXPORT_SYMBOL_GPL(crypto_alg_mod_lookup);

void crypto_alg_mark_dying(struct crypto_alg *alg)
{
	down_write(&crypto_alg_sem);
	alg->cra_flags |= CRYPTO_ALG_DYING;
	up_write(&crypto_alg_sem);
}

void crypto_shoot_alg(struct crypto_alg *alg) { crypto_alg_mark_dying(alg); }
EXPORT_SYMBOL_GPL(crypto_shoot_alg);

struct crypto_tfm *__crypto_alloc_tfm(struct crypto_alg *alg, u32 type, u32 mask)
{
	bool ok;
	unsigned int tfm_size = sizeof(struct crypto_tfm) + crypto_ctxsize(alg, type, mask, &ok);
	// An algorithm of no kind the typeless path knows: nothing to set up.
	if (!ok)
		return (struct crypto_tfm *)ERR_PTR(-EINVAL);
	struct crypto_tfm *tfm = (struct crypto_tfm *)kzalloc(tfm_size, GFP_KERNEL);
	if (!tfm)
		return (struct crypto_tfm *)ERR_PTR(-ENOMEM);
	tfm->__crt_alg = alg;
	int err = crypto_construct(tfm, crypto_init_ops(tfm, type, mask));
	if (err) {
		kfree(tfm);
		return (struct crypto_tfm *)ERR_PTR(err);
	}
	return tfm;
}
EXPORT_SYMBOL_GPL(__crypto_alloc_tfm);

struct crypto_tfm *crypto_alloc_base(const char *alg_name, u32 type, u32 mask)
{
	return (struct crypto_tfm *)crypto_alloc_retrying(
		[&] { return crypto_alg_mod_lookup(alg_name, type, mask); },
		[&](struct crypto_alg *alg) { return (void *)__crypto_alloc_tfm(alg, type, mask); });
}
EXPORT_SYMBOL_GPL(crypto_alloc_base);

void *crypto_create_tfm(struct crypto_alg *alg, const struct crypto_type *frontend)
{
	unsigned int tfmsize = frontend->tfmsize;
	// One block holds the frontend's part first, then crypto_tfm, then the context. Callers get
	// the start of the block while init_tfm gets the crypto_tfm inside it, so freeing needs the
	// start and not the inner pointer.
	unsigned int total = tfmsize + (unsigned int)sizeof(struct crypto_tfm) + frontend->extsize(alg);
	char *mem = (char *)kzalloc(total, GFP_KERNEL);
	if (!mem)
		return ERR_PTR(-ENOMEM);
	struct crypto_tfm *tfm = (struct crypto_tfm *)(mem + tfmsize);
	tfm->__crt_alg = alg;
	int err = crypto_construct(tfm, frontend->init_tfm(tfm));
	if (err) {
		kfree(mem);
		return ERR_PTR(err);
	}
	return mem;
}
EXPORT_SYMBOL_GPL(crypto_create_tfm);

struct crypto_alg *crypto_find_alg(const char *alg_name, const struct crypto_type *frontend, u32 type, u32 mask)
{
	if (frontend) {
		// The caller's bits are cut to those in maskclear before the frontend's own are added:
		// with maskclear ~0xf and frontend type 5, a requested type of 0x83 becomes 0x85.
		type &= frontend->maskclear;
		mask &= frontend->maskclear;
		type |= frontend->type;
		mask |= frontend->maskset;
	}
	return crypto_alg_mod_lookup(alg_name, type, mask);
}
EXPORT_SYMBOL_GPL(crypto_find_alg);

void *crypto_alloc_tfm(const char *alg_name, const struct crypto_type *frontend, u32 type, u32 mask)
{
	return crypto_alloc_retrying([&] { return crypto_find_alg(alg_name, frontend, type, mask); },
				     [&](struct crypto_alg *alg) { return crypto_create_tfm(alg, frontend); });
}
EXPORT_SYMBOL_GPL(crypto_alloc_tfm);

void crypto_destroy_tfm(void *mem, struct crypto_tfm *tfm)
{
	if (IS_ERR_OR_NULL(mem))
		return;
	struct crypto_alg *alg = tfm->__crt_alg;
	// The same condition under which crypto_construct ran cra_init: if the type installed
	// tfm->exit, that hook does the teardown instead.
	if (!tfm->exit && alg->cra_exit)
		alg->cra_exit(tfm);
	crypto_exit_ops(tfm);
	crypto_mod_put(alg);
	// The context may hold a key schedule.
	kzfree(mem);
}
EXPORT_SYMBOL_GPL(crypto_destroy_tfm);

// Runs the full lookup, so it can load modules, have the algorithm built and sleep; the reference
// it obtains is dropped at once.
int crypto_has_alg(const char *name, u32 type, u32 mask)
{
	struct crypto_alg *alg = crypto_alg_mod_lookup(name, type, mask);
	if (IS_ERR(alg))
		return 0;
	crypto_mod_put(alg);
	return 1;
}
EXPORT_SYMBOL_GPL(crypto_has_alg);

void crypto_req_done(struct crypto_async_request *req, int err)
{
	struct crypto_wait *wait = (struct crypto_wait *)req->data;
	// A backlogged request has only started.
	if (err == -EINPROGRESS)
		return;
	// Stored before complete, so that a woken waiter finds the final result.
	wait->err = err;
	complete(&wait->completion);
}
EXPORT_SYMBOL_GPL(crypto_req_done);
