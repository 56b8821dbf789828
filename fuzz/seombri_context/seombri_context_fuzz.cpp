// Context text from outside: the first byte picks the policy (without or with MLS) and
// whether a forced parse runs too, the rest is the text, in a buffer of exactly its length
// without a terminator. A text either fails with EINVAL or gives a SID; the same text
// gives the same SID again, and a SID's own text gives it back. The SID table keeps every
// context it ever saw, so memory is not watched across inputs.
#include <cstdlib>
#include <cstring>

#include "fuzz_kernel.h"

#include "../../security/seombri/avc.h"
#include "../../security/seombri/ss/services.h"
#include "seombri_fuzz_policies.h"
#include <ombri/errno.h>
#include <ombri/slab.h>

namespace {

struct seombri_module_state state;
int loaded = -1;

void use_policy(int mls)
{
	if (loaded == mls)
		return;
	const unsigned char *img = mls ? seombri_policy_mls : seombri_policy_plain;
	size_t len = mls ? sizeof(seombri_policy_mls) : sizeof(seombri_policy_plain);
	void *copy = malloc(len);
	memcpy(copy, img, len);
	FUZZ_CHECK(security_install_policy(&state, copy, len) == 0);
	free(copy);
	loaded = mls;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzz::boot_slab();
	fuzz::quiet_console();
	if (loaded < 0 && !state.ss) {
		FUZZ_CHECK(seombri_ss_setup(&state) == 0);
		avc_init();
		seombri_avc_init(&state.avc);
		state.enforcing = true;
	}
	if (!size)
		return 0;
	use_policy(data[0] & 1);
	size_t n = size - 1;
	char *text = static_cast<char *>(malloc(n ? n : 1));
	memcpy(text, data + 1, n);
	u32 sid = 0, again = 0;
	int rc = security_parse_context(&state, text, (u32)n, &sid, GFP_KERNEL);
	FUZZ_CHECK_MSG(rc == 0 || rc == -EINVAL, "parse: %d", rc);
	int rc2 = security_parse_context(&state, text, (u32)n, &again, GFP_KERNEL);
	FUZZ_CHECK(rc2 == rc);
	if (!rc) {
		FUZZ_CHECK(sid == again && sid != 0);
		char *back = nullptr;
		u32 len = 0;
		FUZZ_CHECK(security_sid_to_string(&state, sid, &back, &len) == 0);
		FUZZ_CHECK(len == strlen(back) + 1);
		u32 round = 0;
		FUZZ_CHECK_MSG(security_parse_context(&state, back, len - 1, &round, GFP_KERNEL) == 0 && round == sid,
			       "the text of SID %u reads back as another", sid);
		kfree(back);
	}
	if (data[0] & 2) {
		u32 forced = 0;
		rc = security_parse_context_force(&state, text, (u32)n, &forced);
		FUZZ_CHECK_MSG(rc == 0 || (rc == -EINVAL && n == 0), "forced parse: %d", rc);
		if (!rc && !memchr(text, 0, n)) {
			char *back = nullptr;
			u32 len = 0;
			FUZZ_CHECK(security_sid_to_string_force(&state, forced, &back, &len) == 0);
			kfree(back);
		}
	}
	free(text);
	return 0;
}
