// Certificates as a key's data or a signed message's carry: the parser gives a record or one
// of its errors; a record's raw pointers, signed part and signature bits lie inside the
// input, its names are NUL-terminated, and freeing it leaves nothing allocated. The generic
// hashes and "pkcs1pad(rsa)" are registered, so self-signed certificates are checked.
#include <cstring>

#include "../../crypto/tests/crypto_fixture.h"
#include "../../crypto/asymmetric_keys/x509_parser.h"
#include "fuzz_kernel.h"
#include "pubkey_fuzz.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	fuzz::quiet_console();
	sleepers::machine_env->SetUp();
	crypto_test::machine_up();
	crypto_test::run_task(fuzz::pubkey_warm_up);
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
		FUZZ_CHECK_MSG(fuzz::pubkey_allowed(err, false), "parse %ld", err);
		if (!err) {
			FUZZ_CHECK(fuzz::inside(data, size, cert->tbs_data, cert->tbs_len));
			FUZZ_CHECK(fuzz::inside(data, size, cert->sig_bits, cert->sig_bits_len));
			FUZZ_CHECK(fuzz::inside(data, size, cert->serial_raw, cert->serial_raw_len));
			FUZZ_CHECK(fuzz::inside(data, size, cert->issuer_raw, cert->issuer_raw_len));
			FUZZ_CHECK(fuzz::inside(data, size, cert->subject_raw, cert->subject_raw_len));
			if (cert->skid_raw)
				FUZZ_CHECK(fuzz::inside(data, size, cert->skid_raw, cert->skid_raw_len));
			FUZZ_CHECK(strlen(cert->issuer_name) <= size && strlen(cert->subject_name) <= size);
			FUZZ_CHECK(cert->pub_key->pkey_algo && cert->cert_sig->hash_algo);
			x509_free_certificate(cert);
		}
		watch.check();
	}
	return 0;
}
