/* Alternatives: sites of kernel and module code with a default instruction sequence and a
 * replacement of the same length (or a callback that writes one), rewritten once the CPU
 * capabilities are known, so hot paths carry no run-time test. */
#ifndef ASM_ARM64_ALTERNATIVE_H
#define ASM_ARM64_ALTERNATIVE_H

#include <asm/cpufeature.h>

/* The callback sites' number is just past the capabilities'; masks given to the patcher
 * have a bit for each of the 63. */
#define ARM64_CB_PATCH ARM64_NCAPS
#define ARM64_NPATCHABLE (ARM64_CB_PATCH + 1)

#ifdef __ASSEMBLY__
/* A callback site in assembly: the one instruction between alternative_cb and
 * alternative_cb_end is rewritten by \cb in the final pass, as ALTERNATIVE_CB does. */
	.macro	alternative_cb, cb
	.pushsection .altinstructions, "a"
	.word	6610f - .
	.word	\cb - .
	.hword	ARM64_CB_PATCH
	.byte	6620f - 6610f
	.byte	0
	.popsection
6610:
	.endm

	.macro	alternative_cb_end
6620:
	.endm

/* One instruction that becomes another of the same length once the CPUs have capability
 * \cap, as ALTERNATIVE does. */
	.macro	alternative_insn, insn1, insn2, cap
6630:	\insn1
6631:
	.pushsection .altinstructions, "a"
	.word	6630b - .
	.word	6632f - .
	.hword	\cap
	.byte	6631b - 6630b
	.byte	6633f - 6632f
	.popsection
	.pushsection .altinstr_replacement, "a"
6632:	\insn2
6633:
	.popsection
	.endm
#else
#include <ombri/types.h>
#include <ombri/compiler.h>

/* One site, as the build lays it out in .altinstructions. */
struct alt_instr {
	s32 orig_offset; /* the default sequence, relative to this field */
	s32 alt_offset;  /* the replacement, or the callback, relative to this field */
	u16 cpufeature;  /* capability number, or ARM64_CB_PATCH */
	u8 orig_len;     /* bytes, a multiple of 4 */
	u8 alt_len;      /* bytes; 0 for a callback site */
};
static_assert(sizeof(struct alt_instr) == 12, "alt_instr layout");
static_assert(__builtin_offsetof(struct alt_instr, cpufeature) == 8, "alt_instr layout");
static_assert(__builtin_offsetof(struct alt_instr, orig_len) == 10, "alt_instr layout");
static_assert(__builtin_offsetof(struct alt_instr, alt_len) == 11, "alt_instr layout");

struct alt_range {
	struct alt_instr *begin;
	struct alt_instr *end;
};

typedef void (*alternative_cb_t)(struct alt_instr *alt, u32 *origptr, u32 *updptr, int nr_inst);

/* A site in inline assembly: oldinstr runs until the capability is found, newinstr (of the
 * same length, kept aside in .altinstr_replacement) from then on. A callback site is always
 * patched, by cb, in the final pass. */
#define __ALTINSTR_ENTRY(feature, alt_len) \
	".word 661b - .\n\t" \
	".word " alt_len "\n\t" \
	".hword " __stringify(feature) "\n\t" \
	".byte 662b - 661b\n\t"

#define ALTERNATIVE(oldinstr, newinstr, feature) \
	"661:\n\t" oldinstr "\n" \
	"662:\n\t" \
	".pushsection .altinstructions, \"a\"\n\t" \
	__ALTINSTR_ENTRY(feature, "663f - .") \
	".byte 664f - 663f\n\t" \
	".popsection\n\t" \
	".pushsection .altinstr_replacement, \"a\"\n" \
	"663:\n\t" newinstr "\n" \
	"664:\n\t" \
	".org . - (664b - 663b) + (662b - 661b)\n\t" \
	".org . - (662b - 661b) + (664b - 663b)\n\t" \
	".popsection\n\t"

#define ALTERNATIVE_CB(oldinstr, cb) \
	"661:\n\t" oldinstr "\n" \
	"662:\n\t" \
	".pushsection .altinstructions, \"a\"\n\t" \
	__ALTINSTR_ENTRY(ARM64_CB_PATCH, __stringify(cb) " - .") \
	".byte 0\n\t" \
	".popsection\n\t"

__BEGIN_DECLS
/* The early pass over the kernel's sites, for what the boot CPU decided alone (boot CPU,
 * before the others start), and the final pass for everything else once all are up. */
void apply_boot_alternatives(void);
void apply_alternatives_all(void);
/* A module's own sites, patched in place for every present capability and callback. */
void apply_alternatives_module(void *start, size_t length);
void alt_patch_default(struct alt_instr *alt, u32 *origptr, u32 *updptr, int nr_inst);
/* The patcher over a run of records: a record is patched when its bit is in feature_mask
 * and, unless it is a callback site, in present (the detected capabilities). Returns how
 * many records it patched. A pass over the kernel image's own records ends with the
 * I-cache made to see the new text and notes what is in force in alt_applied_caps. */
int alt_apply_region(struct alt_range *region, bool is_module, const unsigned long *feature_mask,
		     const unsigned long *present);
/* Capabilities whose kernel-text alternatives are in force. */
extern unsigned long alt_applied_caps[1];
bool alternative_is_applied(u16 cpufeature);
__END_DECLS

#endif /* __ASSEMBLY__ */

#endif
