// Running a known answer on a transform that was set up once: the set-up (allocation and
// key, which may sleep) apart from the run (which does not), so that the same prepared
// transforms serve process context, a tasklet, and several CPUs at once, each run with its
// own scratch memory for requests and data.
#pragma once

#include <ombri/crypto/aead.h>
#include <ombri/crypto/hash.h>
#include <ombri/crypto/skcipher.h>
#include <ombri/err.h>
#include <ombri/scatterlist.h>
#include <ombri/slab.h>
#include <ombri/string.h>

#include "kat_vectors.h"

namespace kat {

constexpr unsigned int SCRATCH = 8192;

struct prepared {
	const struct kat_vector *v;
	union {
		struct crypto_shash *shash;
		struct crypto_cipher *cipher;
		struct crypto_skcipher *skcipher;
		struct crypto_aead *aead;
		void *any;
	} t;
	u8 *key, *iv, *in, *out;
	unsigned int keylen, ivlen, inlen, outlen;
};

inline unsigned int unhex_into(const char *hex, u8 *out)
{
	unsigned int n = 0;
	auto nib = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
	for (; hex[0] && hex[1]; hex += 2)
		out[n++] = (u8)(nib(hex[0]) << 4 | nib(hex[1]));
	return n;
}

inline u8 *unhex_alloc(const char *hex, unsigned int *len)
{
	u8 *p = (u8 *)kmalloc(strlen(hex) / 2 + 1, GFP_KERNEL);
	if (p)
		*len = unhex_into(hex, p);
	return p;
}

// The transform and its key; 0 or the error of the step that failed.
inline int prepare(struct prepared *p, const struct kat_vector *v)
{
	memset(p, 0, sizeof(*p));
	p->v = v;
	p->key = unhex_alloc(v->key, &p->keylen);
	p->iv = unhex_alloc(v->iv, &p->ivlen);
	p->in = unhex_alloc(v->input, &p->inlen);
	p->out = unhex_alloc(v->output, &p->outlen);
	if (!p->key || !p->iv || !p->in || !p->out)
		return -ENOMEM;
	int err = 0;
	switch (v->kind) {
	case KAT_HASH:
		p->t.shash = crypto_alloc_shash(v->name, 0, 0);
		if (IS_ERR(p->t.shash))
			break;
		if (p->keylen)
			err = crypto_shash_setkey(p->t.shash, p->key, p->keylen);
		break;
	case KAT_CIPHER:
		p->t.cipher = crypto_alloc_cipher(v->name, 0, 0);
		if (!IS_ERR(p->t.cipher))
			err = crypto_cipher_setkey(p->t.cipher, p->key, p->keylen);
		break;
	case KAT_SKCIPHER:
		p->t.skcipher = crypto_alloc_skcipher(v->name, 0, 0);
		if (!IS_ERR(p->t.skcipher))
			err = crypto_skcipher_setkey(p->t.skcipher, p->key, p->keylen);
		break;
	case KAT_AEAD:
		p->t.aead = crypto_alloc_aead(v->name, 0, 0);
		if (IS_ERR(p->t.aead))
			break;
		err = crypto_aead_setkey(p->t.aead, p->key, p->keylen);
		if (!err)
			err = crypto_aead_setauthsize(p->t.aead, p->outlen - p->inlen);
		break;
	}
	if (IS_ERR(p->t.any)) {
		err = (int)PTR_ERR(p->t.any);
		p->t.any = nullptr;
	}
	return err;
}

inline void release(struct prepared *p)
{
	if (p->t.any) {
		switch (p->v->kind) {
		case KAT_HASH:
			crypto_free_shash(p->t.shash);
			break;
		case KAT_CIPHER:
			crypto_free_cipher(p->t.cipher);
			break;
		case KAT_SKCIPHER:
			crypto_free_skcipher(p->t.skcipher);
			break;
		case KAT_AEAD:
			crypto_free_aead(p->t.aead);
			break;
		}
	}
	kfree(p->key);
	kfree(p->iv);
	kfree(p->in);
	kfree(p->out);
}

// One run, forward and back: 0 when both give the known answers, 1 for a wrong answer,
// or the operation's error. scratch holds SCRATCH bytes, aligned as requests are.
inline int run(const struct prepared *p, u8 *scratch)
{
	const unsigned int half = p->inlen / 2;
	switch (p->v->kind) {
	case KAT_HASH: {
		SHASH_DESC_ON_STACK(desc, p->t.shash);
		desc->tfm = p->t.shash;
		u8 *got = scratch;
		int err = crypto_shash_digest(desc, p->in, p->inlen, got);
		if (err)
			return err;
		if (memcmp(got, p->out, p->outlen))
			return 1;
		// And in two pieces.
		err = crypto_shash_init(desc);
		if (!err)
			err = crypto_shash_update(desc, p->in, half);
		if (!err)
			err = crypto_shash_finup(desc, p->in + half, p->inlen - half, got);
		if (err)
			return err;
		return memcmp(got, p->out, p->outlen) ? 1 : 0;
	}
	case KAT_CIPHER: {
		unsigned int bs = crypto_cipher_blocksize(p->t.cipher);
		for (unsigned int i = 0; i < p->inlen; i += bs)
			crypto_cipher_encrypt_one(p->t.cipher, scratch + i, p->in + i);
		if (memcmp(scratch, p->out, p->outlen))
			return 1;
		for (unsigned int i = 0; i < p->inlen; i += bs)
			crypto_cipher_decrypt_one(p->t.cipher, scratch + i, scratch + i);
		return memcmp(scratch, p->in, p->inlen) ? 1 : 0;
	}
	case KAT_SKCIPHER: {
		struct skcipher_request *req = (struct skcipher_request *)scratch;
		unsigned int reqbytes =
			((unsigned int)sizeof(*req) + crypto_skcipher_reqsize(p->t.skcipher) + 127) & ~127u;
		u8 *iv = scratch + reqbytes, *data = iv + 64;
		if (reqbytes + 64 + p->inlen > SCRATCH)
			return -ENOSPC;
		struct scatterlist sg;
		for (int dir = 0; dir < 2; dir++) {
			memcpy(iv, p->iv, p->ivlen);
			if (!dir)
				memcpy(data, p->in, p->inlen);
			sg_init_one(&sg, data, p->inlen);
			skcipher_request_set_tfm(req, p->t.skcipher);
			skcipher_request_set_callback(req, 0, nullptr, nullptr);
			skcipher_request_set_crypt(req, &sg, &sg, p->inlen, iv);
			int err = dir ? crypto_skcipher_decrypt(req) : crypto_skcipher_encrypt(req);
			if (err)
				return err;
			if (memcmp(data, dir ? p->in : p->out, p->inlen))
				return 1;
		}
		return 0;
	}
	case KAT_AEAD: {
		struct aead_request *req = (struct aead_request *)scratch;
		unsigned int reqbytes = ((unsigned int)sizeof(*req) + crypto_aead_reqsize(p->t.aead) + 127) & ~127u;
		u8 *iv = scratch + reqbytes, *data = iv + 64;
		if (reqbytes + 64 + p->outlen > SCRATCH)
			return -ENOSPC;
		struct scatterlist sg;
		const unsigned int ptlen = p->inlen - p->v->assoclen;
		for (int dir = 0; dir < 2; dir++) {
			memcpy(iv, p->iv, p->ivlen);
			if (!dir)
				memcpy(data, p->in, p->inlen);
			sg_init_one(&sg, data, p->outlen);
			aead_request_set_tfm(req, p->t.aead);
			aead_request_set_callback(req, 0, nullptr, nullptr);
			aead_request_set_ad(req, p->v->assoclen);
			// Decryption needs the IV where the caller keeps it: the ESSIV AEAD takes the
			// associated data's last bytes as the plain IV's place.
			if (dir)
				memcpy(data, p->in, p->v->assoclen);
			aead_request_set_crypt(req, &sg, &sg, dir ? ptlen + (p->outlen - p->inlen) : ptlen, iv);
			int err = dir ? crypto_aead_decrypt(req) : crypto_aead_encrypt(req);
			if (err)
				return err;
			if (!dir && memcmp(data, p->out, p->outlen))
				return 1;
			if (dir && memcmp(data + p->v->assoclen, p->in + p->v->assoclen, ptlen))
				return 1;
		}
		return 0;
	}
	}
	return -EINVAL;
}

} // namespace kat
