/* Static-key test sites: one instruction, a NOP or a B to the out-of-line block, with a
 * record in __jump_table (the site, the target and the key with the site's sense in bit 0,
 * each relative to its field) from which the key's switch rewrites the instruction. */
#ifndef ASM_ARM64_JUMP_LABEL_H
#define ASM_ARM64_JUMP_LABEL_H

#include <ombri/types.h>

#define JUMP_LABEL_NOP_SIZE 4

struct static_key;

/* Compiled as a NOP: false until the key's switch makes it a branch. */
static __always_inline bool arch_static_branch(struct static_key *key, bool branch)
{
	__asm__ goto("1:\tnop\n\t"
		     ".pushsection __jump_table, \"aw\"\n\t"
		     ".align 3\n\t"
		     ".long 1b - ., %l[l_yes] - .\n\t"
		     ".quad %c0 - .\n\t"
		     ".popsection\n\t"
		     : : "i"(&((char *)key)[branch]) : : l_yes);
	return false;
l_yes:
	return true;
}

/* Compiled as a branch: true until the key's switch makes it a NOP. */
static __always_inline bool arch_static_branch_jump(struct static_key *key, bool branch)
{
	__asm__ goto("1:\tb %l[l_yes]\n\t"
		     ".pushsection __jump_table, \"aw\"\n\t"
		     ".align 3\n\t"
		     ".long 1b - ., %l[l_yes] - .\n\t"
		     ".quad %c0 - .\n\t"
		     ".popsection\n\t"
		     : : "i"(&((char *)key)[branch]) : : l_yes);
	return false;
l_yes:
	return true;
}

#endif
