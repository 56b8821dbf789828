/* The SVE register block as user space sees it in a signal frame's SVE record (and as the
 * kernel keeps it in a task's SVE buffer): Z0..Z31 of VL bytes each, then P0..P15 and FFR of
 * VL/8 bytes each. VQ is the vector length in 16-byte quadwords (VL = 16 x VQ). */
#ifndef UAPI_ASM_ARM64_SVE_CONTEXT_H
#define UAPI_ASM_ARM64_SVE_CONTEXT_H

#define __SVE_VQ_BYTES 16 /* bytes per quadword */
#define __SVE_VQ_MIN 1
#define __SVE_VQ_MAX 512
#define __SVE_VL_MIN (__SVE_VQ_MIN * __SVE_VQ_BYTES)
#define __SVE_VL_MAX (__SVE_VQ_MAX * __SVE_VQ_BYTES)

#define __SVE_NUM_ZREGS 32
#define __SVE_NUM_PREGS 16

#define __sve_vl_valid(vl) ((vl) % __SVE_VQ_BYTES == 0 && (vl) >= __SVE_VL_MIN && (vl) <= __SVE_VL_MAX)
#define __sve_vq_from_vl(vl) ((vl) / __SVE_VQ_BYTES)
#define __sve_vl_from_vq(vq) ((vq) * __SVE_VQ_BYTES)

/* Sizes of one register, and offsets from the start of the block. */
#define __SVE_ZREG_SIZE(vq) ((unsigned int)(vq) * __SVE_VQ_BYTES)
#define __SVE_PREG_SIZE(vq) ((unsigned int)(vq) * (__SVE_VQ_BYTES / 8))
#define __SVE_FFR_SIZE(vq) __SVE_PREG_SIZE(vq)

#define __SVE_ZREGS_OFFSET 0
#define __SVE_ZREG_OFFSET(vq, n) (__SVE_ZREGS_OFFSET + __SVE_ZREG_SIZE(vq) * (n))
#define __SVE_ZREGS_SIZE(vq) (__SVE_ZREG_OFFSET(vq, __SVE_NUM_ZREGS) - __SVE_ZREGS_OFFSET)
#define __SVE_PREGS_OFFSET(vq) (__SVE_ZREGS_OFFSET + __SVE_ZREGS_SIZE(vq))
#define __SVE_PREG_OFFSET(vq, n) (__SVE_PREGS_OFFSET(vq) + __SVE_PREG_SIZE(vq) * (n))
#define __SVE_PREGS_SIZE(vq) (__SVE_PREG_OFFSET(vq, __SVE_NUM_PREGS) - __SVE_PREGS_OFFSET(vq))
#define __SVE_FFR_OFFSET(vq) (__SVE_PREGS_OFFSET(vq) + __SVE_PREGS_SIZE(vq))
/* 546 bytes per quadword of vector length. */
#define __SVE_REGS_SIZE(vq) (__SVE_FFR_OFFSET(vq) + __SVE_FFR_SIZE(vq) - __SVE_ZREGS_OFFSET)

/* The signal frame's SVE record: its 16-byte header (magic, size, vl, three reserved
 * halfwords), then the block when the task uses SVE. Offsets are from the record's start;
 * the record's size is SVE_SIG_CONTEXT_SIZE rounded up to 16. */
#define SVE_SIG_REGS_OFFSET 16
#define SVE_SIG_ZREG_SIZE(vq) __SVE_ZREG_SIZE(vq)
#define SVE_SIG_PREG_SIZE(vq) __SVE_PREG_SIZE(vq)
#define SVE_SIG_FFR_SIZE(vq) __SVE_FFR_SIZE(vq)
#define SVE_SIG_ZREG_OFFSET(vq, n) (SVE_SIG_REGS_OFFSET + __SVE_ZREG_OFFSET(vq, n))
#define SVE_SIG_PREG_OFFSET(vq, n) (SVE_SIG_REGS_OFFSET + __SVE_PREG_OFFSET(vq, n))
#define SVE_SIG_FFR_OFFSET(vq) (SVE_SIG_REGS_OFFSET + __SVE_FFR_OFFSET(vq))
#define SVE_SIG_REGS_SIZE(vq) __SVE_REGS_SIZE(vq)
#define SVE_SIG_CONTEXT_SIZE(vq) (SVE_SIG_REGS_OFFSET + SVE_SIG_REGS_SIZE(vq))

#endif
