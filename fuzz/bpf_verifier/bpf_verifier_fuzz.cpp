// Programs as a loader hands them to the verifier: a header byte (unprivileged loader, the
// read-only test type, log level, state frequency, strict alignment, and in its top two bits
// one of the control groups' device, sysctl and socket-option types instead of a test type,
// the read-only bit then choosing the get or set hook), a log size byte (from 0xf0 on, with
// a test type's header, its low bits choosing a networking type instead), then
// instructions (a program with a backward jump always as an unprivileged loader). Map references name one of three maps the target made. Each program is
// checked twice: no crash, no state, branch or map reference left behind, the log always
// terminated within its size, and the same verdict and the same log both times. A program
// the verifier accepts leaves its rewriting, and one without calls or maps is compiled and
// run both natively and on the test interpreter, with the same results.
#include <cstring>
#include <string>
#include <vector>

#include "../../arch/arm64/tests/a64_interp.h"
#include "../../kernel/bpf/tests/verifier_fixture.h"
#include "../../arch/arm64/tests/bpf_jit_run.h"
#include "../../kernel/bpf/tests/test_prog_type.h"
#include "../../kernel/locking/tests/sleepers.h"
#include "fuzz_kernel.h"

#include <ombri/errno.h>
#include <ombri/slab.h>
#include <ombri/vmalloc.h>

namespace {

constexpr size_t kMaxInsns = 512;

verifier_test::env *the_env;
long map_fds[3];

bool allowed(int r)
{
	switch (-r) {
	case 0:
	case EINVAL:
	case EACCES:
	case E2BIG:
	case EPERM:
	case ENOSPC:
	case EFAULT:
	case EBADF:
	case ENOENT:
	case ENOMEM: // a long bounded loop keeps many states
	case ENOTSUPP: // a map type without direct value access behind its operation
		return true;
	default:
		return false;
	}
}

// Whether a rewritten program touches only its context, packet and stack: no helper or
// function calls, no map references, no tail calls.
bool self_contained(const struct bpf_prog *prog)
{
	if (prog->aux->used_map_cnt || prog->aux->func_cnt)
		return false;
	for (u32 i = 0; i < prog->len; i++) {
		u8 code = prog->insnsi[i].code;
		if (code == (BPF_JMP | BPF_CALL) || code == (BPF_JMP | BPF_TAIL_CALL))
			return false;
	}
	return true;
}

// An accepted program is compiled and run, natively on the A64 interpreter and on the test
// interpreter, over contexts and packets taken from the input: the two agree, and the A64
// interpreter stops any access outside the context, the packet, the stack and the image.
void run_compiled(struct bpf_prog *prog, const uint8_t *data, size_t size)
{
	if (!self_contained(prog))
		return;
	int err = 0;
	prog = bpf_prog_select_runtime(prog, &err);
	if (err || !prog->jited)
		return;
	static test_prog_type::run_area native, interp;
	static bpf_test::interp vm;
	static bpf_jit_test::machine m;
	u8 ctx_in[64], pkt[64];
	for (int round = 0; round < 2; round++) {
		for (size_t i = 0; i < sizeof(ctx_in); i++)
			ctx_in[i] = data[(i * 7 + (size_t)round * 13) % size];
		for (size_t i = 0; i < sizeof(pkt); i++)
			pkt[i] = data[(i * 5 + 3 + (size_t)round) % size];
		u32 pkt_len = (u32)(data[size - 1] % 65);
		test_prog_type::fill(&native, ctx_in, sizeof(ctx_in), pkt, pkt_len);
		test_prog_type::fill(&interp, ctx_in, sizeof(ctx_in), pkt, pkt_len);
		m.cpu.regions.clear();
		m.allow(native.data, pkt_len);
		u64 r_native = 0;
		bool ok = m.run(prog, native.ctx, sizeof(native.ctx), &r_native);
		FUZZ_CHECK_MSG(ok, "compiled run failed: %s", m.error.c_str());
		vm.call = nullptr;
		u64 r_interp = vm.run(prog, interp.ctx);
		FUZZ_CHECK_MSG(!vm.error, "interpreter: %s", vm.error);
		FUZZ_CHECK_MSG((u32)r_native == (u32)r_interp, "compiled %#llx, interpreted %#llx",
			       (unsigned long long)r_native, (unsigned long long)r_interp);
		FUZZ_CHECK(!memcmp(native.data, interp.data, sizeof(native.data)));
		FUZZ_CHECK(!memcmp(native.ctx + verifier_test::kCtxCb, interp.ctx + verifier_test::kCtxCb, 32));
	}
}

// The control groups' types by the header's top bits, with their contexts' sizes: an
// accepted program reads and writes only inside them.
constexpr u32 kGroupTypes[] = {0, BPF_PROG_TYPE_CGROUP_DEVICE, BPF_PROG_TYPE_CGROUP_SYSCTL,
			       BPF_PROG_TYPE_CGROUP_SOCKOPT};
constexpr u32 kGroupCtxSize[] = {0, 12, 8, 40};

// The networking types (those whose slots the test types do not borrow), chosen by a log
// size byte of 0xf0 and above with a test type's header, with their contexts' sizes.
struct net_type {
	u32 type, attach, ctx_size;
};
constexpr net_type kNetTypes[] = {
	{BPF_PROG_TYPE_SOCKET_FILTER, 0, 184},
	{BPF_PROG_TYPE_SCHED_ACT, 0, 184},
	{BPF_PROG_TYPE_CGROUP_SKB, BPF_CGROUP_INET_INGRESS, 184},
	{BPF_PROG_TYPE_CGROUP_SKB, BPF_CGROUP_INET_EGRESS, 184},
	{BPF_PROG_TYPE_LWT_OUT, 0, 184},
	{BPF_PROG_TYPE_LWT_XMIT, 0, 184},
	{BPF_PROG_TYPE_LWT_SEG6LOCAL, 0, 184},
	{BPF_PROG_TYPE_SK_SKB, 0, 184},
	{BPF_PROG_TYPE_FLOW_DISSECTOR, 0, 184},
	{BPF_PROG_TYPE_CGROUP_SOCK, BPF_CGROUP_INET_SOCK_CREATE, 76},
	{BPF_PROG_TYPE_CGROUP_SOCK, BPF_CGROUP_INET4_POST_BIND, 76},
	{BPF_PROG_TYPE_XDP, 0, 20},
	{BPF_PROG_TYPE_CGROUP_SOCK_ADDR, BPF_CGROUP_INET4_CONNECT, 72},
	{BPF_PROG_TYPE_CGROUP_SOCK_ADDR, BPF_CGROUP_UDP6_SENDMSG, 72},
	{BPF_PROG_TYPE_SOCK_OPS, 0, 192},
	{BPF_PROG_TYPE_SK_REUSEPORT, 0, 40},
};
static_assert(sizeof(kNetTypes) / sizeof(kNetTypes[0]) == 16, "one type per value of the byte's low half");

void run_one(const uint8_t *data, size_t size)
{
	verifier_test::env &e = *the_env;
	u8 hdr = data[0];
	const u32 group = hdr >> 6;
	const net_type *net = !group && data[1] >= 0xf0 ? &kNetTypes[data[1] & 0xf] : nullptr;
	const u32 expected =
		net ? net->attach : group == 3 ? ((hdr & 2) ? BPF_CGROUP_GETSOCKOPT : BPF_CGROUP_SETSOCKOPT) : 0;
	static const u32 levels[] = {0, 1, 2, 7};
	verifier_test::run_opts o;
	o.priv = !(hdr & 1);
	o.type = net ? net->type : group ? kGroupTypes[group] : (hdr & 2) ? verifier_test::kReadOnly : verifier_test::kWritable;
	o.level = levels[(hdr >> 2) & 3];
	o.flags = ((hdr & 0x10) ? BPF_F_TEST_STATE_FREQ : 0) | ((hdr & 0x20) ? BPF_F_STRICT_ALIGNMENT : 0);
	o.size = 128 + (u32)data[1] * 256;
	size_t n = (size - 2) / 8;
	std::vector<struct bpf_insn> insns(n);
	memcpy(insns.data(), data + 2, n * 8);
	// A privileged loop may walk its million instructions, seconds under the sanitizers:
	// loops are the host suite's, a program with a backward jump runs unprivileged here.
	for (const auto &insn : insns) {
		u8 cls = BPF_CLASS(insn.code), op = BPF_OP(insn.code);
		if ((cls == BPF_JMP || cls == BPF_JMP32) && op != BPF_CALL && op != BPF_EXIT && insn.off < 0)
			o.priv = false;
	}
	for (auto &insn : insns)
		if (insn.code == (BPF_LD | BPF_IMM | BPF_DW) && (insn.src_reg == BPF_PSEUDO_MAP_FD ||
								 insn.src_reg == BPF_PSEUDO_MAP_VALUE))
			insn.imm = (s32)map_fds[(u32)insn.imm % 3];

	int refs[3];
	for (int i = 0; i < 3; i++)
		refs[i] = atomic_read(&e.map_of(map_fds[i])->refcnt);
	verifier_test::verdict first, second;
	{
		{
			fuzz::heap_watch watch;
			struct bpf_prog *prog = e.prepare(insns, o);
			prog->expected_attach_type = (enum bpf_attach_type)expected;
			int ret = e.run(&prog, o);
			if (ret == 0 && (group || net))
				FUZZ_CHECK_MSG(prog->aux->max_ctx_offset <= (net ? net->ctx_size : kGroupCtxSize[group]),
					       "type %u reaches byte %u of its context", o.type, prog->aux->max_ctx_offset);
			// The test interpreter knows the test types' context only.
			if (ret == 0 && !group && !net)
				run_compiled(prog, data, size);
			// Everything the check and the compilation made goes with the program.
			first = e.finish(prog, ret);
			// The environment is large enough for vmalloc, which gives its areas back lazily.
			vm_unmap_aliases();
			watch.check();
		}
	}
	FUZZ_CHECK_MSG(allowed(first.ret), "bpf_check gave %d", first.ret);
	if (o.level) {
		FUZZ_CHECK_MSG(first.log.size() < o.size, "log of %zu bytes in %u", first.log.size(), o.size);
		FUZZ_CHECK(e.raw_log()[first.log.size()] == '\0');
	}
	for (int i = 0; i < 3; i++)
		FUZZ_CHECK_MSG(atomic_read(&e.map_of(map_fds[i])->refcnt) == refs[i], "map %d holds %d references, had %d",
			       i, atomic_read(&e.map_of(map_fds[i])->refcnt), refs[i]);
	{
		struct bpf_prog *prog = e.prepare(insns, o);
		prog->expected_attach_type = (enum bpf_attach_type)expected;
		second = e.finish(prog, e.run(&prog, o));
	}
	FUZZ_CHECK_MSG(second.ret == first.ret, "verdicts %d then %d", first.ret, second.ret);
	// The statistics line carries the run's time; everything else is the same.
	auto without_time = [](std::string s) {
		size_t at = s.find("verification time ");
		if (at != std::string::npos)
			s.erase(at, s.find('\n', at) - at);
		return s;
	};
	FUZZ_CHECK(without_time(second.log) == without_time(first.log));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	fuzz::quiet_console();
	sleepers::machine_env->SetUp();
	fuzz::watch_allocations();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 10 || size > 2 + 8 * kMaxInsns)
		return -1;
	verifier_test::with_env([&](verifier_test::env &e) {
		the_env = &e;
		map_fds[0] = e.map(BPF_MAP_TYPE_ARRAY, 4, 16, 4);
		map_fds[1] = e.map(BPF_MAP_TYPE_ARRAY, 4, 8, 1, BPF_F_RDONLY_PROG);
		map_fds[2] = e.map(BPF_MAP_TYPE_PROG_ARRAY, 4, 4, 2);
		// A first run fills the caches a check draws on, so the watched runs start level.
		e.check({{0xb7, 0, 0, 0, 0}, {0x95, 0, 0, 0, 0}});
		{
			// And the compiler's, through one compiled run.
			static const uint8_t warm[] = {0, 0, 0xb7, 0, 0, 0, 0, 0, 0, 0, 0x95, 0, 0, 0, 0, 0, 0, 0};
			verifier_test::run_opts o;
			struct bpf_prog *prog = e.prepare({{0xb7, 0, 0, 0, 0}, {0x95, 0, 0, 0, 0}}, o);
			int ret = e.run(&prog, o);
			if (ret == 0)
				run_compiled(prog, warm, sizeof(warm));
			e.finish(prog, ret);
		}
		run_one(data, size);
	});
	fuzz::quiet_console();
	return 0;
}
