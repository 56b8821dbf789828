/* The exception syndrome: classes and the fields the handlers decode. */
#ifndef ASM_ARM64_ESR_H
#define ASM_ARM64_ESR_H

#define ESR_ELx_EC_UNKNOWN 0x00
#define ESR_ELx_EC_WFx 0x01
#define ESR_ELx_EC_CP15_32 0x03
#define ESR_ELx_EC_CP15_64 0x04
#define ESR_ELx_EC_CP14_MR 0x05
#define ESR_ELx_EC_CP14_LS 0x06
#define ESR_ELx_EC_FP_ASIMD 0x07
#define ESR_ELx_EC_CP10_ID 0x08
#define ESR_ELx_EC_PAC 0x09
#define ESR_ELx_EC_CP14_64 0x0C
#define ESR_ELx_EC_ILL 0x0E
#define ESR_ELx_EC_SVC32 0x11
#define ESR_ELx_EC_HVC32 0x12
#define ESR_ELx_EC_SMC32 0x13
#define ESR_ELx_EC_SVC64 0x15
#define ESR_ELx_EC_HVC64 0x16
#define ESR_ELx_EC_SMC64 0x17
#define ESR_ELx_EC_SYS64 0x18
#define ESR_ELx_EC_SVE 0x19
#define ESR_ELx_EC_ERET 0x1A
#define ESR_ELx_EC_IMP_DEF 0x1F
#define ESR_ELx_EC_IABT_LOW 0x20
#define ESR_ELx_EC_IABT_CUR 0x21
#define ESR_ELx_EC_PC_ALIGN 0x22
#define ESR_ELx_EC_DABT_LOW 0x24
#define ESR_ELx_EC_DABT_CUR 0x25
#define ESR_ELx_EC_SP_ALIGN 0x26
#define ESR_ELx_EC_FP_EXC32 0x28
#define ESR_ELx_EC_FP_EXC64 0x2C
#define ESR_ELx_EC_SERROR 0x2F
#define ESR_ELx_EC_BREAKPT_LOW 0x30
#define ESR_ELx_EC_BREAKPT_CUR 0x31
#define ESR_ELx_EC_SOFTSTP_LOW 0x32
#define ESR_ELx_EC_SOFTSTP_CUR 0x33
#define ESR_ELx_EC_WATCHPT_LOW 0x34
#define ESR_ELx_EC_WATCHPT_CUR 0x35
#define ESR_ELx_EC_BKPT32 0x38
#define ESR_ELx_EC_VECTOR32 0x3A
#define ESR_ELx_EC_BRK64 0x3C
#define ESR_ELx_EC_MAX 0x3F

#define ESR_ELx_EC_SHIFT 26
#define ESR_ELx_EC_MASK (0x3FUL << ESR_ELx_EC_SHIFT)
#define ESR_ELx_EC(esr) (((esr) & ESR_ELx_EC_MASK) >> ESR_ELx_EC_SHIFT)
#define ESR_ELx_IL (1UL << 25)
#define ESR_ELx_ISS_MASK 0x01FFFFFFUL
#define ESR_ELx_ISV (1UL << 24)
#define ESR_ELx_FnV (1UL << 10)
#define ESR_ELx_EA (1UL << 9)
#define ESR_ELx_CM (1UL << 8)
#define ESR_ELx_S1PTW (1UL << 7)
#define ESR_ELx_WNR (1UL << 6)
#define ESR_ELx_FSC 0x3FUL
#define ESR_ELx_FSC_TYPE 0x3CUL
#define ESR_ELx_FSC_FAULT 0x04UL
#define ESR_ELx_FSC_PERM 0x0CUL

/* The immediate of a BRK and the event type of a debug exception. */
#define ESR_ELx_BRK64_ISS_COMMENT_MASK 0xFFFFUL
#define DBG_ESR_EVT(esr) (((esr) >> 27) & 0x7)

#ifndef __ASSEMBLY__
#include <ombri/types.h>
static inline bool esr_is_data_abort(u32 esr)
{
	u32 ec = ESR_ELx_EC(esr);
	return ec == ESR_ELx_EC_DABT_LOW || ec == ESR_ELx_EC_DABT_CUR;
}
#endif

#endif
