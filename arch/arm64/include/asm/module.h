/* The arm64 side of loadable modules: the branch-veneer (PLT) sections a module carries for
 * calls out of its 26-bit branch range, and for ADRP instructions at the page offsets that
 * Cortex-A53 erratum 843419 forbids. The relocator and the veneers are portable (the host
 * build tests them over sections in buffers). */
#ifndef ASM_ARM64_MODULE_H
#define ASM_ARM64_MODULE_H

#include <ombri/types.h>
#include <uapi/ombri/elf.h>

/* One veneer: ADRP X16, page; ADD X16, X16, #lo12; BR X16 (or, for a replaced ADRP, the
 * instruction's own register and a B back to the instruction after it). */
struct plt_entry {
	__le32 adrp;
	__le32 add;
	__le32 br;
};
static_assert(sizeof(struct plt_entry) == 12, "a PLT entry is three instructions");

struct mod_plt_sec {
	int plt_shndx;
	int plt_num_entries;
	int plt_max_entries;
};

struct mod_arch_specific {
	struct mod_plt_sec core;
	struct mod_plt_sec init;
	struct plt_entry *ftrace_trampoline;
};

/* Relocation types of the 64-bit Arm ELF ABI that modules may carry. */
#define R_AARCH64_NONE 256
#define R_AARCH64_ABS64 257
#define R_AARCH64_ABS32 258
#define R_AARCH64_ABS16 259
#define R_AARCH64_PREL64 260
#define R_AARCH64_PREL32 261
#define R_AARCH64_PREL16 262
#define R_AARCH64_MOVW_UABS_G0 263
#define R_AARCH64_MOVW_UABS_G0_NC 264
#define R_AARCH64_MOVW_UABS_G1 265
#define R_AARCH64_MOVW_UABS_G1_NC 266
#define R_AARCH64_MOVW_UABS_G2 267
#define R_AARCH64_MOVW_UABS_G2_NC 268
#define R_AARCH64_MOVW_UABS_G3 269
#define R_AARCH64_MOVW_SABS_G0 270
#define R_AARCH64_MOVW_SABS_G1 271
#define R_AARCH64_MOVW_SABS_G2 272
#define R_AARCH64_LD_PREL_LO19 273
#define R_AARCH64_ADR_PREL_LO21 274
#define R_AARCH64_ADR_PREL_PG_HI21 275
#define R_AARCH64_ADR_PREL_PG_HI21_NC 276
#define R_AARCH64_ADD_ABS_LO12_NC 277
#define R_AARCH64_LDST8_ABS_LO12_NC 278
#define R_AARCH64_TSTBR14 279
#define R_AARCH64_CONDBR19 280
#define R_AARCH64_JUMP26 282
#define R_AARCH64_CALL26 283
#define R_AARCH64_LDST16_ABS_LO12_NC 284
#define R_AARCH64_LDST32_ABS_LO12_NC 285
#define R_AARCH64_LDST64_ABS_LO12_NC 286
#define R_AARCH64_MOVW_PREL_G0 287
#define R_AARCH64_MOVW_PREL_G0_NC 288
#define R_AARCH64_MOVW_PREL_G1 289
#define R_AARCH64_MOVW_PREL_G1_NC 290
#define R_AARCH64_MOVW_PREL_G2 291
#define R_AARCH64_MOVW_PREL_G2_NC 292
#define R_AARCH64_MOVW_PREL_G3 293
#define R_AARCH64_LDST128_ABS_LO12_NC 299

struct module;

__BEGIN_DECLS
/* The entry a call at loc reaches its target through (shared with the previous entry when
 * they agree), or 0 when the module's section has no room left. */
u64 module_emit_plt_entry(struct module *mod, Elf64_Shdr *sechdrs, void *loc, const Elf64_Rela *rela,
			  Elf64_Sym *sym);
/* A veneer standing in for the ADRP at loc (target page val), or 0 when full. */
u64 module_emit_veneer_for_adrp(struct module *mod, Elf64_Shdr *sechdrs, void *loc, u64 val);
/* Whether an instruction at addr sits where erratum 843419 forbids an ADRP. */
static inline bool is_forbidden_offset_for_adrp(const void *addr)
{
	return ((unsigned long)addr & 0xff8) == 0xff8;
}
__END_DECLS

#endif
