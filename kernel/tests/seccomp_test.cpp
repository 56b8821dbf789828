// System-call filter programs on the host: the filter checker's rewrites and refusals, the
// common checks it runs behind, and translated filters held to a small classic interpreter
// of this file over random call records, both on the test interpreter and as compiled code
// on the A64 interpreter.
#include <gtest/gtest.h>

#include "../../arch/arm64/tests/a64_interp.h"

#include <algorithm>
#include <random>
#include <vector>

#include "../../arch/arm64/tests/bpf_jit_run.h"
#include "../../kernel/bpf/tests/bpf_interp.h"
#include "../../mm/tests/page_alloc_fixture.h"
#include "cred_fixture.h"
#include "seccomp_reference.h"
#include <asm/uaccess.h>
#include <ombri/filter.h>
#include <ombri/seccomp.h>

namespace {

using seccomp_reference::insns;
using seccomp_reference::S;

class SeccompFilter : public ::testing::Test {
protected:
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

	static int create(const insns &p, struct bpf_prog **fp) { return seccomp_reference::create(p, fp); }
};

// The checker alone: what it rewrites, in place.
TEST_F(SeccompFilter, CheckerRewritesAndRefusals)
{
	const struct {
		struct sock_filter in;
		int err;
		u16 code; // after the checker, when accepted
		u32 k;
	} rows[] = {
		{S(0x20, 60), 0, 0x21, 60},   // the last word of the record
		{S(0x20, 0), 0, 0x21, 0},
		{S(0x20, 64), -EINVAL, 0, 0}, // one past the record
		{S(0x20, 2), -EINVAL, 0, 0},  // not a whole word
		{S(0x20, 62), -EINVAL, 0, 0},
		{S(0x80, 7), 0, 0x00, 64},    // length into A
		{S(0x81, 7), 0, 0x01, 64},    // length into X
		{S(0x94, 3), -EINVAL, 0, 0},  // remainder by k
		{S(0x9c), -EINVAL, 0, 0},     // remainder by X
		{S(0x28, 0), -EINVAL, 0, 0},  // halfword packet load
		{S(0x30, 0), -EINVAL, 0, 0},  // byte packet load
		{S(0x40, 0), -EINVAL, 0, 0},  // indirect loads
		{S(0x48, 0), -EINVAL, 0, 0},
		{S(0x50, 0), -EINVAL, 0, 0},
		{S(0xb1, 0), -EINVAL, 0, 0},  // the header-length load
		{S(0x61, 3), 0, 0x61, 3},
		{S(0xbc), -EINVAL, 0, 0},     // no such operation
	};
	for (const auto &row : rows) {
		struct sock_filter f[2] = {row.in, S(0x06, 0)};
		EXPECT_EQ(seccomp_check_filter(f, 2), row.err) << std::hex << row.in.code << " k " << row.in.k;
		if (row.err == 0) {
			EXPECT_EQ(f[0].code, row.code) << std::hex << row.in.code;
			EXPECT_EQ(f[0].k, row.k) << std::hex << row.in.code;
		}
	}
	// The codes kept as they are, and only they among all 65536.
	const std::vector<u16> kept = {0x00, 0x01, 0x02, 0x03, 0x60, 0x61, 0x07, 0x87, 0x06, 0x16, 0x04, 0x0c, 0x14,
				       0x1c, 0x24, 0x2c, 0x34, 0x3c, 0x44, 0x4c, 0x54, 0x5c, 0x64, 0x6c, 0x74, 0x7c,
				       0xa4, 0xac, 0x84, 0x05, 0x15, 0x1d, 0x25, 0x2d, 0x35, 0x3d, 0x45, 0x4d};
	ASSERT_EQ(kept.size(), 38u);
	for (u32 code = 0; code < 0x10000; code++) {
		struct sock_filter f = S((u16)code, 5, 1, 2);
		int err = seccomp_check_filter(&f, 1);
		bool is_kept = std::find(kept.begin(), kept.end(), (u16)code) != kept.end();
		bool rewritten = code == 0x20 || code == 0x80 || code == 0x81;
		EXPECT_EQ(err, is_kept || (rewritten && code != 0x20) ? 0 : -EINVAL) << std::hex << code;
		if (is_kept)
			EXPECT_EQ(f.code, code);
	}
}

// Through program creation: the common checks run first, and every refusal is -EINVAL.
TEST_F(SeccompFilter, CreationRefusals)
{
	const struct {
		const char *what;
		insns p;
		int err;
	} rows[] = {
		{"data load", {S(0x20, 60), S(0x16)}, 0},
		{"load past the record", {S(0x20, 64), S(0x16)}, -EINVAL},
		{"unaligned load", {S(0x20, 2), S(0x16)}, -EINVAL},
		{"remainder", {S(0x94, 3), S(0x16)}, -EINVAL},
		{"halfword packet load", {S(0x28, 0), S(0x16)}, -EINVAL},
		{"byte packet load", {S(0x30, 0), S(0x16)}, -EINVAL},
		{"indirect load", {S(0x40, 0), S(0x16)}, -EINVAL},
		{"no return at the end", {S(0x20, 0), S(0x00, 1)}, -EINVAL},
		{"jump past the end", {S(0x05, 1), S(0x06, 0)}, -EINVAL},
		{"conditional jump past the end", {S(0x15, 0, 0, 1), S(0x06, 0)}, -EINVAL},
		{"jump to the last", {S(0x05, 0), S(0x06, 0)}, 0},
		{"division by a constant zero", {S(0x34, 0), S(0x16)}, -EINVAL},
	};
	for (const auto &row : rows) {
		struct bpf_prog *fp;
		long before = atomic_long_read(&bpf_jit_current);
		EXPECT_EQ(create(row.p, &fp), row.err) << row.what;
		if (row.err) {
			EXPECT_EQ(fp, nullptr) << row.what;
			EXPECT_EQ(atomic_long_read(&bpf_jit_current), before) << row.what;
		} else {
			ASSERT_NE(fp, nullptr);
			EXPECT_TRUE(fp->jited) << row.what;
			bpf_prog_destroy(fp);
		}
	}
	insns one = {S(0x06, 0x7fff0000)};
	insns big(4097, S(0x00, 1));
	big.back() = S(0x06, 0);
	struct bpf_prog *fp;
	EXPECT_EQ(create(insns(big.begin() + 1, big.end()), &fp), 0);
	bpf_prog_destroy(fp);
	EXPECT_EQ(create(big, &fp), -EINVAL);
	EXPECT_EQ(create(insns(), &fp), -EINVAL);
}

// The seccomp data load and the length loads as they come out of the translation.
TEST_F(SeccompFilter, TranslatedLoads)
{
	struct bpf_prog *fp;
	ASSERT_EQ(create({S(0x20, 60), S(0x81), S(0x0c), S(0x16)}, &fp), 0);
	bool data_load = false, length = false;
	for (u32 i = 0; i < fp->len; i++) {
		const struct bpf_insn &in = fp->insnsi[i];
		if (in.code == (BPF_LDX | BPF_MEM | BPF_W) && in.dst_reg == CLASSIC_REG_A && in.src_reg == CLASSIC_REG_CTX &&
		    in.off == 60)
			data_load = true;
		if (in.code == (BPF_ALU | BPF_MOV | BPF_K) && in.dst_reg == CLASSIC_REG_X && in.imm == 64)
			length = true;
	}
	EXPECT_TRUE(data_load);
	EXPECT_TRUE(length);
	struct seccomp_data sd = {};
	sd.args[5] = 0x1234567800000010ULL; // word 60 is the high half of the last argument
	bpf_test::interp vm;
	EXPECT_EQ((u32)vm.run(fp, &sd), 0x12345678u + 64);
	bpf_jit_test::machine m;
	u64 r0 = 0;
	ASSERT_TRUE(m.run(fp, &sd, sizeof(sd), &r0)) << m.error;
	EXPECT_EQ((u32)r0, 0x12345678u + 64);
	bpf_prog_destroy(fp);
}

TEST_F(SeccompFilter, VerdictsEqualReference)
{
	std::mt19937_64 rng(132);
	// 400 accepted programs on 25 records each: 10,000 runs of each form.
	unsigned accepted = 0;
	for (int round = 0; round < 4000 && accepted < 400; round++) {
		insns p = seccomp_reference::random_program(rng, 2 + (unsigned)(rng() % 40));
		struct bpf_prog *fp;
		int err = create(p, &fp);
		if (err) {
			// Only a scratch word read before any store is left for the common checks to refuse.
			EXPECT_EQ(err, -EINVAL);
			continue;
		}
		accepted++;
		bpf_jit_test::machine m;
		for (int i = 0; i < 25; i++) {
			struct seccomp_data sd = seccomp_reference::random_data(rng);
			u32 want = seccomp_reference::run(p, sd);
			bpf_test::interp vm;
			u64 got = vm.run(fp, &sd);
			ASSERT_EQ(vm.error, nullptr) << vm.error;
			ASSERT_EQ((u32)got, want) << "round " << round;
			u64 r0 = 0;
			ASSERT_TRUE(m.run(fp, &sd, sizeof(sd), &r0)) << m.error;
			ASSERT_EQ((u32)r0, want) << "compiled, round " << round;
		}
		bpf_prog_destroy(fp);
	}
	EXPECT_EQ(accepted, 400u);
}

} // namespace
