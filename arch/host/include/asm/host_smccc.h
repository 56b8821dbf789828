/* The host's firmware: the SMC and HVC calls of the host build go to the model a test
 * installs, which sees the eight argument words and fills the result words. */
#ifndef ASM_HOST_HOST_SMCCC_H
#define ASM_HOST_HOST_SMCCC_H

#include <ombri/arm-smccc.h>

struct host_smccc_call {
	bool hvc;
	unsigned long a[8];
};

__BEGIN_DECLS
/* The firmware model; it may set *a6 (x6 on return, where a resumable call's token goes).
 * Without one every call answers "not supported". */
extern void (*host_smccc_firmware)(const struct host_smccc_call *call, struct arm_smccc_res *res,
				   unsigned long *a6);
__END_DECLS

#endif
