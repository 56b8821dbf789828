/* The test program type of the host tests and the test image, in the socket-filter slot:
 * the verifier's test context (with an identity conversion of its fields, so narrow loads
 * are widened as for any real type) and a test run that executes the program compiled and
 * on the test interpreter, printing a "BUG: " line when the two disagree. */
#ifndef KERNEL_BPF_TESTS_TEST_PROG_TYPE_H
#define KERNEL_BPF_TESTS_TEST_PROG_TYPE_H

#include <ombri/bpf.h>
#include <ombri/printk.h>
#include <ombri/string.h>
#include <ombri/uaccess.h>

#include "bpf_interp.h"
#include "verifier_test_types.h"

namespace test_prog_type {

constexpr u32 kType = BPF_PROG_TYPE_SOCKET_FILTER;
constexpr u32 kCtxSize = 64;
constexpr u32 kDataMax = 256;

// The context's fields are where the program reads them: each access converts to itself.
inline u32 convert_ctx_access(enum bpf_access_type, const struct bpf_insn *si, struct bpf_insn *insn_buf,
			      struct bpf_prog *, u32 *target_size)
{
	insn_buf[0] = *si;
	switch (BPF_SIZE(si->code)) {
	case BPF_B: *target_size = 1; break;
	case BPF_H: *target_size = 2; break;
	case BPF_W: *target_size = 4; break;
	default: *target_size = 8; break;
	}
	return 1;
}

inline const struct bpf_verifier_ops verifier_ops = {
	.get_func_proto = verifier_test::test_get_func_proto,
	.is_valid_access = verifier_test::test_is_valid_access,
	.gen_prologue = verifier_test::test_gen_prologue,
	.gen_ld_abs = nullptr,
	.convert_ctx_access = convert_ctx_access,
};

// The compiled run of each build: the processor itself in the image, the A64 interpreter
// on the host. False when the run itself failed.
using native_run_t = bool (*)(const struct bpf_prog *prog, void *ctx, u64 *r0);
inline native_run_t native_run;
// Runs whose two results disagreed.
inline u32 mismatches;

inline u64 interp_call(s32 imm, u64 r1, u64 r2, u64 r3, u64 r4, u64 r5)
{
	auto fn = (u64(*)(u64, u64, u64, u64, u64))((unsigned long)__bpf_call_base + (long)imm);
	return fn(r1, r2, r3, r4, r5);
}

struct run_area {
	u8 ctx[kCtxSize] __attribute__((aligned(8)));
	u8 data[kDataMax] __attribute__((aligned(8)));
};

inline void fill(run_area *a, const u8 *ctx_in, u32 ctx_len, const u8 *data_in, u32 data_len)
{
	memset(a, 0, sizeof(*a));
	memcpy(a->ctx, ctx_in, ctx_len);
	memcpy(a->data, data_in, data_len);
	u64 start = (u64)(unsigned long)a->data, end = start + data_len;
	memcpy(a->ctx + verifier_test::kCtxData, &start, 8);
	memcpy(a->ctx + verifier_test::kCtxDataEnd, &end, 8);
	memcpy(a->ctx + verifier_test::kCtxMeta, &start, 8);
}

inline int test_run(struct bpf_prog *prog, const union bpf_attr *kattr, union bpf_attr __user *uattr)
{
	u32 ctx_len = kattr->test.ctx_size_in, data_len = kattr->test.data_size_in;
	if (ctx_len > kCtxSize || data_len > kDataMax || !native_run)
		return -EINVAL;
	static run_area native, interp;
	static bpf_test::interp vm;
	u8 ctx_in[kCtxSize] = {}, data_in[kDataMax] = {};
	if (copy_from_user(ctx_in, (const void __user *)(unsigned long)kattr->test.ctx_in, ctx_len) ||
	    copy_from_user(data_in, (const void __user *)(unsigned long)kattr->test.data_in, data_len))
		return -EFAULT;
	fill(&native, ctx_in, ctx_len, data_in, data_len);
	fill(&interp, ctx_in, ctx_len, data_in, data_len);
	u64 r_native = 0;
	if (!native_run(prog, native.ctx, &r_native)) {
		pr_err("BUG: compiled run of %s failed\n", prog->aux->name);
		return -EFAULT;
	}
	vm.call = interp_call;
	u64 r_interp = vm.run(prog, interp.ctx);
	// The packet pointers differ by construction; everything else must match.
	bool same = (u32)r_native == (u32)r_interp && !memcmp(native.ctx, interp.ctx, verifier_test::kCtxData) &&
		    !memcmp(native.ctx + verifier_test::kCtxCb, interp.ctx + verifier_test::kCtxCb,
			    kCtxSize - verifier_test::kCtxCb) &&
		    !memcmp(native.data, interp.data, sizeof(native.data));
	if (!same || vm.error)
		mismatches++;
	if (!same || vm.error)
		pr_err("BUG: %s: compiled %#llx, interpreted %#llx%s%s\n", prog->aux->name,
		       (unsigned long long)r_native, (unsigned long long)r_interp, vm.error ? ": " : "",
		       vm.error ? vm.error : "");
	u32 retval = (u32)r_native;
	if (put_user(retval, &uattr->test.retval))
		return -EFAULT;
	if (kattr->test.ctx_out) {
		u32 out = kattr->test.ctx_size_out < kCtxSize ? kattr->test.ctx_size_out : kCtxSize;
		if (copy_to_user((void __user *)(unsigned long)kattr->test.ctx_out, native.ctx, out) ||
		    put_user(out, &uattr->test.ctx_size_out))
			return -EFAULT;
	}
	return 0;
}

inline const struct bpf_prog_ops prog_ops = {.test_run = test_run};

// Three functions: main returns f1(ctx->len) + f2(3), with f1(x) = x * 2, f2(x) = x + 100.
inline const struct bpf_insn three_functions[] = {
	BPF_LDX_MEM(BPF_W, BPF_REG_1, BPF_REG_1, 0),
	BPF_RAW_INSN(BPF_JMP | BPF_CALL, 0, BPF_PSEUDO_CALL, 0, 5),
	BPF_MOV64_REG(BPF_REG_6, BPF_REG_0),
	BPF_MOV64_IMM(BPF_REG_1, 3),
	BPF_RAW_INSN(BPF_JMP | BPF_CALL, 0, BPF_PSEUDO_CALL, 0, 5),
	BPF_ALU64_REG(BPF_ADD, BPF_REG_0, BPF_REG_6),
	BPF_EXIT_INSN(),
	BPF_MOV64_REG(BPF_REG_0, BPF_REG_1),
	BPF_ALU64_IMM(BPF_MUL, BPF_REG_0, 2),
	BPF_EXIT_INSN(),
	BPF_MOV64_REG(BPF_REG_0, BPF_REG_1),
	BPF_ALU64_IMM(BPF_ADD, BPF_REG_0, 100),
	BPF_EXIT_INSN(),
};

// Installs the type for a scope.
struct installed {
	const struct bpf_verifier_ops *saved_v;
	const struct bpf_prog_ops *saved_p;
	installed()
		: saved_v(bpf_verifier_ops_table[kType]), saved_p(bpf_prog_type_table[kType])
	{
		bpf_verifier_ops_table[kType] = &verifier_ops;
		bpf_prog_type_table[kType] = &prog_ops;
	}
	~installed()
	{
		bpf_verifier_ops_table[kType] = saved_v;
		bpf_prog_type_table[kType] = saved_p;
	}
};

} // namespace test_prog_type

#endif
