// The test template of both test builds: "name(inner)" is a single-block cipher over the
// cipher inner, holding it through a spawn. Its builds are counted, and a build may be told
// to ask for a retry once.
#pragma once

#include <ombri/atomic.h>
#include <ombri/crypto/algapi.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/slab.h>

namespace crypto_test_core {

inline atomic_t creates = ATOMIC_INIT(0);
inline atomic_t eagain_once = ATOMIC_INIT(0);

inline void free_inst(struct crypto_instance *inst)
{
	crypto_drop_spawn((struct crypto_spawn *)crypto_instance_ctx(inst));
	kfree(inst);
}

inline int create(struct crypto_template *tmpl, struct rtattr **tb)
{
	atomic_inc(&creates);
	int err = crypto_check_attr_type(tb, CRYPTO_ALG_TYPE_CIPHER);
	if (err)
		return err;
	if (atomic_xchg(&eagain_once, 0))
		return -EAGAIN;
	struct crypto_alg *inner = crypto_get_attr_alg(tb, CRYPTO_ALG_TYPE_CIPHER, CRYPTO_ALG_TYPE_MASK);
	if (IS_ERR(inner))
		return (int)PTR_ERR(inner);
	auto *inst = (struct crypto_instance *)crypto_alloc_instance(tmpl->name, inner, 0);
	if (IS_ERR(inst)) {
		crypto_mod_put(inner);
		return (int)PTR_ERR(inst);
	}
	auto *spawn = (struct crypto_spawn *)crypto_instance_ctx(inst);
	err = crypto_init_spawn(spawn, inner, inst, CRYPTO_ALG_TYPE_MASK);
	if (!err) {
		inst->alg.cra_flags = CRYPTO_ALG_TYPE_CIPHER;
		inst->alg.cra_priority = inner->cra_priority;
		inst->alg.cra_blocksize = inner->cra_blocksize;
		inst->alg.cra_cipher = inner->cra_cipher;
		err = crypto_register_instance(tmpl, inst);
		if (err)
			crypto_drop_spawn(spawn);
	}
	if (err)
		kfree(inst);
	crypto_mod_put(inner);
	return err;
}

inline void init_template(struct crypto_template *tmpl, const char *name)
{
	unsigned int i = 0;
	for (; name[i] && i < CRYPTO_MAX_ALG_NAME - 1; i++)
		tmpl->name[i] = name[i];
	tmpl->name[i] = 0;
	tmpl->create = create;
	tmpl->free = free_inst;
}

} // namespace crypto_test_core
