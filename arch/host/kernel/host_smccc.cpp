// The SMC calling convention's call routines in the host build: the words go to the
// firmware model of the test instead of to an exception level that is not there.
#include <asm/host_smccc.h>

void (*host_smccc_firmware)(const struct host_smccc_call *call, struct arm_smccc_res *res, unsigned long *a6);

namespace {
void issue(bool hvc, unsigned long a0, unsigned long a1, unsigned long a2, unsigned long a3,
		     unsigned long a4, unsigned long a5, unsigned long a6, unsigned long a7, struct arm_smccc_res *res,
		     struct arm_smccc_quirk *quirk)
{
	const struct host_smccc_call call = {hvc, {a0, a1, a2, a3, a4, a5, a6, a7}};
	struct arm_smccc_res r = {(unsigned long)SMCCC_RET_NOT_SUPPORTED, 0, 0, 0};
	unsigned long x6 = a6;
	if (host_smccc_firmware)
		host_smccc_firmware(&call, &r, &x6);
	*res = r;
	if (quirk && quirk->id == ARM_SMCCC_QUIRK_RESUME_A6)
		quirk->state.a6 = x6;
}
} // namespace

void __arm_smccc_smc(unsigned long a0, unsigned long a1, unsigned long a2, unsigned long a3, unsigned long a4,
		     unsigned long a5, unsigned long a6, unsigned long a7, struct arm_smccc_res *res,
		     struct arm_smccc_quirk *quirk)
{
	issue(false, a0, a1, a2, a3, a4, a5, a6, a7, res, quirk);
}

void __arm_smccc_hvc(unsigned long a0, unsigned long a1, unsigned long a2, unsigned long a3, unsigned long a4,
		     unsigned long a5, unsigned long a6, unsigned long a7, struct arm_smccc_res *res,
		     struct arm_smccc_quirk *quirk)
{
	issue(true, a0, a1, a2, a3, a4, a5, a6, a7, res, quirk);
}
