// RSA keys in PKCS#1 DER, as a certificate or a caller hands them over: both parsers, then
// the "rsa" algorithm's key setters. A parse either fails with the decoder's or the element
// checks' error or gives parts that lie inside the input, none longer than the modulus;
// the setters answer the same way and leave a usable key or none.
#include <cstring>

#include "fuzz_kernel.h"

#include <ombri/crypto.h>
#include <ombri/crypto/akcipher.h>
#include <ombri/crypto/internal/rsa.h>
#include <ombri/err.h>
#include <ombri/errno.h>

namespace {

struct crypto_akcipher *rsa_tfm;

void setup()
{
	static bool done;
	if (done)
		return;
	done = true;
	FUZZ_CHECK(rsa_init() == 0);
	rsa_tfm = crypto_alloc_akcipher("rsa", 0, 0);
	FUZZ_CHECK(!IS_ERR(rsa_tfm));
}

bool allowed(int err) { return err == 0 || err == -EBADMSG || err == -EINVAL || err == -EMSGSIZE || err == -ENOMEM; }

void check_part(const u8 *data, size_t size, const u8 *part, size_t sz, const struct rsa_key &key)
{
	if (!part) {
		FUZZ_CHECK(sz == 0);
		return;
	}
	FUZZ_CHECK(part >= data && part <= data + size && sz <= (size_t)(data + size - part));
	FUZZ_CHECK(sz > 0 && sz <= key.n_sz);
}

void check_key(const u8 *data, size_t size, const struct rsa_key &key)
{
	FUZZ_CHECK(key.n && key.n_sz > 0 && key.n >= data && key.n_sz <= (size_t)(data + size - key.n));
	check_part(data, size, key.e, key.e_sz, key);
	check_part(data, size, key.d, key.d_sz, key);
	check_part(data, size, key.p, key.p_sz, key);
	check_part(data, size, key.q, key.q_sz, key);
	check_part(data, size, key.dp, key.dp_sz, key);
	check_part(data, size, key.dq, key.dq_sz, key);
	check_part(data, size, key.qinv, key.qinv_sz, key);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzz::boot_slab();
	fuzz::quiet_console();
	setup();
	struct rsa_key pub = {}, priv = {};
	int err = rsa_parse_pub_key(&pub, data, (unsigned)size);
	FUZZ_CHECK_MSG(allowed(err), "public parse %d", err);
	if (err == 0) {
		check_key(data, size, pub);
		FUZZ_CHECK(pub.e && !pub.d);
	}
	err = rsa_parse_priv_key(&priv, data, (unsigned)size);
	FUZZ_CHECK_MSG(allowed(err), "private parse %d", err);
	if (err == 0) {
		check_key(data, size, priv);
		FUZZ_CHECK(priv.e && priv.d && priv.qinv);
	}
	for (int private_key = 0; private_key < 2; private_key++) {
		err = private_key ? crypto_akcipher_set_priv_key(rsa_tfm, data, (unsigned)size)
				  : crypto_akcipher_set_pub_key(rsa_tfm, data, (unsigned)size);
		FUZZ_CHECK_MSG(allowed(err), "set key %d", err);
		unsigned max = crypto_akcipher_maxsize(rsa_tfm);
		if (err)
			FUZZ_CHECK(max == 0);
		else
			FUZZ_CHECK(max == 64 || max == 128 || max == 192 || max == 256 || max == 384 || max == 512);
	}
	return 0;
}
