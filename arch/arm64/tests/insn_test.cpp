// The instruction codec against the assembler: every generator's output for a table of
// operands equals what llvm-mc makes of the same instruction in assembly, the limits of
// each generator fail on the first value past them with the logged reason, and the
// decoders read back what the encoders wrote.
#include <gtest/gtest.h>

#include <cstdio>
#include <unistd.h>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "../../../lib/tests/console_text.h"
#include <asm/insn.h>

#include "llvm_mc.h"

namespace {

// Address the instruction is taken to sit at in each PC-relative row. It is 1 GiB, hence aligned
// both to a word and to a page, and `PC + n` is simply an offset of n. Targets 128 MiB or 1 MiB
// below it stay above zero, but `PC - 4096 * MiB` wraps to 0xffffffff40000000. The ADRP row that
// uses it expects -4294967296, so the distance has to be taken as a signed difference.
constexpr unsigned long PC = 0x40000000;
// A 64-bit signed type matters here: `4096 * MiB` is 2^32 and would overflow an int. Added to or
// subtracted from PC it converts to unsigned long, so the address arithmetic is modulo 2^64.
constexpr long MiB = 1L << 20;

using R = enum aarch64_insn_register;
// Selects W or X registers, and with that the limits for shifts, bit positions and pair offsets.
// The logged messages print these as numbers; V32 shows up as 0 in the REV64 row.
constexpr auto V32 = AARCH64_INSN_VARIANT_32BIT, V64 = AARCH64_INSN_VARIANT_64BIT;
// Access width for the load, store and atomic generators. The messages print them as numbers too:
// the LDADD byte row expects 0 for SZ8 and the STADD halfword row expects 1 for SZ16.
constexpr auto SZ8 = AARCH64_INSN_SIZE_8, SZ16 = AARCH64_INSN_SIZE_16, SZ32 = AARCH64_INSN_SIZE_32,
	       SZ64 = AARCH64_INSN_SIZE_64;
// Casts with no range check, so that a row can hand over a register that does not exist: `r(32)`
// has to reach the encoder unchanged for the BR x32 row to be refused there.
R r(int n) { return (R)n; }

// Every generator call runs while the table is being built, then the whole table goes to the
// assembler in one go and the two lists of words are compared index by index. The assembly text is
// the only statement of what a row means, so a wrong operand order in the call shows up as a
// mismatch.
TEST(InsnGen, EveryGeneratorMatchesTheAssembler)
{
	// Generator arguments do not follow assembly order everywhere. `madd x1, x2, x3, x4` passes 1,
	// 4, 2, 3 because the addend comes second; `extr` takes Rm, Rn, Rd; the logical immediates
	// take Rn before Rd; `ldadd` takes the result, the address, then the added value. Using a
	// different register number per operand makes a swap visible in the encoding. In branch and
	// ADR text the `#n` is the distance from the instruction itself, so `b #8` corresponds to a
	// target of PC + 8 wherever the row stands in the table.
	const std::vector<Encoded> rows = {
		{"b #8", aarch64_insn_gen_branch_imm(PC, PC + 8, AARCH64_INSN_BRANCH_NOLINK)},
		{"bl #-134217728", aarch64_insn_gen_branch_imm(PC, PC - 128 * MiB, AARCH64_INSN_BRANCH_LINK)},
		{"b #134217724", aarch64_insn_gen_branch_imm(PC, PC + 128 * MiB - 4, AARCH64_INSN_BRANCH_NOLINK)},
		{"cbz w3, #-1048576", aarch64_insn_gen_comp_branch_imm(PC, PC - MiB, r(3), V32, AARCH64_INSN_BRANCH_COMP_ZERO)},
		{"cbnz x30, #1048572", aarch64_insn_gen_comp_branch_imm(PC, PC + MiB - 4, r(30), V64, AARCH64_INSN_BRANCH_COMP_NONZERO)},
		{"b.ne #16", aarch64_insn_gen_cond_branch_imm(PC, PC + 16, AARCH64_INSN_COND_NE)},
		{"b.le #-1048576", aarch64_insn_gen_cond_branch_imm(PC, PC - MiB, AARCH64_INSN_COND_LE)},
		{"b.al #1048572", aarch64_insn_gen_cond_branch_imm(PC, PC + MiB - 4, AARCH64_INSN_COND_AL)},
		{"nop", aarch64_insn_gen_nop()},
		{"yield", aarch64_insn_gen_hint(AARCH64_INSN_HINT_YIELD)},
		{"sevl", aarch64_insn_gen_hint(AARCH64_INSN_HINT_SEVL)},
		{"csdb", aarch64_insn_gen_hint(AARCH64_INSN_HINT_CSDB)},
		{"br x17", aarch64_insn_gen_branch_reg(r(17), AARCH64_INSN_BRANCH_NOLINK)},
		{"blr x2", aarch64_insn_gen_branch_reg(r(2), AARCH64_INSN_BRANCH_LINK)},
		{"ret", aarch64_insn_gen_branch_reg(AARCH64_INSN_REG_LR, AARCH64_INSN_BRANCH_RETURN)},
		{"ret x5", aarch64_insn_gen_branch_reg(r(5), AARCH64_INSN_BRANCH_RETURN)},
		{"ldrb w1, [x2, x3]", aarch64_insn_gen_load_store_reg(r(1), r(2), r(3), SZ8, AARCH64_INSN_LDST_LOAD_REG_OFFSET)},
		{"strh w4, [sp, x5]", aarch64_insn_gen_load_store_reg(r(4), AARCH64_INSN_REG_SP, r(5), SZ16, AARCH64_INSN_LDST_STORE_REG_OFFSET)},
		{"ldr w6, [x7, x8]", aarch64_insn_gen_load_store_reg(r(6), r(7), r(8), SZ32, AARCH64_INSN_LDST_LOAD_REG_OFFSET)},
		{"str x9, [x10, x11]", aarch64_insn_gen_load_store_reg(r(9), r(10), r(11), SZ64, AARCH64_INSN_LDST_STORE_REG_OFFSET)},
		{"stp x29, x30, [sp, #-512]!", aarch64_insn_gen_load_store_pair(AARCH64_INSN_REG_FP, AARCH64_INSN_REG_LR, AARCH64_INSN_REG_SP, -512, V64, AARCH64_INSN_LDST_STORE_PAIR_PRE_INDEX)},
		{"ldp x1, x2, [sp], #504", aarch64_insn_gen_load_store_pair(r(1), r(2), AARCH64_INSN_REG_SP, 504, V64, AARCH64_INSN_LDST_LOAD_PAIR_POST_INDEX)},
		{"ldp x3, x4, [x5, #8]!", aarch64_insn_gen_load_store_pair(r(3), r(4), r(5), 8, V64, AARCH64_INSN_LDST_LOAD_PAIR_PRE_INDEX)},
		{"stp w1, w2, [x3], #-256", aarch64_insn_gen_load_store_pair(r(1), r(2), r(3), -256, V32, AARCH64_INSN_LDST_STORE_PAIR_POST_INDEX)},
		{"ldp w1, w2, [x3, #252]!", aarch64_insn_gen_load_store_pair(r(1), r(2), r(3), 252, V32, AARCH64_INSN_LDST_LOAD_PAIR_PRE_INDEX)},
		{"ldaxr x1, [x2]", aarch64_insn_gen_load_store_ex(r(1), r(2), AARCH64_INSN_REG_ZR, SZ64, AARCH64_INSN_LDST_LOAD_EX)},
		{"ldaxrb w1, [x2]", aarch64_insn_gen_load_store_ex(r(1), r(2), AARCH64_INSN_REG_ZR, SZ8, AARCH64_INSN_LDST_LOAD_EX)},
		{"stlxr w3, x1, [x2]", aarch64_insn_gen_load_store_ex(r(1), r(2), r(3), SZ64, AARCH64_INSN_LDST_STORE_EX)},
		{"stlxr w4, w5, [sp]", aarch64_insn_gen_load_store_ex(r(5), AARCH64_INSN_REG_SP, r(4), SZ32, AARCH64_INSN_LDST_STORE_EX)},
		{"ldadd w1, w2, [x3]", aarch64_insn_gen_ldadd(r(2), r(3), r(1), SZ32)},
		{"ldadd x7, x8, [x9]", aarch64_insn_gen_ldadd(r(8), r(9), r(7), SZ64)},
		{"stadd x1, [x2]", aarch64_insn_gen_stadd(r(2), r(1), SZ64)},
		{"prfm pldl1keep, [x0]", aarch64_insn_gen_prefetch(r(0), AARCH64_INSN_PRFM_TYPE_PLD, AARCH64_INSN_PRFM_TARGET_L1, AARCH64_INSN_PRFM_POLICY_KEEP)},
		{"prfm plil2strm, [x1]", aarch64_insn_gen_prefetch(r(1), AARCH64_INSN_PRFM_TYPE_PLI, AARCH64_INSN_PRFM_TARGET_L2, AARCH64_INSN_PRFM_POLICY_STRM)},
		{"prfm pstl3keep, [sp]", aarch64_insn_gen_prefetch(AARCH64_INSN_REG_SP, AARCH64_INSN_PRFM_TYPE_PST, AARCH64_INSN_PRFM_TARGET_L3, AARCH64_INSN_PRFM_POLICY_KEEP)},
		{"add x0, x1, #4095", aarch64_insn_gen_add_sub_imm(r(0), r(1), 4095, V64, AARCH64_INSN_ADSB_ADD)},
		{"add x0, x1, #1, lsl #12", aarch64_insn_gen_add_sub_imm(r(0), r(1), 0x1000, V64, AARCH64_INSN_ADSB_ADD)},
		{"sub w2, w3, #4095, lsl #12", aarch64_insn_gen_add_sub_imm(r(2), r(3), 0xfff000, V32, AARCH64_INSN_ADSB_SUB)},
		{"adds x4, sp, #0", aarch64_insn_gen_add_sub_imm(r(4), AARCH64_INSN_REG_SP, 0, V64, AARCH64_INSN_ADSB_ADD_SETFLAGS)},
		{"subs w5, w6, #7", aarch64_insn_gen_add_sub_imm(r(5), r(6), 7, V32, AARCH64_INSN_ADSB_SUB_SETFLAGS)},
		{"bfm x1, x2, #63, #0", aarch64_insn_gen_bitfield(r(1), r(2), 63, 0, V64, AARCH64_INSN_BITFIELD_MOVE)},
		{"ubfm w1, w2, #31, #31", aarch64_insn_gen_bitfield(r(1), r(2), 31, 31, V32, AARCH64_INSN_BITFIELD_MOVE_UNSIGNED)},
		{"sbfm x3, x4, #0, #63", aarch64_insn_gen_bitfield(r(3), r(4), 0, 63, V64, AARCH64_INSN_BITFIELD_MOVE_SIGNED)},
		{"movz x1, #0xffff, lsl #48", aarch64_insn_gen_movewide(r(1), 0xffff, 48, V64, AARCH64_INSN_MOVEWIDE_ZERO)},
		{"movk w2, #0x1234, lsl #16", aarch64_insn_gen_movewide(r(2), 0x1234, 16, V32, AARCH64_INSN_MOVEWIDE_KEEP)},
		{"movn x3, #0, lsl #32", aarch64_insn_gen_movewide(r(3), 0, 32, V64, AARCH64_INSN_MOVEWIDE_INVERSE)},
		{"movz w4, #24", aarch64_insn_gen_movewide(r(4), 24, 0, V32, AARCH64_INSN_MOVEWIDE_ZERO)},
		{"add x1, x2, x3, lsl #63", aarch64_insn_gen_add_sub_shifted_reg(r(1), r(2), r(3), 63, V64, AARCH64_INSN_ADSB_ADD)},
		{"subs w1, w2, w3, lsl #31", aarch64_insn_gen_add_sub_shifted_reg(r(1), r(2), r(3), 31, V32, AARCH64_INSN_ADSB_SUB_SETFLAGS)},
		{"adds x4, x5, x6", aarch64_insn_gen_add_sub_shifted_reg(r(4), r(5), r(6), 0, V64, AARCH64_INSN_ADSB_ADD_SETFLAGS)},
		{"sub w7, w8, w9, lsl #4", aarch64_insn_gen_add_sub_shifted_reg(r(7), r(8), r(9), 4, V32, AARCH64_INSN_ADSB_SUB)},
		{"rev16 w1, w2", aarch64_insn_gen_data1(r(1), r(2), V32, AARCH64_INSN_DATA1_REVERSE_16)},
		{"rev16 x1, x2", aarch64_insn_gen_data1(r(1), r(2), V64, AARCH64_INSN_DATA1_REVERSE_16)},
		{"rev w3, w4", aarch64_insn_gen_data1(r(3), r(4), V32, AARCH64_INSN_DATA1_REVERSE_32)},
		{"rev32 x3, x4", aarch64_insn_gen_data1(r(3), r(4), V64, AARCH64_INSN_DATA1_REVERSE_32)},
		{"rev x5, x6", aarch64_insn_gen_data1(r(5), r(6), V64, AARCH64_INSN_DATA1_REVERSE_64)},
		{"udiv x1, x2, x3", aarch64_insn_gen_data2(r(1), r(2), r(3), V64, AARCH64_INSN_DATA2_UDIV)},
		{"sdiv w1, w2, w3", aarch64_insn_gen_data2(r(1), r(2), r(3), V32, AARCH64_INSN_DATA2_SDIV)},
		{"lsl x4, x5, x6", aarch64_insn_gen_data2(r(4), r(5), r(6), V64, AARCH64_INSN_DATA2_LSLV)},
		{"lsr w4, w5, w6", aarch64_insn_gen_data2(r(4), r(5), r(6), V32, AARCH64_INSN_DATA2_LSRV)},
		{"asr x7, x8, x9", aarch64_insn_gen_data2(r(7), r(8), r(9), V64, AARCH64_INSN_DATA2_ASRV)},
		{"ror w7, w8, w9", aarch64_insn_gen_data2(r(7), r(8), r(9), V32, AARCH64_INSN_DATA2_RORV)},
		{"madd x1, x2, x3, x4", aarch64_insn_gen_data3(r(1), r(4), r(2), r(3), V64, AARCH64_INSN_DATA3_MADD)},
		{"msub w1, w2, w3, w4", aarch64_insn_gen_data3(r(1), r(4), r(2), r(3), V32, AARCH64_INSN_DATA3_MSUB)},
		{"and x1, x2, x3, lsl #5", aarch64_insn_gen_logical_shifted_reg(r(1), r(2), r(3), 5, V64, AARCH64_INSN_LOGIC_AND)},
		{"bic w1, w2, w3", aarch64_insn_gen_logical_shifted_reg(r(1), r(2), r(3), 0, V32, AARCH64_INSN_LOGIC_BIC)},
		{"orr x1, xzr, x3", aarch64_insn_gen_logical_shifted_reg(r(1), AARCH64_INSN_REG_ZR, r(3), 0, V64, AARCH64_INSN_LOGIC_ORR)},
		{"orn w1, w2, w3, lsl #31", aarch64_insn_gen_logical_shifted_reg(r(1), r(2), r(3), 31, V32, AARCH64_INSN_LOGIC_ORN)},
		{"eor x1, x2, x3, lsl #63", aarch64_insn_gen_logical_shifted_reg(r(1), r(2), r(3), 63, V64, AARCH64_INSN_LOGIC_EOR)},
		{"eon w1, w2, w3", aarch64_insn_gen_logical_shifted_reg(r(1), r(2), r(3), 0, V32, AARCH64_INSN_LOGIC_EON)},
		{"ands x1, x2, x3", aarch64_insn_gen_logical_shifted_reg(r(1), r(2), r(3), 0, V64, AARCH64_INSN_LOGIC_AND_SETFLAGS)},
		{"bics w1, w2, w3, lsl #1", aarch64_insn_gen_logical_shifted_reg(r(1), r(2), r(3), 1, V32, AARCH64_INSN_LOGIC_BIC_SETFLAGS)},
		{"adr x1, #-4", aarch64_insn_gen_adr(PC, PC - 4, r(1), AARCH64_INSN_ADR_TYPE_ADR)},
		{"adr x2, #1048575", aarch64_insn_gen_adr(PC, PC + MiB - 1, r(2), AARCH64_INSN_ADR_TYPE_ADR)},
		{"adr x3, #-1048576", aarch64_insn_gen_adr(PC, PC - MiB, r(3), AARCH64_INSN_ADR_TYPE_ADR)},
		// ADRP works in pages: the low twelve bits of both addresses do not count.
		{"adrp x0, #-4096", aarch64_insn_gen_adr(PC + 0x10, PC - 0xff0, r(0), AARCH64_INSN_ADR_TYPE_ADRP)},
		{"adrp x4, #4294963200", aarch64_insn_gen_adr(PC + 0xfff, PC + (4096 * MiB) - 4096, r(4), AARCH64_INSN_ADR_TYPE_ADRP)},
		{"adrp x5, #-4294967296", aarch64_insn_gen_adr(PC, PC - 4096 * MiB, r(5), AARCH64_INSN_ADR_TYPE_ADRP)},
		{"orr x0, x1, #0x5555555555555555", aarch64_insn_gen_logical_immediate(AARCH64_INSN_LOGIC_ORR, V64, r(1), r(0), 0x5555555555555555ULL)},
		{"and w2, w3, #0xff", aarch64_insn_gen_logical_immediate(AARCH64_INSN_LOGIC_AND, V32, r(3), r(2), 0xff)},
		{"eor x4, x5, #0xfffffffffffffffe", aarch64_insn_gen_logical_immediate(AARCH64_INSN_LOGIC_EOR, V64, r(5), r(4), 0xfffffffffffffffeULL)},
		{"ands w6, w7, #0x80000001", aarch64_insn_gen_logical_immediate(AARCH64_INSN_LOGIC_AND_SETFLAGS, V32, r(7), r(6), 0x80000001)},
		{"and x8, x9, #0xff00ff00ff00ff00", aarch64_insn_gen_logical_immediate(AARCH64_INSN_LOGIC_AND, V64, r(9), r(8), 0xff00ff00ff00ff00ULL)},
		{"orr x1, x2, #0x8000000000000000", aarch64_insn_gen_logical_immediate(AARCH64_INSN_LOGIC_ORR, V64, r(2), r(1), 0x8000000000000000ULL)},
		{"orr w1, w2, #0xf000000f", aarch64_insn_gen_logical_immediate(AARCH64_INSN_LOGIC_ORR, V32, r(2), r(1), 0xf000000f)},
		{"and x1, x2, #0x3ffffffffffffffc", aarch64_insn_gen_logical_immediate(AARCH64_INSN_LOGIC_AND, V64, r(2), r(1), 0x3ffffffffffffffcULL)},
		{"eor w1, w2, #0xeeeeeeee", aarch64_insn_gen_logical_immediate(AARCH64_INSN_LOGIC_EOR, V32, r(2), r(1), 0xeeeeeeee)},
		{"extr x1, x2, x3, #5", aarch64_insn_gen_extr(V64, r(3), r(2), r(1), 5)},
		{"extr w1, w2, w3, #31", aarch64_insn_gen_extr(V32, r(3), r(2), r(1), 31)},
	};
	// The result is matched to the rows by position alone, so it relies on one word per row in
	// table order; a text that assembled to two instructions would shift every later comparison.
	std::vector<u32> theirs = assemble(rows);
	// The index stops at the shorter of the two vectors, so a short answer from the assembler is
	// not read past its end. The failure text prints both words in hex next to the assembly, which
	// is enough to see which field differs.
	for (size_t i = 0; i < rows.size() && i < theirs.size(); i++)
		EXPECT_EQ(rows[i].ours, theirs[i]) << rows[i].text << std::hex << ": ours 0x" << rows[i].ours
						    << ", assembler 0x" << theirs[i];
}

// One call that must be refused. The call is stored rather than made while the table is built,
// because its log line has to be written while stderr is being captured for that very row.
struct Refused {
	// Shown when either check fails; the rows share their expected result, so this is what tells
	// them apart.
	const char *what;
	// Takes no arguments and captures nothing: PC, MiB and the short names are namespace
	// constants, which a lambda can use without a capture list.
	std::function<u32()> gen;
	const char *message; // the logged line, or "" where the generator refuses silently
};

// Complements the assembler table: that one holds the last accepted values, this one goes past
// them. B reaches PC + 128 MiB - 4 there and is refused at PC + 128 MiB here. Each refusal is
// checked twice over, by the returned word and by the exact log text, so a call refused for a
// different reason than the intended one fails as well.
TEST(InsnGen, OutOfRangeAndUnknownArgumentsGiveTheFaultInstruction)
{
	// The function named in a message is the one that detected the error, which may be a helper:
	// the three immediate branches share `branch_imm_common`, and STADD reports through
	// `aarch64_insn_gen_ldadd`. Bad type or variant rows for branches and ADR use PC as their own
	// target, offset 0, so range and alignment cannot be what is refused. Pair offsets are a
	// signed 7-bit count of registers: -64 * 8 = -512 to 63 * 8 = 504 for 64-bit, -256 to 252 for
	// 32-bit. Numbers in the messages are decimal enum or argument values (0x1001 prints as 4097),
	// so renumbering an enum changes the expected text.
	const Refused rows[] = {
		{"B to pc + 128 MiB", [] { return aarch64_insn_gen_branch_imm(PC, PC + 128 * MiB, AARCH64_INSN_BRANCH_NOLINK); },
		 "branch_imm_common: offset out of range\n"},
		{"BL to pc - 128 MiB - 4", [] { return aarch64_insn_gen_branch_imm(PC, PC - 128 * MiB - 4, AARCH64_INSN_BRANCH_LINK); },
		 "branch_imm_common: offset out of range\n"},
		{"B to a misaligned target", [] { return aarch64_insn_gen_branch_imm(PC, PC + 2, AARCH64_INSN_BRANCH_NOLINK); },
		 "branch_imm_common: A64 instructions must be word aligned\n"},
		{"B from a misaligned pc", [] { return aarch64_insn_gen_branch_imm(PC + 1, PC + 8, AARCH64_INSN_BRANCH_NOLINK); },
		 "branch_imm_common: A64 instructions must be word aligned\n"},
		{"B as a return", [] { return aarch64_insn_gen_branch_imm(PC, PC, AARCH64_INSN_BRANCH_RETURN); },
		 "aarch64_insn_gen_branch_imm: unknown branch encoding 2\n"},
		{"CBZ to pc + 1 MiB", [] { return aarch64_insn_gen_comp_branch_imm(PC, PC + MiB, r(0), V64, AARCH64_INSN_BRANCH_COMP_ZERO); },
		 "branch_imm_common: offset out of range\n"},
		{"CBZ as a link", [] { return aarch64_insn_gen_comp_branch_imm(PC, PC, r(0), V64, AARCH64_INSN_BRANCH_LINK); },
		 "aarch64_insn_gen_comp_branch_imm: unknown branch encoding 1\n"},
		{"CBNZ with variant 2", [] { return aarch64_insn_gen_comp_branch_imm(PC, PC, r(0), (enum aarch64_insn_variant)2, AARCH64_INSN_BRANCH_COMP_NONZERO); },
		 "aarch64_insn_gen_comp_branch_imm: unknown variant encoding 2\n"},
		{"B.cond to pc - 1 MiB - 4", [] { return aarch64_insn_gen_cond_branch_imm(PC, PC - MiB - 4, AARCH64_INSN_COND_EQ); },
		 "branch_imm_common: offset out of range\n"},
		{"B.cond 16", [] { return aarch64_insn_gen_cond_branch_imm(PC, PC, (enum aarch64_insn_condition)16); },
		 "aarch64_insn_gen_cond_branch_imm: unknown condition encoding 16\n"},
		{"BR of x32", [] { return aarch64_insn_gen_branch_reg(r(32), AARCH64_INSN_BRANCH_NOLINK); },
		 "aarch64_insn_encode_register: unknown register encoding 32\n"},
		{"BR as compare", [] { return aarch64_insn_gen_branch_reg(r(1), AARCH64_INSN_BRANCH_COMP_ZERO); },
		 "aarch64_insn_gen_branch_reg: unknown branch encoding 3\n"},
		{"LDR pair type", [] { return aarch64_insn_gen_load_store_reg(r(1), r(2), r(3), SZ64, AARCH64_INSN_LDST_LOAD_PAIR_PRE_INDEX); },
		 "aarch64_insn_gen_load_store_reg: unknown load/store encoding 2\n"},
		{"LDR size 4", [] { return aarch64_insn_gen_load_store_reg(r(1), r(2), r(3), (enum aarch64_insn_size_type)4, AARCH64_INSN_LDST_LOAD_REG_OFFSET); },
		 "aarch64_insn_encode_ldst_size: unknown size encoding 4\n"},
		{"LDP 64-bit offset 12", [] { return aarch64_insn_gen_load_store_pair(r(1), r(2), r(3), 12, V64, AARCH64_INSN_LDST_LOAD_PAIR_PRE_INDEX); },
		 "aarch64_insn_gen_load_store_pair: offset must be multiples of 8 in the range of [-512, 504] 12\n"},
		{"LDP 64-bit offset 512", [] { return aarch64_insn_gen_load_store_pair(r(1), r(2), r(3), 512, V64, AARCH64_INSN_LDST_LOAD_PAIR_PRE_INDEX); },
		 "aarch64_insn_gen_load_store_pair: offset must be multiples of 8 in the range of [-512, 504] 512\n"},
		{"STP 64-bit offset -520", [] { return aarch64_insn_gen_load_store_pair(r(1), r(2), r(3), -520, V64, AARCH64_INSN_LDST_STORE_PAIR_POST_INDEX); },
		 "aarch64_insn_gen_load_store_pair: offset must be multiples of 8 in the range of [-512, 504] -520\n"},
		{"STP 32-bit offset 256", [] { return aarch64_insn_gen_load_store_pair(r(1), r(2), r(3), 256, V32, AARCH64_INSN_LDST_STORE_PAIR_PRE_INDEX); },
		 "aarch64_insn_gen_load_store_pair: offset must be multiples of 4 in the range of [-256, 252] 256\n"},
		{"LDP 32-bit offset -260", [] { return aarch64_insn_gen_load_store_pair(r(1), r(2), r(3), -260, V32, AARCH64_INSN_LDST_LOAD_PAIR_POST_INDEX); },
		 "aarch64_insn_gen_load_store_pair: offset must be multiples of 4 in the range of [-256, 252] -260\n"},
		{"LDP 32-bit offset 2", [] { return aarch64_insn_gen_load_store_pair(r(1), r(2), r(3), 2, V32, AARCH64_INSN_LDST_LOAD_PAIR_POST_INDEX); },
		 "aarch64_insn_gen_load_store_pair: offset must be multiples of 4 in the range of [-256, 252] 2\n"},
		{"LDAXR register-offset type", [] { return aarch64_insn_gen_load_store_ex(r(1), r(2), r(3), SZ64, AARCH64_INSN_LDST_LOAD_REG_OFFSET); },
		 "aarch64_insn_gen_load_store_ex: unknown load/store exclusive encoding 0\n"},
		{"LDADD byte", [] { return aarch64_insn_gen_ldadd(r(1), r(2), r(3), SZ8); },
		 "aarch64_insn_gen_ldadd: unimplemented size encoding 0\n"},
		{"STADD halfword", [] { return aarch64_insn_gen_stadd(r(2), r(3), SZ16); },
		 "aarch64_insn_gen_ldadd: unimplemented size encoding 1\n"},
		{"PRFM type 3", [] { return aarch64_insn_gen_prefetch(r(0), (enum aarch64_insn_prfm_type)3, AARCH64_INSN_PRFM_TARGET_L1, AARCH64_INSN_PRFM_POLICY_KEEP); },
		 "aarch64_insn_gen_prefetch: unknown prfm type encoding 3\n"},
		{"PRFM target 3", [] { return aarch64_insn_gen_prefetch(r(0), AARCH64_INSN_PRFM_TYPE_PLD, (enum aarch64_insn_prfm_target)3, AARCH64_INSN_PRFM_POLICY_KEEP); },
		 "aarch64_insn_gen_prefetch: unknown prfm target encoding 3\n"},
		{"PRFM policy 2", [] { return aarch64_insn_gen_prefetch(r(0), AARCH64_INSN_PRFM_TYPE_PLD, AARCH64_INSN_PRFM_TARGET_L1, (enum aarch64_insn_prfm_policy)2); },
		 "aarch64_insn_gen_prefetch: unknown prfm policy encoding 2\n"},
		{"ADD #0x1001", [] { return aarch64_insn_gen_add_sub_imm(r(0), r(1), 0x1001, V64, AARCH64_INSN_ADSB_ADD); },
		 "aarch64_insn_gen_add_sub_imm: invalid immediate encoding 4097\n"},
		{"ADD #0x1000000", [] { return aarch64_insn_gen_add_sub_imm(r(0), r(1), 0x1000000, V64, AARCH64_INSN_ADSB_ADD); },
		 "aarch64_insn_gen_add_sub_imm: invalid immediate encoding 16777216\n"},
		{"ADD type 4", [] { return aarch64_insn_gen_add_sub_imm(r(0), r(1), 1, V64, (enum aarch64_insn_adsb_type)4); },
		 "aarch64_insn_gen_add_sub_imm: unknown add/sub encoding 4\n"},
		{"UBFM 32-bit immr 32", [] { return aarch64_insn_gen_bitfield(r(0), r(1), 32, 0, V32, AARCH64_INSN_BITFIELD_MOVE_UNSIGNED); },
		 "aarch64_insn_gen_bitfield: invalid immr encoding 32\n"},
		{"SBFM 64-bit imms 64", [] { return aarch64_insn_gen_bitfield(r(0), r(1), 0, 64, V64, AARCH64_INSN_BITFIELD_MOVE_SIGNED); },
		 "aarch64_insn_gen_bitfield: invalid imms encoding 64\n"},
		{"bitfield type 3", [] { return aarch64_insn_gen_bitfield(r(0), r(1), 0, 0, V64, (enum aarch64_insn_bitfield_type)3); },
		 "aarch64_insn_gen_bitfield: unknown bitfield encoding 3\n"},
		{"MOVK 32-bit shift 32", [] { return aarch64_insn_gen_movewide(r(0), 1, 32, V32, AARCH64_INSN_MOVEWIDE_KEEP); },
		 "aarch64_insn_gen_movewide: invalid shift encoding 32\n"},
		{"MOVZ 64-bit shift 8", [] { return aarch64_insn_gen_movewide(r(0), 1, 8, V64, AARCH64_INSN_MOVEWIDE_ZERO); },
		 "aarch64_insn_gen_movewide: invalid shift encoding 8\n"},
		{"MOVZ 64-bit shift 64", [] { return aarch64_insn_gen_movewide(r(0), 1, 64, V64, AARCH64_INSN_MOVEWIDE_ZERO); },
		 "aarch64_insn_gen_movewide: invalid shift encoding 64\n"},
		{"MOVZ #0x10000", [] { return aarch64_insn_gen_movewide(r(0), 0x10000, 0, V64, AARCH64_INSN_MOVEWIDE_ZERO); },
		 "aarch64_insn_gen_movewide: invalid immediate encoding 65536\n"},
		{"movewide type 3", [] { return aarch64_insn_gen_movewide(r(0), 1, 0, V64, (enum aarch64_insn_movewide_type)3); },
		 "aarch64_insn_gen_movewide: unknown movewide encoding 3\n"},
		{"ADD 32-bit LSL #32", [] { return aarch64_insn_gen_add_sub_shifted_reg(r(0), r(1), r(2), 32, V32, AARCH64_INSN_ADSB_ADD); },
		 "aarch64_insn_gen_add_sub_shifted_reg: invalid shift encoding 32\n"},
		{"ADD 64-bit LSL #64", [] { return aarch64_insn_gen_add_sub_shifted_reg(r(0), r(1), r(2), 64, V64, AARCH64_INSN_ADSB_ADD); },
		 "aarch64_insn_gen_add_sub_shifted_reg: invalid shift encoding 64\n"},
		{"REV64 32-bit", [] { return aarch64_insn_gen_data1(r(0), r(1), V32, AARCH64_INSN_DATA1_REVERSE_64); },
		 "aarch64_insn_gen_data1: invalid variant for reverse64 0\n"},
		{"data1 type 3", [] { return aarch64_insn_gen_data1(r(0), r(1), V64, (enum aarch64_insn_data1_type)3); },
		 "aarch64_insn_gen_data1: unknown data1 encoding 3\n"},
		{"data2 type 6", [] { return aarch64_insn_gen_data2(r(0), r(1), r(2), V64, (enum aarch64_insn_data2_type)6); },
		 "aarch64_insn_gen_data2: unknown data2 encoding 6\n"},
		{"data2 variant 5", [] { return aarch64_insn_gen_data2(r(0), r(1), r(2), (enum aarch64_insn_variant)5, AARCH64_INSN_DATA2_UDIV); },
		 "aarch64_insn_gen_data2: unknown variant encoding 5\n"},
		{"data3 type 2", [] { return aarch64_insn_gen_data3(r(0), r(1), r(2), r(3), V64, (enum aarch64_insn_data3_type)2); },
		 "aarch64_insn_gen_data3: unknown data3 encoding 2\n"},
		{"ORR 64-bit LSL #64", [] { return aarch64_insn_gen_logical_shifted_reg(r(0), r(1), r(2), 64, V64, AARCH64_INSN_LOGIC_ORR); },
		 "aarch64_insn_gen_logical_shifted_reg: invalid shift encoding 64\n"},
		{"logical type 8", [] { return aarch64_insn_gen_logical_shifted_reg(r(0), r(1), r(2), 0, V64, (enum aarch64_insn_logic_type)8); },
		 "aarch64_insn_gen_logical_shifted_reg: unknown logical encoding 8\n"},
		{"ADR to pc + 1 MiB", [] { return aarch64_insn_gen_adr(PC, PC + MiB, r(0), AARCH64_INSN_ADR_TYPE_ADR); },
		 "aarch64_insn_gen_adr: offset out of range\n"},
		{"ADRP to pc + 4 GiB", [] { return aarch64_insn_gen_adr(PC, PC + 4096 * MiB, r(0), AARCH64_INSN_ADR_TYPE_ADRP); },
		 "aarch64_insn_gen_adr: offset out of range\n"},
		{"ADR type 2", [] { return aarch64_insn_gen_adr(PC, PC, r(0), (enum aarch64_insn_adr_type)2); },
		 "aarch64_insn_gen_adr: unknown adr encoding 2\n"},
		{"logical immediate 0", [] { return aarch64_insn_gen_logical_immediate(AARCH64_INSN_LOGIC_ORR, V64, r(1), r(0), 0); }, ""},
		{"logical immediate all ones", [] { return aarch64_insn_gen_logical_immediate(AARCH64_INSN_LOGIC_ORR, V64, r(1), r(0), ~0ULL); }, ""},
		{"logical immediate 32-bit all ones", [] { return aarch64_insn_gen_logical_immediate(AARCH64_INSN_LOGIC_AND, V32, r(1), r(0), 0xffffffff); }, ""},
		{"logical immediate 32-bit above 32 bits", [] { return aarch64_insn_gen_logical_immediate(AARCH64_INSN_LOGIC_AND, V32, r(1), r(0), 0x100000000ULL); }, ""},
		{"logical immediate two runs", [] { return aarch64_insn_gen_logical_immediate(AARCH64_INSN_LOGIC_AND, V64, r(1), r(0), 0x5ULL); }, ""},
		{"logical immediate 32-bit not a run", [] { return aarch64_insn_gen_logical_immediate(AARCH64_INSN_LOGIC_EOR, V32, r(1), r(0), 0x12345678); }, ""},
		{"logical immediate BIC", [] { return aarch64_insn_gen_logical_immediate(AARCH64_INSN_LOGIC_BIC, V64, r(1), r(0), 1); },
		 "aarch64_insn_gen_logical_immediate: unknown logical encoding 1\n"},
		{"logical immediate variant 2", [] { return aarch64_insn_gen_logical_immediate(AARCH64_INSN_LOGIC_AND, (enum aarch64_insn_variant)2, r(1), r(0), 1); },
		 "aarch64_encode_immediate: unknown variant encoding 2\n"},
		{"EXTR variant 3", [] { return aarch64_insn_gen_extr((enum aarch64_insn_variant)3, r(1), r(2), r(3), 0); },
		 "aarch64_insn_gen_extr: unknown variant encoding 3\n"},
	};
	// The rows are independent; each gets its own capture, so a message can only be credited to
	// the call that logged it.
	for (const auto &row : rows) {
		// Has to come before the call and be closed before the next row starts, since gtest
		// supports one stderr capture at a time.
		testing::internal::CaptureStderr();
		// The refused call itself. It must return normally: an abort here would end the run with
		// the capture still open.
		u32 insn = row.gen();
		// Ends the capture and returns what was logged. The table holds bare messages, so the text
		// goes through `without_prefixes` before it is compared.
		std::string out = console_text::without_prefixes(testing::internal::GetCapturedStderr());
		// Refusal is signalled in the return value itself: the generators hand back a BRK encoding
		// in place of the instruction. There is no separate error code, so callers must compare
		// against this constant.
		EXPECT_EQ(AARCH64_BREAK_FAULT, insn) << row.what;
		// Compares the complete text, newline included. A second message after the first, or any
		// output from a logical immediate that is to be refused quietly, fails the row.
		EXPECT_EQ(row.message, out) << row.what;
	}
}

// An immediate fits if its set bits lie wholly in bits 11..0 or wholly in bits 23..12. 0xfff takes
// the plain form and 0x1000 the shifted one, while 0x1001 has bits in both halves and is in the
// refusal table.
TEST(InsnGen, AddImmediateTakesTwelveBitsOrTwelveShiftedByTwelve)
{
	// ADD x0, x1, #0x1000: imm12 1 in bits 21..10, and bit 22 set for LSL #12.
	u32 insn = aarch64_insn_gen_add_sub_imm(r(0), r(1), 0x1000, V64, AARCH64_INSN_ADSB_ADD);
	// Built from ADD x0, x1 = 0x91000020, plus 1 << 10 = 0x400 for the immediate, plus 1 << 22 =
	// 0x400000 for the shift.
	EXPECT_EQ(0x91400420U, insn);
	// Decoding returns the raw field, 1, and not the 0x1000 that was asked for: the shift bit lies
	// outside the field. Code that wants the real value has to look at bit 22 itself.
	EXPECT_EQ(1U, aarch64_insn_decode_immediate(AARCH64_INSN_IMM_12, insn));
	// Largest unshifted value: the shift operator binds tighter than the or, so this is 0x91000020
	// | 0x3ffc00 = 0x913ffc20, with bit 22 still clear.
	EXPECT_EQ(0x91000020U | 0xfff << 10, aarch64_insn_gen_add_sub_imm(r(0), r(1), 0xfff, V64, AARCH64_INSN_ADSB_ADD));
}

// Works one level below the generators, on the routines that place and extract single fields.
// Generators build an instruction by passing the word from one such routine to the next, which is
// why a fault word has to survive each step unchanged.
TEST(InsnCodec, ImmediateFieldsRoundTripAndFaultsPropagate)
{
	// One immediate field: a word in which that field is zero, the raw value to place, and the
	// word that must result.
	struct Field {
		enum aarch64_insn_imm_type type;
		u32 insn;
		// Raw field contents, unsigned and not scaled. Decoding gives back the same bits with no
		// sign extension, so 0x1ff in the 9-bit field reads as 511 and not as -1.
		u64 value;
		u32 with_value;
	};
	// Several values set just the top and bottom bit of their field, which pins both position and
	// width. For the 19-bit field 0x40001 << 5 = 0x800020, giving 0x54800020; for the 14-bit one
	// 0x2001 << 5 = 0x40020, giving 0x36040020. The others fill the field with ones, apart from
	// 0x1234 and the split ADR case, where 0x1ffffd gives immlo 1 and immhi 0x7ffff.
	const Field rows[] = {
		{AARCH64_INSN_IMM_26, 0x14000000, 0x3ffffff, 0x17ffffff},
		{AARCH64_INSN_IMM_19, 0x54000000, 0x40001, 0x54800020},
		{AARCH64_INSN_IMM_16, 0xd2800000, 0x1234, 0xd2824680},
		{AARCH64_INSN_IMM_14, 0x36000000, 0x2001, 0x36040020},
		{AARCH64_INSN_IMM_12, 0x91000000, 0xfff, 0x913ffc00},
		{AARCH64_INSN_IMM_9, 0xf8400400, 0x1ff, 0xf85ff400},
		{AARCH64_INSN_IMM_7, 0xa9000000, 0x7f, 0xa93f8000},
		{AARCH64_INSN_IMM_6, 0x8b000000, 0x3f, 0x8b00fc00},
		{AARCH64_INSN_IMM_R, 0xd3400000, 0x3f, 0xd37f0000},
		{AARCH64_INSN_IMM_N, 0x13000000, 1, 0x13400000},
		// ADR: immlo in bits 30..29, immhi in 23..5, read back as immhi << 2 | immlo.
		{AARCH64_INSN_IMM_ADR, 0x10000000, 0x1ffffd, 0x30ffffe0},
	};
	// Encode and decode are checked against the fixed word separately, so two errors that cancel
	// each other in a round trip are still caught.
	for (const auto &f : rows) {
		EXPECT_EQ(f.with_value, aarch64_insn_encode_immediate(f.type, f.insn, f.value)) << f.type;
		// Decodes the table's word, not the output of the line above, so a broken encoder does not
		// hide what the decoder does.
		EXPECT_EQ(f.value, aarch64_insn_decode_immediate(f.type, f.with_value)) << f.type;
		// Bits above the field are cut off, not spilled into the neighbours.
		EXPECT_EQ(f.with_value, aarch64_insn_encode_immediate(f.type, f.insn, f.value | 1ULL << 40)) << f.type;
		// A fault from an earlier step must come back as the same fault and not get the field
		// written into it; otherwise the caller's comparison with the constant would no longer
		// match.
		EXPECT_EQ(AARCH64_BREAK_FAULT, aarch64_insn_encode_immediate(f.type, AARCH64_BREAK_FAULT, f.value)) << f.type;
	}
	// One capture spans the four calls below, so the expected text is their messages joined in
	// call order. Reordering the calls means reordering the strings.
	testing::internal::CaptureStderr();
	// The MAX enumerator is the first number that is not a field type. It is printed as 12 in the
	// expected text, which therefore changes when a type is added before it.
	EXPECT_EQ(AARCH64_BREAK_FAULT, aarch64_insn_encode_immediate(AARCH64_INSN_IMM_MAX, 0x14000000, 1));
	// Decoders return a field value, so they have no fault word to give: an unknown type yields 0,
	// which looks the same as a field that holds 0. Only the log tells them apart.
	EXPECT_EQ(0U, aarch64_insn_decode_immediate(AARCH64_INSN_IMM_MAX, 0x14000000));
	EXPECT_EQ(0U, aarch64_insn_decode_register((enum aarch64_insn_register_type)9, 0xffffffff));
	// The register is valid here and the register type is not. The expected message still says
	// "register encoding", the same wording as for x32 in the refusal table, with the type number
	// in it.
	EXPECT_EQ(AARCH64_BREAK_FAULT, aarch64_insn_encode_register((enum aarch64_insn_register_type)9, 0, r(1)));
	EXPECT_EQ("aarch64_insn_encode_immediate: unknown immediate encoding 12\n"
		  "aarch64_insn_decode_immediate: unknown immediate encoding 12\n"
		  "aarch64_insn_decode_register: unknown register type encoding 9\n"
		  "aarch64_insn_encode_register: unknown register encoding 9\n",
		  console_text::without_prefixes(testing::internal::GetCapturedStderr()));

	// LDADD w1, w2, [x3]: Rs 1 at 16, Rn 3 at 5, Rt 2 at 0; LDP x3, x4: Rt2 4 at 10.
	EXPECT_EQ(1U, aarch64_insn_decode_register(AARCH64_INSN_REGTYPE_RS, 0xb8210062));
	// The word is the one for `ldadd w1, w2, [x3]`. Its low ten bits are 0x062 = 00011 00010, so
	// Rn reads 3 and Rt reads 2; with three different numbers a wrong shift cannot pass by chance.
	EXPECT_EQ(3U, aarch64_insn_decode_register(AARCH64_INSN_REGTYPE_RN, 0xb8210062));
	EXPECT_EQ(2U, aarch64_insn_decode_register(AARCH64_INSN_REGTYPE_RT, 0xb8210062));
	EXPECT_EQ(4U, aarch64_insn_decode_register(AARCH64_INSN_REGTYPE_RT2, 0xa9c110a3));
}

// Runs fixed instruction words through four yes/no predicates and the class lookup. Each row
// states all five answers, so a predicate whose mask is too wide fails on the neighbouring
// encodings, not just one that misses its own.
TEST(InsnCodec, Classification)
{
	// One instruction word with its expected answer from every classifier.
	struct Kind {
		const char *what;
		u32 insn;
		// In this table `branch_imm` implies `branch`, but not the reverse: RET, BR and BLR take
		// their target from a register. `literal` marks instructions that use their own address to
		// form a data address, so their meaning changes if the word is copied elsewhere; branches
		// are not counted in it although their offsets are relative too.
		bool nop, branch_imm, branch, literal;
		// Follows from bits 28..25 of the word. ADD x0, x1, x2 is 0x8b020020, whose bits there are
		// 0101, the register data-processing group; 0x02000000 gives 0001, which has no class and
		// must be reported as unknown.
		enum aarch64_insn_encoding_class cls;
	};
	// `nop` covers more than the NOP encoding: an unassigned hint such as #6 and CSDB count, while
	// YIELD, WFE, WFI, SEV, SEVL and ISB do not. Literal use does not follow the class either: ADR
	// and ADRP are in the immediate group, and the literal loads share theirs with `ldr x1, [x2]`,
	// which is not literal.
	const Kind rows[] = {
		{"nop", 0xd503201f, true, false, false, false, AARCH64_INSN_CLS_BR_SYS},
		{"hint #6", 0xd50320df, true, false, false, false, AARCH64_INSN_CLS_BR_SYS},
		{"csdb", 0xd503229f, true, false, false, false, AARCH64_INSN_CLS_BR_SYS},
		{"yield", 0xd503203f, false, false, false, false, AARCH64_INSN_CLS_BR_SYS},
		{"wfe", 0xd503205f, false, false, false, false, AARCH64_INSN_CLS_BR_SYS},
		{"wfi", 0xd503207f, false, false, false, false, AARCH64_INSN_CLS_BR_SYS},
		{"sev", 0xd503209f, false, false, false, false, AARCH64_INSN_CLS_BR_SYS},
		{"sevl", 0xd50320bf, false, false, false, false, AARCH64_INSN_CLS_BR_SYS},
		{"isb", 0xd5033fdf, false, false, false, false, AARCH64_INSN_CLS_BR_SYS},
		{"b", 0x14000002, false, true, true, false, AARCH64_INSN_CLS_BR_SYS},
		{"bl", 0x97ffffff, false, true, true, false, AARCH64_INSN_CLS_BR_SYS},
		{"cbnz x1", 0xb5000041, false, true, true, false, AARCH64_INSN_CLS_BR_SYS},
		{"tbz w1, #3", 0x36180041, false, true, true, false, AARCH64_INSN_CLS_BR_SYS},
		{"b.ne", 0x54000081, false, true, true, false, AARCH64_INSN_CLS_BR_SYS},
		{"ret", 0xd65f03c0, false, false, true, false, AARCH64_INSN_CLS_BR_SYS},
		{"br x17", 0xd61f0220, false, false, true, false, AARCH64_INSN_CLS_BR_SYS},
		{"blr x2", 0xd63f0040, false, false, true, false, AARCH64_INSN_CLS_BR_SYS},
		{"adr x1", 0x10ffffe1, false, false, false, true, AARCH64_INSN_CLS_DP_IMM},
		{"adrp x0", 0xf0ffffe0, false, false, false, true, AARCH64_INSN_CLS_DP_IMM},
		{"ldr x1, lit", 0x58000041, false, false, false, true, AARCH64_INSN_CLS_LDST},
		{"ldr w1, lit", 0x18000041, false, false, false, true, AARCH64_INSN_CLS_LDST},
		{"ldrsw x1, lit", 0x98000041, false, false, false, true, AARCH64_INSN_CLS_LDST},
		{"prfm lit", 0xd8000040, false, false, false, true, AARCH64_INSN_CLS_LDST},
		{"ldr q1, lit", 0x9c000041, false, false, false, true, AARCH64_INSN_CLS_LDST},
		{"ldr d1, lit", 0x5c000041, false, false, false, true, AARCH64_INSN_CLS_LDST},
		{"ldr x1, [x2]", 0xf9400041, false, false, false, false, AARCH64_INSN_CLS_LDST},
		{"add x0, x1, x2", 0x8b020020, false, false, false, false, AARCH64_INSN_CLS_DP_REG},
		{"fadd d0, d1, d2", 0x1e622820, false, false, false, false, AARCH64_INSN_CLS_DP_FPSIMD},
		{"sve add", 0x04200000, false, false, false, false, AARCH64_INSN_CLS_SVE},
		{"udf #0", 0x00000000, false, false, false, false, AARCH64_INSN_CLS_RESERVED},
		{"group 1", 0x02000000, false, false, false, false, AARCH64_INSN_CLS_UNKNOWN},
		{"group 3", 0x06000000, false, false, false, false, AARCH64_INSN_CLS_UNKNOWN},
	};
	// The checks are non-fatal, so one run reports every wrong answer for every row.
	for (const auto &k : rows) {
		EXPECT_EQ(k.nop, aarch64_insn_is_nop(k.insn)) << k.what;
		EXPECT_EQ(k.branch_imm, aarch64_insn_is_branch_imm(k.insn)) << k.what;
		EXPECT_EQ(k.branch, aarch64_insn_is_branch(k.insn)) << k.what;
		EXPECT_EQ(k.literal, aarch64_insn_uses_literal(k.insn)) << k.what;
		EXPECT_EQ(k.cls, aarch64_get_insn_class(k.insn)) << k.what;
	}
}

// Offsets here are signed byte distances, unlike the raw fields in the round-trip test: a branch
// field is sign-extended and multiplied by 4, an ADRP field by 4096.
TEST(InsnCodec, BranchAndAdrpOffsetsReadAndMove)
{
	// A branch, the offset it holds, a new offset to give it, and the word that must come out.
	// Bits outside the offset, such as the register, the condition or the tested bit number, have
	// to be the same in both words.
	struct Branch {
		u32 insn;
		s32 offset;
		s32 moved_to;
		u32 moved;
	};
	// The first row replaces a field of all ones: -4 is stored as 0x3ffffff, and 0x7fffffc / 4 =
	// 0x1ffffff gives 0x15ffffff, so stale bits of the old offset would show. Field widths differ
	// by kind: 26 bits for B and BL, 19 for CBNZ and B.cond, 14 for TBZ and TBNZ. Hence -32768 / 4
	// = -8192 is the lowest TBZ offset, and 32764 / 4 = 8191 the highest.
	const Branch rows[] = {
		{0x17ffffff, -4, 0x7fffffc, 0x15ffffff},     // b: the whole 26-bit range
		{0x96000000, -128 * (s32)MiB, 8, 0x94000002}, // bl
		{0xb5000041, 8, -(s32)MiB, 0xb5800001},     // cbnz x1
		{0x54000081, 16, -4, 0x54ffffe1},           // b.ne
		{0x36180041, 8, -32768, 0x361c0001},        // tbz w1, #3: 14 bits
		{0x37ffffe1, -4, 32764, 0x37fbffe1},        // tbnz w1, #31
	};
	// Reads the original, rewrites it, then reads the expected word back, so the reader sees both
	// signs in every row except where zero bits lead either way.
	for (const auto &b : rows) {
		EXPECT_EQ(b.offset, aarch64_get_branch_offset(b.insn)) << std::hex << b.insn;
		EXPECT_EQ(b.moved, aarch64_set_branch_offset(b.insn, b.moved_to)) << std::hex << b.insn;
		EXPECT_EQ(b.moved_to, aarch64_get_branch_offset(b.moved)) << std::hex << b.insn;
	}
	// ADRP x0, #-4096 and the page count moved to +1 GiB.
	EXPECT_EQ(-4096, aarch64_insn_adrp_get_offset(0xf0ffffe0));
	// 0x40000000 / 4096 = 0x40000 pages. The low two bits, 0, go to immlo and the rest, 0x10000,
	// to immhi; 0x10000 << 5 = 0x200000, which gives 0x90200000 with x0 kept as the destination.
	u32 moved = aarch64_insn_adrp_set_offset(0xf0ffffe0, 0x40000000);
	EXPECT_EQ(0x90200000U, moved);
	EXPECT_EQ(0x40000000, aarch64_insn_adrp_get_offset(moved));
	EXPECT_EQ(AARCH64_BREAK_FAULT, aarch64_insn_adrp_set_offset(AARCH64_BREAK_FAULT, 0));
}

// A wrong instruction kind is a caller's error here, not a refused value: these helpers are
// expected to abort and not to return a fault word or 0. Each call runs in a child process, so the
// test itself survives, and the DeathTest suffix makes gtest run this suite ahead of the ordinary
// ones.
TEST(InsnCodecDeathTest, DecodingTheWrongInstructionIsFatal)
{
	// NOP has no offset field at all, so there is nothing meaningful to return.
	EXPECT_DEATH(aarch64_get_branch_offset(0xd503201f), "");
	// RET is a branch according to the classifier, but its target is in a register; being a branch
	// is not enough to have an offset that can be set.
	EXPECT_DEATH(aarch64_set_branch_offset(0xd65f03c0, 8), "");
	// ADR places its immediate in the same bits as ADRP but counts bytes where ADRP counts pages.
	// Accepting it would give a result 4096 times too large.
	EXPECT_DEATH(aarch64_insn_adrp_get_offset(0x10ffffe1), "");
	EXPECT_DEATH(aarch64_insn_adrp_set_offset(0x14000000, 0), "");
}

// Covers the remaining field extractors with hand-worked words, then the table of condition checks
// that decides whether a conditional AArch32 instruction takes effect for given flags.
TEST(InsnCodec, SystemRegisterAndAarch32Helpers)
{
	// MRS x0, MIDR_EL1 (op0 3, op1 0, CRn 0, CRm 0, op2 0); MSR TPIDR_EL0, x1.
	EXPECT_EQ(0xc000U, aarch64_insn_extract_system_reg(0xd5380000));
	// The result is bits 20..5 moved down to bit 0, so the Rt field, x1 here, drops out. 0xde82
	// splits into op0 3, op1 3, CRn 13, CRm 0 and op2 2, which is TPIDR_EL0.
	EXPECT_EQ(0xde82U, aarch64_insn_extract_system_reg(0xd51bd041));
	// A T32 first halfword of 0xe800 or more starts a 32-bit instruction. 0xe7ff is the last
	// narrow one, so this line and the next sit on either side of the limit.
	EXPECT_FALSE(aarch32_insn_is_wide(0xe7ff));
	EXPECT_TRUE(aarch32_insn_is_wide(0xe800));
	EXPECT_TRUE(aarch32_insn_is_wide(0xf000));
	// MCR p15, 0, r3, c7, c10, 5 (the CP15 DMB): Rt at 12, opc2 5, CRm 10.
	EXPECT_EQ(3U, aarch32_insn_extract_reg_num(0xee073fba, 12));
	// The low byte 0xba is 1011 1010: bits 7..5 are 101 = 5 for opc2, and the low four bits are
	// 1010 = 10 for CRm.
	EXPECT_EQ(5U, aarch32_insn_mcr_extract_opc2(0xee073fba));
	EXPECT_EQ(10U, aarch32_insn_mcr_extract_crm(0xee073fba));

	// Each condition over the sixteen NZCV values, one bit per flag value (N is bit 3).
	const u16 holds[16] = {
		0xf0f0, 0x0f0f, 0xcccc, 0x3333, 0xff00, 0x00ff, 0xaaaa, 0x5555,
		0x0c0c, 0xf3f3, 0xaa55, 0x55aa, 0x0a05, 0xf5fa, 0xffff, 0xffff,
	};
	// All 256 pairs are tried. The flags go to bits 31..28, where the saved processor state keeps
	// them. Condition 8 (HI) needs C set and Z clear: with NZCV 2, 0x0c0c >> 2 & 1 is 1, and with
	// NZCV 6 it is 0. Neighbouring entries are complements (0xf0f0 and 0x0f0f) up to index 13; the
	// last two both hold for every flag value, so condition 15 is expected to pass like AL and not
	// to be its opposite.
	for (int cond = 0; cond < 16; cond++)
		for (unsigned nzcv = 0; nzcv < 16; nzcv++)
			EXPECT_EQ((bool)(holds[cond] >> nzcv & 1), aarch32_opcode_cond_checks[cond]((unsigned long)nzcv << 28))
				<< "cond " << cond << " nzcv " << nzcv;
}

} // namespace
