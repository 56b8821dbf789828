// "pkcs1pad": PKCS#1 v1.5 padding around a raw RSA child. Encryption pads with block type 2
// (random non-zero bytes), signatures with block type 1 (0xff bytes) and, when a hash is
// named, the DER DigestInfo prefix of that hash before the digest.
#include "internal.h"

#include <ombri/bug.h>
#include <ombri/crypto/akcipher.h>
#include <ombri/crypto/internal/rsa.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/mm.h>
#include <ombri/random.h>
#include <ombri/scatterlist.h>
#include <ombri/slab.h>
#include <ombri/sprintf.h>
#include <ombri/string.h>

namespace {

// Wraps a child RSA transform in padding: the way in prepends a padded header to the caller's
// data, the way out checks and strips one. Setting a key records the child's modulus size in
// key_size, and the four operations refuse to run while it is zero. Each operation allocates a
// buffer, fills in the child request through child_setup and starts the child. Its finish step
// then runs once, either directly when the child answers at once or through pkcs1pad_done later,
// and frees that buffer. pkcs1pad_create builds an instance per child and hash name, and the
// hash's prefix lives in the instance, shared by its transforms.
const u8 rsa_digest_info_md5[] = {0x30, 0x20, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x86, 0x48,
				  0x86, 0xf7, 0x0d, 0x02, 0x05, 0x05, 0x00, 0x04, 0x10};
const u8 rsa_digest_info_sha1[] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e,
				   0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};
const u8 rsa_digest_info_rmd160[] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x24,
				     0x03, 0x02, 0x01, 0x05, 0x00, 0x04, 0x14};
const u8 rsa_digest_info_sha224[] = {0x30, 0x2d, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
				     0x65, 0x03, 0x04, 0x02, 0x04, 0x05, 0x00, 0x04, 0x1c};
const u8 rsa_digest_info_sha256[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
				     0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
const u8 rsa_digest_info_sha384[] = {0x30, 0x41, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
				     0x65, 0x03, 0x04, 0x02, 0x02, 0x05, 0x00, 0x04, 0x30};
const u8 rsa_digest_info_sha512[] = {0x30, 0x51, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
				     0x65, 0x03, 0x04, 0x02, 0x03, 0x05, 0x00, 0x04, 0x40};

// The size is stored because the prefixes contain zero bytes, so no string function could find
// their end.
struct rsa_asn1_template {
	const char *name;
	const u8 *data;
	size_t size;
};

// sizeof works here only because each argument is the array itself; a pointer would give the
// pointer's size and cut the prefix short.
#define PREFIX(hash, array) {hash, array, sizeof(array)}
// A hash missing from this table cannot be named in an instance: pkcs1pad_create turns a failed
// lookup into -EINVAL.
const struct rsa_asn1_template rsa_asn1_templates[] = {
	PREFIX("md5", rsa_digest_info_md5),	  PREFIX("sha1", rsa_digest_info_sha1),
	PREFIX("rmd160", rsa_digest_info_rmd160), PREFIX("sha256", rsa_digest_info_sha256),
	PREFIX("sha384", rsa_digest_info_sha384), PREFIX("sha512", rsa_digest_info_sha512),
	PREFIX("sha224", rsa_digest_info_sha224),
};
#undef PREFIX

// The result points into the static table, so the instance context can keep it without owning or
// freeing it.
const struct rsa_asn1_template *rsa_lookup_asn1(const char *name)
{
	for (const auto &t : rsa_asn1_templates)
		if (strcmp(name, t.name) == 0)
			return &t;
	return nullptr;
}

// Sits directly behind the akcipher_instance in one allocation made by pkcs1pad_create.
// digest_info is null when no hash was named.
struct pkcs1pad_inst_ctx {
	struct crypto_akcipher_spawn spawn;
	const struct rsa_asn1_template *digest_info;
};

struct pkcs1pad_ctx {
	struct crypto_akcipher *child;
	// Modulus length in bytes as the child reports it; zero means no usable key.
	unsigned int key_size;
};
static_assert(sizeof(struct pkcs1pad_ctx) == 16);

// Per-request state, living in the caller's request context. child_req has to stay last, since the
// child's own request context follows it in memory; that is the extra room reqsize asks for.
struct pkcs1pad_request {
	struct scatterlist in_sg[2], out_sg[1];
	u8 *in_buf, *out_buf;
	struct akcipher_request child_req;
};

struct pkcs1pad_ctx *pad_ctx(struct crypto_akcipher *tfm) { return (struct pkcs1pad_ctx *)crypto_tfm_ctx(&tfm->base); }
struct pkcs1pad_request *pad_req(struct akcipher_request *req) { return (struct pkcs1pad_request *)req->__ctx; }

struct akcipher_instance *tfm_instance(struct crypto_akcipher *tfm)
{
	// Two steps outward: from the generic algorithm to the crypto_instance holding it, then to the
	// akcipher_instance holding that.
	return container_of(container_of(tfm->base.__crt_alg, struct crypto_instance, alg), struct akcipher_instance,
			    s.base);
}

struct pkcs1pad_inst_ctx *inst_ctx(struct akcipher_instance *inst)
{
	return (struct pkcs1pad_inst_ctx *)crypto_instance_ctx(&inst->s.base);
}


int pkcs1pad_set_key(struct crypto_akcipher *tfm, const void *key, unsigned int keylen, bool priv)
{
	struct pkcs1pad_ctx *ctx = pad_ctx(tfm);
	// Cleared before the child sees the key, so that any failure below leaves a transform that
	// refuses work instead of one using the old size with a changed child key.
	ctx->key_size = 0;
	int err = priv ? crypto_akcipher_set_priv_key(ctx->child, key, keylen)
		       : crypto_akcipher_set_pub_key(ctx->child, key, keylen);
	if (err)
		return err;
	// The padding is built in one page at most.
	unsigned int size = crypto_akcipher_maxsize(ctx->child);
	if (size > PAGE_SIZE)
		return -ENOTSUPP;
	ctx->key_size = size;
	return 0;
}

int pkcs1pad_set_pub_key(struct crypto_akcipher *tfm, const void *key, unsigned int keylen)
{
	return pkcs1pad_set_key(tfm, key, keylen, false);
}

int pkcs1pad_set_priv_key(struct crypto_akcipher *tfm, const void *key, unsigned int keylen)
{
	return pkcs1pad_set_key(tfm, key, keylen, true);
}

unsigned int pkcs1pad_get_max_size(struct crypto_akcipher *tfm) { return pad_ctx(tfm)->key_size; }

void pkcs1pad_sg_set_buf(struct scatterlist *sg, void *buf, size_t len, struct scatterlist *next)
{
	// With a next list the table needs a second entry, which sg_chain turns into the link; without
	// one the single entry ends the list.
	int nsegs = next ? 2 : 1;
	sg_init_table(sg, nsegs);
	sg_set_buf(sg, buf, len);
	if (next)
		sg_chain(sg, nsegs, next);
}

void child_setup(struct akcipher_request *req, crypto_completion_t done, struct scatterlist *src,
		 unsigned src_len, struct scatterlist *dst, unsigned dst_len)
{
	struct pkcs1pad_ctx *ctx = pad_ctx(crypto_akcipher_reqtfm(req));
	struct akcipher_request *child = &pad_req(req)->child_req;
	akcipher_request_set_tfm(child, ctx->child);
	// The child runs under the caller's flags, so its choices about sleeping and backlogging
	// follow what the caller allowed.
	child->base.flags = req->base.flags;
	child->base.complete = done;
	// pkcs1pad_done gets only the child's request and finds the caller's request again through
	// this pointer.
	child->base.data = req;
	child->src = src;
	child->src_len = src_len;
	child->dst = dst;
	child->dst_len = dst_len;
}

// Both codes mean the child will call its completion later. Running the finish step then would
// free a buffer the child is still using.
bool finished_now(int err) { return err != -EINPROGRESS && err != -EBUSY; }

// The template's completion of a child that answered later: its finish step, then the
// caller's completion. A child's notice that the request left its backlog is the caller's
// too: a caller told -EBUSY waits for it before it sends more.
template <int (*finish)(struct akcipher_request *, int)>
void pkcs1pad_done(struct crypto_async_request *child_async_req, int err)
{
	struct akcipher_request *req = (struct akcipher_request *)child_async_req->data;
	if (err == -EINPROGRESS) {
		req->base.complete(&req->base, -EINPROGRESS);
		return;
	}
	err = finish(req, err);
	req->base.complete(&req->base, err);
}

// Encryption and signing: the child's result right-aligned in exactly key_size bytes.
int pkcs1pad_encrypt_sign_complete(struct akcipher_request *req, int err)
{
	struct pkcs1pad_ctx *ctx = pad_ctx(crypto_akcipher_reqtfm(req));
	struct pkcs1pad_request *r = pad_req(req);
	if (err)
		goto out;
	{
		unsigned int len = r->child_req.dst_len;
		unsigned int pad_len = ctx->key_size - len;
		// A short result loses its leading zeros. With key_size 256 and 250 bytes from the child,
		// pad_len is 6: the bytes land at out + 6 behind six zeros, and all 256 are written back.
		if (len < ctx->key_size) {
			u8 *out = (u8 *)kzalloc(ctx->key_size, GFP_KERNEL);
			if (!out) {
				err = -ENOMEM;
				goto out;
			}
			sg_copy_to_buffer(req->dst, sg_nents_for_len(req->dst, len), out + pad_len, len);
			sg_copy_from_buffer(req->dst, sg_nents_for_len(req->dst, ctx->key_size), out, ctx->key_size);
			kzfree(out);
		}
	}
out:
	// Set on failure as well, so the caller sees the full modulus size either way.
	req->dst_len = ctx->key_size;
	kfree(r->in_buf);
	r->in_buf = nullptr;
	return err;
}

int pkcs1pad_encrypt(struct akcipher_request *req)
{
	struct pkcs1pad_ctx *ctx = pad_ctx(crypto_akcipher_reqtfm(req));
	struct pkcs1pad_request *r = pad_req(req);
	if (!ctx->key_size)
		return -EINVAL;
	// Eleven bytes are overhead: the leading zero, the block type, the zero separator and at least
	// eight padding bytes.
	if (req->src_len > ctx->key_size - 11)
		return -EOVERFLOW;
	if (req->dst_len < ctx->key_size) {
		// The caller learns the size it needs and can retry with a larger destination.
		req->dst_len = ctx->key_size;
		return -EOVERFLOW;
	}
	// Index of the zero separator. For key_size 256 and a 32-byte message it is 222: byte 0 is the
	// type, 1 to 221 are random, and the 223-byte buffer plus the message makes 255.
	unsigned int ps_end = ctx->key_size - req->src_len - 2;
	r->in_buf = (u8 *)kmalloc(ctx->key_size - 1 - req->src_len, GFP_KERNEL);
	if (!r->in_buf)
		return -ENOMEM;
	r->in_buf[0] = 0x02;
	// The padding string must not be predictable: each byte is 1..255 from the system
	// generator, mapped as 1 + r * 255 / 2^32 from a 32-bit value.
	for (unsigned int i = 1; i < ps_end; i++) {
		u32 rnd;
		get_random_bytes(&rnd, sizeof(rnd));
		// The multiply keeps the result off zero, which would end the padding early: rnd 0 gives
		// 1, and the largest rnd gives 254 + 1 = 255.
		r->in_buf[i] = (u8)(1 + (((u64)rnd * 255) >> 32));
	}
	r->in_buf[ps_end] = 0x00;
	// The message is chained behind the header instead of copied, so the buffer holds only type,
	// padding and separator.
	pkcs1pad_sg_set_buf(r->in_sg, r->in_buf, ctx->key_size - 1 - req->src_len, req->src);
	// The source is key_size - 1 bytes because the block's leading zero byte is left out; it does
	// not change the number the child reads.
	child_setup(req, pkcs1pad_done<pkcs1pad_encrypt_sign_complete>, r->in_sg, ctx->key_size - 1, req->dst,
		    ctx->key_size);
	int err = crypto_akcipher_encrypt(&r->child_req);
	if (finished_now(err))
		return pkcs1pad_encrypt_sign_complete(req, err);
	return err;
}

int pkcs1pad_decrypt_complete(struct akcipher_request *req, int err)
{
	struct pkcs1pad_ctx *ctx = pad_ctx(crypto_akcipher_reqtfm(req));
	struct pkcs1pad_request *r = pad_req(req);
	unsigned int dst_len, pos;
	u8 *out_buf;
	if (err)
		goto done;
	err = -EINVAL;
	dst_len = r->child_req.dst_len;
	// Only the one leading zero may be missing from the child's output; anything shorter cannot be
	// a padded block.
	if (dst_len < ctx->key_size - 1)
		goto done;
	out_buf = r->out_buf;
	if (dst_len == ctx->key_size) {
		if (out_buf[0] != 0x00)
			goto done;
		// From here on the block starts at its type byte, whether or not the child wrote the
		// leading zero. r->out_buf keeps the start of the allocation for kzfree.
		dst_len--;
		out_buf++;
	}
	if (out_buf[0] != 0x02)
		goto done;
	for (pos = 1; pos < dst_len; pos++)
		if (out_buf[pos] == 0x00)
			break;
	// The separator must exist and have at least eight non-zero bytes between it and the type
	// byte, which puts it at index 9 or later.
	if (pos < 9 || pos == dst_len)
		goto done;
	pos++;
	err = 0;
	if (req->dst_len < dst_len - pos)
		err = -EOVERFLOW;
	// Written even when the destination is too small, so -EOVERFLOW comes with the length needed.
	// With 255 bytes left and the separator at 222, pos is 223 and the message is 32 bytes.
	req->dst_len = dst_len - pos;
	if (!err)
		sg_copy_from_buffer(req->dst, sg_nents_for_len(req->dst, req->dst_len), out_buf + pos, req->dst_len);
done:
	// The buffer holds the decrypted message, so it is wiped before it is released, on the error
	// paths too.
	kzfree(r->out_buf);
	r->out_buf = nullptr;
	return err;
}

int pkcs1pad_decrypt(struct akcipher_request *req)
{
	struct pkcs1pad_ctx *ctx = pad_ctx(crypto_akcipher_reqtfm(req));
	struct pkcs1pad_request *r = pad_req(req);
	if (!ctx->key_size || req->src_len != ctx->key_size)
		return -EINVAL;
	r->out_buf = (u8 *)kmalloc(ctx->key_size, GFP_KERNEL);
	if (!r->out_buf)
		return -ENOMEM;
	// The child writes into this private buffer, and the caller's destination receives only the
	// message once the padding has been checked.
	pkcs1pad_sg_set_buf(r->out_sg, r->out_buf, ctx->key_size, nullptr);
	child_setup(req, pkcs1pad_done<pkcs1pad_decrypt_complete>, req->src, req->src_len, r->out_sg, ctx->key_size);
	int err = crypto_akcipher_decrypt(&r->child_req);
	if (finished_now(err))
		return pkcs1pad_decrypt_complete(req, err);
	return err;
}

int pkcs1pad_sign(struct akcipher_request *req)
{
	struct crypto_akcipher *tfm = crypto_akcipher_reqtfm(req);
	struct pkcs1pad_ctx *ctx = pad_ctx(tfm);
	struct pkcs1pad_request *r = pad_req(req);
	const struct rsa_asn1_template *digest_info = inst_ctx(tfm_instance(tfm))->digest_info;
	unsigned int digest_size = digest_info ? (unsigned)digest_info->size : 0;
	if (!ctx->key_size)
		return -EINVAL;
	// The same eleven bytes of overhead as in encryption, with the DigestInfo prefix counted as
	// part of the payload.
	if (req->src_len + digest_size > ctx->key_size - 11)
		return -EOVERFLOW;
	if (req->dst_len < ctx->key_size) {
		req->dst_len = ctx->key_size;
		return -EOVERFLOW;
	}
	// For key_size 256, a 19-byte prefix and a 32-byte digest this is 203: 202 bytes of 0xff, the
	// separator at 203, the prefix at 204 to 222, then the chained digest.
	unsigned int ps_end = ctx->key_size - digest_size - req->src_len - 2;
	r->in_buf = (u8 *)kmalloc(ctx->key_size - 1 - req->src_len, GFP_KERNEL);
	if (!r->in_buf)
		return -ENOMEM;
	r->in_buf[0] = 0x01;
	memset(r->in_buf + 1, 0xff, ps_end - 1);
	r->in_buf[ps_end] = 0x00;
	if (digest_info)
		memcpy(r->in_buf + ps_end + 1, digest_info->data, digest_info->size);
	pkcs1pad_sg_set_buf(r->in_sg, r->in_buf, ctx->key_size - 1 - req->src_len, req->src);
	child_setup(req, pkcs1pad_done<pkcs1pad_encrypt_sign_complete>, r->in_sg, ctx->key_size - 1, req->dst, ctx->key_size);
	// Signing is the private-key operation, which a raw RSA child offers as decrypt; verification
	// uses encrypt for the public one.
	int err = crypto_akcipher_decrypt(&r->child_req);
	if (finished_now(err))
		return pkcs1pad_encrypt_sign_complete(req, err);
	return err;
}

// A wrong length or leading byte gives -EINVAL, broken padding or a wrong hash prefix -EBADMSG,
// and a digest that differs -EKEYREJECTED.
int pkcs1pad_verify_complete(struct akcipher_request *req, int err)
{
	struct crypto_akcipher *tfm = crypto_akcipher_reqtfm(req);
	struct pkcs1pad_ctx *ctx = pad_ctx(tfm);
	struct pkcs1pad_request *r = pad_req(req);
	const struct rsa_asn1_template *digest_info = inst_ctx(tfm_instance(tfm))->digest_info;
	const unsigned int sig_size = req->src_len;
	const unsigned int digest_size = req->dst_len;
	unsigned int dst_len, pos;
	u8 *out_buf;
	if (err)
		goto done;
	err = -EINVAL;
	dst_len = r->child_req.dst_len;
	if (dst_len < ctx->key_size - 1)
		goto done;
	out_buf = r->out_buf;
	if (dst_len == ctx->key_size) {
		if (out_buf[0] != 0x00)
			goto done;
		dst_len--;
		out_buf++;
	}
	err = -EBADMSG;
	if (out_buf[0] != 0x01)
		goto done;
	for (pos = 1; pos < dst_len; pos++)
		if (out_buf[pos] != 0xff)
			break;
	// The run of 0xff must be at least eight long and end in a zero byte inside the block.
	if (pos < 9 || pos == dst_len || out_buf[pos] != 0x00)
		goto done;
	pos++;
	if (digest_info) {
		// pos is at most dst_len here, so the subtraction cannot wrap. It keeps the prefix
		// comparison inside the block.
		if (dst_len - pos < digest_info->size)
			goto done;
		if (crypto_memneq(out_buf + pos, digest_info->data, digest_info->size))
			goto done;
		pos += (unsigned)digest_info->size;
	}
	err = 0;
	// The remainder has to match the digest length exactly, so no trailing bytes go unnoticed. On
	// a mismatch the caller gets the length that was found.
	if (digest_size != dst_len - pos) {
		err = -EKEYREJECTED;
		req->dst_len = dst_len - pos;
		goto done;
	}
	// The expected digest follows the signature in the source.
	sg_pcopy_to_buffer(req->src, sg_nents_for_len(req->src, sig_size + digest_size), r->out_buf + ctx->key_size,
			   digest_size, sig_size);
	// The expected digest sits at r->out_buf + key_size, behind the child's output; out_buf may
	// have moved on by one and cannot serve as the base.
	if (memcmp(r->out_buf + ctx->key_size, out_buf + pos, digest_size) != 0)
		err = -EKEYREJECTED;
done:
	kzfree(r->out_buf);
	r->out_buf = nullptr;
	return err;
}

// The source holds the signature and then the digest it should carry; there is no output.
int pkcs1pad_verify(struct akcipher_request *req)
{
	struct pkcs1pad_ctx *ctx = pad_ctx(crypto_akcipher_reqtfm(req));
	struct pkcs1pad_request *r = pad_req(req);
	// dst_len carries the length of the expected digest here, not room for output, so zero would
	// leave nothing to compare.
	if (WARN_ON(req->dst) || WARN_ON(!req->dst_len) || !ctx->key_size || req->src_len != ctx->key_size)
		return -EINVAL;
	// The extra dst_len bytes are for the expected digest, which the finish step copies in; the
	// child is given only the first key_size.
	r->out_buf = (u8 *)kmalloc(ctx->key_size + req->dst_len, GFP_KERNEL);
	if (!r->out_buf)
		return -ENOMEM;
	pkcs1pad_sg_set_buf(r->out_sg, r->out_buf, ctx->key_size, nullptr);
	child_setup(req, pkcs1pad_done<pkcs1pad_verify_complete>, req->src, req->src_len, r->out_sg, ctx->key_size);
	int err = crypto_akcipher_encrypt(&r->child_req);
	if (finished_now(err))
		return pkcs1pad_verify_complete(req, err);
	return err;
}

int pkcs1pad_init_tfm(struct crypto_akcipher *tfm)
{
	struct pkcs1pad_inst_ctx *ictx = inst_ctx(tfm_instance(tfm));
	struct crypto_akcipher *child = (struct crypto_akcipher *)crypto_spawn_tfm2(&ictx->spawn.base);
	if (IS_ERR(child))
		return (int)PTR_ERR(child);
	pad_ctx(tfm)->child = child;
	return 0;
}

void pkcs1pad_exit_tfm(struct crypto_akcipher *tfm) { crypto_free_akcipher(pad_ctx(tfm)->child); }

void pkcs1pad_free(struct akcipher_instance *inst)
{
	// The spawn lies inside the instance's allocation, so it must be dropped before the memory
	// goes.
	crypto_drop_spawn(&inst_ctx(inst)->spawn.base);
	kfree(inst);
}

int pkcs1pad_create(struct crypto_template *tmpl, struct rtattr **tb)
{
	struct crypto_attr_type *algt = crypto_get_attr_type(tb);
	if (IS_ERR(algt))
		return (int)PTR_ERR(algt);
	// Refuses a caller whose requested type differs from akcipher in a bit that its mask says
	// matters.
	if ((algt->type ^ CRYPTO_ALG_TYPE_AKCIPHER) & algt->mask)
		return -EINVAL;
	u32 mask = crypto_requires_sync(algt->type, algt->mask);
	const char *rsa_alg_name = crypto_attr_alg_name(tb[1]);
	if (IS_ERR(rsa_alg_name))
		return (int)PTR_ERR(rsa_alg_name);
	const char *hash_name = crypto_attr_alg_name(tb[2]);
	// The hash is optional: without one the instance is named pkcs1pad(child) and signatures carry
	// no DigestInfo prefix.
	if (IS_ERR(hash_name))
		hash_name = nullptr;
	const struct rsa_asn1_template *digest_info = nullptr;
	if (hash_name) {
		digest_info = rsa_lookup_asn1(hash_name);
		if (!digest_info)
			return -EINVAL;
	}
	struct akcipher_instance *inst =
		(struct akcipher_instance *)kzalloc(sizeof(*inst) + sizeof(struct pkcs1pad_inst_ctx), GFP_KERNEL);
	if (!inst)
		return -ENOMEM;
	struct pkcs1pad_inst_ctx *ctx = inst_ctx(inst);
	ctx->digest_info = digest_info;
	crypto_set_spawn(&ctx->spawn.base, &inst->s.base);
	int err = crypto_grab_akcipher(&ctx->spawn, rsa_alg_name, 0, mask);
	if (err)
		goto out_free_inst;
	{
		struct akcipher_alg *rsa_alg = container_of(ctx->spawn.base.alg, struct akcipher_alg, base);
		struct akcipher_alg *child_alg = rsa_alg;
		int n1, n2;
		if (!hash_name) {
			n1 = snprintf(inst->alg.base.cra_name, CRYPTO_MAX_ALG_NAME, "pkcs1pad(%s)", rsa_alg->base.cra_name);
			n2 = snprintf(inst->alg.base.cra_driver_name, CRYPTO_MAX_ALG_NAME, "pkcs1pad(%s)",
				      rsa_alg->base.cra_driver_name);
		} else {
			n1 = snprintf(inst->alg.base.cra_name, CRYPTO_MAX_ALG_NAME, "pkcs1pad(%s,%s)",
				      rsa_alg->base.cra_name, hash_name);
			n2 = snprintf(inst->alg.base.cra_driver_name, CRYPTO_MAX_ALG_NAME, "pkcs1pad(%s,%s)",
				      rsa_alg->base.cra_driver_name, hash_name);
		}
		err = -ENAMETOOLONG;
		// snprintf returns the length it wanted to write, so a value at or above the limit means
		// the name was cut, and two different instances could then share it.
		if (n1 >= CRYPTO_MAX_ALG_NAME || n2 >= CRYPTO_MAX_ALG_NAME)
			goto out_drop_alg;
		// The instance is asynchronous exactly when its child is.
		inst->alg.base.cra_flags = rsa_alg->base.cra_flags & CRYPTO_ALG_ASYNC;
		inst->alg.base.cra_priority = rsa_alg->base.cra_priority;
		inst->alg.base.cra_ctxsize = sizeof(struct pkcs1pad_ctx);
		inst->alg.init = pkcs1pad_init_tfm;
		inst->alg.exit = pkcs1pad_exit_tfm;
		inst->alg.encrypt = pkcs1pad_encrypt;
		inst->alg.decrypt = pkcs1pad_decrypt;
		inst->alg.sign = pkcs1pad_sign;
		inst->alg.verify = pkcs1pad_verify;
		inst->alg.set_pub_key = pkcs1pad_set_pub_key;
		inst->alg.set_priv_key = pkcs1pad_set_priv_key;
		inst->alg.max_size = pkcs1pad_get_max_size;
		inst->alg.reqsize = (unsigned)sizeof(struct pkcs1pad_request) + child_alg->reqsize;
		inst->free = pkcs1pad_free;
	}
	// Once this succeeds the instance is released through inst->free; until then the labels below
	// undo the steps in reverse.
	err = akcipher_register_instance(tmpl, inst);
	if (err)
		goto out_drop_alg;
	return 0;
out_drop_alg:
	crypto_drop_spawn(&ctx->spawn.base);
out_free_inst:
	kfree(inst);
	return err;
}

struct crypto_template pkcs1pad_tmpl;

} // namespace

int pkcs1pad_module_init(void)
{
	pkcs1pad_tmpl = {};
	crypto_copy_name(pkcs1pad_tmpl.name, "pkcs1pad");
	pkcs1pad_tmpl.create = pkcs1pad_create;
	return crypto_register_template(&pkcs1pad_tmpl);
}

void pkcs1pad_module_exit(void) { crypto_unregister_template(&pkcs1pad_tmpl); }
