// Signed messages from outside: the parser gives a message or one of its errors; a message's
// content and every certificate's raw parts lie inside the input; then each purpose's
// check, detached data, the digest and the trust check against an empty keyring answer
// with their errors, and freeing the message leaves nothing allocated.
#include <cstring>

#include "../../crypto/tests/crypto_fixture.h"
#include "../../security/keys/internal.h"
#include "../../crypto/asymmetric_keys/pkcs7_parser.h"
#include "fuzz_kernel.h"

#include <ombri/crypto/akcipher.h>
#include <ombri/crypto/hash.h>

#include <ombri/cred.h>

namespace {

struct key *empty_keyring;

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
	case ENODATA:
	case ENOKEY:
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

const uint8_t detached[] = "detached content";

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
	key_init();
	crypto_test::run_task([] {
		empty_keyring = keyring_alloc("fuzz", GLOBAL_ROOT_UID, GLOBAL_ROOT_GID, current_cred(),
					      KEY_POS_ALL | KEY_USR_ALL, KEY_ALLOC_NOT_IN_QUOTA, nullptr, nullptr);
	});
	FUZZ_CHECK(!IS_ERR(empty_keyring));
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
		for (int purpose = VERIFYING_MODULE_SIGNATURE; purpose <= VERIFYING_UNSPECIFIED_SIGNATURE + 1; purpose++) {
			struct pkcs7_message *msg = pkcs7_parse_message(data, size);
			long err = IS_ERR(msg) ? PTR_ERR(msg) : 0;
			FUZZ_CHECK_MSG(allowed(err), "parse %ld", err);
			if (err)
				break;
			if (msg->content)
				FUZZ_CHECK(inside(data, size, msg->content, msg->content_len));
			for (struct x509_cert *c = msg->certs; c; c = c->next) {
				FUZZ_CHECK(inside(data, size, c->tbs_data, c->tbs_len));
				FUZZ_CHECK(inside(data, size, c->sig_bits, c->sig_bits_len));
				FUZZ_CHECK(inside(data, size, c->subject_raw, c->subject_raw_len));
			}
			for (struct pkcs7_signer *s = msg->signers; s; s = s->next)
				if (s->auth_attrs)
					FUZZ_CHECK(inside(data, size, s->auth_attrs, s->auth_attrs_len));
			const void *content;
			size_t len;
			err = pkcs7_get_content_data(msg, &content, &len, nullptr);
			FUZZ_CHECK(err == 0 || err == -ENODATA);
			if (err == -ENODATA)
				FUZZ_CHECK(pkcs7_supply_detached_data(msg, detached, sizeof(detached)) == 0);
			else
				FUZZ_CHECK(pkcs7_supply_detached_data(msg, detached, sizeof(detached)) == -EINVAL);
			err = pkcs7_verify(msg, (enum key_being_used_for)purpose);
			FUZZ_CHECK_MSG(allowed(err), "verify %ld", err);
			if (err == 0 || err == -ENOPKG) {
				err = pkcs7_validate_trust(msg, empty_keyring);
				FUZZ_CHECK_MSG(err == -ENOKEY || err == -ENOPKG, "trust %ld", err);
			}
			const u8 *digest;
			u32 dlen;
			u8 algo;
			err = pkcs7_get_digest(msg, &digest, &dlen, &algo);
			FUZZ_CHECK_MSG(allowed(err), "digest %ld", err);
			pkcs7_free_message(msg);
		}
		watch.check();
	}
	return 0;
}
