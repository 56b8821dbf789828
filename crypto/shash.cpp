// Synchronous hashes over linear buffers: registration with its defaults, key rules, and
// the entry points that take unaligned keys, data and output through small stack copies so
// that an algorithm sees only aligned addresses.
#include "internal.h"

#include <ombri/bug.h>
#include <ombri/crypto/hash.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/export.h>
#include <ombri/printk.h>
#include <ombri/seq_file.h>
#include <ombri/slab.h>
#include <ombri/string.h>

#include "report.h"

namespace {

// The largest alignment mask, twice: room for any aligned copy of a first partial stretch.
constexpr unsigned int shash_update_buf = 2 * MAX_ALGAPI_ALIGNMASK;
// The largest mask plus the largest digest.
constexpr unsigned int shash_final_buf = MAX_ALGAPI_ALIGNMASK + HASH_MAX_DIGESTSIZE;

// Rounds up to the next aligned address; mask is the alignment less one, with the alignment a
// power of two. Address 0x1005 with mask 15 becomes 0x1014 and then 0x1010, while an aligned
// address stays put.
u8 *shash_align_ptr(u8 *p, unsigned long mask) { return (u8 *)(((unsigned long)p + mask) & ~mask); }

// Doubles as a marker: crypto_shash_alg_has_setkey compares against this address to tell unkeyed
// algorithms from keyed ones.
int shash_no_setkey(struct crypto_shash *tfm, const u8 *key, unsigned int keylen) { return -ENOSYS; }

// Marks a transform unusable until it has a key. Algorithms without a setkey, or whose key is
// optional, are left alone, so they work without one.
void shash_set_needkey(struct crypto_shash *tfm, struct shash_alg *alg)
{
	if (crypto_shash_alg_has_setkey(alg) && !(alg->base.cra_flags & CRYPTO_ALG_OPTIONAL_KEY))
		crypto_shash_set_flags(tfm, CRYPTO_TFM_NEED_KEY);
}

// Gives the algorithm an aligned heap copy of the key, as a key has no fixed bound that a stack
// buffer could be sized for.
int shash_setkey_unaligned(struct crypto_shash *tfm, const u8 *key, unsigned int keylen)
{
	struct shash_alg *shash = crypto_shash_alg(tfm);
	unsigned long alignmask = crypto_shash_alignmask(tfm);
	// kmalloc already aligns to CRYPTO_MINALIGN, so only the part of the mask above that needs
	// spare room. If CRYPTO_MINALIGN were 8 and the mask 63, 56 extra bytes would do, the furthest
	// an 8-aligned address can be from a 64-aligned one.
	unsigned int absize = keylen + (unsigned int)(alignmask & ~(CRYPTO_MINALIGN - 1));
	u8 *buffer = (u8 *)kmalloc(absize, GFP_ATOMIC);
	if (!buffer)
		return -ENOMEM;
	u8 *alignbuffer = shash_align_ptr(buffer, alignmask);
	memcpy(alignbuffer, key, keylen);
	int err = shash->setkey(tfm, alignbuffer, keylen);
	// The buffer holds key material, so it is zeroed before it is released, whether or not setkey
	// succeeded.
	kzfree(buffer);
	return err;
}

// Feeds the bytes up to the next aligned address through a stack copy and the rest straight from
// the caller's buffer, so long inputs are not copied in full.
int shash_update_unaligned(struct shash_desc *desc, const u8 *data, unsigned int len)
{
	struct crypto_shash *tfm = desc->tfm;
	struct shash_alg *shash = crypto_shash_alg(tfm);
	unsigned long alignmask = crypto_shash_alignmask(tfm);
	// For mask 15 and an address ending in 3 this is 13, the distance to the next aligned address.
	// The caller has checked that data is misaligned, so the value lies between 1 and the mask.
	unsigned int unaligned_len = (unsigned int)(alignmask + 1 - ((unsigned long)data & alignmask));
	u8 ubuf[shash_update_buf] __attribute__((aligned(CRYPTO_MINALIGN)));
	u8 *buf = shash_align_ptr(ubuf, alignmask);

	// Aligning moves buf by at most the mask and the stretch is no longer than the mask, so this
	// fires only for a mask above MAX_ALGAPI_ALIGNMASK.
	if (WARN_ON(buf + unaligned_len > ubuf + sizeof(ubuf)))
		return -EINVAL;
	// Short input may end before the aligned address is reached; the second update below then gets
	// a length of 0.
	if (unaligned_len > len)
		unaligned_len = len;
	memcpy(buf, data, unaligned_len);
	int err = shash->update(desc, buf, unaligned_len);
	memset(buf, 0, unaligned_len);
	return err ? err : shash->update(desc, data + unaligned_len, len - unaligned_len);
}

// Lets the algorithm write its digest to an aligned stack buffer, then copies it out to the
// caller's address.
int shash_final_unaligned(struct shash_desc *desc, u8 *out)
{
	struct crypto_shash *tfm = desc->tfm;
	unsigned long alignmask = crypto_shash_alignmask(tfm);
	struct shash_alg *shash = crypto_shash_alg(tfm);
	unsigned int ds = crypto_shash_digestsize(tfm);
	u8 ubuf[shash_final_buf] __attribute__((aligned(CRYPTO_MINALIGN)));
	u8 *buf = shash_align_ptr(ubuf, alignmask);
	int err;

	if (WARN_ON(buf + ds > ubuf + sizeof(ubuf)))
		return -EINVAL;
	err = shash->final(desc, buf);
	// On failure the caller's buffer is left untouched, and the stack copy is wiped in both cases.
	if (!err)
		memcpy(out, buf, ds);
	memset(buf, 0, ds);
	return err;
}

// Goes through the public update and final, each of which checks its own pointer, so only the
// misaligned side pays for a copy.
int shash_finup_unaligned(struct shash_desc *desc, const u8 *data, unsigned int len, u8 *out)
{
	int err = crypto_shash_update(desc, data, len);
	return err ? err : crypto_shash_final(desc, out);
}

// The splitting in two steps works for aligned buffers as well, so it also serves algorithms that
// have no finup of their own.
int shash_default_finup(struct shash_desc *desc, const u8 *data, unsigned int len, u8 *out)
{
	return shash_finup_unaligned(desc, data, len, out);
}

// Starts a fresh hash and lets finup do the rest, stopping at the first error.
int shash_default_digest(struct shash_desc *desc, const u8 *data, unsigned int len, u8 *out)
{
	int err = crypto_shash_init(desc);
	return err ? err : crypto_shash_finup(desc, data, len, out);
}

// A flat copy of the descriptor context, so it suits only algorithms whose whole running state
// lies within those bytes. Import must be given a state of the same algorithm.
int shash_default_export(struct shash_desc *desc, void *out)
{
	memcpy(out, shash_desc_ctx(desc), crypto_shash_descsize(desc->tfm));
	return 0;
}

int shash_default_import(struct shash_desc *desc, const void *in)
{
	memcpy(shash_desc_ctx(desc), in, crypto_shash_descsize(desc->tfm));
	return 0;
}

// Runs for each new transform through crypto_shash_front, so a keyed algorithm starts out refusing
// work until crypto_shash_setkey succeeds.
int crypto_shash_init_tfm(struct crypto_tfm *tfm)
{
	struct crypto_shash *hash = __crypto_shash_cast(tfm);
	struct shash_alg *alg = crypto_shash_alg(hash);
	hash->descsize = alg->descsize;
	shash_set_needkey(hash, alg);
	return 0;
}

void crypto_shash_show(struct seq_file *m, struct crypto_alg *alg)
{
	struct shash_alg *salg = __crypto_shash_alg(alg);
	seq_printf(m, "type         : shash\n");
	seq_printf(m, "blocksize    : %u\n", alg->cra_blocksize);
	seq_printf(m, "digestsize   : %u\n", salg->digestsize);
}

int crypto_shash_report(struct sk_buff *skb, struct crypto_alg *alg)
{
	return crypto_report_hash_put(skb, "shash", alg->cra_blocksize, __crypto_shash_alg(alg)->digestsize);
}

// Checks an algorithm and fills its gaps before it reaches the crypto core, for plain algorithms
// and template instances alike. It changes the caller's record, which must therefore be writable.
int shash_prepare_alg(struct shash_alg *alg)
{
	struct crypto_alg *base = &alg->base;
	// shash_final_unaligned sizes its stack buffer by HASH_MAX_DIGESTSIZE, so a larger digest has
	// to be turned away here.
	if (alg->digestsize > HASH_MAX_DIGESTSIZE || alg->descsize > HASH_MAX_DESCSIZE ||
	    alg->statesize > HASH_MAX_STATESIZE)
		return -EINVAL;
	// Export and import come as a pair, or neither.
	if ((alg->export_ && !alg->import) || (alg->import && !alg->export_))
		return -EINVAL;
	base->cra_type = &crypto_shash_front;
	// Old type bits are cleared first, as OR-ing the new type onto them could produce a different
	// one.
	base->cra_flags &= ~CRYPTO_ALG_TYPE_MASK;
	base->cra_flags |= CRYPTO_ALG_TYPE_SHASH;
	if (!alg->finup)
		alg->finup = shash_default_finup;
	if (!alg->digest)
		alg->digest = shash_default_digest;
	// The default export writes descsize bytes, so statesize must match it. Testing export alone
	// is enough, since a lone import was refused above.
	if (!alg->export_) {
		alg->export_ = shash_default_export;
		alg->import = shash_default_import;
		alg->statesize = alg->descsize;
	}
	if (!alg->setkey)
		alg->setkey = shash_no_setkey;
	return 0;
}

} // namespace

// Tells the crypto core how to build and describe this kind of transform. tfmsize is the offset of
// the generic tfm inside crypto_shash, that is, the space needed in front of it.
const struct crypto_type crypto_shash_front = {
	.extsize = crypto_alg_extsize,
	.init_tfm = crypto_shash_init_tfm,
	.show = crypto_shash_show,
	.report = crypto_shash_report,
	.type = CRYPTO_ALG_TYPE_SHASH,
	.maskclear = ~(unsigned int)CRYPTO_ALG_TYPE_MASK,
	.maskset = CRYPTO_ALG_TYPE_MASK,
	.tfmsize = offsetof(struct crypto_shash, base),
};
EXPORT_SYMBOL_GPL(crypto_shash_front);

bool crypto_shash_alg_has_setkey(struct shash_alg *alg) { return alg->setkey != shash_no_setkey; }
EXPORT_SYMBOL_GPL(crypto_shash_alg_has_setkey);

int crypto_shash_setkey(struct crypto_shash *tfm, const u8 *key, unsigned int keylen)
{
	struct shash_alg *shash = crypto_shash_alg(tfm);
	unsigned long alignmask = crypto_shash_alignmask(tfm);
	int err;
	if ((unsigned long)key & alignmask)
		err = shash_setkey_unaligned(tfm, key, keylen);
	else
		err = shash->setkey(tfm, key, keylen);
	if (err) {
		// A failed setkey may have left the old key half replaced, so the transform is locked
		// again even if it had a working key. For an unkeyed algorithm, which fails with -ENOSYS,
		// no flag is set.
		shash_set_needkey(tfm, shash);
		return err;
	}
	crypto_shash_clear_flags(tfm, CRYPTO_TFM_NEED_KEY);
	return 0;
}
EXPORT_SYMBOL_GPL(crypto_shash_setkey);

int crypto_shash_update(struct shash_desc *desc, const u8 *data, unsigned int len)
{
	struct crypto_shash *tfm = desc->tfm;
	unsigned long alignmask = crypto_shash_alignmask(tfm);
	if ((unsigned long)data & alignmask)
		return shash_update_unaligned(desc, data, len);
	return crypto_shash_alg(tfm)->update(desc, data, len);
}
EXPORT_SYMBOL_GPL(crypto_shash_update);

int crypto_shash_final(struct shash_desc *desc, u8 *out)
{
	struct crypto_shash *tfm = desc->tfm;
	unsigned long alignmask = crypto_shash_alignmask(tfm);
	if ((unsigned long)out & alignmask)
		return shash_final_unaligned(desc, out);
	return crypto_shash_alg(tfm)->final(desc, out);
}
EXPORT_SYMBOL_GPL(crypto_shash_final);

// The algorithm's own finup runs only if both addresses are aligned. OR-ing them tests both at
// once: 0x1000 and 0x2004 with mask 7 leave 4, so the slower path is taken.
int crypto_shash_finup(struct shash_desc *desc, const u8 *data, unsigned int len, u8 *out)
{
	struct crypto_shash *tfm = desc->tfm;
	unsigned long alignmask = crypto_shash_alignmask(tfm);
	if (((unsigned long)data | (unsigned long)out) & alignmask)
		return shash_finup_unaligned(desc, data, len, out);
	return crypto_shash_alg(tfm)->finup(desc, data, len, out);
}
EXPORT_SYMBOL_GPL(crypto_shash_finup);

int crypto_shash_digest(struct shash_desc *desc, const u8 *data, unsigned int len, u8 *out)
{
	struct crypto_shash *tfm = desc->tfm;
	unsigned long alignmask = crypto_shash_alignmask(tfm);
	// The aligned path below goes straight to the algorithm, so a missing key has to be caught
	// before it.
	if (crypto_shash_get_flags(tfm) & CRYPTO_TFM_NEED_KEY)
		return -ENOKEY;
	if (((unsigned long)data | (unsigned long)out) & alignmask) {
		int err = crypto_shash_init(desc);
		return err ? err : shash_finup_unaligned(desc, data, len, out);
	}
	return crypto_shash_alg(tfm)->digest(desc, data, len, out);
}
EXPORT_SYMBOL_GPL(crypto_shash_digest);

struct crypto_shash *crypto_alloc_shash(const char *alg_name, u32 type, u32 mask)
{
	return (struct crypto_shash *)crypto_alloc_tfm(alg_name, &crypto_shash_front, type, mask);
}
EXPORT_SYMBOL_GPL(crypto_alloc_shash);

int crypto_has_shash(const char *alg_name, u32 type, u32 mask)
{
	return crypto_type_has_alg(alg_name, &crypto_shash_front, type, mask);
}
EXPORT_SYMBOL_GPL(crypto_has_shash);

// An algorithm that fails the checks is not passed on to the core, though its record may by then
// hold some defaults.
int crypto_register_shash(struct shash_alg *alg)
{
	int err = shash_prepare_alg(alg);
	return err ? err : crypto_register_alg(&alg->base);
}
EXPORT_SYMBOL_GPL(crypto_register_shash);

int crypto_unregister_shash(struct shash_alg *alg) { return crypto_unregister_alg(&alg->base); }
EXPORT_SYMBOL_GPL(crypto_unregister_shash);

int crypto_register_shashes(struct shash_alg *algs, int count)
{
	return crypto_register_array(algs, count, crypto_register_shash, crypto_unregister_shash);
}
EXPORT_SYMBOL_GPL(crypto_register_shashes);

int crypto_unregister_shashes(struct shash_alg *algs, int count)
{
	// Goes from last to first. A failure is logged and the remaining entries are still removed, so
	// the return value of 0 does not tell whether all went well.
	for (int i = count - 1; i >= 0; --i) {
		int ret = crypto_unregister_shash(&algs[i]);
		if (ret)
			pr_err("Failed to unregister %s %s: %d\n", algs[i].base.cra_driver_name, algs[i].base.cra_name,
			       ret);
	}
	return 0;
}
EXPORT_SYMBOL_GPL(crypto_unregister_shashes);

int shash_register_instance(struct crypto_template *tmpl, struct shash_instance *inst)
{
	int err = shash_prepare_alg(&inst->alg);
	return err ? err : crypto_register_instance(tmpl, &inst->s.base);
}
EXPORT_SYMBOL_GPL(shash_register_instance);

// The instance context must begin with its crypto_spawn. The spawn lies in the same allocation as
// the instance, so it is dropped before the memory is freed.
void shash_free_instance(struct crypto_instance *inst)
{
	crypto_drop_spawn((struct crypto_spawn *)crypto_instance_ctx(inst));
	kfree(container_of(inst, struct shash_instance, s.base));
}
EXPORT_SYMBOL_GPL(shash_free_instance);

int crypto_init_shash_spawn(struct crypto_shash_spawn *spawn, struct shash_alg *alg, struct crypto_instance *inst)
{
	return crypto_init_spawn2(&spawn->base, &alg->base, inst, &crypto_shash_front);
}
EXPORT_SYMBOL_GPL(crypto_init_shash_spawn);

struct shash_alg *shash_attr_alg(struct rtattr *rta, u32 type, u32 mask)
{
	struct crypto_alg *alg = crypto_attr_alg2(rta, &crypto_shash_front, type, mask);
	// A lookup error travels on inside the pointer, so callers test with IS_ERR rather than for
	// null.
	return IS_ERR(alg) ? (struct shash_alg *)alg : __crypto_shash_alg(alg);
}
EXPORT_SYMBOL_GPL(shash_attr_alg);
