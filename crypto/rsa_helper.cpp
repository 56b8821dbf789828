// The PKCS#1 key parsers: the decoder walks the DER key and these actions keep pointers to
// its integers. n comes first in both forms, so every later part is checked against it.
#include <ombri/crypto/internal/rsa.h>
#include <ombri/errno.h>
#include <ombri/export.h>

#include "rsapubkey.asn1.h"
#include "rsaprivkey.asn1.h"

namespace {

// A part that is present and no longer than the modulus.
int rsa_keep(void *context, const void *value, size_t vlen, const u8 **part, size_t *size)
{
	struct rsa_key *key = (struct rsa_key *)context;
	// A zero n_sz means the modulus has not been seen yet, so a part arriving before it is
	// refused. With an n_sz of 257, a part of 257 bytes passes and one of 258 does not.
	if (!vlen || !key->n_sz || vlen > key->n_sz)
		return -EINVAL;
	*part = (const u8 *)value;
	*size = vlen;
	return 0;
}

} // namespace

int rsa_get_n(void *context, size_t hdrlen, unsigned char tag, const void *value, size_t vlen)
{
	struct rsa_key *key = (struct rsa_key *)context;
	// The modulus cannot go through rsa_keep, which needs n_sz to be set already.
	if (!vlen)
		return -EINVAL;
	// This points into the encoded key, so the key's memory must outlive every use of the rsa_key.
	key->n = (const u8 *)value;
	key->n_sz = vlen;
	return 0;
}

int rsa_get_e(void *context, size_t hdrlen, unsigned char tag, const void *value, size_t vlen)
{
	struct rsa_key *key = (struct rsa_key *)context;
	return rsa_keep(context, value, vlen, &key->e, &key->e_sz);
}

int rsa_get_d(void *context, size_t hdrlen, unsigned char tag, const void *value, size_t vlen)
{
	struct rsa_key *key = (struct rsa_key *)context;
	return rsa_keep(context, value, vlen, &key->d, &key->d_sz);
}

int rsa_get_p(void *context, size_t hdrlen, unsigned char tag, const void *value, size_t vlen)
{
	struct rsa_key *key = (struct rsa_key *)context;
	// The prime factors and the values after them are bounded by the modulus too, but rsa_set_key
	// reads only n, e and d.
	return rsa_keep(context, value, vlen, &key->p, &key->p_sz);
}

int rsa_get_q(void *context, size_t hdrlen, unsigned char tag, const void *value, size_t vlen)
{
	struct rsa_key *key = (struct rsa_key *)context;
	return rsa_keep(context, value, vlen, &key->q, &key->q_sz);
}

int rsa_get_dp(void *context, size_t hdrlen, unsigned char tag, const void *value, size_t vlen)
{
	struct rsa_key *key = (struct rsa_key *)context;
	return rsa_keep(context, value, vlen, &key->dp, &key->dp_sz);
}

int rsa_get_dq(void *context, size_t hdrlen, unsigned char tag, const void *value, size_t vlen)
{
	struct rsa_key *key = (struct rsa_key *)context;
	return rsa_keep(context, value, vlen, &key->dq, &key->dq_sz);
}

int rsa_get_qinv(void *context, size_t hdrlen, unsigned char tag, const void *value, size_t vlen)
{
	struct rsa_key *key = (struct rsa_key *)context;
	return rsa_keep(context, value, vlen, &key->qinv, &key->qinv_sz);
}

int rsa_parse_pub_key(struct rsa_key *rsa_key, const void *key, unsigned int key_len)
{
	// rsa_key reaches the actions as their context. It should arrive zeroed, as rsa_set_key does
	// it, because the order check relies on n_sz starting at zero.
	return asn1_ber_decoder(&rsapubkey_decoder, rsa_key, (const unsigned char *)key, key_len);
}
EXPORT_SYMBOL_GPL(rsa_parse_pub_key);

int rsa_parse_priv_key(struct rsa_key *rsa_key, const void *key, unsigned int key_len)
{
	// The same walk with the private key's table; a refusal by an action such as rsa_keep makes
	// the parse fail, and rsa_set_key then stops with no key set.
	return asn1_ber_decoder(&rsaprivkey_decoder, rsa_key, (const unsigned char *)key, key_len);
}
EXPORT_SYMBOL_GPL(rsa_parse_priv_key);
