/* The A64 instruction codec: field decoders and encoders, generators for the instruction
 * classes the kernel writes at run time (jump labels, alternatives, module relocations, a
 * JIT), branch-offset arithmetic, the AArch32 helpers of the instruction emulation, and the
 * two ways of writing an instruction into kernel text.
 *
 * Every generator validates its arguments; on bad input it logs a line that starts with
 * the generator's name and returns AARCH64_BREAK_FAULT, so a bad encoding traps instead of
 * running. The enums have a fixed underlying type so that a caller's out-of-range value
 * reaches the checks (and their messages) as a plain number. Encoding a field into AARCH64_BREAK_FAULT leaves it unchanged, so an error
 * survives a chain of field encodings. */
#ifndef ASM_INSN_H
#define ASM_INSN_H

#include <ombri/types.h>
#include <ombri/compiler.h>
#include <ombri/atomic.h>

#define AARCH64_INSN_SIZE 4
/* BRK #0x100: what a generator gives on failure. */
#define FAULT_BRK_IMM 0x100
#define AARCH64_BREAK_FAULT 0xd4202000U
#define AARCH64_INSN_NOP 0xd503201fU

/* Instruction groups by bits 28..25. */
enum aarch64_insn_encoding_class : int {
	AARCH64_INSN_CLS_UNKNOWN,
	AARCH64_INSN_CLS_RESERVED,
	AARCH64_INSN_CLS_SVE,
	AARCH64_INSN_CLS_DP_IMM,
	AARCH64_INSN_CLS_DP_REG,
	AARCH64_INSN_CLS_LDST,
	AARCH64_INSN_CLS_DP_FPSIMD,
	AARCH64_INSN_CLS_BR_SYS,
};

enum aarch64_insn_hint_cr_op : int {
	AARCH64_INSN_HINT_NOP = 0x0 << 5,
	AARCH64_INSN_HINT_YIELD = 0x1 << 5,
	AARCH64_INSN_HINT_WFE = 0x2 << 5,
	AARCH64_INSN_HINT_WFI = 0x3 << 5,
	AARCH64_INSN_HINT_SEV = 0x4 << 5,
	AARCH64_INSN_HINT_SEVL = 0x5 << 5,
	AARCH64_INSN_HINT_XPACLRI = 0x07 << 5,
	AARCH64_INSN_HINT_PACIA_1716 = 0x08 << 5,
	AARCH64_INSN_HINT_ESB = 0x10 << 5,
	AARCH64_INSN_HINT_PSB = 0x11 << 5,
	AARCH64_INSN_HINT_TSB = 0x12 << 5,
	AARCH64_INSN_HINT_CSDB = 0x14 << 5,
	AARCH64_INSN_HINT_PACIASP = 0x19 << 5,
	AARCH64_INSN_HINT_AUTIASP = 0x1d << 5,
	AARCH64_INSN_HINT_BTI = 0x20 << 5,
	AARCH64_INSN_HINT_BTIC = 0x22 << 5,
	AARCH64_INSN_HINT_BTIJ = 0x24 << 5,
	AARCH64_INSN_HINT_BTIJC = 0x26 << 5,
};

enum aarch64_insn_imm_type : int {
	AARCH64_INSN_IMM_ADR,
	AARCH64_INSN_IMM_26,
	AARCH64_INSN_IMM_19,
	AARCH64_INSN_IMM_16,
	AARCH64_INSN_IMM_14,
	AARCH64_INSN_IMM_12,
	AARCH64_INSN_IMM_9,
	AARCH64_INSN_IMM_7,
	AARCH64_INSN_IMM_6,
	AARCH64_INSN_IMM_S,
	AARCH64_INSN_IMM_R,
	AARCH64_INSN_IMM_N,
	AARCH64_INSN_IMM_MAX
};

enum aarch64_insn_register_type : int {
	AARCH64_INSN_REGTYPE_RT,
	AARCH64_INSN_REGTYPE_RN,
	AARCH64_INSN_REGTYPE_RT2,
	AARCH64_INSN_REGTYPE_RM,
	AARCH64_INSN_REGTYPE_RD,
	AARCH64_INSN_REGTYPE_RA,
	AARCH64_INSN_REGTYPE_RS,
};

enum aarch64_insn_register : int {
	AARCH64_INSN_REG_0 = 0, AARCH64_INSN_REG_1, AARCH64_INSN_REG_2, AARCH64_INSN_REG_3,
	AARCH64_INSN_REG_4, AARCH64_INSN_REG_5, AARCH64_INSN_REG_6, AARCH64_INSN_REG_7,
	AARCH64_INSN_REG_8, AARCH64_INSN_REG_9, AARCH64_INSN_REG_10, AARCH64_INSN_REG_11,
	AARCH64_INSN_REG_12, AARCH64_INSN_REG_13, AARCH64_INSN_REG_14, AARCH64_INSN_REG_15,
	AARCH64_INSN_REG_16, AARCH64_INSN_REG_17, AARCH64_INSN_REG_18, AARCH64_INSN_REG_19,
	AARCH64_INSN_REG_20, AARCH64_INSN_REG_21, AARCH64_INSN_REG_22, AARCH64_INSN_REG_23,
	AARCH64_INSN_REG_24, AARCH64_INSN_REG_25, AARCH64_INSN_REG_26, AARCH64_INSN_REG_27,
	AARCH64_INSN_REG_28, AARCH64_INSN_REG_29, AARCH64_INSN_REG_FP = 29,
	AARCH64_INSN_REG_30, AARCH64_INSN_REG_LR = 30,
	AARCH64_INSN_REG_ZR = 31, AARCH64_INSN_REG_SP = 31,
};

enum aarch64_insn_variant : int {
	AARCH64_INSN_VARIANT_32BIT,
	AARCH64_INSN_VARIANT_64BIT,
};

enum aarch64_insn_condition : int {
	AARCH64_INSN_COND_EQ = 0x0, AARCH64_INSN_COND_NE, AARCH64_INSN_COND_CS,
	AARCH64_INSN_COND_CC, AARCH64_INSN_COND_MI, AARCH64_INSN_COND_PL,
	AARCH64_INSN_COND_VS, AARCH64_INSN_COND_VC, AARCH64_INSN_COND_HI,
	AARCH64_INSN_COND_LS, AARCH64_INSN_COND_GE, AARCH64_INSN_COND_LT,
	AARCH64_INSN_COND_GT, AARCH64_INSN_COND_LE, AARCH64_INSN_COND_AL,
};

enum aarch64_insn_branch_type : int {
	AARCH64_INSN_BRANCH_NOLINK,
	AARCH64_INSN_BRANCH_LINK,
	AARCH64_INSN_BRANCH_RETURN,
	AARCH64_INSN_BRANCH_COMP_ZERO,
	AARCH64_INSN_BRANCH_COMP_NONZERO,
};

enum aarch64_insn_size_type : int {
	AARCH64_INSN_SIZE_8,
	AARCH64_INSN_SIZE_16,
	AARCH64_INSN_SIZE_32,
	AARCH64_INSN_SIZE_64,
};

enum aarch64_insn_ldst_type : int {
	AARCH64_INSN_LDST_LOAD_REG_OFFSET,
	AARCH64_INSN_LDST_STORE_REG_OFFSET,
	AARCH64_INSN_LDST_LOAD_PAIR_PRE_INDEX,
	AARCH64_INSN_LDST_STORE_PAIR_PRE_INDEX,
	AARCH64_INSN_LDST_LOAD_PAIR_POST_INDEX,
	AARCH64_INSN_LDST_STORE_PAIR_POST_INDEX,
	AARCH64_INSN_LDST_LOAD_EX,
	AARCH64_INSN_LDST_STORE_EX,
};

enum aarch64_insn_adsb_type : int {
	AARCH64_INSN_ADSB_ADD,
	AARCH64_INSN_ADSB_SUB,
	AARCH64_INSN_ADSB_ADD_SETFLAGS,
	AARCH64_INSN_ADSB_SUB_SETFLAGS,
};

enum aarch64_insn_movewide_type : int {
	AARCH64_INSN_MOVEWIDE_ZERO,
	AARCH64_INSN_MOVEWIDE_KEEP,
	AARCH64_INSN_MOVEWIDE_INVERSE,
};

enum aarch64_insn_bitfield_type : int {
	AARCH64_INSN_BITFIELD_MOVE,
	AARCH64_INSN_BITFIELD_MOVE_UNSIGNED,
	AARCH64_INSN_BITFIELD_MOVE_SIGNED,
};

enum aarch64_insn_data1_type : int {
	AARCH64_INSN_DATA1_REVERSE_16,
	AARCH64_INSN_DATA1_REVERSE_32,
	AARCH64_INSN_DATA1_REVERSE_64,
};

enum aarch64_insn_data2_type : int {
	AARCH64_INSN_DATA2_UDIV,
	AARCH64_INSN_DATA2_SDIV,
	AARCH64_INSN_DATA2_LSLV,
	AARCH64_INSN_DATA2_LSRV,
	AARCH64_INSN_DATA2_ASRV,
	AARCH64_INSN_DATA2_RORV,
};

enum aarch64_insn_data3_type : int {
	AARCH64_INSN_DATA3_MADD,
	AARCH64_INSN_DATA3_MSUB,
};

enum aarch64_insn_logic_type : int {
	AARCH64_INSN_LOGIC_AND,
	AARCH64_INSN_LOGIC_BIC,
	AARCH64_INSN_LOGIC_ORR,
	AARCH64_INSN_LOGIC_ORN,
	AARCH64_INSN_LOGIC_EOR,
	AARCH64_INSN_LOGIC_EON,
	AARCH64_INSN_LOGIC_AND_SETFLAGS,
	AARCH64_INSN_LOGIC_BIC_SETFLAGS,
};

enum aarch64_insn_adr_type : int {
	AARCH64_INSN_ADR_TYPE_ADR,
	AARCH64_INSN_ADR_TYPE_ADRP,
};

enum aarch64_insn_prfm_type : int {
	AARCH64_INSN_PRFM_TYPE_PLD,
	AARCH64_INSN_PRFM_TYPE_PLI,
	AARCH64_INSN_PRFM_TYPE_PST,
};

enum aarch64_insn_prfm_target : int {
	AARCH64_INSN_PRFM_TARGET_L1,
	AARCH64_INSN_PRFM_TARGET_L2,
	AARCH64_INSN_PRFM_TARGET_L3,
};

enum aarch64_insn_prfm_policy : int {
	AARCH64_INSN_PRFM_POLICY_KEEP,
	AARCH64_INSN_PRFM_POLICY_STRM,
};

/* The stop-machine patch: every online CPU counts itself in; the last one writes. */
struct aarch64_insn_patch {
	void **text_addrs;
	u32 *new_insns;
	int insn_cnt;
	atomic_t cpu_count;
};

__BEGIN_DECLS
enum aarch64_insn_encoding_class aarch64_get_insn_class(u32 insn);
bool aarch64_insn_is_nop(u32 insn);
bool aarch64_insn_is_branch_imm(u32 insn);
bool aarch64_insn_is_branch(u32 insn);
bool aarch64_insn_uses_literal(u32 insn);
bool aarch64_insn_is_adrp(u32 insn);

u64 aarch64_insn_decode_immediate(enum aarch64_insn_imm_type type, u32 insn);
u32 aarch64_insn_encode_immediate(enum aarch64_insn_imm_type type, u32 insn, u64 imm);
u32 aarch64_insn_decode_register(enum aarch64_insn_register_type type, u32 insn);
u32 aarch64_insn_encode_register(enum aarch64_insn_register_type type, u32 insn,
				 enum aarch64_insn_register reg);
u32 aarch64_insn_encode_ldst_size(enum aarch64_insn_size_type type, u32 insn);
s32 aarch64_get_branch_offset(u32 insn);
u32 aarch64_set_branch_offset(u32 insn, s32 offset);
s32 aarch64_insn_adrp_get_offset(u32 insn);
u32 aarch64_insn_adrp_set_offset(u32 insn, s32 offset);
u32 aarch64_insn_extract_system_reg(u32 insn);

bool aarch32_insn_is_wide(u32 insn);
u32 aarch32_insn_extract_reg_num(u32 insn, int offset);
u32 aarch32_insn_mcr_extract_opc2(u32 insn);
u32 aarch32_insn_mcr_extract_crm(u32 insn);
typedef bool(pstate_check_t)(unsigned long pstate);
extern pstate_check_t *const aarch32_opcode_cond_checks[16];

u32 aarch64_insn_gen_branch_imm(unsigned long pc, unsigned long addr, enum aarch64_insn_branch_type type);
u32 aarch64_insn_gen_comp_branch_imm(unsigned long pc, unsigned long addr, enum aarch64_insn_register reg,
				     enum aarch64_insn_variant variant, enum aarch64_insn_branch_type type);
u32 aarch64_insn_gen_cond_branch_imm(unsigned long pc, unsigned long addr, enum aarch64_insn_condition cond);
u32 aarch64_insn_gen_hint(enum aarch64_insn_hint_cr_op op);
u32 aarch64_insn_gen_nop(void);
u32 aarch64_insn_gen_branch_reg(enum aarch64_insn_register reg, enum aarch64_insn_branch_type type);
u32 aarch64_insn_gen_load_store_reg(enum aarch64_insn_register reg, enum aarch64_insn_register base,
				    enum aarch64_insn_register offset, enum aarch64_insn_size_type size,
				    enum aarch64_insn_ldst_type type);
u32 aarch64_insn_gen_load_store_pair(enum aarch64_insn_register reg1, enum aarch64_insn_register reg2,
				     enum aarch64_insn_register base, int offset,
				     enum aarch64_insn_variant variant, enum aarch64_insn_ldst_type type);
u32 aarch64_insn_gen_load_store_ex(enum aarch64_insn_register reg, enum aarch64_insn_register base,
				   enum aarch64_insn_register state, enum aarch64_insn_size_type size,
				   enum aarch64_insn_ldst_type type);
u32 aarch64_insn_gen_ldadd(enum aarch64_insn_register result, enum aarch64_insn_register address,
			   enum aarch64_insn_register value, enum aarch64_insn_size_type size);
u32 aarch64_insn_gen_stadd(enum aarch64_insn_register address, enum aarch64_insn_register value,
			   enum aarch64_insn_size_type size);
u32 aarch64_insn_gen_prefetch(enum aarch64_insn_register base, enum aarch64_insn_prfm_type type,
			      enum aarch64_insn_prfm_target target, enum aarch64_insn_prfm_policy policy);
u32 aarch64_insn_gen_add_sub_imm(enum aarch64_insn_register dst, enum aarch64_insn_register src, int imm,
				 enum aarch64_insn_variant variant, enum aarch64_insn_adsb_type type);
u32 aarch64_insn_gen_bitfield(enum aarch64_insn_register dst, enum aarch64_insn_register src, int immr,
			      int imms, enum aarch64_insn_variant variant, enum aarch64_insn_bitfield_type type);
u32 aarch64_insn_gen_movewide(enum aarch64_insn_register dst, int imm, int shift,
			      enum aarch64_insn_variant variant, enum aarch64_insn_movewide_type type);
u32 aarch64_insn_gen_add_sub_shifted_reg(enum aarch64_insn_register dst, enum aarch64_insn_register src,
					 enum aarch64_insn_register reg, int shift,
					 enum aarch64_insn_variant variant, enum aarch64_insn_adsb_type type);
u32 aarch64_insn_gen_data1(enum aarch64_insn_register dst, enum aarch64_insn_register src,
			   enum aarch64_insn_variant variant, enum aarch64_insn_data1_type type);
u32 aarch64_insn_gen_data2(enum aarch64_insn_register dst, enum aarch64_insn_register src,
			   enum aarch64_insn_register reg, enum aarch64_insn_variant variant,
			   enum aarch64_insn_data2_type type);
u32 aarch64_insn_gen_data3(enum aarch64_insn_register dst, enum aarch64_insn_register src,
			   enum aarch64_insn_register reg1, enum aarch64_insn_register reg2,
			   enum aarch64_insn_variant variant, enum aarch64_insn_data3_type type);
u32 aarch64_insn_gen_logical_shifted_reg(enum aarch64_insn_register dst, enum aarch64_insn_register src,
					 enum aarch64_insn_register reg, int shift,
					 enum aarch64_insn_variant variant, enum aarch64_insn_logic_type type);
u32 aarch64_insn_gen_adr(unsigned long pc, unsigned long addr, enum aarch64_insn_register reg,
			 enum aarch64_insn_adr_type type);
u32 aarch64_insn_gen_logical_immediate(enum aarch64_insn_logic_type type, enum aarch64_insn_variant variant,
				       enum aarch64_insn_register Rn, enum aarch64_insn_register Rd, u64 imm);
u32 aarch64_insn_gen_extr(enum aarch64_insn_variant variant, enum aarch64_insn_register Rm,
			  enum aarch64_insn_register Rn, enum aarch64_insn_register Rd, u8 lsb);

/* Writing kernel text (the image's patching code). */
int aarch64_insn_read(void *addr, u32 *insnp);
int aarch64_insn_write(void *addr, u32 insn);
int aarch64_insn_patch_text_nosync(void *addr, u32 insn);
int aarch64_insn_patch_text(void *addrs[], u32 insns[], int cnt);
__END_DECLS

#endif
