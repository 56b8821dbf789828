// The pointer-authentication key reset a process asks for with prctl: fresh random keys
// for the named ones, loaded at once so that the caller's next signed pointer uses them.
#include <asm/cpufeature.h>
#include <ombri/errno.h>
#include <ombri/random.h>
#include <ombri/sched.h>
#include <uapi/ombri/prctl.h>

namespace {

constexpr unsigned long address_keys = PR_PAC_APIAKEY | PR_PAC_APIBKEY | PR_PAC_APDAKEY | PR_PAC_APDBKEY;
constexpr unsigned long all_keys = address_keys | PR_PAC_APGAKEY;

} // namespace

int ptrauth_prctl_reset_keys(struct task_struct *tsk, unsigned long arg)
{
	bool address = system_supports_address_auth(), generic = system_supports_generic_auth();
	if (!address && !generic)
		return -EINVAL;
	struct ptrauth_keys *keys = &tsk->thread.keys_user;
	if (!arg) {
		get_random_bytes(keys, sizeof(*keys));
		ptrauth_thread_switch(tsk);
		return 0;
	}
	if (arg & ~all_keys)
		return -EINVAL;
	if (((arg & address_keys) && !address) || ((arg & PR_PAC_APGAKEY) && !generic))
		return -EINVAL;
	struct ptrauth_key *const by_bit[] = {&keys->apia, &keys->apib, &keys->apda, &keys->apdb, &keys->apga};
	for (unsigned int bit = 0; bit < 5; bit++)
		if (arg & (1UL << bit))
			get_random_bytes(by_bit[bit], sizeof(*by_bit[bit]));
	ptrauth_thread_switch(tsk);
	return 0;
}
