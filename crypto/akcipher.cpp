// The asymmetric-cipher and key-agreement front ends: registration with their defaults and
// the transforms' construction; every request entry point is the algorithm's own.
#include "internal.h"

#include <ombri/crypto/akcipher.h>
#include <ombri/crypto/kpp.h>
#include <ombri/errno.h>
#include <ombri/export.h>
#include <ombri/seq_file.h>
#include <uapi/ombri/cryptouser.h>

#include "report.h"

namespace {

int akcipher_default_op(struct akcipher_request *req) { return -ENOSYS; }
int akcipher_default_set_key(struct crypto_akcipher *tfm, const void *key, unsigned int keylen) { return -ENOSYS; }

void crypto_akcipher_exit_tfm(struct crypto_tfm *tfm)
{
	struct crypto_akcipher *akcipher = container_of(tfm, struct crypto_akcipher, base);
	crypto_akcipher_alg(akcipher)->exit(akcipher);
}

int crypto_akcipher_init_tfm(struct crypto_tfm *tfm)
{
	struct crypto_akcipher *akcipher = container_of(tfm, struct crypto_akcipher, base);
	struct akcipher_alg *alg = crypto_akcipher_alg(akcipher);
	if (alg->exit)
		akcipher->base.exit = crypto_akcipher_exit_tfm;
	if (alg->init)
		return alg->init(akcipher);
	return 0;
}

void crypto_akcipher_free_instance(struct crypto_instance *inst)
{
	struct akcipher_instance *akcipher = container_of(inst, struct akcipher_instance, s.base);
	akcipher->free(akcipher);
}

void crypto_akcipher_show(struct seq_file *m, struct crypto_alg *alg) { seq_puts(m, "type         : akcipher\n"); }

int crypto_akcipher_report(struct sk_buff *skb, struct crypto_alg *alg)
{
	return crypto_report_type_put(skb, CRYPTOCFGA_REPORT_AKCIPHER, "akcipher");
}

void akcipher_prepare_alg(struct akcipher_alg *alg)
{
	struct crypto_alg *base = &alg->base;
	base->cra_type = &crypto_akcipher_front;
	base->cra_flags &= ~CRYPTO_ALG_TYPE_MASK;
	base->cra_flags |= CRYPTO_ALG_TYPE_AKCIPHER;
}

void crypto_kpp_exit_tfm(struct crypto_tfm *tfm)
{
	struct crypto_kpp *kpp = container_of(tfm, struct crypto_kpp, base);
	crypto_kpp_alg(kpp)->exit(kpp);
}

int crypto_kpp_init_tfm(struct crypto_tfm *tfm)
{
	struct crypto_kpp *kpp = container_of(tfm, struct crypto_kpp, base);
	struct kpp_alg *alg = crypto_kpp_alg(kpp);
	if (alg->exit)
		kpp->base.exit = crypto_kpp_exit_tfm;
	if (alg->init)
		return alg->init(kpp);
	return 0;
}

void crypto_kpp_show(struct seq_file *m, struct crypto_alg *alg) { seq_puts(m, "type         : kpp\n"); }

int crypto_kpp_report(struct sk_buff *skb, struct crypto_alg *alg)
{
	return crypto_report_type_put(skb, CRYPTOCFGA_REPORT_KPP, "kpp");
}

} // namespace

const struct crypto_type crypto_akcipher_front = {
	.extsize = crypto_alg_extsize,
	.init_tfm = crypto_akcipher_init_tfm,
	.show = crypto_akcipher_show,
	.report = crypto_akcipher_report,
	.free = crypto_akcipher_free_instance,
	.type = CRYPTO_ALG_TYPE_AKCIPHER,
	.maskclear = ~(unsigned int)CRYPTO_ALG_TYPE_MASK,
	.maskset = CRYPTO_ALG_TYPE_MASK,
	.tfmsize = offsetof(struct crypto_akcipher, base),
};
EXPORT_SYMBOL_GPL(crypto_akcipher_front);

const struct crypto_type crypto_kpp_front = {
	.extsize = crypto_alg_extsize,
	.init_tfm = crypto_kpp_init_tfm,
	.show = crypto_kpp_show,
	.report = crypto_kpp_report,
	.type = CRYPTO_ALG_TYPE_KPP,
	.maskclear = ~(unsigned int)CRYPTO_ALG_TYPE_MASK,
	.maskset = CRYPTO_ALG_TYPE_MASK,
	.tfmsize = offsetof(struct crypto_kpp, base),
};
EXPORT_SYMBOL_GPL(crypto_kpp_front);

struct crypto_akcipher *crypto_alloc_akcipher(const char *alg_name, u32 type, u32 mask)
{
	return (struct crypto_akcipher *)crypto_alloc_tfm(alg_name, &crypto_akcipher_front, type, mask);
}
EXPORT_SYMBOL_GPL(crypto_alloc_akcipher);

int crypto_grab_akcipher(struct crypto_akcipher_spawn *spawn, const char *name, u32 type, u32 mask)
{
	spawn->base.frontend = &crypto_akcipher_front;
	return crypto_grab_spawn(&spawn->base, name, type, mask);
}
EXPORT_SYMBOL_GPL(crypto_grab_akcipher);

int crypto_register_akcipher(struct akcipher_alg *alg)
{
	// What an algorithm leaves out answers that it is not supported; set_pub_key and
	// max_size are required.
	if (!alg->sign)
		alg->sign = akcipher_default_op;
	if (!alg->verify)
		alg->verify = akcipher_default_op;
	if (!alg->encrypt)
		alg->encrypt = akcipher_default_op;
	if (!alg->decrypt)
		alg->decrypt = akcipher_default_op;
	if (!alg->set_priv_key)
		alg->set_priv_key = akcipher_default_set_key;
	akcipher_prepare_alg(alg);
	return crypto_register_alg(&alg->base);
}
EXPORT_SYMBOL_GPL(crypto_register_akcipher);

void crypto_unregister_akcipher(struct akcipher_alg *alg) { crypto_unregister_alg(&alg->base); }
EXPORT_SYMBOL_GPL(crypto_unregister_akcipher);

int akcipher_register_instance(struct crypto_template *tmpl, struct akcipher_instance *inst)
{
	akcipher_prepare_alg(&inst->alg);
	return crypto_register_instance(tmpl, &inst->s.base);
}
EXPORT_SYMBOL_GPL(akcipher_register_instance);

struct crypto_kpp *crypto_alloc_kpp(const char *alg_name, u32 type, u32 mask)
{
	return (struct crypto_kpp *)crypto_alloc_tfm(alg_name, &crypto_kpp_front, type, mask);
}
EXPORT_SYMBOL_GPL(crypto_alloc_kpp);

int crypto_register_kpp(struct kpp_alg *alg)
{
	struct crypto_alg *base = &alg->base;
	base->cra_type = &crypto_kpp_front;
	base->cra_flags &= ~CRYPTO_ALG_TYPE_MASK;
	base->cra_flags |= CRYPTO_ALG_TYPE_KPP;
	return crypto_register_alg(base);
}
EXPORT_SYMBOL_GPL(crypto_register_kpp);

void crypto_unregister_kpp(struct kpp_alg *alg) { crypto_unregister_alg(&alg->base); }
EXPORT_SYMBOL_GPL(crypto_unregister_kpp);
