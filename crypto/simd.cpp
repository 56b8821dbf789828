// The asynchronous face of an internal SIMD skcipher ("__cbc-aes-ce" under "cbc(aes)") or
// AEAD: a request runs on the internal algorithm at once where the SIMD unit may be used, and
// goes to "cryptd" otherwise. An atomic caller also queues while cryptd holds requests of the
// same transform, so that it does not overtake them. The two families differ only in their
// types, which the two trait records below name.
#include "internal.h"

#include <ombri/bug.h>
#include <ombri/crypto/aead.h>
#include <ombri/crypto/cryptd.h>
#include <ombri/crypto/internal/simd.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/export.h>
#include <ombri/preempt.h>
#include <ombri/slab.h>
#include <ombri/sprintf.h>

// Builds wrapper algorithms around internal ones and routes their requests. Creation reads the
// inner algorithm's properties, registers a record with the operations that set_ops fills in, and
// returns that record, which is later freed through the same API. Each wrapper transform then
// allocates a cryptd transform by the stored inner name and passes keys to it. Every request is
// cloned into its own context and sent either to that transform or to the inner one borrowed from
// it. The table functions handle many algorithms at once, keeping their wrappers in an array
// supplied by the caller.
struct simd_skcipher_alg {
	const char *ialg_name;
	struct skcipher_alg alg;
};

// The algorithm is embedded rather than pointed to, so that simd_op_init can get from it back to
// the record with container_of. The name is a borrowed pointer.
struct simd_aead_alg {
	const char *ialg_name;
	struct aead_alg alg;
};

namespace {

// The templates below reach everything through F, so both families must offer the same names with
// matching meanings. What only one of them has, such as setauthsize, stays outside and is handled
// in set_ops.
struct skcipher_family {
	using alg = struct skcipher_alg;
	using tfm = struct crypto_skcipher;
	using request = struct skcipher_request;
	using cryptd = struct cryptd_skcipher;
	using simd = struct simd_skcipher_alg;
	static constexpr auto alloc = crypto_alloc_skcipher;
	static constexpr auto free_tfm = crypto_free_skcipher;
	static constexpr auto alg_of = crypto_skcipher_alg;
	static constexpr auto ctx = crypto_skcipher_ctx;
	static constexpr auto reqsize = crypto_skcipher_reqsize;
	static constexpr auto set_reqsize = crypto_skcipher_set_reqsize;
	static constexpr auto get_flags = crypto_skcipher_get_flags;
	static constexpr auto set_flags = crypto_skcipher_set_flags;
	static constexpr auto clear_flags = crypto_skcipher_clear_flags;
	static constexpr auto setkey = crypto_skcipher_setkey;
	static constexpr auto reqtfm = crypto_skcipher_reqtfm;
	static constexpr auto request_ctx = skcipher_request_ctx;
	static constexpr auto set_tfm = skcipher_request_set_tfm;
	static constexpr auto encrypt = crypto_skcipher_encrypt;
	static constexpr auto decrypt = crypto_skcipher_decrypt;
	static constexpr auto cryptd_alloc = cryptd_alloc_skcipher;
	static constexpr auto cryptd_child = cryptd_skcipher_child;
	static constexpr auto cryptd_queued = cryptd_skcipher_queued;
	static constexpr auto cryptd_free = cryptd_free_skcipher;
	static constexpr auto register_alg = crypto_register_skcipher;
	static constexpr auto unregister_alg = crypto_unregister_skcipher;
	static constexpr auto register_algs = crypto_register_skciphers;
	static constexpr auto unregister_algs = crypto_unregister_skciphers;
	// The family's own fields of the wrapper record.
	static void copy_sizes(alg *to, const alg *from)
	{
		to->ivsize = from->ivsize;
		to->chunksize = from->chunksize;
		to->min_keysize = from->min_keysize;
		to->max_keysize = from->max_keysize;
	}
};

struct aead_family {
	using alg = struct aead_alg;
	using tfm = struct crypto_aead;
	using request = struct aead_request;
	using cryptd = struct cryptd_aead;
	using simd = struct simd_aead_alg;
	static constexpr auto alloc = crypto_alloc_aead;
	static constexpr auto free_tfm = crypto_free_aead;
	static constexpr auto alg_of = crypto_aead_alg;
	static constexpr auto ctx = crypto_aead_ctx;
	static constexpr auto reqsize = crypto_aead_reqsize;
	static constexpr auto set_reqsize = crypto_aead_set_reqsize;
	static constexpr auto get_flags = crypto_aead_get_flags;
	static constexpr auto set_flags = crypto_aead_set_flags;
	static constexpr auto clear_flags = crypto_aead_clear_flags;
	static constexpr auto setkey = crypto_aead_setkey;
	static constexpr auto reqtfm = crypto_aead_reqtfm;
	static constexpr auto request_ctx = aead_request_ctx;
	static constexpr auto set_tfm = aead_request_set_tfm;
	static constexpr auto encrypt = crypto_aead_encrypt;
	static constexpr auto decrypt = crypto_aead_decrypt;
	static constexpr auto cryptd_alloc = cryptd_alloc_aead;
	static constexpr auto cryptd_child = cryptd_aead_child;
	static constexpr auto cryptd_queued = cryptd_aead_queued;
	static constexpr auto cryptd_free = cryptd_free_aead;
	static constexpr auto register_alg = crypto_register_aead;
	static constexpr auto unregister_alg = crypto_unregister_aead;
	static constexpr auto register_algs = crypto_register_aeads;
	static constexpr auto unregister_algs = crypto_unregister_aeads;
	static void copy_sizes(alg *to, const alg *from)
	{
		to->ivsize = from->ivsize;
		to->maxauthsize = from->maxauthsize;
		to->chunksize = from->chunksize;
	}
};

// A wrapper transform's context: the cryptd transform of the inner algorithm.
template <typename F> struct simd_ctx {
	typename F::cryptd *cryptd_tfm;
};
// The context is a single 64-bit pointer; sizeof of the same type is what registration uses as
// cra_ctxsize.
static_assert(sizeof(simd_ctx<skcipher_family>) == 8 && sizeof(simd_ctx<aead_family>) == 8);

// Preemption, bottom halves or interrupt work held off: the caller may not sleep.
bool caller_atomic() { return preempt_count() != 0; }

template <typename F> simd_ctx<F> *ctx_of(typename F::tfm *tfm) { return (simd_ctx<F> *)F::ctx(tfm); }

// Carries the caller's request flags down to the cryptd transform and the result flags back up, so
// the caller sees why a key was refused as if it had called the inner algorithm.
template <typename F> int simd_op_setkey(typename F::tfm *tfm, const u8 *key, unsigned int key_len)
{
	typename F::tfm *child = &ctx_of<F>(tfm)->cryptd_tfm->base;
	// Without the clear, request flags from an earlier call would linger, since set_flags only
	// adds bits.
	F::clear_flags(child, CRYPTO_TFM_REQ_MASK);
	F::set_flags(child, F::get_flags(tfm) & CRYPTO_TFM_REQ_MASK);
	int err = F::setkey(child, key, key_len);
	F::set_flags(tfm, F::get_flags(child) & CRYPTO_TFM_RES_MASK);
	return err;
}

// Only forwards the size; the wrapper's own context keeps no copy of it.
int simd_aead_op_setauthsize(struct crypto_aead *tfm, unsigned int authsize)
{
	return crypto_aead_setauthsize(&ctx_of<aead_family>(tfm)->cryptd_tfm->base, authsize);
}

// The caller's request, copied whole into its context and pointed at the path to take.
template <typename F> typename F::request *simd_subrequest(typename F::request *req)
{
	simd_ctx<F> *ctx = ctx_of<F>(F::reqtfm(req));
	auto *subreq = (typename F::request *)F::request_ctx(req);
	*subreq = *req;
	typename F::tfm *child;
	// The queue is checked only for atomic callers, so a sleepable caller with SIMD available runs
	// directly even when requests are waiting. For an atomic one, a single queued request is
	// enough to send it through cryptd.
	if (!crypto_simd_usable() || (caller_atomic() && F::cryptd_queued(ctx->cryptd_tfm)))
		child = &ctx->cryptd_tfm->base;
	else
		child = F::cryptd_child(ctx->cryptd_tfm);
	F::set_tfm(subreq, child);
	return subreq;
}

// The result is handed back as it comes: the direct path may finish at once, while the queued one
// normally answers -EINPROGRESS.
template <typename F> int simd_op_encrypt(typename F::request *req) { return F::encrypt(simd_subrequest<F>(req)); }
template <typename F> int simd_op_decrypt(typename F::request *req) { return F::decrypt(simd_subrequest<F>(req)); }

template <typename F> int simd_op_init(typename F::tfm *tfm)
{
	auto *salg = container_of(F::alg_of(tfm), typename F::simd, alg);
	// Internal algorithms are hidden from ordinary lookups, so the flag is set in both type and
	// mask to ask for one by name.
	typename F::cryptd *cryptd_tfm = F::cryptd_alloc(salg->ialg_name, CRYPTO_ALG_INTERNAL, CRYPTO_ALG_INTERNAL);
	if (IS_ERR(cryptd_tfm))
		return (int)PTR_ERR(cryptd_tfm);
	ctx_of<F>(tfm)->cryptd_tfm = cryptd_tfm;
	// The path is chosen per request, so the context must fit the larger of the two. If the inner
	// algorithm needs 100 bytes and cryptd 160, the wrapper asks for 160 plus one request
	// structure.
	unsigned int reqsize = F::reqsize(F::cryptd_child(cryptd_tfm));
	if (F::reqsize(&cryptd_tfm->base) > reqsize)
		reqsize = F::reqsize(&cryptd_tfm->base);
	F::set_reqsize(tfm, reqsize + (unsigned int)sizeof(typename F::request));
	return 0;
}

// The inner transform was borrowed through cryptd_child, so there is no second one to free.
template <typename F> void simd_op_exit(typename F::tfm *tfm) { F::cryptd_free(ctx_of<F>(tfm)->cryptd_tfm); }

// snprintf returns the length it wanted to write, without the terminator, so a value equal to the
// limit already means a cut name. Cutting silently could register an algorithm under a wrong name.
int copy_name(char *dst, const char *src)
{
	return snprintf(dst, CRYPTO_MAX_ALG_NAME, "%s", src) >= CRYPTO_MAX_ALG_NAME ? -ENAMETOOLONG : 0;
}

// "simd-" and the inner driver name, or -ENAMETOOLONG.
int simd_driver_name(char *drvname, const char *basename)
{
	// The prefix takes 5 characters and the terminator one, so an inner name of up to
	// CRYPTO_MAX_ALG_NAME - 6 fits.
	return snprintf(drvname, CRYPTO_MAX_ALG_NAME, "simd-%s", basename) >= CRYPTO_MAX_ALG_NAME ? -ENAMETOOLONG : 0;
}

// Overloaded on the algorithm type, so that simd_create_compat picks the right set without naming
// the family.
void set_ops(struct skcipher_alg *alg)
{
	using F = skcipher_family;
	alg->init = simd_op_init<F>;
	alg->exit = simd_op_exit<F>;
	alg->setkey = simd_op_setkey<F>;
	alg->encrypt = simd_op_encrypt<F>;
	alg->decrypt = simd_op_decrypt<F>;
}

void set_ops(struct aead_alg *alg)
{
	using F = aead_family;
	alg->init = simd_op_init<F>;
	alg->exit = simd_op_exit<F>;
	alg->setkey = simd_op_setkey<F>;
	alg->setauthsize = simd_aead_op_setauthsize;
	alg->encrypt = simd_op_encrypt<F>;
	alg->decrypt = simd_op_decrypt<F>;
}

// Returns a registered wrapper or an error pointer, not null. The inner algorithm must already be
// registered under basename, or the lookup at the start fails.
template <typename F> typename F::simd *simd_create_compat(const char *algname, const char *drvname, const char *basename)
{
	using simd = typename F::simd;
	// The inner transform only tells the inner algorithm's properties.
	typename F::tfm *tfm = F::alloc(basename, CRYPTO_ALG_INTERNAL, CRYPTO_ALG_INTERNAL | CRYPTO_ALG_ASYNC);
	if (IS_ERR(tfm))
		return (simd *)tfm;
	typename F::alg *ialg = F::alg_of(tfm);
	auto *salg = (simd *)kzalloc(sizeof(simd), GFP_KERNEL);
	int err = -ENOMEM;
	if (!salg)
		goto out_put_tfm;
	// Only the pointer is stored and simd_op_init reads it for each new transform, so the string
	// must outlive the wrapper.
	salg->ialg_name = basename;
	{
		// The braces end the scope of alg before the labels; C++ does not let the goto above jump
		// past an initialised variable that is still in scope.
		typename F::alg *alg = &salg->alg;
		err = copy_name(alg->base.cra_name, algname);
		if (!err)
			err = copy_name(alg->base.cra_driver_name, drvname);
		if (err)
			goto out_free_salg;
		// Async because requests may go through cryptd. INTERNAL is left out, so ordinary users
		// can find the wrapper.
		alg->base.cra_flags = CRYPTO_ALG_ASYNC;
		alg->base.cra_priority = ialg->base.cra_priority;
		alg->base.cra_blocksize = ialg->base.cra_blocksize;
		alg->base.cra_alignmask = ialg->base.cra_alignmask;
		alg->base.cra_module = ialg->base.cra_module;
		alg->base.cra_ctxsize = sizeof(simd_ctx<F>);
		F::copy_sizes(alg, ialg);
		set_ops(alg);
		err = F::register_alg(alg);
	}
	if (err)
		goto out_free_salg;
	// The lookup transform is held until here because ialg points to the algorithm behind it.
	F::free_tfm(tfm);
	return salg;
// Falls through to the next label, so a failure after the allocation releases both the record and
// the transform.
out_free_salg:
	kfree(salg);
out_put_tfm:
	F::free_tfm(tfm);
	return (simd *)ERR_PTR(err);
}

template <typename F> typename F::simd *simd_create(const char *algname, const char *basename)
{
	// The name can live on the stack, since simd_create_compat copies it into the record; basename
	// is kept as a pointer and cannot.
	char drvname[CRYPTO_MAX_ALG_NAME];
	int err = simd_driver_name(drvname, basename);
	if (err)
		return (typename F::simd *)ERR_PTR(err);
	return simd_create_compat<F>(algname, drvname, basename);
}

template <typename F> void simd_free(typename F::simd *salg)
{
	// Unregistering comes first because the algorithm lies inside the memory freed next.
	F::unregister_alg(&salg->alg);
	kfree(salg);
}

// Also cleans up after a partial registration: empty slots are skipped, and freed ones are set to
// null so that a second pass would not free them again.
template <typename F> void simd_unregister(typename F::alg *algs, int count, typename F::simd **simd_algs)
{
	F::unregister_algs(algs, count);
	for (int i = 0; i < count; i++) {
		if (simd_algs[i]) {
			simd_free<F>(simd_algs[i]);
			simd_algs[i] = nullptr;
		}
	}
}

// simd_algs must arrive with count null pointers, as the error path frees whatever is not null.
// The algs table must stay in place while the wrappers exist, since they point to the driver names
// in it.
template <typename F> int simd_register_compat(typename F::alg *algs, int count, typename F::simd **simd_algs)
{
	// The inner algorithms go in first because creating each wrapper looks its inner one up by
	// driver name.
	int err = F::register_algs(algs, count);
	if (err)
		return err;
	for (int i = 0; i < count; i++) {
		// The table's own promise: every entry is internal and named for it.
		BUG_ON(strncmp(algs[i].base.cra_name, "__", 2) || strncmp(algs[i].base.cra_driver_name, "__", 2));
		// Skipping two characters turns "__cbc(aes)" and "__cbc-aes-ce" into "cbc(aes)" and
		// "cbc-aes-ce"; the last argument keeps the prefix, as it names the inner algorithm.
		typename F::simd *simd = simd_create_compat<F>(algs[i].base.cra_name + 2, algs[i].base.cra_driver_name + 2,
							       algs[i].base.cra_driver_name);
		if (IS_ERR(simd)) {
			err = (int)PTR_ERR(simd);
			// Undoes the whole table. If entry 1 of 3 fails, the wrapper of entry 0 is freed,
			// slots 1 and 2 are still null, and all three inner algorithms are unregistered.
			simd_unregister<F>(algs, count, simd_algs);
			return err;
		}
		simd_algs[i] = simd;
	}
	return 0;
}

} // namespace

// For callers that need a particular driver name; simd_skcipher_create derives one from basename
// instead.
struct simd_skcipher_alg *simd_skcipher_create_compat(const char *algname, const char *drvname, const char *basename)
{
	return simd_create_compat<skcipher_family>(algname, drvname, basename);
}
EXPORT_SYMBOL_GPL(simd_skcipher_create_compat);

struct simd_skcipher_alg *simd_skcipher_create(const char *algname, const char *basename)
{
	return simd_create<skcipher_family>(algname, basename);
}
EXPORT_SYMBOL_GPL(simd_skcipher_create);

// Takes a wrapper from either create function. An error pointer must not be passed, as the record
// is used at once.
void simd_skcipher_free(struct simd_skcipher_alg *salg) { simd_free<skcipher_family>(salg); }
EXPORT_SYMBOL_GPL(simd_skcipher_free);

int simd_register_skciphers_compat(struct skcipher_alg *algs, int count, struct simd_skcipher_alg **simd_algs)
{
	return simd_register_compat<skcipher_family>(algs, count, simd_algs);
}
EXPORT_SYMBOL_GPL(simd_register_skciphers_compat);

// count and both arrays must be those given at registration, since slot i belongs to entry i.
void simd_unregister_skciphers(struct skcipher_alg *algs, int count, struct simd_skcipher_alg **simd_algs)
{
	simd_unregister<skcipher_family>(algs, count, simd_algs);
}
EXPORT_SYMBOL_GPL(simd_unregister_skciphers);

struct simd_aead_alg *simd_aead_create_compat(const char *algname, const char *drvname, const char *basename)
{
	return simd_create_compat<aead_family>(algname, drvname, basename);
}
EXPORT_SYMBOL_GPL(simd_aead_create_compat);

// The inner AEAD stays registered on its own account; freeing the wrapper does not remove it.
struct simd_aead_alg *simd_aead_create(const char *algname, const char *basename)
{
	return simd_create<aead_family>(algname, basename);
}
EXPORT_SYMBOL_GPL(simd_aead_create);

void simd_aead_free(struct simd_aead_alg *salg) { simd_free<aead_family>(salg); }
EXPORT_SYMBOL_GPL(simd_aead_free);

// On failure nothing from the table remains registered, so the caller must not follow up with
// simd_unregister_aeads.
int simd_register_aeads_compat(struct aead_alg *algs, int count, struct simd_aead_alg **simd_algs)
{
	return simd_register_compat<aead_family>(algs, count, simd_algs);
}
EXPORT_SYMBOL_GPL(simd_register_aeads_compat);

void simd_unregister_aeads(struct aead_alg *algs, int count, struct simd_aead_alg **simd_algs)
{
	simd_unregister<aead_family>(algs, count, simd_algs);
}
EXPORT_SYMBOL_GPL(simd_unregister_aeads);
