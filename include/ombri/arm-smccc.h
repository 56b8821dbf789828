/* Calls into firmware by the SMC calling convention: eight argument words in x0-x7, four
 * result words back in x0-x3. The image issues the SMC or HVC instruction; the host build
 * hands the words to the firmware model a test installs. */
#ifndef OMBRI_ARM_SMCCC_H
#define OMBRI_ARM_SMCCC_H

#include <ombri/types.h>

struct arm_smccc_res {
	unsigned long a0;
	unsigned long a1;
	unsigned long a2;
	unsigned long a3;
};

/* Firmware that resumes an interrupted call from a token hands the token back in x6; a call
 * made with this record keeps it for the resume. */
#define ARM_SMCCC_QUIRK_NONE 0
#define ARM_SMCCC_QUIRK_RESUME_A6 1
struct arm_smccc_quirk {
	int id;
	union {
		unsigned long a6;
	} state;
};

/* The SMC calling convention's own queries. */
#define ARM_SMCCC_VERSION_FUNC_ID 0x80000000U
#define ARM_SMCCC_VERSION_1_0 0x10000
#define ARM_SMCCC_VERSION_1_1 0x10001
/* Every function a firmware does not know answers this. */
#define SMCCC_RET_NOT_SUPPORTED (-1)

__BEGIN_DECLS
void __arm_smccc_smc(unsigned long a0, unsigned long a1, unsigned long a2, unsigned long a3, unsigned long a4,
		     unsigned long a5, unsigned long a6, unsigned long a7, struct arm_smccc_res *res,
		     struct arm_smccc_quirk *quirk);
void __arm_smccc_hvc(unsigned long a0, unsigned long a1, unsigned long a2, unsigned long a3, unsigned long a4,
		     unsigned long a5, unsigned long a6, unsigned long a7, struct arm_smccc_res *res,
		     struct arm_smccc_quirk *quirk);
__END_DECLS

#define arm_smccc_smc(a0, a1, a2, a3, a4, a5, a6, a7, res) __arm_smccc_smc(a0, a1, a2, a3, a4, a5, a6, a7, res, NULL)
#define arm_smccc_hvc(a0, a1, a2, a3, a4, a5, a6, a7, res) __arm_smccc_hvc(a0, a1, a2, a3, a4, a5, a6, a7, res, NULL)

#endif
