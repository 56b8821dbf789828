// The BPF compiler against the test interpreter. Each input drives a generator of programs
// that are safe by construction: ALU of both widths, forward jumps only, stack loads,
// stores and atomic adds at aligned offsets, context loads and stores, test-helper calls
// (after which R1-R5 are written again, as the verifier demands), and tail calls through a
// test program array whose last slot holds the program itself. Blinding and the atomic
// instructions of the CPU are chosen by the input too. The program runs on the interpreter
// and, compiled, on the A64 interpreter with only its context, stack, the array and the
// images to touch: R0, the context and the stack must agree.
//
// Input: byte 0 flags (bit 0 blinding, bit 1 LSE atomics), then 4 bytes per instruction
// (kind, a, b, c); the context is seeded from the input's first 64 bytes.
#include "../../arch/arm64/tests/a64_interp.h"

#include <cstdlib>
#include <vector>

#include "fuzz_kernel.h"

#include "../../arch/arm64/tests/bpf_jit_run.h"
#include <asm/cpufeature.h>
#include <ombri/bpf.h>
#include <ombri/slab.h>

namespace {

constexpr unsigned kMaxInsns = 200;
constexpr unsigned kSlots = 4; // 0, 1: fixed targets, 2: empty, 3: the program itself

struct builder {
	std::vector<struct bpf_insn> insns;
	void add(struct bpf_insn in) { insns.push_back(in); }
	// The two slots of a wide load.
	void add(struct bpf_insn lo, struct bpf_insn hi)
	{
		insns.push_back(lo);
		insns.push_back(hi);
	}
};

// R9 keeps the context, R10 is the frame: neither is ever written, and neither is a value
// operand (the two worlds' addresses differ, so a stored or computed address would too).
u8 dst_of(u8 v) { return v % 9; }
u8 src_of(u8 v) { return v % 9; }

// After a call R1-R5 hold nothing a program may read; they get plain numbers again.
void reload_args(builder &b)
{
	for (u8 r = BPF_REG_1; r <= BPF_REG_5; r++)
		b.add(BPF_MOV64_IMM(r, 0x1000 * r + 1));
}

std::vector<struct bpf_insn> generate(const u8 *data, size_t size, struct bpf_array *array)
{
	builder b;
	b.add(BPF_MOV64_REG(BPF_REG_9, BPF_REG_1));
	for (u8 r = 0; r <= 8; r++)
		b.add(BPF_LDX_MEM(BPF_DW, r, BPF_REG_9, 8 * (r % 8)));
	// Every register read is a number from here on (R1 held the context).
	static const u8 alu_ops[] = {BPF_ADD, BPF_SUB, BPF_MUL, BPF_DIV, BPF_OR, BPF_AND, BPF_LSH,
				     BPF_RSH, BPF_NEG, BPF_MOD, BPF_XOR, BPF_MOV, BPF_ARSH, BPF_END};
	static const u8 jmp_ops[] = {BPF_JEQ, BPF_JGT, BPF_JGE, BPF_JSET, BPF_JNE, BPF_JSGT,
				     BPF_JSGE, BPF_JLT, BPF_JLE, BPF_JSLT, BPF_JSLE};
	static const u8 sizes[] = {BPF_B, BPF_H, BPF_W, BPF_DW};
	// Forward jumps land on the start of a later step; each step's first instruction
	// index is recorded, and the jumps are fixed up once all are known.
	struct fixup {
		size_t at;
		size_t target_step;
	};
	std::vector<fixup> fixups;
	std::vector<size_t> step_start;
	size_t n = (size - 1) / 4;
	if (n > kMaxInsns)
		n = kMaxInsns;
	for (size_t i = 0; i < n; i++) {
		const u8 *q = data + 1 + 4 * i;
		u8 kind = q[0], a = q[1], bb = q[2], c = q[3];
		s32 imm = (s32)((u32)bb << 24 | (u32)c << 16 | (u32)a << 8 | bb) >> (c % 24);
		step_start.push_back(b.insns.size());
		switch (kind % 12) {
		case 0:
		case 1:
		case 2: { // ALU
			bool wide = kind & 0x10;
			u8 op = alu_ops[a % sizeof(alu_ops)];
			u8 dst = dst_of(bb), src = src_of(c);
			if (op == BPF_END) {
				static const s32 widths[] = {16, 32, 64};
				b.add(BPF_RAW_INSN(BPF_ALU | BPF_END | ((kind & 0x20) ? BPF_TO_BE : BPF_TO_LE), dst, 0, 0,
						   widths[c % 3]));
			} else if (op == BPF_NEG) {
				b.add(BPF_RAW_INSN((wide ? BPF_ALU64 : BPF_ALU) | BPF_NEG, dst, 0, 0, 0));
			} else if (op == BPF_LSH || op == BPF_RSH || op == BPF_ARSH) {
				if (kind & 0x20)
					b.add(BPF_RAW_INSN((wide ? BPF_ALU64 : BPF_ALU) | op | BPF_X, dst, src, 0, 0));
				else
					b.add(BPF_RAW_INSN((wide ? BPF_ALU64 : BPF_ALU) | op | BPF_K, dst, 0, 0,
							   c % (wide ? 64 : 32)));
			} else if (kind & 0x20) {
				b.add(BPF_RAW_INSN((wide ? BPF_ALU64 : BPF_ALU) | op | BPF_X, dst, src, 0, 0));
			} else {
				b.add(BPF_RAW_INSN((wide ? BPF_ALU64 : BPF_ALU) | op | BPF_K, dst, 0, 0, imm));
			}
			break;
		}
		case 3: { // forward jump
			u8 op = jmp_ops[a % sizeof(jmp_ops)];
			u8 cls = (kind & 0x10) ? BPF_JMP32 : BPF_JMP;
			fixups.push_back({b.insns.size(), i + 1 + bb % 16});
			if (kind & 0x20)
				b.add(BPF_RAW_INSN(cls | op | BPF_X, dst_of(c), src_of(c >> 4), 0, 0));
			else
				b.add(BPF_RAW_INSN(cls | op | BPF_K, dst_of(c), 0, 0, imm));
			break;
		}
		case 4: { // stack store, register or constant
			u8 sz = sizes[a % 4];
			s16 off = (s16)(-(s16)(1 + bb % 64) * 8);
			if (kind & 0x10)
				b.add(BPF_RAW_INSN(BPF_ST | BPF_MEM | sz, BPF_REG_10, 0, off, imm));
			else
				b.add(BPF_RAW_INSN(BPF_STX | BPF_MEM | sz, BPF_REG_10, src_of(c), off, 0));
			break;
		}
		case 5: { // stack or context load
			u8 sz = sizes[a % 4];
			if (kind & 0x10)
				b.add(BPF_RAW_INSN(BPF_LDX | BPF_MEM | sz, dst_of(c), BPF_REG_9, (s16)(8 * (bb % 8)), 0));
			else
				b.add(BPF_RAW_INSN(BPF_LDX | BPF_MEM | sz, dst_of(c), BPF_REG_10, (s16)(-(s16)(1 + bb % 64) * 8), 0));
			break;
		}
		case 6: { // atomic add to the stack or the context
			u8 sz = (a & 1) ? BPF_DW : BPF_W;
			if (kind & 0x10)
				b.add(BPF_STX_XADD(sz, BPF_REG_9, src_of(c), (s16)(8 * (bb % 8))));
			else
				b.add(BPF_STX_XADD(sz, BPF_REG_10, src_of(c), (s16)(-(s16)(1 + bb % 64) * 8)));
			break;
		}
		case 7: { // context store
			b.add(BPF_RAW_INSN(BPF_STX | BPF_MEM | sizes[a % 4], BPF_REG_9, src_of(c), (s16)(8 * (bb % 8)), 0));
			break;
		}
		case 8: // helper call
			b.add(BPF_EMIT_CALL_IMM(bpf_jit_test::helper_imm(a & 1)));
			reload_args(b);
			break;
		case 9: // tail call: an index past the end, an empty slot, a target, the program itself
			b.add(BPF_MOV64_REG(BPF_REG_1, BPF_REG_9));
			b.add(BPF_LD_IMM64(BPF_REG_2, (u64)(uintptr_t)array));
			b.add(BPF_MOV64_IMM(BPF_REG_3, (a % 6 == 5) ? (s32)0x7fffffff : (s32)(a % 6)));
			b.add(BPF_TAIL_CALL_INSN());
			reload_args(b);
			break;
		case 10: // wide constant
			b.add(BPF_LD_IMM64(dst_of(c), ((u64)(u32)imm << 32) | (u32)(imm * 2654435761u)));
			break;
		case 11: // an early exit
			if (a % 8 == 0)
				b.add(BPF_EXIT_INSN());
			else
				b.add(BPF_ALU64_REG(BPF_XOR, BPF_REG_0, src_of(c)));
			break;
		}
	}
	step_start.push_back(b.insns.size());
	b.add(BPF_EXIT_INSN());
	for (const fixup &f : fixups) {
		size_t target = f.target_step < step_start.size() ? step_start[f.target_step] : step_start.back();
		b.insns[f.at].off = (s16)(target - f.at - 1);
	}
	return b.insns;
}

struct bpf_prog *load(const std::vector<struct bpf_insn> &insns, bool keep_interpretable)
{
	struct bpf_prog *p = bpf_prog_alloc(bpf_prog_size((u32)insns.size()), 0);
	FUZZ_CHECK(p);
	memcpy(p->insnsi, insns.data(), insns.size() * sizeof(struct bpf_insn));
	p->len = (u32)insns.size();
	p->type = BPF_PROG_TYPE_SOCKET_FILTER;
	p->aux->stack_depth = MAX_BPF_STACK;
	if (keep_interpretable)
		return p;
	return bpf_int_jit_compile(p);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzz::boot_slab();
	fuzz::quiet_console();
	if (size < 1)
		return 0;
	bpf_jit_limit_init();
	bpf_jit_harden = (data[0] & 1) ? 2 : 0;
	if (data[0] & 2)
		host_system_caps |= 1ULL << ARM64_HAS_LSE_ATOMICS;
	else
		host_system_caps &= ~(1ULL << ARM64_HAS_LSE_ATOMICS);

	// The compiled and the interpreted world each get their own array.
	size_t array_bytes = sizeof(struct bpf_array) + kSlots * sizeof(void *);
	auto *arr_jit = (struct bpf_array *)kzalloc(array_bytes, GFP_KERNEL);
	auto *arr_int = (struct bpf_array *)kzalloc(array_bytes, GFP_KERNEL);
	FUZZ_CHECK(arr_jit && arr_int);
	for (auto *a : {arr_jit, arr_int}) {
		a->map.map_type = BPF_MAP_TYPE_PROG_ARRAY;
		a->map.max_entries = kSlots;
	}
	const std::vector<struct bpf_insn> targets[2] = {
		{BPF_LDX_MEM(BPF_DW, BPF_REG_0, BPF_REG_1, 0), BPF_ALU64_IMM(BPF_MUL, BPF_REG_0, 7), BPF_EXIT_INSN()},
		{BPF_MOV64_IMM(BPF_REG_0, 1), BPF_STX_XADD(BPF_DW, BPF_REG_1, BPF_REG_0, 8), BPF_MOV64_IMM(BPF_REG_0, 5),
		 BPF_EXIT_INSN()},
	};
	struct bpf_prog *tj[2], *ti[2];
	for (int t = 0; t < 2; t++) {
		tj[t] = load(targets[t], false);
		ti[t] = load(targets[t], true);
		FUZZ_CHECK(tj[t]->jited);
		arr_jit->ptrs[t] = tj[t];
		arr_int->ptrs[t] = ti[t];
	}
	struct bpf_prog *pj = load(generate(data, size, arr_jit), false);
	struct bpf_prog *pi = load(generate(data, size, arr_int), true);
	FUZZ_CHECK_MSG(pj->jited, "a safe program was not compiled");
	arr_jit->ptrs[3] = pj;
	arr_int->ptrs[3] = pi;

	alignas(8) u8 ctx_i[64] = {}, ctx_j[64];
	memcpy(ctx_i, data, size < sizeof(ctx_i) ? size : sizeof(ctx_i));
	memcpy(ctx_j, ctx_i, sizeof(ctx_i));
	bpf_test::interp vm;
	vm.call = bpf_jit_test::call_by_imm;
	u64 want = vm.run(pi, ctx_i);
	FUZZ_CHECK_MSG(!vm.error, "interpreter: %s", vm.error);

	bpf_jit_test::machine m;
	m.allow(arr_jit, array_bytes);
	for (auto *t : tj)
		m.allow_image(t);
	u64 got = 0;
	bool ok = m.run(pj, ctx_j, sizeof(ctx_j), &got);
	FUZZ_CHECK_MSG(ok, "compiled code: %s", m.error.c_str());
	FUZZ_CHECK_MSG(got == want, "R0 %#llx, interpreter %#llx", (unsigned long long)got, (unsigned long long)want);
	FUZZ_CHECK(!memcmp(ctx_i, ctx_j, sizeof(ctx_i)));
	FUZZ_CHECK(!memcmp(vm.stack, m.bpf_stack_top() - MAX_BPF_STACK, MAX_BPF_STACK));

	bpf_jit_free(pj);
	__bpf_prog_free(pi);
	for (int t = 0; t < 2; t++) {
		bpf_jit_free(tj[t]);
		__bpf_prog_free(ti[t]);
	}
	kfree(arr_jit);
	kfree(arr_int);
	FUZZ_CHECK(atomic_long_read(&bpf_jit_current) == 0);
	return 0;
}
