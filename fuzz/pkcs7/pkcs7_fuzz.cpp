// Signed messages from outside: the parser gives a message or one of its errors; a message's
// content and every certificate's raw parts lie inside the input; then each purpose's
// check, detached data, the digest and the trust check against an empty keyring answer
// with their errors, and freeing the message leaves nothing allocated.
#include <cstring>

#include "../../crypto/tests/crypto_fixture.h"
#include "../../security/keys/internal.h"
#include "../../crypto/asymmetric_keys/pkcs7_parser.h"
#include "fuzz_kernel.h"
#include "pubkey_fuzz.h"

#include <ombri/cred.h>

namespace {

struct key *empty_keyring;

const uint8_t detached[] = "detached content";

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
		for (int purpose = VERIFYING_MODULE_SIGNATURE; purpose <= VERIFYING_UNSPECIFIED_SIGNATURE + 1; purpose++) {
			struct pkcs7_message *msg = pkcs7_parse_message(data, size);
			long err = IS_ERR(msg) ? PTR_ERR(msg) : 0;
			FUZZ_CHECK_MSG(fuzz::pubkey_allowed(err, true), "parse %ld", err);
			if (err)
				break;
			if (msg->content)
				FUZZ_CHECK(fuzz::inside(data, size, msg->content, msg->content_len));
			for (struct x509_cert *c = msg->certs; c; c = c->next) {
				FUZZ_CHECK(fuzz::inside(data, size, c->tbs_data, c->tbs_len));
				FUZZ_CHECK(fuzz::inside(data, size, c->sig_bits, c->sig_bits_len));
				FUZZ_CHECK(fuzz::inside(data, size, c->subject_raw, c->subject_raw_len));
			}
			for (struct pkcs7_signer *s = msg->signers; s; s = s->next)
				if (s->auth_attrs)
					FUZZ_CHECK(fuzz::inside(data, size, s->auth_attrs, s->auth_attrs_len));
			const void *content;
			size_t len;
			err = pkcs7_get_content_data(msg, &content, &len, nullptr);
			FUZZ_CHECK(err == 0 || err == -ENODATA);
			if (err == -ENODATA)
				FUZZ_CHECK(pkcs7_supply_detached_data(msg, detached, sizeof(detached)) == 0);
			else
				FUZZ_CHECK(pkcs7_supply_detached_data(msg, detached, sizeof(detached)) == -EINVAL);
			err = pkcs7_verify(msg, (enum key_being_used_for)purpose);
			FUZZ_CHECK_MSG(fuzz::pubkey_allowed(err, true), "verify %ld", err);
			if (err == 0 || err == -ENOPKG) {
				err = pkcs7_validate_trust(msg, empty_keyring);
				FUZZ_CHECK_MSG(err == -ENOKEY || err == -ENOPKG, "trust %ld", err);
			}
			const u8 *digest;
			u32 dlen;
			u8 algo;
			err = pkcs7_get_digest(msg, &digest, &dlen, &algo);
			FUZZ_CHECK_MSG(fuzz::pubkey_allowed(err, true), "digest %ld", err);
			pkcs7_free_message(msg);
		}
		watch.check();
	}
	return 0;
}
