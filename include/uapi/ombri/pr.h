/* Persistent reservations of a block device's storage, shared by the hosts that reach it. */
#ifndef _UAPI_OMBRI_PR_H
#define _UAPI_OMBRI_PR_H

#include <uapi/ombri/types.h>

/* Hosts identify themselves by 64-bit keys: one registers a key, then reserves, releases or
   preempts by presenting it. Each command takes one of the records below, whose sizes are checked
   at the end. */
enum pr_type {
	PR_WRITE_EXCLUSIVE = 1,
	PR_EXCLUSIVE_ACCESS = 2,
	PR_WRITE_EXCLUSIVE_REG_ONLY = 3,
	PR_EXCLUSIVE_ACCESS_REG_ONLY = 4,
	PR_WRITE_EXCLUSIVE_ALL_REGS = 5,
	PR_EXCLUSIVE_ACCESS_ALL_REGS = 6,
};

struct pr_reservation {
	__u64 key;
	__u32 type;
	__u32 flags;
};

struct pr_registration {
	__u64 old_key;
	__u64 new_key;
	__u32 flags;
	/* 8 + 8 + 4 bytes need four more to reach the 8-byte alignment, so the padding is named. */
	__u32 __pad;
};

struct pr_preempt {
	__u64 old_key;
	__u64 new_key;
	__u32 type;
	__u32 flags;
};

struct pr_clear {
	__u64 key;
	__u32 flags;
	__u32 __pad;
};

#define PR_FL_IGNORE_KEY (1 << 0)

/* The record's size is part of the number: 0x18 is the 24 bytes of pr_registration, so resizing a
   record would change its command. */
#define IOC_PR_REGISTER 0x401870c8
#define IOC_PR_RESERVE 0x401070c9
#define IOC_PR_RELEASE 0x401070ca
#define IOC_PR_PREEMPT 0x401870cb
#define IOC_PR_PREEMPT_ABORT 0x401870cc
#define IOC_PR_CLEAR 0x401070cd

#ifdef __cplusplus
static_assert(sizeof(struct pr_reservation) == 16 && sizeof(struct pr_registration) == 24 &&
		      sizeof(struct pr_preempt) == 24 && sizeof(struct pr_clear) == 16,
	      "reservation record layouts");
#endif

#endif
