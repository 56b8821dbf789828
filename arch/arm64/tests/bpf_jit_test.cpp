// The BPF compiler's output held to llvm-mc: immediate moves in their shortest forms, the
// frame, helper calls, both forms of the atomic add, every condition; and its refusals:
// an unknown opcode, a branch out of range, an operand the codec refuses, each leaving
// the program uncompiled for the runtime selection to refuse. Images are named as
// kernel symbols while the settings allow it.
#include <gtest/gtest.h>

#include "a64_interp.h"

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "../../../kernel/tests/cred_fixture.h"
#include "../../../mm/tests/page_alloc_fixture.h"
#include "bpf_jit_run.h"
#include "llvm_mc.h"
#include <asm/cpufeature.h>
#include <ombri/bpf.h>
#include <ombri/kallsyms.h>

namespace {

// Compiles short BPF programs and holds the result to account in two ways: the image's words are
// compared with what the assembler makes of a written listing, or the image runs on the A64
// interpreter while the same program runs on the BPF interpreter, and result and memory must
// agree. The tests share global switches for LSE atomics, hardening and symbol naming, which the
// compiler and the symbol lookups read when they are called, so a switch must be set before the
// call it is meant to affect. They also share the running charge bpf_jit_current, which several
// tests expect to be back at 0, so an image left unfreed by one test shows up as a failure in
// another.
class BpfJit : public ::testing::Test {
protected:
	// gtest calls this again for each repetition of the suite, while the kernel state below can be
	// brought up just once per process; the static flag makes later calls do nothing. The
	// environment is static so that the memory it provides outlives this function.
	static void SetUpTestSuite()
	{
		static page_alloc_test::memory_environment env;
		static bool up;
		if (!up) {
			env.SetUp();
			cred_test::boot_once();
			bpf_jit_limit_init();
			up = true;
		}
	}
	// Runs after a failed ASSERT too, so a test that stops halfway cannot leave LSE atomics,
	// blinding or symbol naming switched on for the next one. Tests set these switches freely and
	// rely on this to clear them.
	void TearDown() override
	{
		host_system_caps &= ~(1ULL << ARM64_HAS_LSE_ATOMICS);
		bpf_jit_kallsyms = 0;
		bpf_jit_harden = 0;
	}

	// Calls the compiler directly, without the runtime selection, so no error code comes back: a
	// refusal shows as a clear p->jited, which callers check before they touch bpf_func. The
	// compiler returns the program to use from then on, so the pointer allocated here must not be
	// kept beside it. The caller frees the result.
	static struct bpf_prog *compile(const std::vector<struct bpf_insn> &insns, u32 type = BPF_PROG_TYPE_SOCKET_FILTER,
					u32 stack_depth = 0)
	{
		struct bpf_prog *p = bpf_prog_alloc(bpf_prog_size((u32)insns.size()), 0);
		EXPECT_NE(p, nullptr);
		memcpy(p->insnsi, insns.data(), insns.size() * sizeof(struct bpf_insn));
		p->len = (u32)insns.size();
		p->type = type;
		p->aux->stack_depth = stack_depth;
		return bpf_int_jit_compile(p);
	}
	// jited_len counts bytes and A64 instructions are 4 bytes each, hence the division. The words
	// are copied out, so they stay valid after the image is freed.
	static std::vector<u32> words(const struct bpf_prog *p)
	{
		const u32 *w = (const u32 *)p->bpf_func;
		return std::vector<u32>(w, w + p->jited_len / 4);
	}
	static void expect_assembles(const struct bpf_prog *p, const std::vector<std::string> &lines)
	{
		std::vector<u32> ours = words(p);
		// Index 8 is the first body line of a listing built by frame(): seven prologue lines, then
		// the stack subtraction at index 7. It names the failing case. The ASSERT leaves just this
		// helper, so the calling test goes on to free its program.
		ASSERT_EQ(ours.size(), lines.size()) << lines[8];
		std::vector<Encoded> rows;
		// The rows hold pointers into the strings of lines, so lines must stay alive and unchanged
		// until assemble() has returned.
		for (size_t i = 0; i < lines.size(); i++)
			rows.push_back({lines[i].c_str(), ours[i]});
		std::vector<u32> theirs = assemble(rows);
		for (size_t i = 0; i < rows.size() && i < theirs.size(); i++)
			EXPECT_EQ(rows[i].ours, theirs[i]) << std::hex << lines[i] << ": ours 0x" << rows[i].ours
							   << ", assembler 0x" << theirs[i];
	}
};

// Four pairs are pushed, 64 bytes, which is the distance machine::bpf_stack_top() subtracts. x25
// takes sp before the program's stack is reserved, so it marks the top of the BPF stack and serves
// as BPF_REG_10, with stack slots at negative offsets from it. x26 starts the tail call count at
// 0.
const std::vector<std::string> kPrologue = {
	"stp x29, x30, [sp, #-16]!", "mov x29, sp", "stp x19, x20, [sp, #-16]!", "stp x21, x22, [sp, #-16]!",
	"stp x25, x26, [sp, #-16]!", "mov x25, sp", "movz x26, #0",
};
// Builds the full listing of an image around the body. The program's R0 lives in x7 and reaches x0
// just before the return. The subtraction and addition of the stack size are present even when it
// is 0, so a listing with an empty stack still has both lines.
std::vector<std::string> frame(u32 stack, const std::vector<std::string> &body)
{
	std::vector<std::string> all = kPrologue;
	all.push_back("sub sp, sp, #" + std::to_string(stack));
	all.insert(all.end(), body.begin(), body.end());
	for (const char *l : {"ldp x25, x26, [sp], #16", "ldp x21, x22, [sp], #16", "ldp x19, x20, [sp], #16",
			      "ldp x29, x30, [sp], #16", "mov x0, x7", "ret"})
		all.push_back(l);
	// The epilogue is exactly six lines, four loads, the move and ret, so inserting six from the
	// end puts the stack release between the body and the first load. A line added to the epilogue
	// must change this count too.
	all.insert(all.end() - 6, "add sp, sp, #" + std::to_string(stack));
	return all;
}

TEST_F(BpfJit, ImmediatesFrameAndCallsMatchTheAssembler)
{
	struct row {
		std::vector<struct bpf_insn> insns;
		std::vector<std::string> body;
	};
	// A helper call carries its distance from __bpf_call_base, so immediate 0x120 must make the
	// compiled code load this address.
	u64 helper = (u64)(uintptr_t)__bpf_call_base + 0x120;
	char call[3][64];
	// MOVN writes the inverse of its operand and sets the other bits to ones, so the low 16 bits
	// are given inverted and two MOVKs fill bits 16 to 47. Bits 48 to 63 stay ones whatever the
	// host address has there, which is why the interpreter's helper table is keyed by the low 48
	// bits.
	snprintf(call[0], 64, "movn x10, #%llu", (unsigned long long)(~helper & 0xffff));
	snprintf(call[1], 64, "movk x10, #%llu, lsl #16", (unsigned long long)((helper >> 16) & 0xffff));
	snprintf(call[2], 64, "movk x10, #%llu, lsl #32", (unsigned long long)((helper >> 32) & 0xffff));
	// Expected bodies, worked by hand. For 0x1234ffff0000ffff two chunks are already 0xffff, so
	// MOVN of 0xedcb at bit 48 gives 0x1234ffffffffffff and one MOVK of 0 at bit 16 finishes it.
	// For 0x80000000 the W form clears the upper half: MOVN of 0x7fff at bit 16 gives 0x8000ffff,
	// then MOVK clears the low chunk. The closing exit adds no words, because the epilogue follows
	// directly.
	const row rows[] = {
		{{BPF_MOV32_IMM(BPF_REG_0, 0x0000ffff), BPF_EXIT_INSN()}, {"movz w7, #0xffff"}},
		{{BPF_MOV32_IMM(BPF_REG_0, 0x00010000), BPF_EXIT_INSN()}, {"movz w7, #0", "movk w7, #1, lsl #16"}},
		{{BPF_MOV32_IMM(BPF_REG_0, -1), BPF_EXIT_INSN()}, {"movn w7, #0"}},
		{{BPF_MOV32_IMM(BPF_REG_0, (s32)0xfffe0001), BPF_EXIT_INSN()}, {"movn w7, #1, lsl #16", "movk w7, #1"}},
		{{BPF_MOV64_IMM(BPF_REG_0, -2), BPF_EXIT_INSN()}, {"movn x7, #1"}},
		// Fewer chunks differ from 0xffff than from 0: MOVN first.
		{{BPF_LD_IMM64(BPF_REG_0, 0xffffffff12345678ULL), BPF_EXIT_INSN()},
		 {"movn x7, #0xedcb, lsl #16", "movk x7, #0x5678"}},
		{{BPF_LD_IMM64(BPF_REG_0, 0x0000000100000002ULL), BPF_EXIT_INSN()}, {"movz x7, #1, lsl #32", "movk x7, #2"}},
		{{BPF_LD_IMM64(BPF_REG_0, 0x1234ffff0000ffffULL), BPF_EXIT_INSN()},
		 {"movn x7, #0xedcb, lsl #48", "movk x7, #0, lsl #16"}},
		{{BPF_LD_IMM64(BPF_REG_0, 0x80000000ULL), BPF_EXIT_INSN()}, {"movn w7, #0x7fff, lsl #16", "movk w7, #0"}},
		{{BPF_EMIT_CALL_IMM(0x120), BPF_EXIT_INSN()}, {call[0], call[1], call[2], "blr x10", "mov x7, x0"}},
		{{BPF_ALU64_REG(BPF_MOD, BPF_REG_1, BPF_REG_2), BPF_EXIT_INSN()},
		 {"udiv x10, x0, x1", "msub x0, x10, x1, x0"}},
		{{BPF_ALU32_IMM(BPF_ADD, BPF_REG_6, 7), BPF_EXIT_INSN()}, {"movz w10, #7", "add w19, w19, w10"}},
		{{BPF_ENDIAN(BPF_TO_BE, BPF_REG_1, 16), BPF_EXIT_INSN()}, {"rev16 w0, w0", "uxth w0, w0"}},
		{{BPF_ENDIAN(BPF_TO_BE, BPF_REG_1, 64), BPF_EXIT_INSN()}, {"rev x0, x0"}},
		{{BPF_ALU64_IMM(BPF_ARSH, BPF_REG_1, 3), BPF_EXIT_INSN()}, {"asr x0, x0, #3"}},
		{{BPF_ALU32_IMM(BPF_LSH, BPF_REG_1, 3), BPF_EXIT_INSN()}, {"lsl w0, w0, #3"}},
		{{BPF_LDX_MEM(BPF_H, BPF_REG_0, BPF_REG_1, 6), BPF_EXIT_INSN()}, {"movz x10, #6", "ldrh w7, [x0, x10]"}},
		{{BPF_ST_MEM(BPF_W, BPF_REG_10, -4, 9), BPF_EXIT_INSN()},
		 {"movz x10, #9", "movn x11, #3", "str w10, [x25, x11]"}},
	};
	for (const auto &r : rows) {
		struct bpf_prog *p = compile(r.insns);
		// This must be an ASSERT: expect_assembles reads words through bpf_func, which is no image
		// if the compiler refused the program.
		ASSERT_TRUE(p->jited) << r.body[0];
		expect_assembles(p, frame(0, r.body));
		bpf_jit_free(p);
	}
	// The stack, rounded up to 16.
	struct bpf_prog *p = compile({BPF_MOV64_IMM(BPF_REG_0, 0), BPF_EXIT_INSN()}, BPF_PROG_TYPE_SOCKET_FILTER, 20);
	// sp has to stay a multiple of 16 when it is used as a base address, so a depth of 20 reserves
	// 32 bytes, and the same 32 must be released again.
	expect_assembles(p, frame(32, {"movz x7, #0"}));
	bpf_jit_free(p);
}

TEST_F(BpfJit, AtomicAddUsesStaddWithLseAndAnExclusiveLoopWithout)
{
	// The first add has offset -8, so its address is built in x10 as MOVN 7, which is -8, plus
	// x25. The second has offset 0 and uses x0 as it stands, with no address words.
	const std::vector<struct bpf_insn> insns = {BPF_STX_XADD(BPF_DW, BPF_REG_10, BPF_REG_2, -8),
						    BPF_STX_XADD(BPF_W, BPF_REG_1, BPF_REG_2, 0), BPF_EXIT_INSN()};
	struct bpf_prog *p = compile(insns);
	// CBNZ goes back three words, 12 bytes, to the exclusive load: a non-zero status in w12 means
	// the store did not happen, so the value must be loaded and added again.
	expect_assembles(p, frame(0, {"movn x10, #7", "add x10, x10, x25", "ldxr x11, [x10]", "add x11, x11, x1",
				      "stxr w12, x11, [x10]", "cbnz w12, #-12", "ldxr w11, [x0]", "add w11, w11, w1",
				      "stxr w12, w11, [x0]", "cbnz w12, #-12"}));
	bpf_jit_free(p);
	// The capability is looked up at compile time, so the program has to be compiled afresh to get
	// the other form; the first image would not change. TearDown clears the bit.
	host_system_caps |= 1ULL << ARM64_HAS_LSE_ATOMICS;
	p = compile(insns);
	expect_assembles(p, frame(0, {"movn x10, #7", "add x10, x10, x25", "stadd x1, [x10]", "stadd w1, [x0]"}));
	bpf_jit_free(p);
}

TEST_F(BpfJit, EveryConditionHasItsBranch)
{
	// Unsigned and signed comparisons need different A64 conditions: BPF_JGT is "hi" where
	// BPF_JSGT is "gt". BPF_JSET asks whether the operands share a bit, so it takes TST in place
	// of CMP and shares "ne" with BPF_JNE.
	const struct {
		u8 op;
		const char *cond;
	} conds[] = {
		{BPF_JEQ, "eq"}, {BPF_JNE, "ne"}, {BPF_JGT, "hi"}, {BPF_JGE, "hs"}, {BPF_JLT, "lo"}, {BPF_JLE, "ls"},
		{BPF_JSGT, "gt"}, {BPF_JSGE, "ge"}, {BPF_JSLT, "lt"}, {BPF_JSLE, "le"}, {BPF_JSET, "ne"},
	};
	for (const auto &c : conds) {
		for (bool wide : {true, false}) {
			// The jump skips one instruction, the move, and lands on the exit. The branch counts
			// from itself, so that is 8 bytes: its own word and the one-word move. The 32-bit
			// class must give the same code on W registers.
			struct bpf_insn jmp = wide ? BPF_JMP_REG(c.op, BPF_REG_1, BPF_REG_2, 1)
						   : BPF_JMP32_REG(c.op, BPF_REG_1, BPF_REG_2, 1);
			struct bpf_prog *p = compile({jmp, BPF_MOV32_IMM(BPF_REG_0, 1), BPF_EXIT_INSN()});
			std::string r = wide ? "x" : "w";
			std::string test = c.op == BPF_JSET ? "tst " + r + "0, " + r + "1" : "cmp " + r + "0, " + r + "1";
			expect_assembles(p, frame(0, {test, std::string("b.") + c.cond + " #8", "movz w7, #1"}));
			bpf_jit_free(p);
		}
	}
	// A constant operand goes through x10; a backward jump counts back from the branch.
	struct bpf_prog *p = compile({BPF_MOV64_IMM(BPF_REG_0, 0), BPF_JMP_IMM(BPF_JGT, BPF_REG_0, 5, -2),
				      BPF_EXIT_INSN(), BPF_EXIT_INSN()});
	// BPF counts from the following instruction, so offset -2 on instruction 1 reaches instruction
	// 0. In the image the branch is the fourth body word and its target the first, hence -12. The
	// earlier exit branches to the epilogue, just one word on, because the last exit emits
	// nothing.
	expect_assembles(p, frame(0, {"movz x7, #0", "movz x10, #5", "cmp x7, x10", "b.hi #-12", "b #4"}));
	bpf_jit_free(p);
}

// Capture starts on construction and ends in text(), which must be called once for each object:
// gtest refuses a second stderr capture while one is still open.
struct log_capture {
	log_capture() { ::testing::internal::CaptureStderr(); }
	std::string text() { return ::testing::internal::GetCapturedStderr(); }
};

TEST_F(BpfJit, RefusedProgramsStayUncompiledAndSelectionRefusesThem)
{
	// Goes through the runtime selection instead of compile(), because the refusal is reported
	// there as an error code. After it the program must have no image and the JIT charge must be
	// back at 0, so pages taken before the refusal were returned. A null message means that no
	// particular log text is required.
	auto refused = [&](const std::vector<struct bpf_insn> &insns, const char *message) {
		struct bpf_prog *p = bpf_prog_alloc(bpf_prog_size((u32)insns.size()), 0);
		memcpy(p->insnsi, insns.data(), insns.size() * sizeof(struct bpf_insn));
		p->len = (u32)insns.size();
		p->type = BPF_PROG_TYPE_SOCKET_FILTER;
		log_capture log;
		int err = 0;
		p = bpf_prog_select_runtime(p, &err);
		std::string text = log.text();
		EXPECT_EQ(err, -524) << message;
		EXPECT_FALSE(p->jited) << message;
		if (message)
			EXPECT_NE(text.find(message), std::string::npos) << text;
		EXPECT_EQ(atomic_long_read(&bpf_jit_current), 0) << message;
		__bpf_prog_free(p);
	};
	// BPF_LD, BPF_ABS and BPF_W combine to 0x20, and the message prints the opcode in hex.
	refused({BPF_RAW_INSN(BPF_LD | BPF_ABS | BPF_W, 0, 0, 0, 12), BPF_EXIT_INSN()}, "bpf_jit: unknown opcode 20\n");
	// 19 machine instructions per tail call: 32766 of them are far more than 2^18.
	std::vector<struct bpf_insn> far(32768, BPF_TAIL_CALL_INSN());
	// Offset 32766 counts from instruction 1 and lands on the exit at 32767, across 32766 tail
	// calls. At 19 words each that is 622554, plus 1 for the branch's own word: the 622555 in the
	// message. A conditional branch holds a signed 19-bit word count, at most 262143.
	far[0] = BPF_JMP_IMM(BPF_JEQ, BPF_REG_1, 0, 32766);
	far[32767] = BPF_EXIT_INSN();
	refused(far, "bpf_jit: [ 0] imm=622555(0x97fdb) out of range\n");
	// A 32-bit shift by 40: the codec refuses the field and leaves a trap word.
	refused({BPF_ALU32_IMM(BPF_LSH, BPF_REG_0, 40), BPF_EXIT_INSN()}, nullptr);
}

TEST_F(BpfJit, ConvertedClassicProgramsHaveNoTailCallCounter)
{
	struct bpf_prog *p = compile({BPF_MOV32_IMM(BPF_REG_0, 1), BPF_EXIT_INSN()}, BPF_PROG_TYPE_UNSPEC);
	ASSERT_TRUE(p->jited);
	std::vector<std::string> lines = frame(0, {"movz w7, #1"});
	// Index 6 is the last entry of kPrologue, so a change to the prologue's order must be followed
	// here. x26 is still saved and restored in such a program; just its initialisation is absent.
	lines.erase(lines.begin() + 6); // no "movz x26, #0"
	expect_assembles(p, lines);
	bpf_jit_free(p);
}

TEST_F(BpfJit, EntryCheckAcceptsOnlyAlignedEntriesInTheRegion)
{
	struct bpf_prog *p = compile({BPF_MOV32_IMM(BPF_REG_0, 1), BPF_EXIT_INSN()});
	ASSERT_TRUE(p->jited);
	EXPECT_TRUE(arch_bpf_jit_check_func(p));
	auto *entry = p->bpf_func;
	// Each altered entry breaks one rule: 2 bytes on is misaligned, the region's end is already
	// outside because the bound is exclusive, and 4 below the start is outside on the other side.
	// The real entry is put back before the program is freed.
	p->bpf_func = (decltype(entry))((uintptr_t)entry + 2);
	EXPECT_FALSE(arch_bpf_jit_check_func(p));
	p->bpf_func = (decltype(entry))(uintptr_t)(BPF_JIT_REGION_END);
	EXPECT_FALSE(arch_bpf_jit_check_func(p));
	p->bpf_func = (decltype(entry))(uintptr_t)(BPF_JIT_REGION_START - 4);
	EXPECT_FALSE(arch_bpf_jit_check_func(p));
	p->bpf_func = entry;
	bpf_jit_free(p);
}

TEST_F(BpfJit, ACheckedCallOfAnImageWithABadGuardWordStopsTheKernel)
{
	struct bpf_prog *p = compile({BPF_MOV32_IMM(BPF_REG_0, 1), BPF_EXIT_INSN()});
	ASSERT_TRUE(p->jited);
	// The header sits at the start of the image's page, so clearing the low 12 bits of the entry
	// finds it. EXPECT_DEATH runs the call in a child process, so the parent goes on with the bad
	// word and must flip the same bit back before it frees the image.
	auto *hdr = (struct bpf_binary_header *)((uintptr_t)p->bpf_func & ~4095UL);
	hdr->magic ^= 1;
	EXPECT_DEATH(bpf_prog_run_checked(p, nullptr), "not a checked JIT image");
	hdr->magic ^= 1;
	bpf_jit_free(p);
}

TEST_F(BpfJit, ImagesAreKernelSymbolsOnlyWhileAllowed)
{
	struct bpf_prog *p = compile({BPF_MOV32_IMM(BPF_REG_0, 1), BPF_EXIT_INSN()});
	ASSERT_TRUE(p->jited);
	// Six bytes take in the terminating zero. The tag bytes set next are 0x11 times their index,
	// 0x00, 0x11 up to 0x77, which gives the 0011223344556677 in the expected symbol.
	memcpy(p->aux->name, "probe", 6);
	for (int i = 0; i < 8; i++)
		p->tag[i] = (u8)(0x10 * i + i);
	// The program is registered while naming is switched off, and the lookup finds it once the
	// switch is on: the setting is consulted by each lookup, not by the registration.
	bpf_prog_kallsyms_add(p);
	char buf[KSYM_SYMBOL_LEN];
	unsigned long addr = (unsigned long)p->bpf_func + 8;
	// A printed symbol counts from the start of the image's page, header included, so the offset
	// is taken from there and the size is the whole 0x1000. bpf_get_kallsym reports the entry
	// address itself, as the check on value shows.
	unsigned long off = addr - ((unsigned long)p->bpf_func & ~4095UL);

	snprintf(buf, sizeof(buf), "%pS", (void *)addr);
	EXPECT_EQ(std::string(buf).find("bpf_prog_"), std::string::npos) << buf; // kallsyms off
	bpf_jit_kallsyms = 1;
	char want[128];
	snprintf(want, sizeof(want), "bpf_prog_0011223344556677_probe+0x%lx/0x1000", off);
	snprintf(buf, sizeof(buf), "%pS", (void *)addr);
	EXPECT_EQ(std::string(buf), want);
	EXPECT_TRUE(is_bpf_text_address(addr));
	unsigned long value;
	char type, name[KSYM_NAME_LEN];
	ASSERT_EQ(bpf_get_kallsym(0, &value, &type, name), 0);
	EXPECT_EQ(type, 't');
	EXPECT_STREQ(name, "bpf_prog_0011223344556677_probe");
	EXPECT_EQ(value, (unsigned long)p->bpf_func);
	// Index 1 is past the single registered program, so this also shows that no earlier test left
	// one in the list.
	EXPECT_EQ(bpf_get_kallsym(1, &value, &type, name), -ERANGE);
	// Hardening hides them all.
	bpf_jit_harden = 1;
	EXPECT_FALSE(is_bpf_text_address(addr));
	EXPECT_EQ(bpf_get_kallsym(0, &value, &type, name), -ERANGE);
	// Hardening has to be off again here, or the next check would fail to find the address because
	// it is hidden and would prove nothing about the deletion.
	bpf_jit_harden = 0;
	bpf_prog_kallsyms_del_all(p);
	EXPECT_FALSE(is_bpf_text_address(addr));

	// A loader without CAP_SYS_ADMIN never names its program.
	{
		// The capability is missing just for the scope of this block. Naming is on and hardening
		// off by now, so the lookup after it can fail for one reason: the program was not added.
		cred_test::without_capability no_admin(CAP_SYS_ADMIN);
		bpf_prog_kallsyms_add(p);
	}
	EXPECT_FALSE(is_bpf_text_address(addr));
	bpf_jit_free(p);
}

} // namespace

// The corpus: programs safe by construction, each run compiled and interpreted.

namespace {

using bpf_corpus::helper_imm;

std::vector<std::vector<struct bpf_insn>> corpus()
{
	std::vector<std::vector<struct bpf_insn>> c;
	// One buffer serves all programs; each is copied out at its own length before the next
	// overwrites it.
	struct bpf_insn buf[BPF_CORPUS_MAX_LEN];
	for (unsigned n = 0; n < BPF_CORPUS_SIZE; n++) {
		unsigned len = bpf_corpus_program(n, buf);
		c.emplace_back(buf, buf + len);
	}
	return c;
}

// The same 512 bytes for each program, whatever it really uses, so the test below can compare the
// whole BPF stack of both runs.
u32 stack_of(const std::vector<struct bpf_insn> &) { return 512; }

TEST_F(BpfJit, CompiledCorpusAgreesWithTheInterpreter)
{
	// A fixed seed makes the contexts the same on each run, so the program and round in a failure
	// message are enough to repeat it.
	std::mt19937_64 rng(108);
	// The order matters: the LSE bit is set in the second pass and stays set until TearDown, so
	// the pass without it has to come first.
	for (bool lse : {false, true}) {
		if (lse)
			host_system_caps |= 1ULL << ARM64_HAS_LSE_ATOMICS;
		for (int blind = 0; blind < 2; blind++) {
			bpf_jit_harden = blind ? 2 : 0;
			const auto progs = corpus();
			for (size_t n = 0; n < progs.size(); n++) {
				struct bpf_prog *p = bpf_prog_alloc(bpf_prog_size((u32)progs[n].size()), 0);
				memcpy(p->insnsi, progs[n].data(), progs[n].size() * 8);
				p->len = (u32)progs[n].size();
				p->type = BPF_PROG_TYPE_SOCKET_FILTER;
				p->aux->stack_depth = stack_of(progs[n]);
				// The interpreter gets a separate, uncompiled copy, so it runs the instructions as
				// written even when blinding makes the compiler work on rewritten ones.
				struct bpf_prog *orig = bpf_prog_alloc(bpf_prog_size(p->len), 0);
				memcpy(orig->insnsi, p->insnsi, p->len * 8);
				orig->len = p->len;
				p = bpf_int_jit_compile(p);
				ASSERT_TRUE(p->jited) << n;
				for (int round = 0; round < 200; round++) {
					alignas(8) u64 ctx_i[8], ctx_j[8];
					// The random shift spreads the sizes: shift 0 keeps all 64 bits, shift 63
					// leaves 0 or 1. Plain random words would almost never be small. Where both
					// special cases below apply, as in round 21, the second wins and word 1 equals
					// word 0.
					for (auto &w : ctx_i)
						w = rng() >> (rng() % 64);
					if (round % 7 == 0)
						ctx_i[1] = 0; // division and modulo by zero
					if (round % 5 == 1)
						ctx_i[1] = ctx_i[0]; // the equal side of every comparison
					// Programs may write to their context, so each side gets its own copy and the
					// two are compared afterwards.
					memcpy(ctx_j, ctx_i, sizeof(ctx_i));
					bpf_test::interp vm;
					vm.call = bpf_jit_test::call_by_imm;
					u64 want = vm.run(orig, ctx_i);
					ASSERT_EQ(vm.error, nullptr) << n;
					// A new machine for each round, because run() adds its regions to the list
					// without removing earlier ones.
					bpf_jit_test::machine m;
					u64 got;
					ASSERT_TRUE(m.run(p, ctx_j, sizeof(ctx_j), &got)) << n << ": " << m.error;
					ASSERT_EQ(got, want) << "program " << n << " round " << round << " lse " << lse
							     << " blind " << blind;
					ASSERT_EQ(memcmp(ctx_i, ctx_j, sizeof(ctx_i)), 0) << n;
					// The compiled program's stack ends 64 bytes below the top of the machine's
					// stack, under the four saved pairs. The 512 bytes below that must match the
					// interpreter's, so a wrong store is caught even if it never reaches R0.
					ASSERT_EQ(memcmp(vm.stack, m.bpf_stack_top() - 512, 512), 0) << n;
				}
				bpf_jit_free(p);
				__bpf_prog_free(orig);
			}
		}
	}
	EXPECT_EQ(atomic_long_read(&bpf_jit_current), 0);
}

} // namespace

namespace {

TEST_F(BpfJit, TailCallsStopAtTheArrayEndAndAfterThirtyThreeInAChain)
{
	// Room for two slots behind the struct, zeroed, so slot 1 stays empty without being written.
	auto *array = (struct bpf_array *)kzalloc(sizeof(struct bpf_array) + 2 * sizeof(void *), GFP_KERNEL);
	ASSERT_NE(array, nullptr);
	array->map.map_type = BPF_MAP_TYPE_PROG_ARRAY;
	array->map.max_entries = 2;
	// Counts its runs in the context's first word, then calls the slot the second names.
	const std::vector<struct bpf_insn> insns = {
		BPF_MOV64_REG(BPF_REG_6, BPF_REG_1), BPF_MOV64_IMM(BPF_REG_7, 1),
		BPF_STX_XADD(BPF_DW, BPF_REG_6, BPF_REG_7, 0), BPF_LD_IMM64(BPF_REG_2, (u64)(uintptr_t)array),
		BPF_LDX_MEM(BPF_DW, BPF_REG_3, BPF_REG_6, 8), BPF_MOV64_REG(BPF_REG_1, BPF_REG_6),
		BPF_TAIL_CALL_INSN(), BPF_LDX_MEM(BPF_DW, BPF_REG_0, BPF_REG_6, 0), BPF_EXIT_INSN(),
	};
	struct bpf_prog *p = compile(insns, BPF_PROG_TYPE_SOCKET_FILTER, 16);
	ASSERT_TRUE(p->jited);
	// The slot can be filled after compiling, because the image holds the array's address and
	// reads the slot when the call is made.
	array->ptrs[0] = p;
	// Slot 0 is the program itself; slot 1 is empty; 2 is max_entries; the index is
	// truncated to 32 bits first.
	const struct {
		// A successful tail call does not come back, so the run count is returned by the last
		// program in the chain, where the call falls through. Index 0 gives the first run plus 33
		// calls, 34. 0x100000000 truncates to 0 and behaves the same; 0xffffffff stays far above
		// max_entries, so the first run is the last.
		u64 index, runs;
	} rows[] = {{0, 34}, {1, 1}, {2, 1}, {0x100000000ULL, 34}, {0xffffffffULL, 1}};
	for (const auto &r : rows) {
		alignas(8) u64 ctx_i[8] = {0, r.index}, ctx_j[8] = {0, r.index};
		bpf_test::interp vm;
		EXPECT_EQ(vm.run(p, ctx_i), r.runs) << r.index;
		bpf_jit_test::machine m;
		// The compiled tail call loads max_entries and the slot from the array itself, so the
		// interpreter must be allowed to read it, slots included.
		m.allow(array, sizeof(struct bpf_array) + 2 * sizeof(void *));
		u64 got;
		ASSERT_TRUE(m.run(p, ctx_j, sizeof(ctx_j), &got)) << m.error;
		EXPECT_EQ(got, r.runs) << r.index;
	}
	bpf_jit_free(p);
	kfree(array);
}

} // namespace

namespace {

// The shadow call stack lives in x18: no image may touch it. The disassembler's view of
// every corpus image, blinded and not, names no x18 or w18.
TEST_F(BpfJit, NoImageNamesTheShadowStackRegister)
{
	// mkstemp writes the chosen name into this array, so it must be writable; the object file's
	// name is derived from it afterwards.
	char path[] = "/tmp/bpf_jit_images_XXXXXX";
	int fd = mkstemp(path);
	ASSERT_GE(fd, 0);
	size_t words = 0;
	for (int blind = 0; blind < 2; blind++) {
		bpf_jit_harden = blind ? 2 : 0;
		for (const auto &insns : corpus()) {
			struct bpf_prog *p = compile(insns, BPF_PROG_TYPE_SOCKET_FILTER, 512);
			ASSERT_TRUE(p->jited);
			ASSERT_EQ(write(fd, (const void *)p->bpf_func, p->jited_len), (ssize_t)p->jited_len);
			words += p->jited_len / 4;
			bpf_jit_free(p);
		}
	}
	close(fd);
	std::string elf = std::string(path) + ".o";
	// The images are bare instruction words. objcopy wraps them in an object file, and the data
	// section is renamed to .text and marked as code so that the disassembler decodes it.
	std::string cmd = std::string("llvm-objcopy-14 -I binary -O elf64-littleaarch64 --rename-section .data=.text,code ") +
			  path + " " + elf + " && llvm-objdump-14 -d " + elf + " 2>&1";
	FILE *p = popen(cmd.c_str(), "r");
	ASSERT_NE(p, nullptr);
	std::string all, line;
	char buf[512];
	size_t lines = 0;
	while (fgets(buf, sizeof(buf), p)) {
		all += buf;
		std::string l(buf);
		// "   a4: 1f 20 03 d5  \tnop": one line per instruction word.
		size_t colon = l.find(": ");
		// Only spaces and hex digits may stand before the first ": ", which leaves out titles and
		// section headings.
		if (colon != std::string::npos && colon > 0 && l.find_first_not_of(" 0123456789abcdef") == colon)
			lines++;
		EXPECT_EQ(l.find("x18"), std::string::npos) << l;
		EXPECT_EQ(l.find("w18"), std::string::npos) << l;
	}
	EXPECT_EQ(pclose(p), 0) << all;
	// Without this count, a disassembly that was empty or cut short would name no x18 and pass.
	EXPECT_EQ(lines, words) << all.substr(0, 2000);
	unlink(path);
	unlink(elf.c_str());
}

} // namespace

namespace {

TEST_F(BpfJit, LineInfoAddressesAreBytesFromTheImageStart)
{
	const std::vector<struct bpf_insn> insns = {BPF_MOV32_IMM(BPF_REG_0, 1), BPF_MOV32_IMM(BPF_REG_0, 0x10000),
						    BPF_MOV32_IMM(BPF_REG_0, 2), BPF_EXIT_INSN()};
	struct bpf_prog *p = bpf_prog_alloc(bpf_prog_size((u32)insns.size()), 0);
	memcpy(p->insnsi, insns.data(), insns.size() * 8);
	p->len = (u32)insns.size();
	p->type = BPF_PROG_TYPE_SOCKET_FILTER;
	// The first number of each record is the index of the BPF instruction it describes.
	struct bpf_line_info linfo[3] = {{0, 0, 0, 0}, {1, 0, 0, 0}, {2, 0, 0, 0}};
	p->aux->linfo = linfo;
	p->aux->nr_linfo = 3;
	int err;
	p = bpf_prog_select_runtime(p, &err);
	ASSERT_EQ(err, 0);
	ASSERT_NE(p->aux->jited_linfo, nullptr);
	u8 *base = (u8 *)p->bpf_func;
	// The prologue's 8 words, then one word for the first move and two for the second.
	EXPECT_EQ((u8 *)p->aux->jited_linfo[0], base);
	// The eight prologue words include the stack subtraction of 0. They and the one-word move make
	// 9 words, 36 bytes; the two-word move brings the next address to 44. The record for
	// instruction 0 points at the image's start, not past the prologue.
	EXPECT_EQ((u8 *)p->aux->jited_linfo[1] - base, 36);
	EXPECT_EQ((u8 *)p->aux->jited_linfo[2] - base, 44);
	bpf_prog_free_jited_linfo(p);
	// linfo is a local array, so the program must not still point at it when it is freed.
	p->aux->linfo = nullptr;
	p->aux->nr_linfo = 0;
	bpf_jit_free(p);
}

TEST_F(BpfJit, AProgramArrayKeepsTheTypeOfItsFirstProgram)
{
	auto *array = (struct bpf_array *)kzalloc(sizeof(struct bpf_array) + sizeof(void *), GFP_KERNEL);
	array->map.map_type = BPF_MAP_TYPE_PROG_ARRAY;
	array->map.max_entries = 1;
	struct bpf_map *maps[] = {&array->map};
	// Each call makes a new program that uses the array, lets the selection accept or refuse it,
	// and frees it either way. What carries over from one call to the next is the owner recorded
	// in the array, so the order of the checks below matters.
	auto select = [&](u32 type, bool kprobe_override) {
		struct bpf_prog *p = bpf_prog_alloc(bpf_prog_size(2), 0);
		p->insnsi[0] = BPF_MOV32_IMM(BPF_REG_0, 1);
		p->insnsi[1] = BPF_EXIT_INSN();
		p->len = 2;
		p->type = type;
		p->kprobe_override = kprobe_override;
		p->aux->used_maps = maps;
		p->aux->used_map_cnt = 1;
		int err;
		p = bpf_prog_select_runtime(p, &err);
		bpf_jit_free(p);
		return err;
	};
	EXPECT_EQ(select(BPF_PROG_TYPE_KPROBE, true), -EINVAL);
	EXPECT_EQ(array->owner_prog_type, 0u); // refused before it could own the array
	EXPECT_EQ(select(BPF_PROG_TYPE_SCHED_CLS, false), 0);
	EXPECT_EQ(array->owner_prog_type, (u32)BPF_PROG_TYPE_SCHED_CLS);
	EXPECT_TRUE(array->owner_jited);
	EXPECT_EQ(select(BPF_PROG_TYPE_SCHED_CLS, false), 0);
	// The programs that set the owner are already freed, yet the array still refuses another type:
	// ownership belongs to the array and does not end with its first program.
	EXPECT_EQ(select(BPF_PROG_TYPE_XDP, false), -EINVAL);
	kfree(array);
}

TEST_F(BpfJit, FreeingIsDeferredToAWorkItem)
{
	struct bpf_prog *p = compile({BPF_MOV32_IMM(BPF_REG_0, 1), BPF_EXIT_INSN()});
	ASSERT_TRUE(p->jited);
	EXPECT_EQ(atomic_long_read(&bpf_jit_current), 1);
	// The address is taken before the program is given up. The record remains valid until the work
	// function runs, and neither p nor work may be used after that.
	struct work_struct *work = &p->aux->work;
	bpf_prog_free(p);
	// Nothing is freed until the work runs.
	EXPECT_EQ(atomic_long_read(&bpf_jit_current), 1);
	// The work frees the record it sits in: run it once, as its worker would.
	ASSERT_TRUE(cancel_work_sync(work));
	work->func(work);
	EXPECT_EQ(atomic_long_read(&bpf_jit_current), 0);
}

// A program type of the tests' own: a plain 64-byte context and the two test helpers.
const struct bpf_func_proto test_protos[] = {
	{bpf_corpus::helper_mix, false, RET_INTEGER, ARG_ANYTHING, ARG_ANYTHING, ARG_ANYTHING, ARG_ANYTHING,
	 ARG_ANYTHING},
	{bpf_corpus::helper_min, false, RET_INTEGER, ARG_ANYTHING, ARG_ANYTHING, ARG_DONTCARE, ARG_DONTCARE,
	 ARG_DONTCARE},
};
// The cast turns a negative id into a large number, so the one comparison refuses both ends and
// keeps the index within the two entries.
const struct bpf_func_proto *test_func_proto(enum bpf_func_id id, const struct bpf_prog *)
{
	return (unsigned)id < 2 ? &test_protos[id] : nullptr;
}
bool test_valid_access(int off, int size, enum bpf_access_type, const struct bpf_prog *,
		       struct bpf_insn_access_aux *info)
{
	info->reg_type = SCALAR_VALUE;
	// Accesses must lie within 64 bytes and be naturally aligned: 56 with size 8 ends exactly at
	// 64 and passes, 60 with size 8 would end at 68. The size is tested before the remainder, so a
	// size of 0 cannot divide.
	return off >= 0 && size > 0 && off + size <= 64 && off % size == 0;
}
const struct bpf_verifier_ops test_ops = {test_func_proto, test_valid_access, nullptr, nullptr, nullptr};

TEST_F(BpfJit, ProgramTypeTablesStartEmptyAndTakeATestType)
{
	// Only the types built so far fill their slots: the control groups', the networking and
	// the tracing ones.
	static const int built[] = {BPF_PROG_TYPE_SOCKET_FILTER, BPF_PROG_TYPE_SCHED_CLS,     BPF_PROG_TYPE_SCHED_ACT,
				    BPF_PROG_TYPE_CGROUP_SKB,	 BPF_PROG_TYPE_CGROUP_SOCK,   BPF_PROG_TYPE_LWT_IN,
				    BPF_PROG_TYPE_LWT_OUT,	 BPF_PROG_TYPE_LWT_XMIT,      BPF_PROG_TYPE_SK_SKB,
				    BPF_PROG_TYPE_CGROUP_DEVICE, BPF_PROG_TYPE_LWT_SEG6LOCAL, BPF_PROG_TYPE_FLOW_DISSECTOR,
				    BPF_PROG_TYPE_CGROUP_SYSCTL, BPF_PROG_TYPE_CGROUP_SOCKOPT, BPF_PROG_TYPE_KPROBE,
				    BPF_PROG_TYPE_TRACEPOINT,	 BPF_PROG_TYPE_PERF_EVENT,    BPF_PROG_TYPE_RAW_TRACEPOINT,
				    BPF_PROG_TYPE_RAW_TRACEPOINT_WRITABLE, BPF_PROG_TYPE_XDP,  BPF_PROG_TYPE_CGROUP_SOCK_ADDR,
				    BPF_PROG_TYPE_SOCK_OPS,	 BPF_PROG_TYPE_SK_REUSEPORT};
	for (int i = 0; i < __MAX_BPF_PROG_TYPE; i++) {
		bool is_built = false;
		for (int b : built)
			is_built |= b == i;
		EXPECT_EQ(bpf_verifier_ops_table[i] != nullptr, is_built) << i;
	}
	// The table is global and later tests use the real socket filter entry, so it is saved here
	// and put back at the end.
	const struct bpf_verifier_ops *saved = bpf_verifier_ops_table[BPF_PROG_TYPE_SOCKET_FILTER];
	bpf_verifier_ops_table[BPF_PROG_TYPE_SOCKET_FILTER] = &test_ops;
	const struct bpf_verifier_ops *ops = bpf_verifier_ops_table[BPF_PROG_TYPE_SOCKET_FILTER];
	struct bpf_insn_access_aux info = {};
	EXPECT_TRUE(ops->is_valid_access(56, 8, BPF_READ, nullptr, &info));
	EXPECT_FALSE(ops->is_valid_access(60, 8, BPF_READ, nullptr, &info));
	const struct bpf_func_proto *proto = ops->get_func_proto((enum bpf_func_id)1, nullptr);
	ASSERT_NE(proto, nullptr);
	EXPECT_EQ(proto->func(5, 3, 0, 0, 0), 3u);
	EXPECT_EQ(ops->get_func_proto((enum bpf_func_id)2, nullptr), nullptr);
	bpf_verifier_ops_table[BPF_PROG_TYPE_SOCKET_FILTER] = saved;
}

} // namespace

namespace {

// Subprograms: each compiled once without the others' addresses, then again in an extra
// pass that fills in the calls and locks the images.
TEST_F(BpfJit, SubprogramsCallEachOtherAfterTheExtraPass)
{
	struct bpf_prog *func[2];
	const std::vector<struct bpf_insn> bodies[2] = {
		{BPF_MOV64_IMM(BPF_REG_1, 5), BPF_RAW_INSN(BPF_JMP | BPF_CALL, 0, BPF_PSEUDO_CALL, 1, 0),
		 BPF_ALU64_IMM(BPF_ADD, BPF_REG_0, 1), BPF_EXIT_INSN()},
		{BPF_MOV64_REG(BPF_REG_0, BPF_REG_1), BPF_ALU64_IMM(BPF_MUL, BPF_REG_0, 3), BPF_EXIT_INSN()},
	};
	// Both records must be filled in before the first compile, since each one's aux->func refers
	// to the whole array. The call in the first body names its target by index 1 in the offset
	// field, not by a distance.
	for (int i = 0; i < 2; i++) {
		func[i] = bpf_prog_alloc(bpf_prog_size((u32)bodies[i].size()), 0);
		memcpy(func[i]->insnsi, bodies[i].data(), bodies[i].size() * 8);
		func[i]->len = (u32)bodies[i].size();
		func[i]->type = BPF_PROG_TYPE_SOCKET_FILTER;
		func[i]->is_func = 1;
		func[i]->aux->func = func;
		func[i]->aux->func_cnt = 2;
		func[i]->aux->func_idx = (u32)i;
	}
	// All functions finish the first pass before any starts the second: func[0] calls func[1],
	// whose address is not known until func[1] has been compiled.
	for (int pass = 0; pass < 2; pass++)
		for (int i = 0; i < 2; i++) {
			func[i] = bpf_int_jit_compile(func[i]);
			ASSERT_TRUE(func[i]->jited) << pass << " " << i;
			// The context is kept for the extra pass, and gone after it.
			EXPECT_EQ(func[i]->aux->jit_data != nullptr, pass == 0) << pass << " " << i;
		}
	bpf_jit_test::machine m;
	// run() opens only the image it starts in, so the callee's must be allowed separately. The
	// callee returns 5 * 3 = 15 and the caller adds 1, giving 16.
	m.allow_image(func[1]);
	alignas(8) u64 ctx[8] = {};
	u64 got;
	ASSERT_TRUE(m.run(func[0], ctx, sizeof(ctx), &got)) << m.error;
	EXPECT_EQ(got, 16u);
	// aux->func points at the local array. It is cleared first so that each function is freed as a
	// program of its own.
	for (auto *f : func) {
		f->aux->func = nullptr;
		f->aux->func_cnt = 0;
		bpf_jit_free(f);
	}
	EXPECT_EQ(atomic_long_read(&bpf_jit_current), 0);
}

} // namespace

#include <elf.h>
#include <fstream>
#include <iterator>

namespace {

// The instructions of an object clang made for the BPF target: its .text, whose calls name
// helpers by number; those become distances from the call base, as the loader's rewriting
// makes them.
std::vector<struct bpf_insn> clang_program(const char *name)
{
	const char *dir = std::getenv("OMBRI_BINARY_DIR");
	std::string path = std::string(dir ? dir : ".") + "/bpf-objects/" + name + ".o";
	std::ifstream f(path, std::ios::binary);
	std::vector<u8> file((std::istreambuf_iterator<char>(f)), {});
	std::vector<struct bpf_insn> insns;
	EXPECT_GE(file.size(), sizeof(Elf64_Ehdr)) << path;
	// EXPECT_GE records a failure but does not stop, so this return is what keeps the header copy
	// within the file's bytes. The empty result makes the caller's ASSERT end the test.
	if (file.size() < sizeof(Elf64_Ehdr))
		return insns;
	Elf64_Ehdr eh;
	memcpy(&eh, file.data(), sizeof(eh));
	EXPECT_EQ(eh.e_machine, EM_BPF);
	std::vector<Elf64_Shdr> sh(eh.e_shnum);
	memcpy(sh.data(), file.data() + eh.e_shoff, eh.e_shnum * sizeof(Elf64_Shdr));
	const char *names = (const char *)file.data() + sh[eh.e_shstrndx].sh_offset;
	for (const Elf64_Shdr &s : sh) {
		if (strcmp(names + s.sh_name, ".text"))
			continue;
		insns.resize(s.sh_size / sizeof(struct bpf_insn));
		memcpy(insns.data(), file.data() + s.sh_offset, s.sh_size);
	}
	// Helper numbers start at 1 and the test helpers' indices at 0, so number 1 becomes
	// helper_imm(0). Calls with a non-zero src_reg are not plain helper calls and keep their
	// immediate.
	for (auto &in : insns)
		if (in.code == (BPF_JMP | BPF_CALL) && in.src_reg == 0)
			in.imm = bpf_corpus::helper_imm(in.imm - 1);
	EXPECT_FALSE(insns.empty()) << path;
	return insns;
}

TEST_F(BpfJit, ClangProgramsAgreeWithTheInterpreter)
{
	std::mt19937_64 rng(14);
	for (const char *name : {"mix", "words"}) {
		std::vector<struct bpf_insn> insns = clang_program(name);
		ASSERT_FALSE(insns.empty());
		for (int blind = 0; blind < 2; blind++) {
			bpf_jit_harden = blind ? 2 : 0;
			struct bpf_prog *orig = bpf_prog_alloc(bpf_prog_size((u32)insns.size()), 0);
			memcpy(orig->insnsi, insns.data(), insns.size() * 8);
			orig->len = (u32)insns.size();
			struct bpf_prog *p = compile(insns, BPF_PROG_TYPE_SOCKET_FILTER, 512);
			ASSERT_TRUE(p->jited) << name;
			for (int round = 0; round < 300; round++) {
				alignas(8) u64 ctx_i[8], ctx_j[8];
				for (auto &w : ctx_i)
					w = rng() >> (rng() % 64);
				// Every third round gives word 6 a small signed value from -2000 to 2000, negative
				// ones wrapped to 64 bits, which the random shifts would rarely produce.
				if (round % 3 == 0)
					ctx_i[6] = (u64)(s64)(int)(rng() % 4001) - 2000;
				memcpy(ctx_j, ctx_i, sizeof(ctx_i));
				bpf_test::interp vm;
				vm.call = bpf_corpus::call_by_imm;
				u64 want = vm.run(orig, ctx_i);
				ASSERT_EQ(vm.error, nullptr) << name;
				bpf_jit_test::machine m;
				u64 got;
				ASSERT_TRUE(m.run(p, ctx_j, sizeof(ctx_j), &got)) << name << ": " << m.error;
				ASSERT_EQ(got, want) << name << " round " << round;
				ASSERT_EQ(memcmp(ctx_i, ctx_j, sizeof(ctx_i)), 0) << name;
			}
			bpf_jit_free(p);
			__bpf_prog_free(orig);
		}
	}
}

} // namespace

extern "C" void *__htab_map_lookup_elem(struct bpf_map *map, void *key);

namespace {

// The inline lookups of the hashes, compiled and run on the A64 interpreter: the element's
// value or 0, and for the LRU hash the reference byte of the element's node set on a hit.
TEST_F(BpfJit, HashInlineLookupsRunCompiled)
{
	for (const struct bpf_map_ops *ops : {&htab_map_ops, &htab_lru_map_ops}) {
		union bpf_attr attr = {};
		attr.map_type = ops == &htab_map_ops ? BPF_MAP_TYPE_HASH : BPF_MAP_TYPE_LRU_HASH;
		attr.key_size = 4;
		attr.value_size = 8;
		attr.max_entries = 4;
		ASSERT_EQ(ops->map_alloc_check(&attr), 0);
		struct bpf_map *map = ops->map_alloc(&attr);
		ASSERT_FALSE(IS_ERR(map));
		// The map is made by calling its operations directly, so the link back to them is set by
		// hand.
		map->ops = ops;
		u32 key = 3;
		u64 value = 0x77;
		rcu_read_lock();
		ASSERT_EQ(ops->map_update_elem(map, &key, &value, BPF_ANY), 0);
		u8 *elem = (u8 *)__htab_map_lookup_elem(map, &key);
		rcu_read_unlock();
		ASSERT_NE(elem, nullptr);
		bool lru = ops == &htab_lru_map_ops;
		for (u32 probe : {3u, 4u}) {
			// Lays out what the inline sequence expects: the key on the stack, R2 pointing at it
			// and R1 holding the map. Key 3 is in the map and 4 is not, so the two probes take the
			// hit and the miss path.
			std::vector<struct bpf_insn> insns = {BPF_ST_MEM(BPF_W, BPF_REG_10, -8, (s32)probe),
							      BPF_MOV64_REG(BPF_REG_2, BPF_REG_10),
							      BPF_ALU64_IMM(BPF_ADD, BPF_REG_2, -8)};
			// A 64-bit load takes two instruction slots, and both must be appended or the
			// following code would be read as its second half.
			struct bpf_insn ld[2] = {BPF_LD_IMM64(BPF_REG_1, (u64)(uintptr_t)map)};
			insns.push_back(ld[0]);
			insns.push_back(ld[1]);
			struct bpf_insn seq[8];
			u32 n = ops->map_gen_lookup(map, seq);
			EXPECT_EQ(n, lru ? 6u : 3u);
			insns.insert(insns.end(), seq, seq + n);
			insns.push_back(BPF_EXIT_INSN());
			struct bpf_prog *p = compile(insns, BPF_PROG_TYPE_SOCKET_FILTER, 8);
			ASSERT_TRUE(p->jited);
			bpf_jit_test::machine m;
			// The sequence calls the lookup by address, and the machine knows just the test
			// helpers, so this one is added under its low 48 bits and passed on to the real
			// function.
			m.cpu.helpers[(uint64_t)(unsigned long)&__htab_map_lookup_elem & 0xffffffffffffULL] = [](a64::cpu &c) {
				return (uint64_t)(unsigned long)__htab_map_lookup_elem((struct bpf_map *)c.x[0], (void *)c.x[1]);
			};
			// Header 48, key rounded to 8 and value 8 make 64 bytes, the whole element, so reading
			// the value and marking the node are both permitted.
			m.allow(elem, 64);
			// Cleared before each run, so a set byte afterwards comes from this program and not
			// from the insertion or the earlier probe.
			elem[35] = 0;
			u64 ctx[1] = {}, got = 1;
			rcu_read_lock();
			ASSERT_TRUE(m.run(p, ctx, sizeof(ctx), &got)) << m.error;
			rcu_read_unlock();
			if (probe == 3) {
				// The value sits after the 48-byte header and the key rounded to 8.
				EXPECT_EQ(got, (u64)(uintptr_t)(elem + 56));
				EXPECT_EQ(elem[35], lru ? 1 : 0);
			} else {
				EXPECT_EQ(got, 0u);
				EXPECT_EQ(elem[35], 0);
			}
			bpf_jit_free(p);
		}
		// The charge is settled through a field inside the map, so this has to come before
		// map_free releases it.
		bpf_map_charge_finish(&map->memory);
		ops->map_free(map);
	}
}

} // namespace
