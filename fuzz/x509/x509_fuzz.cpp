// Certificates as a key's data or a signed message's carry: the parser gives a record or one
// of its errors; a record's raw pointers, signed part and signature bits lie inside the
// input, its names are NUL-terminated, and freeing it leaves nothing allocated. The generic
// hashes and "pkcs1pad(rsa)" are registered, so self-signed certificates are checked.
#include <cstring>

#include "../../crypto/tests/crypto_fixture.h"
#include "../../crypto/asymmetric_keys/x509_parser.h"
#include "fuzz_kernel.h"

#include <ombri/crypto/akcipher.h>
#include <ombri/crypto/hash.h>

namespace {

bool allowed(long err)
{
	switch (-err) {
	case 0:
	case EBADMSG:
	case EINVAL:
	case ENOPKG:
	case EKEYREJECTED:
	case EMSGSIZE:
	case ENOMEM:
		return true;
	default:
		return false;
	}
}

bool inside(const uint8_t *data, size_t size, const void *p, size_t len)
{
	const uint8_t *q = (const uint8_t *)p;
	return q >= data && q <= data + size && len <= (size_t)(data + size - q);
}

// Every algorithm a certificate or message may name is looked up once in a task: the
// template instances the manager builds then stand, and the inputs' lookups on the fuzzer's
// own thread find them (or their absence) without waiting for the manager.
void fuzz_crypto_warm_up()
{
	for (const char *hash : {"md4", "md5", "sha1", "sha224", "sha256", "sha384", "sha512", "streebog256",
				 "streebog512"}) {
		struct crypto_shash *h = crypto_alloc_shash(hash, 0, 0);
		if (!IS_ERR(h))
			crypto_free_shash(h);
		char name[64];
		snprintf(name, sizeof(name), "pkcs1pad(rsa,%s)", hash);
		struct crypto_akcipher *a = crypto_alloc_akcipher(name, 0, 0);
		if (!IS_ERR(a))
			crypto_free_akcipher(a);
	}
	for (const char *name : {"pkcs1pad(rsa)", "ecrdsa"}) {
		struct crypto_akcipher *a = crypto_alloc_akcipher(name, 0, 0);
		if (!IS_ERR(a))
			crypto_free_akcipher(a);
	}
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	fuzz::quiet_console();
	sleepers::machine_env->SetUp();
	crypto_test::machine_up();
	crypto_test::run_task(fuzz_crypto_warm_up);
	fuzz::watch_allocations();
	fuzz::quiet_console();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	// On the fuzzer's own thread: nothing here waits on a contended lock.
	{
		fuzz::heap_watch watch;
		struct x509_cert *cert = x509_cert_parse(data, size);
		long err = IS_ERR(cert) ? PTR_ERR(cert) : 0;
		FUZZ_CHECK_MSG(allowed(err), "parse %ld", err);
		if (!err) {
			FUZZ_CHECK(inside(data, size, cert->tbs_data, cert->tbs_len));
			FUZZ_CHECK(inside(data, size, cert->sig_bits, cert->sig_bits_len));
			FUZZ_CHECK(inside(data, size, cert->serial_raw, cert->serial_raw_len));
			FUZZ_CHECK(inside(data, size, cert->issuer_raw, cert->issuer_raw_len));
			FUZZ_CHECK(inside(data, size, cert->subject_raw, cert->subject_raw_len));
			if (cert->skid_raw)
				FUZZ_CHECK(inside(data, size, cert->skid_raw, cert->skid_raw_len));
			FUZZ_CHECK(strlen(cert->issuer_name) <= size && strlen(cert->subject_name) <= size);
			FUZZ_CHECK(cert->pub_key->pkey_algo && cert->cert_sig->hash_algo);
			x509_free_certificate(cert);
		}
		watch.check();
	}
	return 0;
}
