// Compiled BPF programs run on the host: the image on the A64 interpreter, with the
// program's context, its stack, test buffers and program arrays as the only memory it may
// touch, and test helpers found by address. The same program on the test interpreter gives
// what the compiled code must give.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

#include "../../../kernel/bpf/tests/bpf_corpus.h"
#include "../../../kernel/bpf/tests/bpf_interp.h"
#include "a64_interp.h"
#include <ombri/bpf.h>

namespace bpf_jit_test {

using bpf_corpus::call_by_imm;
using bpf_corpus::helper_imm;
using bpf_corpus::test_helpers;

constexpr unsigned kStackSize = 4096;

struct machine {
	a64::image none;
	a64::cpu cpu{none};
	alignas(16) u8 stack[kStackSize];
	std::string error;

	machine()
	{
		cpu.has_sp = true;
		for (auto *h : test_helpers) {
			uint64_t key = (uint64_t)(unsigned long)h & 0xffffffffffffULL;
			cpu.helpers[key] = [h](a64::cpu &c) { return h(c.x[0], c.x[1], c.x[2], c.x[3], c.x[4]); };
		}
	}
	void allow(const void *p, size_t len, bool code = false) { cpu.regions.push_back({(uint64_t)(unsigned long)p, len, code}); }
	void allow_image(const struct bpf_prog *prog)
	{
		uintptr_t hdr = (unsigned long)prog->bpf_func & ~4095UL;
		allow((const void *)hdr, ((const struct bpf_binary_header *)hdr)->pages * 4096UL, true);
		// The tail call reads the target's entry from its record.
		allow(prog, sizeof(struct bpf_prog));
	}
	// Runs the compiled program on ctx; the BPF stack is then at bpf_stack().
	bool run(const struct bpf_prog *prog, void *ctx, size_t ctx_len, u64 *r0)
	{
		memset(stack, 0, sizeof(stack));
		cpu.error.clear();
		allow(stack, sizeof(stack));
		allow(ctx, ctx_len);
		allow_image(prog);
		for (unsigned i = 0; i < 31; i++)
			cpu.x[i] = 0x5a5a000000000000ULL | i;
		cpu.sp = (uint64_t)(unsigned long)(stack + sizeof(stack));
		bool ok = cpu.call((uint64_t)(unsigned long)prog->bpf_func, {(uint64_t)(unsigned long)ctx, (uint64_t)(unsigned long)prog->insnsi});
		error = cpu.error;
		*r0 = cpu.x[0];
		// The frame is popped and every callee-saved register is back.
		if (ok && cpu.sp != (uint64_t)(unsigned long)(stack + sizeof(stack))) {
			error = "stack pointer not restored";
			ok = false;
		}
		for (unsigned i = 19; ok && i <= 28; i++)
			if (cpu.x[i] != (0x5a5a000000000000ULL | i)) {
				error = "callee-saved register changed";
				ok = false;
			}
		return ok;
	}
	// The BPF stack: right below the saved frame record and callee-saved pairs.
	const u8 *bpf_stack_top() const { return stack + sizeof(stack) - 64; }
};

} // namespace bpf_jit_test
