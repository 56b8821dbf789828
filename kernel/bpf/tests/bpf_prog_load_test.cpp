// Program loading on the host, through the bpf call and the host's user window: the load
// rules and what a failed load leaves behind, the rewriting a loaded program went through
// (division guards, speculation masks, narrowed context loads, tail calls, dead code,
// helper targets, function-by-function compilation), and programs as objects: references,
// program arrays, ids, descriptors by id, information records, the sanitised dump, fdinfo
// and the task descriptor query's reply.
#include <gtest/gtest.h>

#include "../../../arch/arm64/tests/a64_interp.h"

#include <string>
#include <vector>

#include "../../../fs/tests/event_files_fixture.h"
#include "bpf_call.h"
#include "../../../arch/arm64/tests/bpf_jit_run.h"
#include "../syscall_internal.h"
#include "bpf_interp.h"
#include "test_prog_type.h"

#include <ombri/bpf.h>
#include <ombri/bpf_verifier.h>
#include <ombri/cred.h>
#include <ombri/err.h>
#include <ombri/fdtable.h>
#include <ombri/file.h>
#include <ombri/kallsyms.h>
#include <ombri/rcupdate.h>
#include <ombri/sched_user.h>
#include <ombri/seq_file.h>
#include <ombri/signal_struct.h>
#include <ombri/sprintf.h>
#include <ombri/workqueue.h>
#include <uapi/ombri/bpf.h>
#include <uapi/ombri/capability.h>
#include <uapi/ombri/resource.h>

using cred_test::user_memory;
using namespace bpf_call_test;

// Each test runs inside with_loader, which hands it a bpf_call for raw commands and a loader that
// turns an instruction vector into a load request. A loaded program is then examined from two
// sides: through the call's replies, and directly through the kernel object behind its descriptor,
// whose instructions, counts and ids are compared with exact expectations. Test runs execute the
// compiled image in an A64 interpreter and compare it with the program's own interpretation
// through a shared mismatch counter. Frees are deferred, so flush_frees must come before any check
// that something is gone.
extern "C" u64 bpf_ktime_get_ns(u64, u64, u64, u64, u64);

namespace {

using insns = std::vector<struct bpf_insn>;
constexpr u32 kTag = test_prog_type::kType;

// The compiled run on the host: the A64 interpreter over the context, the stack and every
// function image of the program.
bool a64_run(const struct bpf_prog *prog, void *ctx, u64 *r0)
{
	// One machine serves all runs, so the regions of the last run are dropped first: its images
	// and context may be freed by now, and an access to them must count as an error.
	static bpf_jit_test::machine m;
	m.cpu.regions.clear();
	if (prog->aux->func_cnt)
		for (u32 i = 0; i < prog->aux->func_cnt; i++)
			m.allow_image(prog->aux->func[i]);
	// The context heads its run area, whose packet follows it.
	m.allow(ctx, sizeof(test_prog_type::run_area));
	bool ok = m.run(prog, ctx, test_prog_type::kCtxSize, r0);
	// The reason is printed here because the caller gets only a bool.
	if (!ok)
		fprintf(stderr, "a64: %s\n", m.error.c_str());
	return ok;
}

// Each step can feed the next: a final file put frees through RCU, and an RCU callback can queue
// work. In another order something could still be pending when the counts are compared.
void flush_frees()
{
	flush_delayed_fput();
	rcu_barrier();
	flush_workqueue(system_unbound_wq);
	flush_scheduled_work();
}

// The fields are the parts of the load request that tests vary. They keep their values between
// loads, so a test that changes one sets it back before expecting an ordinary load to succeed.
struct loader {
	bpf_call &c;
	u32 type = kTag;
	u32 flags = 0;
	u32 expected = 0;
	const char *name = "t";
	// Zero means the address of the copied instructions; any other value is sent in its place.
	u64 insns_addr = 0;
	u64 log_buf = 0;
	u32 log_size = 0, log_level = 0;

	// The count sent is the vector's size unless overridden, so a test can claim 0 or 1000001
	// instructions while supplying two. An empty vector still gets one slot, so its address is a
	// valid one.
	long load(const insns &p, u32 cnt_override = ~0U)
	{
		auto u = c.um.alloc<struct bpf_insn>(p.size() ? p.size() : 1);
		memcpy(u.k, p.data(), p.size() * sizeof(struct bpf_insn));
		union bpf_attr a = {};
		a.prog_type = type;
		a.insn_cnt = cnt_override != ~0U ? cnt_override : (u32)p.size();
		a.insns = insns_addr ? insns_addr : (u64)(unsigned long)u.u;
		a.prog_flags = flags;
		a.expected_attach_type = expected;
		a.log_buf = log_buf;
		a.log_size = log_size;
		a.log_level = log_level;
		memcpy(a.prog_name, name, strnlen(name, sizeof(a.prog_name)));
		return c.run(BPF_PROG_LOAD, a);
	}
};

// Borrows the program from its file: fdput drops the lookup's hold, so the pointer is good only
// while the descriptor, or something else holding a reference, stays.
struct bpf_prog *prog_of(long fd)
{
	struct fd f = fdget((unsigned int)fd);
	EXPECT_EQ(f.file->f_op, &bpf_sys::prog_fops);
	auto *prog = (struct bpf_prog *)f.file->private_data;
	fdput(f);
	return prog;
}

// The reply field is read whatever the call returned, so after an error next holds no new id.
long next_id(bpf_call &c, int cmd, u32 start, u32 *next)
{
	union bpf_attr a = {};
	a.start_id = start;
	long r = c.run(cmd, a);
	*next = c.attr->next_id;
	return r;
}

// Every program id in the table.
std::vector<u32> prog_ids(bpf_call &c)
{
	std::vector<u32> ids;
	u32 id = 0, next;
	// Restarting from the id just found makes the list ascend, which lets tests take front() as
	// the lowest id and back() as the highest.
	while (next_id(c, BPF_PROG_GET_NEXT_ID, id, &next) == 0) {
		ids.push_back(next);
		id = next;
	}
	return ids;
}

const insns kRet0 = {BPF_MOV64_IMM(BPF_REG_0, 0), BPF_EXIT_INSN()};

// Builds exactly n instructions for n of 2 or more: one move, n - 2 additions and the exit. For n
// = 4 it starts with three additions, puts the move in front, cuts back to three and appends the
// exit, so the program returns 2.
insns straight(u32 n)
{
	insns p(n - 1, BPF_ALU64_IMM(BPF_ADD, BPF_REG_0, 1));
	p.insert(p.begin(), BPF_MOV64_IMM(BPF_REG_0, 0));
	p.resize(n - 1);
	p.push_back(BPF_EXIT_INSN());
	return p;
}

void with_loader(std::function<void(bpf_call &, loader &)> fn)
{
	with_bpf([&](bpf_call &c) {
		// The limit is set up once per process, on the first test to get here; a static keeps the
		// answer for the others.
		static bool limit_set = bpf_jit_limit_init() == 0;
		ASSERT_TRUE(limit_set);
		test_prog_type::installed t;
		// Set after the test type is installed, so that test runs use the A64 interpreter in place
		// of a native call.
		test_prog_type::native_run = a64_run;
		u32 mismatches = test_prog_type::mismatches;
		loader l{c};
		fn(c, l);
		// Runs before the installed type goes out of scope, so programs closed by the test are
		// freed while their type is still there.
		flush_frees();
		// Every test run's compiled result matched the interpreter's.
		EXPECT_EQ(test_prog_type::mismatches, mismatches);
	});
}

// Counted in pages: multiply by 4096 to compare with RLIMIT_MEMLOCK, which is in bytes.
long locked_vm() { return atomic_long_read(&current_user()->locked_vm); }

TEST(BpfProgLoad, InstructionCountsTypesFlagsAndNames)
{
	with_loader([](bpf_call &c, loader &l) {
		// An empty program gets the same error as one that is too long.
		EXPECT_EQ(l.load(kRet0, 0), -E2BIG);
		{
			// Without the capability the ceiling is 4096 instructions, tested on both sides. The
			// XDP load is refused for its type alone, as the same two instructions load under the
			// test type.
			cred_test::without_capability no(CAP_SYS_ADMIN);
			long fd = l.load(straight(4096));
			EXPECT_GE(fd, 0);
			if (fd >= 0)
				close_fd(fd);
			EXPECT_EQ(l.load(straight(4097)), -E2BIG);
			l.type = BPF_PROG_TYPE_XDP;
			EXPECT_EQ(l.load(kRet0), -EPERM);
			l.type = kTag;
		}
		// One more than an administrator may load. Only two instructions are there, so the answer
		// rests on the count and not on the code.
		EXPECT_EQ(l.load(kRet0, 1000001), -E2BIG);
		// Each refused row has one thing wrong: an unknown flag bit, a type that cannot be loaded,
		// an attach type that does not belong to the program type, or a hyphen in the name. The
		// accepted rows show that the three flags combine and that dots, digits and underscores
		// are allowed.
		struct {
			u32 type, flags, expected;
			const char *name;
			long want;
		} cases[] = {
			{kTag, 1U << 4, 0, "t", -EINVAL},
			{kTag, BPF_F_STRICT_ALIGNMENT | BPF_F_ANY_ALIGNMENT | BPF_F_TEST_STATE_FREQ, 0, "t", 0},
			{BPF_PROG_TYPE_LIRC_MODE2, 0, 0, "t", -EINVAL},
			{BPF_PROG_TYPE_CGROUP_SOCK, 0, BPF_CGROUP_SOCK_OPS, "t", -EINVAL},
			{kTag, 0, 0, "a-b", -EINVAL},
			{kTag, 0, 0, "a.b_9", 0},
			{26, 0, 0, "t", -EINVAL},
		};
		for (auto &k : cases) {
			l.type = k.type;
			l.flags = k.flags;
			l.expected = k.expected;
			l.name = k.name;
			long r = l.load(kRet0);
			if (k.want == 0) {
				EXPECT_GE(r, 0) << k.name;
				if (r >= 0) {
					EXPECT_STREQ(prog_of(r)->aux->name, k.name);
					close_fd(r);
				}
			} else {
				EXPECT_EQ(r, k.want) << k.type << " " << k.name;
			}
		}
	});
}

TEST(BpfProgLoad, AMillionInstructionsForAnAdministrator)
{
	with_loader([](bpf_call &c, loader &l) {
		// The program does not fit the ordinary user window: one of its own for this load.
		auto first = c.um.alloc<char>(1);
		// Finds the host memory behind the ordinary window by stepping back from an allocation by
		// its offset within the window. It is needed to put that window back afterwards.
		unsigned char *window = (unsigned char *)first.k - ((unsigned long)first.u - user_memory::BASE);
		const u32 n = 1000000;
		// The record sits at the start and the instructions at byte 128, so the record must not
		// grow beyond 128 bytes.
		std::vector<unsigned char> big(sizeof(union bpf_attr) + n * 8ULL + 128);
		constexpr unsigned long kBig = 0x40000000UL;
		host_user_window(kBig, big.data(), big.size());
		insns p = straight(n);
		memcpy(big.data() + 128, p.data(), n * 8ULL);
		union bpf_attr a = {};
		a.prog_type = kTag;
		a.insn_cnt = n;
		a.insns = kBig + 128;
		memcpy(big.data(), &a, sizeof(a));
		// Called directly, because c.run places its record in the ordinary window, which is not
		// mapped at this point.
		long fd = sys_bpf(BPF_PROG_LOAD, (union bpf_attr *)kBig, sizeof(a));
		// Restored before the first assertion, so a failed load does not leave later code with the
		// wrong window.
		host_user_window(user_memory::BASE, window, 1 << 20);

		ASSERT_GE(fd, 0);
		EXPECT_EQ(prog_of(fd)->len, n);
		close_fd(fd);
	});
}

TEST(BpfProgLoad, RefusedLoadsLeaveNothingBehind)
{
	with_loader([](bpf_call &c, loader &l) {
		long map = c.create(BPF_MAP_TYPE_ARRAY, 4, 8, 1);
		ASSERT_GE(map, 0);
		// The map stays open to the end of the test, which keeps this pointer valid while its
		// count is compared.
		struct bpf_map *m = map_of(map);
		int refs = atomic_read(&m->refcnt);
		long vm = locked_vm();
		std::vector<u32> ids = prog_ids(c);
		unsigned long jit_pages = (unsigned long)atomic_long_read(&bpf_jit_current);

		// The map is referenced, then R2 is read before it is written.
		const insns bad = {BPF_LD_MAP_FD(BPF_REG_1, (s32)map), BPF_MOV64_REG(BPF_REG_0, BPF_REG_2), BPF_EXIT_INSN()};
		EXPECT_EQ(l.load(bad), -EACCES);
		// The refused program's memory may be freed late, so the counts are compared only after
		// this.
		flush_frees();
		EXPECT_EQ(atomic_read(&m->refcnt), refs);
		EXPECT_EQ(locked_vm(), vm);
		EXPECT_EQ(prog_ids(c), ids);
		EXPECT_EQ((unsigned long)atomic_long_read(&bpf_jit_current), jit_pages);

		// A charge past the limit: -EPERM, nothing charged.
		struct rlimit saved = current->signal->rlim[RLIMIT_MEMLOCK];
		// Leaves room for a single page more. A thousand instructions take 8000 bytes, at least
		// two pages, so the charge must fail.
		current->signal->rlim[RLIMIT_MEMLOCK].rlim_cur = (unsigned long)(vm + 1) * 4096;
		EXPECT_EQ(l.load(straight(1000)), -EPERM);
		EXPECT_EQ(locked_vm(), vm);
		current->signal->rlim[RLIMIT_MEMLOCK] = saved;

		// Unmapped instructions and an unmapped log.
		l.insns_addr = (u64)(unsigned long)c.um.end<char>();
		EXPECT_EQ(l.load(kRet0), -EFAULT);
		// With good instructions again, the fault that follows can come only from the log.
		l.insns_addr = 0;
		l.log_buf = (u64)(unsigned long)c.um.end<char>();
		l.log_size = 1024;
		l.log_level = 1;
		EXPECT_EQ(l.load(kRet0), -EFAULT);
		l.log_buf = 0;
		l.log_size = l.log_level = 0;
		flush_frees();
		EXPECT_EQ(locked_vm(), vm);
		EXPECT_EQ(prog_ids(c), ids);
		EXPECT_EQ(atomic_read(&m->refcnt), refs);
		close_fd(map);
	});
}

TEST(BpfProgLoad, TheJitLimitBindsOnlyUnprivilegedLoaders)
{
	with_loader([](bpf_call &, loader &l) {
		flush_frees();
		// The limit is compared with the pages already in use, so the sums below hold only when
		// starting from zero.
		ASSERT_EQ(atomic_long_read(&bpf_jit_current), 0);
		long saved = bpf_jit_limit;
		// One page of compiled code in all. The small program fits; 1200 instructions at 4 bytes
		// each come to about 4800 bytes and do not.
		bpf_jit_limit = 4096;
		// About 1200 A64 instructions: a second page.
		insns two_pages = straight(1200);
		{
			cred_test::without_capability no(CAP_SYS_ADMIN);
			// The load is refused outright; it does not fall back to running uncompiled.
			EXPECT_EQ(l.load(two_pages), -ENOTSUPP);
			long fd = l.load(kRet0);
			EXPECT_GE(fd, 0);
			if (fd >= 0)
				close_fd(fd);
		}
		// The same program that was just refused: the administrator may go past the limit.
		long fd = l.load(two_pages);
		EXPECT_GE(fd, 0);
		if (fd >= 0)
			close_fd(fd);
		// The limit is global and would bind the tests that follow.
		bpf_jit_limit = saved;
	});
}

TEST(BpfProgLoad, NoDescriptorLeftGoesThroughTheNormalPut)
{
	with_loader([](bpf_call &c, loader &l) {
		std::vector<u32> ids = prog_ids(c);
		long vm = locked_vm();
		struct rlimit saved = current->signal->rlim[RLIMIT_NOFILE];
		// Every descriptor below the limit is taken.
		std::vector<long> fds;
		// Maps use up descriptors until none is left, or until 65 are open. New descriptors take
		// the lowest free number, so everything up to the last one is then in use.
		for (;;) {
			long fd = c.create(BPF_MAP_TYPE_ARRAY, 4, 4, 1);
			if (fd < 0)
				break;
			fds.push_back(fd);
			if (fds.size() > 64)
				break;
		}
		ASSERT_FALSE(fds.empty());
		// The limit sits just above the highest descriptor held, so the load passes every other
		// step and fails only when it asks for a number.
		current->signal->rlim[RLIMIT_NOFILE].rlim_cur = (unsigned long)fds.back() + 1;
		EXPECT_EQ(l.load(kRet0), -EMFILE);
		current->signal->rlim[RLIMIT_NOFILE] = saved;
		for (long fd : fds)
			close_fd(fd);
		// The maps were charged to locked memory as well, so they must be gone before it is
		// compared with the value from before the loop.
		flush_frees();
		EXPECT_EQ(prog_ids(c), ids);
		EXPECT_EQ(locked_vm(), vm);
	});
}

// The translated instructions as the information record dumps them (as an administrator
// allowed to see addresses).
insns xlated(bpf_call &c, long fd)
{
	const struct bpf_prog *prog = prog_of(fd);
	// Copied straight from the program's own array, so immediates and addresses appear as the
	// kernel uses them, and the copy stays usable after the descriptor is closed.
	return insns(prog->insnsi, prog->insnsi + prog->len);
}

// An instruction is 8 bytes without padding, so comparing memory covers code, registers, offset
// and immediate at once.
bool same(const struct bpf_insn &a, const struct bpf_insn &b) { return !memcmp(&a, &b, sizeof(a)); }

::testing::AssertionResult has_run(const insns &got, size_t at, const insns &want)
{
	// Also catches a search that found nothing and passes the program's size as the position.
	if (got.size() < at + want.size())
		return ::testing::AssertionFailure() << "program of " << got.size() << " instructions";
	for (size_t i = 0; i < want.size(); i++)
		if (!same(got[at + i], want[i]))
			return ::testing::AssertionFailure()
			       << "instruction " << at + i << ": code " << (int)got[at + i].code << " imm " << got[at + i].imm
			       << ", want code " << (int)want[i].code << " imm " << want[i].imm;
	return ::testing::AssertionSuccess();
}

long test_run(bpf_call &c, long fd, const u8 *ctx, u32 ctx_len, u32 *retval)
{
	// The user buffer holds 64 bytes, which is the most ctx_len may be.
	auto uctx = c.um.alloc<u8>(64);
	memcpy(uctx.k, ctx, ctx_len);
	union bpf_attr a = {};
	a.test.prog_fd = (u32)fd;
	a.test.ctx_in = (u64)(unsigned long)uctx.u;
	a.test.ctx_size_in = ctx_len;
	long r = c.run(BPF_PROG_TEST_RUN, a);
	*retval = c.attr->test.retval;
	return r;
}

TEST(BpfProgRewrite, DivisionAndModuloByARegisterAreGuarded)
{
	with_loader([](bpf_call &c, loader &l) {
		// r0 = ctx->len (u32 at 0); r1 = ctx->mark (u32 at 4); r0 op= r1.
		struct {
			u8 code;
			size_t added;
			u32 len, mark, want;
		} cases[] = {
			{BPF_ALU64 | BPF_MOD | BPF_X, 1, 17, 5, 2},	  {BPF_ALU64 | BPF_MOD | BPF_X, 1, 17, 0, 17},
			{BPF_ALU | BPF_MOD | BPF_X, 3, 17, 5, 2},	  {BPF_ALU | BPF_MOD | BPF_X, 3, 17, 0, 17},
			{BPF_ALU64 | BPF_DIV | BPF_X, 3, 17, 5, 3},	  {BPF_ALU64 | BPF_DIV | BPF_X, 3, 17, 0, 0},
			{BPF_ALU | BPF_DIV | BPF_X, 3, 0xffffffff, 0, 0}, {BPF_ALU | BPF_DIV | BPF_X, 3, 100, 7, 14},
		};
		for (auto &k : cases) {
			const insns p = {BPF_LDX_MEM(BPF_W, BPF_REG_0, BPF_REG_1, 0), BPF_LDX_MEM(BPF_W, BPF_REG_2, BPF_REG_1, 4),
					 BPF_RAW_INSN(k.code, BPF_REG_0, BPF_REG_2, 0, 0), BPF_EXIT_INSN()};
			long fd = l.load(p);
			ASSERT_GE(fd, 0);
			insns x = xlated(c, fd);
			EXPECT_EQ(x.size(), p.size() + k.added) << (int)k.code;
			bool is64 = BPF_CLASS(k.code) == BPF_ALU64;
			// The test must be as wide as the operation. A 32-bit division looks only at the low
			// half of the divisor, so a 64-bit test would let 0x100000000 through as nonzero.
			u8 j = is64 ? BPF_JMP : BPF_JMP32;
			// Modulo by zero skips the operation. The 32-bit form needs two more instructions: the
			// zero case jumps to a 32-bit move of r0 to itself, which clears the upper half as the
			// operation would have done, and the normal case jumps over that move. Division by
			// zero instead clears r0 and jumps over the operation.
			if (BPF_OP(k.code) == BPF_MOD)
				EXPECT_TRUE(has_run(x, 2,
						    is64 ? insns{BPF_RAW_INSN(j | BPF_JEQ | BPF_K, BPF_REG_2, 0, 1, 0), p[2]}
							 : insns{BPF_RAW_INSN(j | BPF_JEQ | BPF_K, BPF_REG_2, 0, 2, 0), p[2],
								 BPF_JMP_IMM(BPF_JA, 0, 0, 1), BPF_MOV32_REG(BPF_REG_0, BPF_REG_0)}));
			else
				EXPECT_TRUE(has_run(x, 2,
						    {BPF_RAW_INSN(j | BPF_JNE | BPF_K, BPF_REG_2, 0, 2, 0),
						     BPF_ALU32_REG(BPF_XOR, BPF_REG_0, BPF_REG_0), BPF_JMP_IMM(BPF_JA, 0, 0, 1), p[2]}));
			u8 ctx[8];
			memcpy(ctx, &k.len, 4);
			memcpy(ctx + 4, &k.mark, 4);
			u32 ret = 0;
			EXPECT_EQ(test_run(c, fd, ctx, 8, &ret), 0);
			EXPECT_EQ(ret, k.want) << (int)k.code << " " << k.len << " " << k.mark;
			close_fd(fd);
		}
	});
}

TEST(BpfProgRewrite, NarrowContextLoadsAreWidenedAndShifted)
{
	with_loader([](bpf_call &c, loader &l) {
		// The rows follow one rule: load the whole 32-bit field, shift right by 8 times the byte
		// offset, then mask to the size asked for. Offset 0 needs no shift, and a full-width load
		// stays as it was.
		struct {
			u8 size;
			s16 off;
			insns want;
			u32 result;
		} cases[] = {
			{BPF_B, 1,
			 {BPF_LDX_MEM(BPF_W, BPF_REG_0, BPF_REG_1, 0), BPF_ALU32_IMM(BPF_RSH, BPF_REG_0, 8),
			  BPF_ALU32_IMM(BPF_AND, BPF_REG_0, 0xff)},
			 0x33},
			{BPF_B, 0, {BPF_LDX_MEM(BPF_W, BPF_REG_0, BPF_REG_1, 0), BPF_ALU32_IMM(BPF_AND, BPF_REG_0, 0xff)}, 0x44},
			{BPF_H, 2,
			 {BPF_LDX_MEM(BPF_W, BPF_REG_0, BPF_REG_1, 0), BPF_ALU32_IMM(BPF_RSH, BPF_REG_0, 16),
			  BPF_ALU32_IMM(BPF_AND, BPF_REG_0, 0xffff)},
			 0x1122},
			{BPF_W, 0, {BPF_LDX_MEM(BPF_W, BPF_REG_0, BPF_REG_1, 0)}, 0x11223344},
		};
		for (auto &k : cases) {
			long fd = l.load({BPF_LDX_MEM(k.size, BPF_REG_0, BPF_REG_1, k.off), BPF_EXIT_INSN()});
			ASSERT_GE(fd, 0);
			insns x = xlated(c, fd);
			// The extra one is the exit.
			EXPECT_EQ(x.size(), k.want.size() + 1);
			EXPECT_TRUE(has_run(x, 0, k.want)) << (int)k.size << " " << k.off;
			// Little-endian, this is 0x11223344. The byte at offset 1 is (0x11223344 >> 8) & 0xff
			// = 0x33, and the halfword at 2 is 0x1122.
			const u8 ctx[4] = {0x44, 0x33, 0x22, 0x11};
			u32 ret = 0;
			EXPECT_EQ(test_run(c, fd, ctx, 4, &ret), 0);
			EXPECT_EQ(ret, k.result);
			close_fd(fd);
		}
	});
}

// The masking sequence for an offset register in [0, 7] on a 16-byte value, run by itself:
// offsets within the verified range pass, any other becomes 0.
TEST(BpfProgRewrite, TheSpeculationMaskPassesOnlyOffsetsInsideTheValue)
{
	with_loader([](bpf_call &c, loader &l) {
		long map = c.create(BPF_MAP_TYPE_ARRAY, 4, 16, 1);
		ASSERT_GE(map, 0);
		const insns p = {
			BPF_LDX_MEM(BPF_W, BPF_REG_6, BPF_REG_1, 0),
			BPF_ST_MEM(BPF_W, BPF_REG_10, -4, 0),
			BPF_MOV64_REG(BPF_REG_2, BPF_REG_10),
			BPF_ALU64_IMM(BPF_ADD, BPF_REG_2, -4),
			BPF_LD_MAP_FD(BPF_REG_1, (s32)map),
			BPF_RAW_INSN(BPF_JMP | BPF_CALL, 0, 0, 0, BPF_FUNC_map_lookup_elem),
			BPF_JMP_IMM(BPF_JNE, BPF_REG_0, 0, 1),
			BPF_EXIT_INSN(),
			BPF_ALU64_IMM(BPF_AND, BPF_REG_6, 7),
			BPF_ALU64_REG(BPF_ADD, BPF_REG_0, BPF_REG_6),
			BPF_LDX_MEM(BPF_B, BPF_REG_0, BPF_REG_0, 0),
			BPF_EXIT_INSN(),
		};
		long fd;
		{
			// The mask is added for loaders without the capability, so only the load runs inside
			// this block.
			cred_test::without_capability no(CAP_SYS_ADMIN);
			fd = l.load(p);
		}
		ASSERT_GE(fd, 0);
		insns x = xlated(c, fd);
		// The limit is the distance the offset's range can move the pointer: [0, 7].
		const insns mask = {
			BPF_MOV32_IMM(BPF_REG_AX, 7),
			BPF_ALU64_REG(BPF_SUB, BPF_REG_AX, BPF_REG_6),
			BPF_ALU64_REG(BPF_OR, BPF_REG_AX, BPF_REG_6),
			BPF_ALU64_IMM(BPF_NEG, BPF_REG_AX, 0),
			BPF_ALU64_IMM(BPF_ARSH, BPF_REG_AX, 63),
			BPF_ALU64_REG(BPF_AND, BPF_REG_AX, BPF_REG_6),
			BPF_ALU64_REG(BPF_ADD, BPF_REG_0, BPF_REG_AX),
		};
		// Matches on the opcode and register only, leaving the limit to has_run, so a wrong limit
		// is reported as a wrong immediate.
		size_t at = 0;
		while (at < x.size() && !(x[at].code == mask[0].code && x[at].dst_reg == BPF_REG_AX))
			at++;
		EXPECT_TRUE(has_run(x, at, mask));
		close_fd(fd);
		close_fd(map);

		// r6 = the offset from the context; the mask; r0 = what it let through.
		insns alone = {BPF_LDX_MEM(BPF_DW, BPF_REG_6, BPF_REG_1, 32), BPF_MOV64_IMM(BPF_REG_0, 0)};
		// r0 starts at 0 and the sequence ends by adding the masked offset to it, so the result is
		// exactly what the mask let through.
		alone.insert(alone.end(), mask.begin(), mask.end());
		alone.push_back(BPF_EXIT_INSN());
		// Built by hand and not verified, since the verifier would not accept an offset outside
		// the range, and those are the ones to try.
		struct bpf_prog *prog = bpf_prog_alloc(bpf_prog_size((u32)alone.size()), 0);
		memcpy(prog->insnsi, alone.data(), alone.size() * 8);
		prog->len = (u32)alone.size();
		prog->type = kTag;
		// Compiling may hand back a different program, so the old pointer must not be used after
		// this.
		prog = bpf_int_jit_compile(prog);
		ASSERT_TRUE(prog->jited);
		bpf_test::interp vm;
		bpf_jit_test::machine m;
		// Offset 3 shows the passing path: 7 - 3 = 4, or 3 gives 7, negated and shifted by 63
		// gives all ones, and the and keeps 3. For 8, 7 - 8 = -1 stays -1 after the or, negates to
		// 1 and shifts to 0, so nothing is left. A huge offset sets the sign bit in the same way.
		const u64 offsets[] = {0, 1, 6, 7, 8, 15, 16, 1ULL << 40, ~0ULL};
		const u64 want[] = {0, 1, 6, 7, 0, 0, 0, 0, 0};
		for (size_t i = 0; i < ARRAY_SIZE(offsets); i++) {
			alignas(8) u8 ctx[64] = {};
			memcpy(ctx + 32, &offsets[i], 8);
			EXPECT_EQ(vm.run(prog, ctx), want[i]) << offsets[i];
			u64 r0 = 0;
			// The context is a new array on each pass, so access to the previous one is withdrawn.
			m.cpu.regions.clear();
			ASSERT_TRUE(m.run(prog, ctx, sizeof(ctx), &r0)) << m.error;
			EXPECT_EQ(r0, want[i]) << offsets[i];
		}
		bpf_jit_free(prog);
	});
}

TEST(BpfProgRewrite, TailCallsHelperCallsAndFunctions)
{
	with_loader([](bpf_call &c, loader &l) {
		long array = c.create(BPF_MAP_TYPE_PROG_ARRAY, 4, 4, 4);
		ASSERT_GE(array, 0);
		long fd = l.load({BPF_LD_MAP_FD(BPF_REG_2, (s32)array), BPF_MOV64_IMM(BPF_REG_3, 0),
				  BPF_RAW_INSN(BPF_JMP | BPF_CALL, 0, 0, 0, BPF_FUNC_tail_call), BPF_MOV64_IMM(BPF_REG_0, 0),
				  BPF_EXIT_INSN()});
		ASSERT_GE(fd, 0);
		// The program itself uses no stack. A tail call runs another program in the same frame,
		// with a need unknown here, so the full 512 bytes are reserved.
		EXPECT_EQ(prog_of(fd)->aux->stack_depth, 512u);
		insns x = xlated(c, fd);
		// Instruction 3, as loading the map takes two slots and the index one.
		EXPECT_EQ(x[3].code, BPF_JMP | BPF_TAIL_CALL);
		close_fd(fd);
		close_fd(array);

		// Unprivileged: the index is masked against the array's size; with two arrays
		// reaching one call there is no one size to mask with.
		long arrays[2];
		{
			cred_test::without_capability no(CAP_SYS_ADMIN);
			arrays[0] = c.create(BPF_MAP_TYPE_PROG_ARRAY, 4, 4, 3);
			arrays[1] = c.create(BPF_MAP_TYPE_PROG_ARRAY, 4, 4, 2);
			ASSERT_GE(arrays[0], 0);
			ASSERT_GE(arrays[1], 0);
			fd = l.load({BPF_LD_MAP_FD(BPF_REG_2, (s32)arrays[0]), BPF_LDX_MEM(BPF_W, BPF_REG_3, BPF_REG_1, 0),
				     BPF_RAW_INSN(BPF_JMP | BPF_CALL, 0, 0, 0, BPF_FUNC_tail_call), BPF_MOV64_IMM(BPF_REG_0, 0),
				     BPF_EXIT_INSN()});
			ASSERT_GE(fd, 0);
			insns masked = xlated(c, fd);
			// Three slots give the mask 3, the size rounded up to 4 less one. The mask alone would
			// still let index 3 through, so the comparison comes first and skips both the mask and
			// the call, going on after them.
			EXPECT_TRUE(has_run(masked, 3,
					    {BPF_JMP_IMM(BPF_JGE, BPF_REG_3, 3, 2), BPF_ALU32_IMM(BPF_AND, BPF_REG_3, 3),
					     BPF_RAW_INSN(BPF_JMP | BPF_TAIL_CALL, 0, 0, 0, 0)}));
			close_fd(fd);
			// The jump skips two slots because a map load takes two. An index above 1 reaches the
			// call with the array of three, any other with the array of two.
			const insns two = {
				BPF_LDX_MEM(BPF_W, BPF_REG_3, BPF_REG_1, 0), BPF_LD_MAP_FD(BPF_REG_2, (s32)arrays[0]),
				BPF_JMP_IMM(BPF_JGT, BPF_REG_3, 1, 2), BPF_LD_MAP_FD(BPF_REG_2, (s32)arrays[1]),
				BPF_RAW_INSN(BPF_JMP | BPF_CALL, 0, 0, 0, BPF_FUNC_tail_call), BPF_MOV64_IMM(BPF_REG_0, 0),
				BPF_EXIT_INSN()};
			EXPECT_EQ(l.load(two), -EINVAL);
		}
		close_fd(arrays[0]);
		close_fd(arrays[1]);

		fd = l.load({BPF_RAW_INSN(BPF_JMP | BPF_CALL, 0, 0, 0, BPF_FUNC_ktime_get_ns), BPF_MOV64_IMM(BPF_REG_0, 0),
			     BPF_EXIT_INSN()});
		ASSERT_GE(fd, 0);
		// A helper call holds the distance from __bpf_call_base to the function, not the helper's
		// number.
		EXPECT_EQ(xlated(c, fd)[0].imm, (s32)((long)bpf_ktime_get_ns - (long)__bpf_call_base));
		close_fd(fd);

		// Turned on before the load so that the compiled functions can be looked up by address; it
		// is global and is turned off at the end.
		bpf_jit_kallsyms = 1;
		fd = l.load(insns(std::begin(test_prog_type::three_functions), std::end(test_prog_type::three_functions)));
		ASSERT_GE(fd, 0);
		struct bpf_prog *prog = prog_of(fd);
		ASSERT_EQ(prog->aux->func_cnt, 3u);
		// Running the program means entering the first function's image.
		EXPECT_EQ((void *)prog->bpf_func, (void *)prog->aux->func[0]->bpf_func);
		std::vector<std::string> names;
		for (u32 i = 0; i < 3; i++) {
			EXPECT_TRUE(prog->aux->func[i]->jited);
			char sym[KSYM_NAME_LEN];
			unsigned long size = 0, off = 0;
			const char *name = __bpf_address_lookup((unsigned long)prog->aux->func[i]->bpf_func, &size, &off, sym);
			ASSERT_NE(name, nullptr) << i;
			// The symbol must cover all of the compiled code, or an address near its end would not
			// resolve.
			EXPECT_LE(prog->aux->func[i]->jited_len, size) << i;
			names.push_back(name);
		}
		EXPECT_NE(names[0], names[1]);
		EXPECT_NE(names[1], names[2]);
		const u8 ctx[4] = {21, 0, 0, 0};
		u32 ret = 0;
		EXPECT_EQ(test_run(c, fd, ctx, 4, &ret), 0);
		EXPECT_EQ(ret, 42u + 103u);
		close_fd(fd);
		bpf_jit_kallsyms = 0;
	});
}

// Dead code, with line records on every instruction: run directly through the verifier.
TEST(BpfProgRewrite, DeadCodeGoesOrBecomesATrap)
{
	with_loader([](bpf_call &, loader &) {
		// The jump at 2 compares the constant just put in r0, so 3 and 4 cannot be reached. The
		// one at 5 depends on the context and must stay, with both of its ways.
		const insns p = {
			BPF_LDX_MEM(BPF_W, BPF_REG_2, BPF_REG_1, 0), // 0
			BPF_MOV64_IMM(BPF_REG_0, 0),		     // 1
			BPF_JMP_IMM(BPF_JEQ, BPF_REG_0, 0, 2),	     // 2: always taken
			BPF_MOV64_IMM(BPF_REG_0, 1),		     // 3: dead
			BPF_MOV64_IMM(BPF_REG_0, 2),		     // 4: dead
			BPF_JMP_IMM(BPF_JGT, BPF_REG_2, 5, 1),	     // 5
			BPF_MOV64_IMM(BPF_REG_0, 3),		     // 6
			BPF_EXIT_INSN(),			     // 7
		};
		for (bool priv : {true, false}) {
			// Built by hand in both rounds, because the verifier rewrites the program and may
			// replace it, which is why bpf_check takes the address of the pointer.
			struct bpf_prog *prog = bpf_prog_alloc(bpf_prog_size((u32)p.size()), 0);
			memcpy(prog->insnsi, p.data(), p.size() * 8);
			prog->len = (u32)p.size();
			prog->type = kTag;
			// Each instruction gets a line record marked 100 plus its index, so a surviving record
			// shows which instruction it came from.
			auto *linfo = (struct bpf_line_info *)kvzalloc(p.size() * sizeof(struct bpf_line_info), GFP_KERNEL);
			for (u32 i = 0; i < p.size(); i++)
				linfo[i] = {i, 0, 100 + i, 0};
			prog->aux->linfo = linfo;
			prog->aux->nr_linfo = (u32)p.size();
			union bpf_attr attr = {};
			attr.prog_type = kTag;
			attr.insn_cnt = prog->len;
			int ret;
			if (priv) {
				ret = bpf_check(&prog, &attr, nullptr);
			} else {
				cred_test::without_capability no(CAP_SYS_ADMIN);
				ret = bpf_check(&prog, &attr, nullptr);
			}
			ASSERT_EQ(ret, 0);
			insns x(prog->insnsi, prog->insnsi + prog->len);
			if (priv) {
				// The two dead instructions go, and the jump over them with them, since it would
				// now lead to the next instruction. The line records move along: what was at 5 is
				// now at 2 and still says 105.
				EXPECT_TRUE(has_run(x, 0, {p[0], p[1], p[5], p[6], p[7]}));
				EXPECT_EQ(x.size(), 5u);
				const u32 lines[][2] = {{0, 100}, {1, 101}, {2, 105}, {3, 106}, {4, 107}};
				ASSERT_EQ(prog->aux->nr_linfo, 5u);
				for (u32 i = 0; i < 5; i++) {
					EXPECT_EQ(prog->aux->linfo[i].insn_off, lines[i][0]) << i;
					EXPECT_EQ(prog->aux->linfo[i].line_off, lines[i][1]) << i;
				}
			} else {
				// A jump to itself. Without the capability the dead instructions are overwritten
				// in place, so nothing moves, the jump at 2 stays, and all eight line records
				// remain.
				const struct bpf_insn trap = BPF_JMP_IMM(BPF_JA, 0, 0, -1);
				EXPECT_TRUE(has_run(x, 0, {p[0], p[1], p[2], trap, trap, p[5], p[6], p[7]}));
				EXPECT_EQ(prog->aux->nr_linfo, 8u);
			}
			// The records are released here and the pointer cleared, so the final free does not
			// find them a second time.
			kvfree(prog->aux->linfo);
			prog->aux->linfo = nullptr;
			__bpf_prog_free(prog);
		}
	});
}

TEST(BpfProgObjects, ReferencesStopAtTheLimit)
{
	with_loader([](bpf_call &, loader &l) {
		long fd = l.load(kRet0);
		ASSERT_GE(fd, 0);
		struct bpf_prog *prog = prog_of(fd);
		// The descriptor holds one reference, so this brings the count exactly to the limit. Both
		// ways of taking another must then refuse and leave the count alone.
		ASSERT_EQ(bpf_prog_add(prog, BPF_MAX_REFCNT - 1), prog);
		EXPECT_EQ(bpf_prog_inc(prog), ERR_PTR(-EBUSY));
		EXPECT_EQ(bpf_prog_inc_not_zero(prog), ERR_PTR(-EBUSY));
		EXPECT_EQ(atomic_read(&prog->aux->refcnt), BPF_MAX_REFCNT);
		// The added references have no other owner. Without this the close would not bring the
		// count to zero and the program would stay.
		bpf_prog_sub(prog, BPF_MAX_REFCNT - 1);
		EXPECT_EQ(atomic_read(&prog->aux->refcnt), 1);
		close_fd(fd);
	});
}

TEST(BpfProgObjects, ProgramArraysHoldProgramsUntilTheirLastUserCloses)
{
	with_loader([](bpf_call &c, loader &l) {
		std::vector<u32> before = prog_ids(c);
		long array = c.create(BPF_MAP_TYPE_PROG_ARRAY, 4, 4, 4);
		ASSERT_GE(array, 0);
		// b tail-calls through the array that holds it: only emptying the slots when the
		// last descriptor goes breaks that cycle.
		long a = l.load(kRet0);
		long b = l.load({BPF_LD_MAP_FD(BPF_REG_2, (s32)array), BPF_MOV64_IMM(BPF_REG_3, 1),
				 BPF_RAW_INSN(BPF_JMP | BPF_CALL, 0, 0, 0, BPF_FUNC_tail_call), BPF_MOV64_IMM(BPF_REG_0, 0),
				 BPF_EXIT_INSN()});
		ASSERT_GE(a, 0);
		ASSERT_GE(b, 0);
		struct bpf_prog *pa = prog_of(a);
		u32 fa = (u32)a, fb = (u32)b;
		EXPECT_EQ(c.update(array, 0, &fa, 4), 0);
		EXPECT_EQ(c.update(array, 1, &fb, 4), 0);
		EXPECT_EQ(c.update(array, 2, &fa, 4), 0);
		// One reference for the descriptor and one for each of slots 0 and 2, though both slots
		// hold the same program.
		EXPECT_EQ(atomic_read(&pa->aux->refcnt), 3);
		u32 id = 0;
		// Reading a slot gives the program's id, not the descriptor number that was stored.
		EXPECT_EQ(c.lookup(array, 0, &id, 4), 0);
		EXPECT_EQ(id, pa->aux->id);

		// A program of another type than the array's owner.
		const struct bpf_verifier_ops *sv = bpf_verifier_ops_table[BPF_PROG_TYPE_SCHED_CLS];
		const struct bpf_prog_ops *sp = bpf_prog_type_table[BPF_PROG_TYPE_SCHED_CLS];
		// The test type's operations stand in for this type, so that the same two instructions
		// load under another type number. The real entries are put back once that program is
		// closed.
		bpf_verifier_ops_table[BPF_PROG_TYPE_SCHED_CLS] = &test_prog_type::verifier_ops;
		bpf_prog_type_table[BPF_PROG_TYPE_SCHED_CLS] = &test_prog_type::prog_ops;
		l.type = BPF_PROG_TYPE_SCHED_CLS;
		long other = l.load(kRet0);
		l.type = kTag;
		ASSERT_GE(other, 0);
		u32 fo = (u32)other;
		EXPECT_EQ(c.update(array, 3, &fo, 4), -EINVAL);
		close_fd(other);
		bpf_verifier_ops_table[BPF_PROG_TYPE_SCHED_CLS] = sv;
		bpf_prog_type_table[BPF_PROG_TYPE_SCHED_CLS] = sp;

		// The descriptors go; the slots keep both programs.
		close_fd(a);
		close_fd(b);
		flush_frees();
		// Both programs live on through the array alone; pa's count is down to its two slots.
		EXPECT_EQ(prog_ids(c).size(), before.size() + 2);
		EXPECT_EQ(atomic_read(&pa->aux->refcnt), 2);
		// The array's last user descriptor empties the slots: each program dropped once.
		close_fd(array);
		flush_frees();
		EXPECT_EQ(prog_ids(c), before);
	});
}

TEST(BpfProgObjects, IdWalksAndDescriptorsById)
{
	with_loader([](bpf_call &c, loader &l) {
		long a = l.load(kRet0), b = l.load(kRet0);
		ASSERT_GE(a, 0);
		ASSERT_GE(b, 0);
		u32 ia = prog_of(a)->aux->id, ib = prog_of(b)->aux->id;
		std::vector<u32> ids = prog_ids(c);
		ASSERT_GE(ids.size(), 2u);
		u32 next = 0;
		EXPECT_EQ(next_id(c, BPF_PROG_GET_NEXT_ID, 0, &next), 0);
		EXPECT_EQ(next, ids.front());
		EXPECT_EQ(next_id(c, BPF_PROG_GET_NEXT_ID, ia, &next), 0);
		// The two were loaded one after the other, so nothing lies between their ids.
		EXPECT_EQ(next, ib);
		EXPECT_EQ(next_id(c, BPF_PROG_GET_NEXT_ID, ids.back(), &next), -ENOENT);
		// The largest start that is accepted, with no id above it; one more is refused as an
		// argument.
		EXPECT_EQ(next_id(c, BPF_PROG_GET_NEXT_ID, 2147483646, &next), -ENOENT);
		EXPECT_EQ(next_id(c, BPF_PROG_GET_NEXT_ID, 2147483647, &next), -EINVAL);
		{
			cred_test::without_capability no(CAP_SYS_ADMIN);
			EXPECT_EQ(next_id(c, BPF_PROG_GET_NEXT_ID, 0, &next), -EPERM);
			EXPECT_EQ(next_id(c, BPF_MAP_GET_NEXT_ID, 0, &next), -EPERM);
			union bpf_attr q = {};
			q.prog_id = ia;
			EXPECT_EQ(c.run(BPF_PROG_GET_FD_BY_ID, q), -EPERM);
		}

		union bpf_attr q = {};
		q.prog_id = ia;
		long again = c.run(BPF_PROG_GET_FD_BY_ID, q);
		ASSERT_GE(again, 0);
		EXPECT_EQ(prog_of(again), prog_of(a));
		// The second descriptor is a new reference to the same program, not a copy of it.
		EXPECT_EQ(atomic_read(&prog_of(a)->aux->refcnt), 2);
		close_fd(again);
		q.prog_id = ids.back() + 1;
		EXPECT_EQ(c.run(BPF_PROG_GET_FD_BY_ID, q), -ENOENT);
		q.prog_id = ia;
		// This command does not use the field, and a nonzero value in an unused field is refused.
		q.next_id = 1;
		EXPECT_EQ(c.run(BPF_PROG_GET_FD_BY_ID, q), -EINVAL);

		long map = c.create(BPF_MAP_TYPE_ARRAY, 4, 4, 1);
		ASSERT_GE(map, 0);
		struct bpf_map *m = map_of(map);
		// The walk looks for ids above the start, so starting one below finds this very map.
		EXPECT_EQ(next_id(c, BPF_MAP_GET_NEXT_ID, m->id - 1, &next), 0);
		EXPECT_EQ(next, m->id);
		union bpf_attr mq = {};
		mq.map_id = m->id;
		mq.open_flags = BPF_F_RDONLY;
		long mfd = c.run(BPF_MAP_GET_FD_BY_ID, mq);
		ASSERT_GE(mfd, 0);
		EXPECT_EQ(map_of(mfd), m);
		close_fd(mfd);
		// Read-only and write-only contradict each other, and the next value is a bit the command
		// does not know.
		mq.open_flags = BPF_F_RDONLY | BPF_F_WRONLY;
		EXPECT_EQ(c.run(BPF_MAP_GET_FD_BY_ID, mq), -EINVAL);
		mq.open_flags = 1U << 5;
		EXPECT_EQ(c.run(BPF_MAP_GET_FD_BY_ID, mq), -EINVAL);
		// A map whose count reached 0 is on its way out, though its id is still there.
		mq.open_flags = 0;
		int refs = atomic_read(&m->refcnt);
		atomic_set(&m->refcnt, 0);
		EXPECT_EQ(c.run(BPF_MAP_GET_FD_BY_ID, mq), -ENOENT);
		// The count is put back before the close, which has to drop a real reference.
		atomic_set(&m->refcnt, refs);
		close_fd(map);
		close_fd(a);
		close_fd(b);
	});
}

// One 512-byte user record serves as both question and answer: the caller writes buffer addresses
// and room counts into it, and the call overwrites them with the real values. It must be filled or
// zeroed again before each get.
struct info_call {
	bpf_call &c;
	cred_test::uptr<u8> rec;
	explicit info_call(bpf_call &cc) : c(cc), rec(cc.um.alloc<u8>(512)) {}
	// The length that comes back is what the kernel filled in, which may be less than what was
	// offered.
	long get(long fd, u32 len, u32 *len_out)
	{
		union bpf_attr a = {};
		a.info.bpf_fd = (u32)fd;
		a.info.info_len = len;
		a.info.info = (u64)(unsigned long)rec.u;
		long r = c.run(BPF_OBJ_GET_INFO_BY_FD, a);
		*len_out = c.attr->info.info_len;
		return r;
	}
	struct bpf_prog_info *prog() const { return (struct bpf_prog_info *)rec.k; }
};

TEST(BpfProgInfo, RecordsLengthsAndRooms)
{
	with_loader([](bpf_call &c, loader &l) {
		long maps[5];
		for (auto &m : maps) {
			m = c.create(BPF_MAP_TYPE_ARRAY, 4, 8, 1);
			ASSERT_GE(m, 0);
		}
		insns p;
		for (long m : maps) {
			// Loading a map takes two instructions, so they are built as a pair and added one at a
			// time.
			const struct bpf_insn ld[2] = {BPF_LD_MAP_FD(BPF_REG_1, (s32)m)};
			p.push_back(ld[0]);
			p.push_back(ld[1]);
		}
		p.push_back(BPF_MOV64_IMM(BPF_REG_0, 0));
		p.push_back(BPF_EXIT_INSN());
		long fd = l.load(p);
		ASSERT_GE(fd, 0);
		struct bpf_prog *prog = prog_of(fd);
		info_call ic(c);
		u32 len = 0;

		memset(ic.rec.k, 0, 512);
		// More room than the record's 208 bytes is fine as long as the excess is zero. One nonzero
		// byte there, at 250 below, could be a request the kernel does not understand, so it is
		// refused.
		EXPECT_EQ(ic.get(fd, 300, &len), 0);
		EXPECT_EQ(len, 208u);
		EXPECT_EQ(ic.prog()->type, kTag);
		EXPECT_EQ(ic.prog()->id, prog->aux->id);
		EXPECT_EQ(memcmp(ic.prog()->tag, prog->tag, 8), 0);
		EXPECT_EQ(ic.prog()->xlated_prog_len, prog->len * 8);
		EXPECT_EQ(ic.prog()->jited_prog_len, prog->jited_len);
		EXPECT_EQ(ic.prog()->nr_map_ids, 5u);
		EXPECT_EQ(ic.prog()->nr_jited_ksyms, 1u);
		memset(ic.rec.k, 0, 512);
		ic.rec.k[250] = 1;
		EXPECT_EQ(ic.get(fd, 300, &len), -E2BIG);

		// Room for two of the five map ids.
		memset(ic.rec.k, 0, 512);
		auto ids = c.um.alloc<u32>(5);
		// Filled with ones, so that an entry the call did not write can be told from one it did.
		memset(ids.k, 0xff, 20);
		ic.prog()->nr_map_ids = 2;
		ic.prog()->map_ids = (u64)(unsigned long)ids.u;
		EXPECT_EQ(ic.get(fd, 208, &len), 0);
		// The count reports all five although only two were copied, so a caller can learn how much
		// room to bring.
		EXPECT_EQ(ic.prog()->nr_map_ids, 5u);
		EXPECT_EQ(ids.k[0], map_of(maps[0])->id);
		EXPECT_EQ(ids.k[1], map_of(maps[1])->id);
		EXPECT_EQ(ids.k[2], 0xffffffffu);

		// Record sizes: 8 for function records, 16 for line records.
		struct {
			u32 off, value;
			long want;
		} sizes[] = {{132, 4, -EINVAL}, {132, 8, 0}, {172, 8, -EINVAL}, {172, 16, 0}, {176, 4, -EINVAL}, {176, 8, 0}};
		// One size is planted in a record otherwise zero, so each answer depends on that field
		// alone.
		for (auto &s : sizes) {
			memset(ic.rec.k, 0, 512);
			memcpy(ic.rec.k + s.off, &s.value, 4);
			EXPECT_EQ(ic.get(fd, 208, &len), s.want) << s.off << " " << s.value;
		}

		// A short record: only its bytes are written.
		memset(ic.rec.k, 0xee, 512);
		memset(ic.rec.k, 0, 8);
		EXPECT_EQ(ic.get(fd, 8, &len), 0);
		EXPECT_EQ(len, 8u);
		EXPECT_EQ(ic.prog()->id, prog->aux->id);
		// Eight bytes hold the type and the id; the first byte after them must keep its filler.
		EXPECT_EQ(ic.rec.k[8], 0xee);

		{
			// Ids, tag and map ids stay visible without the capability. The instructions and
			// compiled code do not: their lengths come back as 0 even though room was offered.
			cred_test::without_capability no(CAP_SYS_ADMIN);
			memset(ic.rec.k, 0, 512);
			ic.prog()->nr_map_ids = 5;
			ic.prog()->map_ids = (u64)(unsigned long)ids.u;
			ic.prog()->xlated_prog_len = 4096;
			ic.prog()->nr_jited_ksyms = 4;
			EXPECT_EQ(ic.get(fd, 208, &len), 0);
			EXPECT_EQ(ic.prog()->id, prog->aux->id);
			EXPECT_EQ(memcmp(ic.prog()->tag, prog->tag, 8), 0);
			EXPECT_EQ(ids.k[4], map_of(maps[4])->id);
			EXPECT_EQ(ic.prog()->xlated_prog_len, 0u);
			EXPECT_EQ(ic.prog()->jited_prog_len, 0u);
			EXPECT_EQ(ic.prog()->nr_jited_ksyms, 0u);
			EXPECT_EQ(ic.prog()->nr_jited_func_lens, 0u);
		}

		// The map record.
		memset(ic.rec.k, 0, 512);
		EXPECT_EQ(ic.get(maps[0], 100, &len), 0);
		EXPECT_EQ(len, 80u);
		auto *mi = (struct bpf_map_info *)ic.rec.k;
		EXPECT_EQ(mi->type, (u32)BPF_MAP_TYPE_ARRAY);
		EXPECT_EQ(mi->id, map_of(maps[0])->id);
		EXPECT_EQ(mi->value_size, 8u);

		// Not a bpf object; no descriptor at all.
		union bpf_attr a = {};
		a.info.bpf_fd = 9999;
		EXPECT_EQ(c.run(BPF_OBJ_GET_INFO_BY_FD, a), -EBADFD);
		close_fd(fd);
		for (long m : maps)
			close_fd(m);
	});
}

TEST(BpfProgInfo, TheDumpHidesWhatTheCallerMayNotSee)
{
	with_loader([](bpf_call &c, loader &l) {
		long map = c.create(BPF_MAP_TYPE_ARRAY, 4, 8, 1);
		long array = c.create(BPF_MAP_TYPE_PROG_ARRAY, 4, 4, 1);
		ASSERT_GE(map, 0);
		ASSERT_GE(array, 0);
		long fd = l.load({BPF_LD_MAP_FD(BPF_REG_6, (s32)map), BPF_LD_MAP_FD(BPF_REG_2, (s32)array),
				  BPF_MOV64_IMM(BPF_REG_3, 0), BPF_RAW_INSN(BPF_JMP | BPF_CALL, 0, 0, 0, BPF_FUNC_tail_call),
				  BPF_RAW_INSN(BPF_JMP | BPF_CALL, 0, 0, 0, BPF_FUNC_ktime_get_ns), BPF_MOV64_IMM(BPF_REG_0, 0),
				  BPF_EXIT_INSN()});
		ASSERT_GE(fd, 0);
		struct bpf_prog *prog = prog_of(fd);
		// The two settings differ only in whether the helper's address offset may be seen;
		// everything else in the dump must be the same.
		for (int restrict_ : {0, 2}) {
			int saved = kptr_restrict;
			kptr_restrict = restrict_;
			struct bpf_insn *d = bpf_sys::insn_dump_prepare(prog, current_cred());
			// Put back before the assertion, which would otherwise leave the setting changed.
			kptr_restrict = saved;
			ASSERT_NE(d, nullptr);
			// The loaded program holds the map's address across both halves of the load. The dump
			// shows the map's id in the first half and 0 in the second.
			EXPECT_EQ(d[0].src_reg, BPF_PSEUDO_MAP_FD);
			EXPECT_EQ((u32)d[0].imm, map_of(map)->id);
			EXPECT_EQ(d[1].imm, 0);
			EXPECT_EQ(d[2].src_reg, BPF_PSEUDO_MAP_FD);
			EXPECT_EQ((u32)d[2].imm, map_of(array)->id);
			// The loaded program has a special opcode here; the dump turns it back into the
			// ordinary call it was written as.
			EXPECT_EQ(d[5].code, BPF_JMP | BPF_CALL);
			EXPECT_EQ(d[5].imm, BPF_FUNC_tail_call);
			EXPECT_EQ(d[6].code, BPF_JMP | BPF_CALL);
			if (restrict_ == 0)
				EXPECT_EQ(d[6].imm, prog->insnsi[6].imm);
			else
				EXPECT_EQ(d[6].imm, 0);
			// The dump is a separate copy that the caller owns.
			kfree(d);
		}
		close_fd(fd);
		close_fd(map);
		close_fd(array);
	});
}

TEST(BpfProgInfo, FdinfoOfAProgramFile)
{
	with_loader([](bpf_call &c, loader &l) {
		long fd = l.load(kRet0);
		ASSERT_GE(fd, 0);
		struct bpf_prog *prog = prog_of(fd);
		// Eight bytes as two hex digits each, plus the terminator. Each snprintf gets room for 3,
		// as it writes its own terminator, which the next one overwrites.
		char tag[17];
		for (int i = 0; i < 8; i++)
			snprintf(tag + 2 * i, 3, "%02x", prog->tag[i]);
		char want[256];
		snprintf(want, sizeof(want),
			 "prog_type:\t1\nprog_jited:\t1\nprog_tag:\t%s\nmemlock:\t%u\nprog_id:\t%u\nrun_time_ns:\t0\n"
			 "run_cnt:\t0\n",
			 tag, prog->pages * 4096u, prog->aux->id);
		EXPECT_EQ(fdinfo(fd), want);
		EXPECT_EQ(prog->pages, 1u);
		close_fd(fd);
	});
}

TEST(BpfProgInfo, TaskQueryReplyAndRefusals)
{
	with_loader([](bpf_call &c, loader &l) {
		auto buf = c.um.alloc<char>(32);
		// The name has 9 characters, so 10 bytes are just enough. With 9 or 4 the name is cut to
		// leave room for the terminator, and the call says so with -ENOSPC. A length of 0 asks for
		// no name, so the filler stays and the call succeeds.
		struct {
			u32 buf_len;
			const char *name, *copied;
			long want;
		} cases[] = {
			{4, "sys_enter", "sys", -ENOSPC},
			{9, "sys_enter", "sys_ente", -ENOSPC},
			{10, "sys_enter", "sys_enter", 0},
			{4, "", "", 0},
			{0, "sys_enter", "\x7f", 0},
		};
		for (auto &k : cases) {
			memset(buf.k, 0x7f, 32);
			union bpf_attr a = {};
			a.task_fd_query.buf_len = k.buf_len;
			a.task_fd_query.buf = (u64)(unsigned long)buf.u;
			memcpy(c.attr.k, &a, sizeof(a));
			EXPECT_EQ(bpf_sys::task_fd_query_copy(&a, c.attr.u, 7, BPF_FD_TYPE_RAW_TRACEPOINT, k.name, 0, 0), k.want)
				<< k.buf_len;
			// The full length is reported even when the name was cut, so the caller can try again
			// with enough room.
			EXPECT_EQ(c.attr->task_fd_query.buf_len, strlen(k.name));
			EXPECT_EQ(c.attr->task_fd_query.prog_id, 7u);
			EXPECT_EQ(std::string(buf.k, strnlen(buf.k, 32)).substr(0, strlen(k.copied)), k.copied);
		}

		long fd = l.load(kRet0);
		ASSERT_GE(fd, 0);
		union bpf_attr a = {};
		a.task_fd_query.pid = (u32)current->pid;
		a.task_fd_query.fd = (u32)fd;
		// The descriptor is valid but is a program itself, not an event that a program is attached
		// to.
		EXPECT_EQ(c.run(BPF_TASK_FD_QUERY, a), -ENOTSUPP);
		a.task_fd_query.fd = 9999;
		EXPECT_EQ(c.run(BPF_TASK_FD_QUERY, a), -EBADF);
		a.task_fd_query.flags = 1;
		EXPECT_EQ(c.run(BPF_TASK_FD_QUERY, a), -EINVAL);
		// Cleared again, so that the next refusal can only be about the task.
		a.task_fd_query.flags = 0;
		a.task_fd_query.pid = 999999;
		EXPECT_EQ(c.run(BPF_TASK_FD_QUERY, a), -ENOENT);

		// The hooks' commands: a program of the wrong type, a tracepoint nobody registered, a
		// real raw tracepoint refusing a program of another type.
		union bpf_attr at = {};
		at.attach_bpf_fd = (u32)fd;
		// The program has the test type, which does not fit this hook.
		at.attach_type = BPF_CGROUP_INET_INGRESS;
		EXPECT_EQ(c.run(BPF_PROG_ATTACH, at), -EINVAL);
		at.attach_type = 23;
		EXPECT_EQ(c.run(BPF_PROG_ATTACH, at), -EINVAL);
		at.attach_type = BPF_SK_MSG_VERDICT;
		EXPECT_EQ(c.run(BPF_PROG_DETACH, at), -EOPNOTSUPP);
		union bpf_attr tp = {};
		tp.raw_tracepoint.name = (u64)(unsigned long)c.um.str("no_such_tracepoint").u;
		tp.raw_tracepoint.prog_fd = (u32)fd;
		EXPECT_EQ(c.run(BPF_RAW_TRACEPOINT_OPEN, tp), -ENOENT);
		tp.raw_tracepoint.name = (u64)(unsigned long)c.um.str("sys_enter").u;
		EXPECT_EQ(c.run(BPF_RAW_TRACEPOINT_OPEN, tp), -EINVAL);
		tp.raw_tracepoint.name = (u64)(unsigned long)c.um.end<char>();
		EXPECT_EQ(c.run(BPF_RAW_TRACEPOINT_OPEN, tp), -EFAULT);
		union bpf_attr tr = {};
		tr.test.prog_fd = (u32)fd;
		// A context size without an address to read it from.
		tr.test.ctx_size_in = 4;
		EXPECT_EQ(c.run(BPF_PROG_TEST_RUN, tr), -EINVAL);
		{
			cred_test::without_capability no(CAP_SYS_ADMIN);
			// The size is set back to 0, so the missing capability is the reason for this refusal.
			tr.test.ctx_size_in = 0;
			EXPECT_EQ(c.run(BPF_PROG_TEST_RUN, tr), -EPERM);
		}
		close_fd(fd);
	});
}

} // namespace
