/* Constants usable from C, assembly and the linker script alike. */
#ifndef ASM_ARM64_CONST_H
#define ASM_ARM64_CONST_H

#ifdef __ASSEMBLY__
#define _UL(x) x
#else
#define _UL(x) x##UL
#endif

#endif
