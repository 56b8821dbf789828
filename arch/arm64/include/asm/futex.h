/* The user-word operations of futexes: compare-and-exchange and the five wake-op
 * arithmetic operations, atomic on the user word. The callers disable page faults, so a
 * fault takes the exception-table fixup and returns -EFAULT without sleeping. With LSE
 * atomics one instruction does the work; otherwise a load/store-exclusive loop gives up
 * with -EAGAIN after FUTEX_MAX_LOOPS lost reservations, so a user thread hammering the
 * word's cache line cannot keep the kernel spinning with a bucket lock held. The exclusive
 * and LSE forms are privileged accesses, so the user-access window is opened by hand: PAN
 * off (or software PAN's table switched in) for exactly the one operation. */
#ifndef ASM_ARM64_FUTEX_H
#define ASM_ARM64_FUTEX_H

#include <asm/cpufeature.h>
#include <asm/extable.h>
#include <asm/uaccess_ttbr0.h>
#include <ombri/errno.h>
#include <ombri/types.h>
#include <ombri/uaccess.h>
#include <uapi/ombri/futex.h>

#define FUTEX_MAX_LOOPS 128

static inline void futex_uaccess_open(void)
{
	uaccess_ttbr0_enable();
	if (cpus_have_const_cap(ARM64_HAS_PAN))
		__asm__ __volatile__(".inst 0xd500409f" ::: "memory"); // msr pan, #0
}

static inline void futex_uaccess_close(void)
{
	if (cpus_have_const_cap(ARM64_HAS_PAN))
		__asm__ __volatile__(".inst 0xd500419f" ::: "memory"); // msr pan, #1
	uaccess_ttbr0_disable();
}

/* The exclusive loop: w1 = old value, w3 = new value computed by insn from w1 and the
 * operand %w5; ret 0, -EAGAIN or -EFAULT. */
#define __futex_llsc_op(insn, ret, oldval, uaddr, oparg)                                   \
	do {                                                                               \
		u32 __tmp, __loops = FUTEX_MAX_LOOPS;                                      \
		__asm__ __volatile__("	prfm	pstl1strm, [%2]\n"                         \
				     "1:	ldxr	%w1, [%2]\n" insn "\n"             \
				     "2:	stlxr	%w0, %w3, [%2]\n"                  \
				     "	cbz	%w0, 3f\n"                                 \
				     "	sub	%w4, %w4, %w0\n"                           \
				     "	cbnz	%w4, 1b\n"                                 \
				     "	mov	%w0, %w6\n"                                \
				     "3:\n"                                                \
				     "	dmb	ish\n"                                     \
				     "4:\n"                                                \
				     "	.pushsection .text.fixup, \"ax\"\n"                \
				     "	.align	2\n"                                       \
				     "5:	mov	%w0, %w7\n"                           \
				     "	b	4b\n"                                      \
				     "	.popsection\n" _ASM_EXTABLE(1b, 5b) _ASM_EXTABLE(2b, 5b) \
				     : "=&r"(ret), "=&r"(oldval), "+r"(uaddr), "=&r"(__tmp),       \
				       "+r"(__loops)                                               \
				     : "r"(oparg), "Ir"(-EAGAIN), "Ir"(-EFAULT)                   \
				     : "memory");                                                  \
	} while (0)

/* One LSE instruction: the old value lands in w1; ret 0 or -EFAULT. */
#define __futex_lse_op(insn, ret, oldval, uaddr, oparg)                                    \
	__asm__ __volatile__(".arch_extension lse\n"                                       \
			     "	mov	%w0, #0\n"                                         \
			     "1:	" insn "	%w3, %w1, [%2]\n"                     \
			     "2:\n"                                                        \
			     "	.pushsection .text.fixup, \"ax\"\n"                        \
			     "	.align	2\n"                                               \
			     "3:	mov	%w0, %w4\n"                                   \
			     "	b	2b\n"                                              \
			     "	.popsection\n" _ASM_EXTABLE(1b, 3b)                        \
			     : "=&r"(ret), "=&r"(oldval), "+r"(uaddr)                      \
			     : "r"(oparg), "Ir"(-EFAULT)                                   \
			     : "memory")

/* Applies op (FUTEX_OP_SET .. FUTEX_OP_XOR) with oparg to the user word: 0 and the old
 * value in *oval, -EFAULT, -EAGAIN, or -ENOSYS for another op. */
static inline int arch_futex_atomic_op_inuser(int op, int oparg, int *oval, u32 __user *uaddr)
{
	int ret = 0;
	u32 oldval = 0;
	u32 arg = (u32)oparg;
	if (op < FUTEX_OP_SET || op > FUTEX_OP_XOR)
		return -ENOSYS;
	futex_uaccess_open();
	if (cpus_have_const_cap(ARM64_HAS_LSE_ATOMICS)) {
		switch (op) {
		case FUTEX_OP_SET:
			__futex_lse_op("swpal", ret, oldval, uaddr, arg);
			break;
		case FUTEX_OP_ADD:
			__futex_lse_op("ldaddal", ret, oldval, uaddr, arg);
			break;
		case FUTEX_OP_OR:
			__futex_lse_op("ldsetal", ret, oldval, uaddr, arg);
			break;
		case FUTEX_OP_ANDN:
			__futex_lse_op("ldclral", ret, oldval, uaddr, arg);
			break;
		default:
			__futex_lse_op("ldeoral", ret, oldval, uaddr, arg);
			break;
		}
	} else {
		switch (op) {
		case FUTEX_OP_SET:
			__futex_llsc_op("	mov	%w3, %w5", ret, oldval, uaddr, arg);
			break;
		case FUTEX_OP_ADD:
			__futex_llsc_op("	add	%w3, %w1, %w5", ret, oldval, uaddr, arg);
			break;
		case FUTEX_OP_OR:
			__futex_llsc_op("	orr	%w3, %w1, %w5", ret, oldval, uaddr, arg);
			break;
		case FUTEX_OP_ANDN:
			__futex_llsc_op("	bic	%w3, %w1, %w5", ret, oldval, uaddr, arg);
			break;
		default:
			__futex_llsc_op("	eor	%w3, %w1, %w5", ret, oldval, uaddr, arg);
			break;
		}
	}
	futex_uaccess_close();
	if (!ret)
		*oval = (int)oldval;
	return ret;
}

/* Compare-and-exchange on the user word: 0 with the value found in *uval (the exchange
 * happened when it equals oldval), -EFAULT, or -EAGAIN. */
static inline int futex_atomic_cmpxchg_inatomic(u32 *uval, u32 __user *uaddr, u32 oldval, u32 newval)
{
	int ret = 0;
	u32 val;
	futex_uaccess_open();
	if (cpus_have_const_cap(ARM64_HAS_LSE_ATOMICS)) {
		val = oldval;
		__asm__ __volatile__(".arch_extension lse\n"
				     "1:	casal	%w1, %w3, [%2]\n"
				     "2:\n"
				     "	.pushsection .text.fixup, \"ax\"\n"
				     "	.align	2\n"
				     "3:	mov	%w0, %w4\n"
				     "	b	2b\n"
				     "	.popsection\n" _ASM_EXTABLE(1b, 3b)
				     : "+r"(ret), "+r"(val), "+r"(uaddr)
				     : "r"(newval), "Ir"(-EFAULT)
				     : "memory");
	} else {
		u32 tmp, loops = FUTEX_MAX_LOOPS;
		__asm__ __volatile__("	prfm	pstl1strm, [%2]\n"
				     "1:	ldxr	%w1, [%2]\n"
				     "	sub	%w3, %w1, %w5\n"
				     "	cbnz	%w3, 3f\n"
				     "2:	stlxr	%w3, %w6, [%2]\n"
				     "	cbz	%w3, 3f\n"
				     "	sub	%w4, %w4, %w3\n"
				     "	cbnz	%w4, 1b\n"
				     "	mov	%w0, %w7\n"
				     "3:\n"
				     "	dmb	ish\n"
				     "4:\n"
				     "	.pushsection .text.fixup, \"ax\"\n"
				     "	.align	2\n"
				     "5:	mov	%w0, %w8\n"
				     "	b	4b\n"
				     "	.popsection\n" _ASM_EXTABLE(1b, 5b) _ASM_EXTABLE(2b, 5b)
				     : "+r"(ret), "=&r"(val), "+r"(uaddr), "=&r"(tmp), "+r"(loops)
				     : "r"(oldval), "r"(newval), "Ir"(-EAGAIN), "Ir"(-EFAULT)
				     : "memory");
	}
	futex_uaccess_close();
	if (!ret)
		*uval = val;
	return ret;
}

#endif
