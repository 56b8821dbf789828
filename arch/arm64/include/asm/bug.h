/* A BUG or WARN site: BRK #0x800 and its record in the bug table. */
#ifndef ASM_ARM64_BUG_H
#define ASM_ARM64_BUG_H

#define BUG_BRK_IMM 0x800

#ifndef __ASSEMBLY__
#define __BUG_FLAGS(flags) \
	__asm__ __volatile__(".pushsection __bug_table, \"aw\"\n\t" \
			     ".align 2\n" \
			     "14471:\t.long 14470f - 14471b\n\t" \
			     ".short " __stringify(flags) "\n\t" \
			     ".short 0\n\t" \
			     ".popsection\n" \
			     "14470:\tbrk " __stringify(BUG_BRK_IMM))
#endif

#endif
