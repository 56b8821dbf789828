/* The machine context a 64-bit signal handler sees: the general registers, and after them a
 * run of tagged records (FP/SIMD registers, fault syndrome, SVE registers, a pointer to more
 * records) that a handler may read and change before it returns. Unknown records make the
 * return refuse the frame, so the set can grow without old handlers misreading new state. */
#ifndef _UAPI_ASM_ARM64_SIGCONTEXT_H
#define _UAPI_ASM_ARM64_SIGCONTEXT_H

#include <uapi/ombri/types.h>

#ifndef __ASSEMBLY__

struct sigcontext {
	__u64 fault_address;
	__u64 regs[31];
	__u64 sp;
	__u64 pc;
	__u64 pstate;
	/* The records, back to back, each 16-byte aligned, ended by a zero header. */
	__u8 __reserved[4096] __attribute__((aligned(16)));
};

/* Every record starts with this header; size counts the header and is a multiple of 16. */
struct _aarch64_ctx {
	__u32 magic;
	__u32 size;
};

#define FPSIMD_MAGIC 0x46508001

struct fpsimd_context {
	struct _aarch64_ctx head;
	__u32 fpsr;
	__u32 fpcr;
	__uint128_t vregs[32];
};

/* The syndrome of the fault the signal reports; present only after a user fault. */
#define ESR_MAGIC 0x45535201

struct esr_context {
	struct _aarch64_ctx head;
	__u64 esr;
};

/* More records than fit in __reserved: they continue at datap, size bytes in all. The
 * header right after this record is a terminator, so a reader that stops at the end of
 * __reserved still sees a well-formed list. */
#define EXTRA_MAGIC 0x45585401

struct extra_context {
	struct _aarch64_ctx head;
	__u64 datap;
	__u32 size;
	__u32 __reserved[3];
};

/* The SVE registers of a task that uses them: Z0-Z31 (vl bytes each), then P0-P15 and FFR
 * (vl / 8 bytes each), from 16 bytes into the record. A record of 16 bytes carries only the
 * vector length: the task holds no SVE state beyond its FP/SIMD registers. */
#define SVE_MAGIC 0x53564501

struct sve_context {
	struct _aarch64_ctx head;
	__u16 vl;
	__u16 __reserved[3];
};

static_assert(sizeof(struct sigcontext) == 4384, "sigcontext layout");
static_assert(__builtin_offsetof(struct sigcontext, __reserved) == 288, "sigcontext layout");
static_assert(sizeof(struct fpsimd_context) == 528, "fpsimd_context layout");
static_assert(__builtin_offsetof(struct fpsimd_context, vregs) == 16, "fpsimd_context layout");
static_assert(sizeof(struct esr_context) == 16, "esr_context layout");
static_assert(sizeof(struct extra_context) == 32, "extra_context layout");
static_assert(__builtin_offsetof(struct extra_context, size) == 16, "extra_context layout");
static_assert(sizeof(struct sve_context) == 16, "sve_context layout");

#endif

#endif
