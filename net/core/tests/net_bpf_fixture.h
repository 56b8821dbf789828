// What the host tests of the networking program types share: programs of raw instructions
// loaded through the bpf call, the test interpreter installed as the kernel's program run,
// and a table runner for context-access cases.
#ifndef OMBRI_NET_CORE_TESTS_NET_BPF_FIXTURE_H
#define OMBRI_NET_CORE_TESTS_NET_BPF_FIXTURE_H

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "../../../kernel/bpf/tests/bpf_call.h"
#include "../../../kernel/bpf/tests/bpf_interp.h"
#include "../../../kernel/tests/cred_fixture.h"
#include "classic_calls.h"
#include "sock_fixture.h"

#include <ombri/bpf.h>
#include <ombri/fdtable.h>
#include <ombri/file.h>
#include <ombri/filter_skb.h>
#include <uapi/ombri/bpf.h>
#include <uapi/ombri/capability.h>

namespace {

using bpf_call_test::bpf_call;
using insns = std::vector<struct bpf_insn>;

u64 interp_call(s32 imm, u64 r1, u64 r2, u64 r3, u64 r4, u64 r5)
{
	u64 ret;
	// The packet loads of LD_ABS have argument types of their own.
	if (classic_test::call_routine(imm, r1, r2, r3, r4, r5, &ret))
		return ret;
	auto fn = (u64(*)(u64, u64, u64, u64, u64))((unsigned long)__bpf_call_base + (long)imm);
	return fn(r1, r2, r3, r4, r5);
}

// Programs reaching the kernel's run go to the test interpreter; its faults fail the test.
u32 interp_run(const struct bpf_prog *prog, const void *ctx)
{
	static bpf_test::interp vm;
	vm.call = interp_call;
	u64 r = vm.run(prog, ctx);
	EXPECT_EQ(vm.error, nullptr) << vm.error;
	return (u32)r;
}

struct run_installed {
	run_installed() { host_bpf_prog_run = interp_run; }
	~run_installed() { host_bpf_prog_run = nullptr; }
};

struct loaded {
	long fd;
	std::string log;
};

loaded load(bpf_call &c, u32 type, const insns &p, u32 attach = 0)
{
	auto u = c.um.alloc<struct bpf_insn>(p.size());
	memcpy(u.k, p.data(), p.size() * sizeof(struct bpf_insn));
	auto log = c.um.alloc<char>(4096);
	log.k[0] = 0;
	union bpf_attr a = {};
	a.prog_type = type;
	a.insn_cnt = (u32)p.size();
	a.insns = (u64)(unsigned long)u.u;
	a.expected_attach_type = attach;
	a.log_buf = (u64)(unsigned long)log.u;
	a.log_size = 4096;
	a.log_level = 1;
	long fd = c.run(BPF_PROG_LOAD, a);
	return {fd, std::string(log.k)};
}

struct bpf_prog *prog_of(long fd)
{
	struct fd f = fdget((unsigned int)fd);
	auto *prog = (struct bpf_prog *)f.file->private_data;
	fdput(f);
	return prog;
}

void with_net_bpf(const std::function<void(bpf_call &)> &fn)
{
	sock_test::machine_up();
	static bool limit_set = bpf_jit_limit_init() == 0;
	ASSERT_TRUE(limit_set);
	bpf_call_test::with_bpf([&](bpf_call &c) {
		run_installed r;
		fn(c);
	});
}

struct access_case {
	const char *what;
	u32 type;
	u32 attach;
	bool priv;
	insns prog;
	bool accepted;
};

const insns kRet0 = {BPF_MOV64_IMM(BPF_REG_0, 0), BPF_EXIT_INSN()};

insns with_ret(insns body, s32 ret = 0)
{
	body.push_back(BPF_MOV64_IMM(BPF_REG_0, ret));
	body.push_back(BPF_EXIT_INSN());
	return body;
}

// Loads each case's program as its type and attach type (without CAP_SYS_ADMIN where the
// case says so): accepted or refused as the case expects.
void run_access_cases(bpf_call &c, const access_case *cases, size_t n)
{
	for (size_t i = 0; i < n; i++) {
		const access_case &k = cases[i];
		auto check = [&] {
			loaded l = load(c, k.type, k.prog, k.attach);
			EXPECT_EQ(l.fd >= 0, k.accepted) << k.what << ": " << l.fd << "\n" << l.log;
			// Closed and freed while the loader's credentials still exist.
			if (l.fd >= 0)
				bpf_call_test::close_fd(l.fd);
			rcu_barrier();
		};
		if (k.priv) {
			check();
		} else {
			cred_test::without_capability no(CAP_SYS_ADMIN);
			check();
		}
	}
}

} // namespace

#endif
