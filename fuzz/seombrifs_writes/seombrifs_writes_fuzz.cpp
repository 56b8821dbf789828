// Requests as a user writes them to seombrifs: the first byte picks the file (context,
// access, create, relabel, user, member or validatetrans), the rest is the request, copied
// with its terminator into a transaction-sized buffer as the transaction helper does. The
// answer is an error of the server's or a length within the transaction's limit; afterwards
// the loaded policy still answers. The SID table keeps every context it ever saw, so memory
// is not watched across inputs.
#include <cstdlib>
#include <cstring>

#include "fuzz_kernel.h"
#include "seombri_fuzz_boot.h"

#include "../../security/seombri/objsec.h"
#include "seombri_fuzz_policies.h"
#include <ombri/errno.h>
#include <ombri/fs.h>
#include <ombri/lsm_hooks.h>
#include <ombri/slab.h>

namespace {

const unsigned long inos[] = {5, 6, 7, 8, 9, 14};

void boot_once()
{
	static bool up;
	if (up)
		return;
	up = true;
	fuzz::boot_slab();
	fuzz::quiet_console();
	fuzz::seombri_boot(seombri_policy_plain, sizeof(seombri_policy_plain));
	// Permissive: the requests get past their checks to the parsers.
	seombri_state.enforcing = false;
}

bool allowed_error(ssize_t rc)
{
	return rc == -EINVAL || rc == -ENOMEM || rc == -ERANGE || rc == -ENOENT;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	boot_once();
	if (size < 1 || size - 1 > SIMPLE_TRANSACTION_LIMIT - 1)
		return -1;
	size_t n = size - 1;
	char *buf = static_cast<char *>(kzalloc(SIMPLE_TRANSACTION_LIMIT + 1, GFP_KERNEL));
	FUZZ_CHECK(buf != nullptr);
	memcpy(buf, data + 1, n);
	unsigned int which = data[0] % 7;
	ssize_t rc;
	if (which == 6) {
		rc = seombrifs_validatetrans(&seombri_state, buf, n);
		FUZZ_CHECK_MSG(rc == (ssize_t)n || allowed_error(rc) || rc == -EPERM, "validatetrans: %zd", rc);
	} else {
		rc = seombrifs_transaction(inos[which], &seombri_state, buf, n);
		FUZZ_CHECK_MSG(rc > 0 ? (size_t)rc <= SIMPLE_TRANSACTION_LIMIT : allowed_error(rc), "file %lu: %zd",
			       inos[which], rc);
	}
	kfree(buf);
	// The running policy still answers.
	struct seombri_av_decision avd;
	security_compute_av(&seombri_state, SECINITSID_KERNEL, SECINITSID_KERNEL, SECCLASS_PROCESS, &avd, nullptr);
	char *ctx = nullptr;
	u32 len = 0;
	FUZZ_CHECK(security_sid_to_string(&seombri_state, SECINITSID_KERNEL, &ctx, &len) == 0 && len > 1);
	kfree(ctx);
	return 0;
}
