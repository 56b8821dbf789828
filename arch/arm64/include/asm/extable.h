/* Exception-table entries from assembly, and the few fault-safe reads the trap code needs
 * (instruction fetches for the report and the hooks). A faulting read resumes at its fixup
 * and returns -EFAULT. */
#ifndef ASM_ARM64_EXTABLE_H
#define ASM_ARM64_EXTABLE_H

#ifdef __ASSEMBLY__
	.macro	_asm_extable, from, to
	.pushsection __ex_table, "aw"
	.align	3
	.long	(\from - .), (\to - .)
	.popsection
	.endm
#else
#include <asm/processor.h>
#include <asm/uaccess_ttbr0.h>
#include <ombri/errno.h>
#include <ombri/types.h>

#define _ASM_EXTABLE(from, to) \
	".pushsection __ex_table, \"aw\"\n\t" \
	".align 3\n\t" \
	".long (" #from " - .), (" #to " - .)\n\t" \
	".popsection\n\t"

/* ins is the load; the unprivileged forms check the access as user space would make it. */
#define __fault_safe_load(ins, reg, addr, val) ({ \
	int __err = 0; \
	u64 __v; \
	__asm__ __volatile__("1:\t" ins " " reg "1, [%2]\n" \
			     "2:\n\t" \
			     ".pushsection .text.fixup, \"ax\"\n\t" \
			     ".align 2\n" \
			     "3:\tmov %w0, %3\n\t" \
			     "mov %1, #0\n\t" \
			     "b 2b\n\t" \
			     ".popsection\n\t" \
			     _ASM_EXTABLE(1b, 3b) \
			     : "+r"(__err), "=&r"(__v) : "r"(addr), "i"(-EFAULT) : "memory"); \
	*(val) = (__typeof__(*(val)))__v; \
	__err; })

static inline int kernel_read_u32(unsigned long addr, u32 *val) { return __fault_safe_load("ldr", "%w", addr, val); }

/* A user read inside a user-access window (UAO set from the address limit in force, as the
 * copies do). */
#define __user_read(ins, reg, addr, val) ({ \
	uao_thread_switch(current); \
	uaccess_ttbr0_enable(); \
	int __uerr = __fault_safe_load(ins, reg, addr, val); \
	uaccess_ttbr0_disable(); \
	__uerr; })

static inline int user_read_u32(unsigned long addr, u32 *val) { return __user_read("ldtr", "%w", addr, val); }
static inline int user_read_u16(unsigned long addr, u16 *val) { return __user_read("ldtrh", "%w", addr, val); }
static inline int user_read_u64(unsigned long addr, u64 *val) { return __user_read("ldtr", "%x", addr, val); }
#endif

#endif
