/* Calls into the secure-world firmware: a call descriptor encoded for the calling convention
 * the firmware speaks, issued, resumed while interrupted and retried while busy. */
#ifndef OMBRI_BNQE_SCM_H
#define OMBRI_BNQE_SCM_H

#include <ombri/types.h>

#define BNQE_SCM_MAX_ARGS 10
#define BNQE_SCM_MAX_RESULTS 3

/* Owning entities of SMC-calling-convention calls. */
#define BNQE_SCM_OWNER_SIP 2
#define BNQE_SCM_OWNER_OEM 3
#define BNQE_SCM_OWNER_TOS 50

/* The argument-type word: the count in bits 0-3, a 2-bit type per argument from bit 4. */
#define BNQE_SCM_VAL 0
#define BNQE_SCM_RO 1
#define BNQE_SCM_RW 2
#define BNQE_SCM_BUFVAL 3
#define BNQE_SCM_ARGS(n) ((u32)(n) & 0xf)
#define BNQE_SCM_ARG_TYPE(i, t) (((u32)(t) & 3) << (4 + 2 * (i)))

/* Calling conventions. */
#define BNQE_SCM_CONV_UNKNOWN 0
#define BNQE_SCM_CONV_LEGACY 1
#define BNQE_SCM_CONV_ARM_32 2
#define BNQE_SCM_CONV_ARM_64 3

struct bnqe_scm_call_desc {
	u32 service;
	u32 command;
	u32 arginfo;
	u64 args[BNQE_SCM_MAX_ARGS];
	u64 results[BNQE_SCM_MAX_RESULTS];
	u32 owner;
};

struct device;

__BEGIN_DECLS
/* Sleeping call: serialised with every other sleeping call, retried while busy. */
int bnqe_scm_issue(struct device *dev, struct bnqe_scm_call_desc *desc);
/* Sleeping call that returns a busy answer at once. */
int bnqe_scm_issue_noretry(struct device *dev, struct bnqe_scm_call_desc *desc);
/* Fast call: no lock, no retry, no sleeping allocation; usable with interrupts off. */
int bnqe_scm_issue_atomic(struct device *dev, struct bnqe_scm_call_desc *desc);
/* Learns the firmware's calling convention once (the first call does it too). */
void bnqe_scm_query_convention(void);
/* The convention in use (BNQE_SCM_CONV_*). */
int bnqe_scm_convention(void);
__END_DECLS

#endif
