// Programs of control groups on the host: attach, detach and query through the bpf call
// over a cgroup2 mount with their modes, limits and refusals, the effective arrays of a
// subtree and of a group made later, what a removed group gives back; the verifier's rules
// for the device, sysctl and socket-option contexts; the four sysctl helpers on a test
// table; and cgroup storage maps. Running the arrays needs compiled code on the processor:
// the in-kernel suite cgroup_bpf holds that.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../cgroup/tests/cgroup_fixture.h"
#include "bpf_call.h"

#include <ombri/bpf-cgroup.h>
#include <ombri/bpf.h>
#include <ombri/fdtable.h>
#include <ombri/file.h>
#include <ombri/sched_user.h>
#include <ombri/sysctl.h>
#include <uapi/ombri/bpf.h>
#include <uapi/ombri/fcntl.h>

extern "C" {
// Declared here with the five u64 arguments that a BPF helper takes, so the tests can call all
// four as plain functions on a context built by hand; call4 below fills the arguments.
u64 bpf_sysctl_get_name(u64, u64, u64, u64, u64);
u64 bpf_sysctl_get_current_value(u64, u64, u64, u64, u64);
u64 bpf_sysctl_get_new_value(u64, u64, u64, u64, u64);
u64 bpf_sysctl_set_new_value(u64, u64, u64, u64, u64);
}

using namespace bpf_call_test;

namespace {

using insns = std::vector<struct bpf_insn>;

// The smallest program the tests load: R0 takes v, then exit. Device programs may only return 0 or
// 1, so ret(1) loads and ret(2) is the verifier's refusal case in the context rules.
insns ret(int v) { return {BPF_MOV64_IMM(BPF_REG_0, v), BPF_EXIT_INSN()}; }

// What one test works with: the bpf call is borrowed by reference from with_bpf, while the cgroup2
// mount belongs to this object, so descriptors and groups must be finished with before it goes out
// of scope.
struct env {
	bpf_call &c;
	cgroup_test::cgroup_mount m;
	// The verifier text of the latest load only; a load without with_log leaves it empty.
	std::string log;

	// Copies the instructions into memory the call can read as user memory, written through k and
	// passed on as u. Returns the new program's descriptor, which the caller closes, or a negative
	// error. The expected attach type matters for socket-option programs, whose load is refused
	// without a fitting hook.
	long load(u32 type, const insns &p, u32 expected = 0, bool with_log = false)
	{
		auto u = c.um.alloc<struct bpf_insn>(p.size());
		memcpy(u.k, p.data(), p.size() * sizeof(struct bpf_insn));
		auto lb = c.um.alloc<char>(4096);
		// The buffer is turned into a string after each load, whether or not a log was asked for,
		// so it has to hold a terminator from the start.
		memset(lb.k, 0, 4096);
		union bpf_attr a = {};
		a.prog_type = type;
		a.insn_cnt = (u32)p.size();
		a.insns = (u64)(unsigned long)u.u;
		a.expected_attach_type = expected;
		if (with_log) {
			a.log_buf = (u64)(unsigned long)lb.u;
			a.log_size = 4096;
			a.log_level = 1;
		}
		long fd = c.run(BPF_PROG_LOAD, a);
		log = lb.k;
		return fd;
	}
	long dev(int v) { return load(BPF_PROG_TYPE_CGROUP_DEVICE, ret(v)); }

	// A descriptor of a group's directory, as an open of it gives.
	long group_fd(const std::string &path)
	{
		struct file *f = m.open(path.empty() ? "." : path, O_RDONLY | O_DIRECTORY);
		EXPECT_FALSE(IS_ERR(f)) << path;
		if (IS_ERR(f))
			return PTR_ERR(f);
		int fd = get_unused_fd_flags(0);
		// From here the descriptor holds the open file, so closing the descriptor is what lets go
		// of the group's directory.
		fd_install((unsigned int)fd, f);
		return fd;
	}
	long attach(long gfd, long pfd, u32 type, u32 flags = 0)
	{
		union bpf_attr a = {};
		a.target_fd = (u32)gfd;
		a.attach_bpf_fd = (u32)pfd;
		a.attach_type = type;
		a.attach_flags = flags;
		return c.run(BPF_PROG_ATTACH, a);
	}
	// A pfd of -1 names no program. That is enough where a group holds a single program, which
	// goes whatever is named, but it is refused with -EINVAL when the group is in multi mode.
	long detach(long gfd, long pfd, u32 type)
	{
		union bpf_attr a = {};
		a.target_fd = (u32)gfd;
		a.attach_bpf_fd = (u32)pfd;
		a.attach_type = type;
		return c.run(BPF_PROG_DETACH, a);
	}
	// The query's result, count, flags and the ids it wrote.
	struct answer {
		// The result can be -ENOSPC while the other fields are still filled in: cnt then tells how
		// many programs there are and ids holds those that fitted.
		long ret;
		u32 cnt, flags;
		std::vector<u32> ids;
	};
	// Asks for up to room ids. Without flags it lists what is attached to the group itself; with
	// BPF_F_QUERY_EFFECTIVE it also lists what the group inherits.
	answer query(long gfd, u32 type, u32 room, u32 qflags = 0)
	{
		// With room for none there is still one element allocated, so the call gets a real
		// address, but the loop below reads nothing back.
		auto ids = c.um.alloc<u32>(room ? room : 1);
		// Every slot starts as 0xffffffff so that unwritten ones can be dropped: with room for 8
		// and four programs, ids ends up with four entries.
		memset(ids.k, 0xff, sizeof(u32) * (room ? room : 1));
		union bpf_attr a = {};
		a.query.target_fd = (u32)gfd;
		a.query.attach_type = type;
		a.query.query_flags = qflags;
		a.query.prog_ids = (u64)(unsigned long)ids.u;
		a.query.prog_cnt = room;
		answer r;
		r.ret = c.run(BPF_PROG_QUERY, a);
		// The local attr is input only; the call's answers are read from the copy it wrote to.
		r.cnt = c.attr->query.prog_cnt;
		r.flags = c.attr->query.attach_flags;
		for (u32 i = 0; i < room; i++)
			if (ids.k[i] != 0xffffffffU)
				r.ids.push_back(ids.k[i]);
		return r;
	}
	static u32 id_of(long pfd) { return prog_of(pfd)->aux->id; }
	// Hands out the program without taking a reference, so the pointer is good only while the
	// descriptor or an attachment keeps the program alive. The descriptor must be open and must be
	// a program's, since private_data is cast without a check.
	static struct bpf_prog *prog_of(long pfd)
	{
		struct fd f = fdget((unsigned int)pfd);
		auto *prog = (struct bpf_prog *)f.file->private_data;
		fdput(f);
		return prog;
	}
	// The ids of what runs for a group, in order.
	static std::vector<u32> effective(const std::string &path, u32 type)
	{
		std::vector<u32> ids;
		struct cgroup *g = cgroup_test::group(path);
		EXPECT_NE(g, nullptr) << path;
		if (!g)
			return ids;
		// The array carries no length here; an item with a null program ends it.
		for (struct bpf_prog_array_item *it = g->bpf.effective[type]->items; it->prog; it++)
			ids.push_back(it->prog->aux->id);
		return ids;
	}
};

// Runs a test body with cgroups booted and a fresh mount. A failed ASSERT inside fn returns from
// fn alone, so the clean-up below still runs.
void with_env(std::function<void(env &)> fn)
{
	with_bpf([&](bpf_call &c) {
		cgroup_test::boot();
		env e{c, cgroup_test::cgroup_mount()};
		ASSERT_NE(e.m.mnt, nullptr);
		fn(e);
		// Closed files are let go first, since their last put can release groups and programs; the
		// groups are drained next and the work left over runs last. All this happens while the
		// mount in e still exists.
		flush_delayed_fput();
		cgroup_test::drain();
		flush_scheduled_work();
	});
}

// The raw count behind the static key that switches the hooks on. It rises by one for each
// attached program, so tests compare it with a starting value to find a lost or doubled count.
int enabled_count() { return atomic_read(&cgroup_bpf_enabled_key.key.enabled); }

TEST(CgroupBpf, AttachModesReplaceOverrideAndMulti)
{
	with_env([](env &e) {
		ASSERT_EQ(cgroup_test::cg_mkdir("a"), 0);
		ASSERT_EQ(cgroup_test::cg_mkdir("a/b"), 0);
		long ga = e.group_fd("a"), gb = e.group_fd("a/b");
		// The four programs have the same body; their ids are what tells them apart in the queries
		// and effective arrays below.
		long p1 = e.dev(1), p2 = e.dev(1), p3 = e.dev(1), p4 = e.dev(1);
		ASSERT_GE(p4, 0) << e.log;
		const u32 T = BPF_CGROUP_DEVICE;
		int base = enabled_count();

		EXPECT_EQ(e.attach(ga, p1, T, BPF_F_ALLOW_OVERRIDE | BPF_F_ALLOW_MULTI), -EINVAL);
		// Without flags the parent's one program may not be overridden below it.
		EXPECT_EQ(e.attach(ga, p1, T), 0);
		EXPECT_EQ(e.attach(gb, p2, T), -EPERM);
		EXPECT_EQ(e.attach(gb, p2, T, BPF_F_ALLOW_OVERRIDE), -EPERM);
		EXPECT_EQ(e.attach(gb, p2, T, BPF_F_ALLOW_MULTI), -EPERM);
		// The mode is fixed while a program is attached; without flags the new one replaces.
		EXPECT_EQ(e.attach(ga, p2, T, BPF_F_ALLOW_MULTI), -EPERM);
		EXPECT_EQ(e.attach(ga, p3, T), 0);
		EXPECT_EQ(e.query(ga, T, 4).ids, std::vector<u32>{env::id_of(p3)});
		// The child has nothing of its own, so replacing the parent's program must also rebuild
		// the child's array.
		EXPECT_EQ(env::effective("a/b", T), std::vector<u32>{env::id_of(p3)});
		// Two attaches succeeded, but p3 took the place of p1, so the count grew by one and not
		// two.
		EXPECT_EQ(enabled_count(), base + 1);
		// The one program goes whatever descriptor named it; then nothing is left.
		EXPECT_EQ(e.detach(ga, p1, T), 0);
		EXPECT_EQ(e.detach(ga, p1, T), -ENOENT);
		EXPECT_EQ(enabled_count(), base);

		// Override: the child's program replaces the parent's for the child's subtree only.
		EXPECT_EQ(e.attach(ga, p1, T, BPF_F_ALLOW_OVERRIDE), 0);
		// No flags are needed on the child: it is the parent's override mode that permits this
		// attach.
		EXPECT_EQ(e.attach(gb, p2, T), 0);
		EXPECT_EQ(env::effective("a", T), std::vector<u32>{env::id_of(p1)});
		EXPECT_EQ(env::effective("a/b", T), std::vector<u32>{env::id_of(p2)});
		// Once the child's own program is gone, its array falls back to the parent's p1, which
		// stayed attached all along.
		EXPECT_EQ(e.detach(gb, -1, T), 0);
		EXPECT_EQ(env::effective("a/b", T), std::vector<u32>{env::id_of(p1)});
		EXPECT_EQ(e.detach(ga, -1, T), 0);

		// Multi: both run, the child's first, and a group made later runs them at once.
		EXPECT_EQ(e.attach(ga, p1, T, BPF_F_ALLOW_MULTI), 0);
		EXPECT_EQ(e.attach(gb, p2, T, BPF_F_ALLOW_MULTI), 0);
		// A multi list holds a given program once; attaching p2 a second time is refused and
		// leaves the list as it was.
		EXPECT_EQ(e.attach(gb, p2, T, BPF_F_ALLOW_MULTI), -EINVAL);
		EXPECT_EQ(env::effective("a/b", T), (std::vector<u32>{env::id_of(p2), env::id_of(p1)}));
		// This group is created after the attaches, so its array has to be computed at creation
		// and not by a later attach.
		ASSERT_EQ(cgroup_test::cg_mkdir("a/b/n"), 0);
		EXPECT_EQ(env::effective("a/b/n", T), (std::vector<u32>{env::id_of(p2), env::id_of(p1)}));
		EXPECT_EQ(e.attach(gb, p3, T, BPF_F_ALLOW_MULTI), 0);
		EXPECT_EQ(e.attach(gb, p4, T, BPF_F_ALLOW_MULTI), 0);
		// One program on a and three on a/b make four. The programs that a/b/n inherits do not add
		// to the count.
		EXPECT_EQ(enabled_count(), base + 4);
		// In multi mode the program must be named. Naming p1 does not help either: it runs for a/b
		// but is attached to a, so detaching it from a/b finds nothing.
		EXPECT_EQ(e.detach(gb, -1, T), -EINVAL);
		EXPECT_EQ(e.detach(gb, p1, T), -ENOENT);

		// Three attached, room for one: one id, the count of three, and -ENOSPC.
		auto q = e.query(gb, T, 1);
		EXPECT_EQ(q.ret, -ENOSPC);
		EXPECT_EQ(q.cnt, 3u);
		EXPECT_EQ(q.flags, BPF_F_ALLOW_MULTI);
		EXPECT_EQ(q.ids, std::vector<u32>{env::id_of(p2)});
		// The effective list has four entries: the three of a/b in the order they were attached,
		// then the inherited p1.
		q = e.query(gb, T, 8, BPF_F_QUERY_EFFECTIVE);
		EXPECT_EQ(q.ret, 0);
		EXPECT_EQ(q.cnt, 4u);
		EXPECT_EQ(q.ids, (std::vector<u32>{env::id_of(p2), env::id_of(p3), env::id_of(p4), env::id_of(p1)}));
		// Room for none asks for the count alone, so it succeeds with 3 where room for one gave
		// -ENOSPC.
		q = e.query(gb, T, 0);
		EXPECT_EQ(q.ret, 0);
		EXPECT_EQ(q.cnt, 3u);

		for (long p : {p2, p3, p4})
			EXPECT_EQ(e.detach(gb, p, T), 0);
		EXPECT_EQ(e.detach(ga, p1, T), 0);
		EXPECT_EQ(enabled_count(), base);
		// The mode lasts only as long as something is attached: after the last detach the query
		// reports no flags, and another mode could be chosen.
		EXPECT_EQ(e.query(gb, T, 4).flags, 0u);
		for (long fd : {ga, gb, p1, p2, p3, p4})
			close_fd(fd);
		cgroup_test::remove_all({"a", "a/b", "a/b/n"});
	});
}

// A group takes 64 programs for one attach type. The 65 programs are loaded separately because the
// same one cannot be attached twice in multi mode.
TEST(CgroupBpf, SixtyFourProgramsAndTheSixtyFifth)
{
	with_env([](env &e) {
		ASSERT_EQ(cgroup_test::cg_mkdir("m"), 0);
		long g = e.group_fd("m");
		std::vector<long> progs;
		for (int i = 0; i < 65; i++)
			progs.push_back(e.dev(1));
		for (int i = 0; i < 64; i++)
			ASSERT_EQ(e.attach(g, progs[i], BPF_CGROUP_DEVICE, BPF_F_ALLOW_MULTI), 0) << i;
		EXPECT_EQ(e.attach(g, progs[64], BPF_CGROUP_DEVICE, BPF_F_ALLOW_MULTI), -E2BIG);
		// The refused attach must not show up in the count.
		EXPECT_EQ(e.query(g, BPF_CGROUP_DEVICE, 0).cnt, 64u);
		close_fd(g);
		// Removing the group gives every program back to its descriptor alone.
		cgroup_test::remove_all({"m"});
		// The removed group's programs are released from scheduled work, so reading the reference
		// counts before this flush could see them still held.
		flush_scheduled_work();
		for (long p : progs) {
			// The one reference left is the descriptor's own. This covers the 65th program too,
			// whose failed attach must have given back the reference it took.
			EXPECT_EQ(atomic_read(&env::prog_of(p)->aux->refcnt), 1);
			close_fd(p);
		}
	});
}

TEST(CgroupBpf, BadDescriptorsFlagsAndTypes)
{
	with_env([](env &e) {
		ASSERT_EQ(cgroup_test::cg_mkdir("x"), 0);
		long g = e.group_fd("x");
		long p = e.dev(1);
		long sysctl = e.load(BPF_PROG_TYPE_CGROUP_SYSCTL, ret(1));
		ASSERT_GE(sysctl, 0) << e.log;
		EXPECT_EQ(e.attach(g, p, BPF_CGROUP_DEVICE, 4), -EINVAL);
		EXPECT_EQ(e.attach(g, p, 23), -EINVAL);
		// A target that is not a group's directory, a program that is not one, a program of
		// another type.
		EXPECT_EQ(e.attach(p, p, BPF_CGROUP_DEVICE), -EBADF);
		// Descriptor 1000 is not open, and it gives the same error as an open descriptor of the
		// wrong kind.
		EXPECT_EQ(e.attach(1000, p, BPF_CGROUP_DEVICE), -EBADF);
		// A directory is an open file but not a program, so the error here is -EINVAL and not
		// -EBADF.
		EXPECT_EQ(e.attach(g, g, BPF_CGROUP_DEVICE), -EINVAL);
		EXPECT_EQ(e.attach(g, sysctl, BPF_CGROUP_DEVICE), -EINVAL);
		EXPECT_EQ(e.query(p, BPF_CGROUP_DEVICE, 1).ret, -EBADF);
		// Nothing was attached by the refused calls above, so there is nothing to detach.
		EXPECT_EQ(e.detach(g, p, BPF_CGROUP_DEVICE), -ENOENT);
		// The program refused at the device hook is accepted at its own, which shows that the
		// mismatch of types was the reason.
		EXPECT_EQ(e.attach(g, sysctl, BPF_CGROUP_SYSCTL), 0);
		EXPECT_EQ(e.detach(g, -1, BPF_CGROUP_SYSCTL), 0);
		for (long fd : {g, p, sysctl})
			close_fd(fd);
		cgroup_test::remove_all({"x"});
	});
}

// Context accesses each type's rules accept or refuse, with the log line of a refusal.
TEST(CgroupBpf, ContextRulesOfTheThreeTypes)
{
	// One program and the verdict expected at load. The field expected is the attach type passed
	// to the load, and log is a piece of the verifier's text, null for programs that must be
	// accepted.
	struct row {
		const char *what;
		u32 type, expected;
		insns p;
		bool ok;
		const char *log;
	};
	const u32 DEV = BPF_PROG_TYPE_CGROUP_DEVICE, SYS = BPF_PROG_TYPE_CGROUP_SYSCTL,
		  OPT = BPF_PROG_TYPE_CGROUP_SOCKOPT;
	// Context offsets used below. Device: access_type 0, major 4, and the end at 12. Sysctl: write
	// 0, file_pos 4, so a half-word at 6 is its second half. Socket option: sk 0, optval 8,
	// optval_end 16, level 24, optname 28, optlen 32, retval 36. Programs that return a loaded
	// field first AND it with 1 to keep R0 within 0 and 1.
	const std::vector<row> rows = {
		{"device write of major", DEV, 0,
		 {BPF_MOV64_IMM(BPF_REG_2, 0), BPF_STX_MEM(BPF_W, BPF_REG_1, BPF_REG_2, 4), BPF_MOV64_IMM(BPF_REG_0, 1),
		  BPF_EXIT_INSN()},
		 false, "invalid bpf_context access"},
		{"device byte of access_type", DEV, 0,
		 {BPF_LDX_MEM(BPF_B, BPF_REG_0, BPF_REG_1, 1), BPF_ALU64_IMM(BPF_AND, BPF_REG_0, 1), BPF_EXIT_INSN()},
		 true, nullptr},
		{"device byte of major", DEV, 0,
		 {BPF_LDX_MEM(BPF_B, BPF_REG_0, BPF_REG_1, 4), BPF_MOV64_IMM(BPF_REG_0, 1), BPF_EXIT_INSN()}, false,
		 "invalid bpf_context access"},
		{"device past the context", DEV, 0,
		 {BPF_LDX_MEM(BPF_W, BPF_REG_0, BPF_REG_1, 12), BPF_MOV64_IMM(BPF_REG_0, 1), BPF_EXIT_INSN()}, false,
		 "invalid bpf_context access"},
		{"device returning 2", DEV, 0, ret(2), false,
		 "At program exit the register R0 has value (0x2; 0x0) should have been in (0x0; 0x1)"},
		{"sysctl read of file_pos", SYS, 0,
		 {BPF_LDX_MEM(BPF_W, BPF_REG_0, BPF_REG_1, 4), BPF_ALU64_IMM(BPF_AND, BPF_REG_0, 1), BPF_EXIT_INSN()},
		 true, nullptr},
		{"sysctl half of file_pos", SYS, 0,
		 {BPF_LDX_MEM(BPF_H, BPF_REG_0, BPF_REG_1, 6), BPF_ALU64_IMM(BPF_AND, BPF_REG_0, 1), BPF_EXIT_INSN()},
		 true, nullptr},
		{"sysctl 2-byte write of file_pos", SYS, 0,
		 {BPF_MOV64_IMM(BPF_REG_2, 0), BPF_STX_MEM(BPF_H, BPF_REG_1, BPF_REG_2, 4), BPF_MOV64_IMM(BPF_REG_0, 1),
		  BPF_EXIT_INSN()},
		 false, "invalid bpf_context access"},
		{"sysctl 4-byte write of file_pos", SYS, 0,
		 {BPF_MOV64_IMM(BPF_REG_2, 0), BPF_STX_MEM(BPF_W, BPF_REG_1, BPF_REG_2, 4), BPF_MOV64_IMM(BPF_REG_0, 1),
		  BPF_EXIT_INSN()},
		 true, nullptr},
		{"sysctl write of write", SYS, 0,
		 {BPF_MOV64_IMM(BPF_REG_2, 0), BPF_STX_MEM(BPF_W, BPF_REG_1, BPF_REG_2, 0), BPF_MOV64_IMM(BPF_REG_0, 1),
		  BPF_EXIT_INSN()},
		 false, "invalid bpf_context access"},
		{"setsockopt write of retval", OPT, BPF_CGROUP_SETSOCKOPT,
		 {BPF_MOV64_IMM(BPF_REG_2, 0), BPF_STX_MEM(BPF_W, BPF_REG_1, BPF_REG_2, 36), BPF_MOV64_IMM(BPF_REG_0, 1),
		  BPF_EXIT_INSN()},
		 false, "invalid bpf_context access"},
		{"getsockopt write of level", OPT, BPF_CGROUP_GETSOCKOPT,
		 {BPF_MOV64_IMM(BPF_REG_2, 0), BPF_STX_MEM(BPF_W, BPF_REG_1, BPF_REG_2, 24), BPF_MOV64_IMM(BPF_REG_0, 1),
		  BPF_EXIT_INSN()},
		 false, "invalid bpf_context access"},
		{"getsockopt write of retval and optlen", OPT, BPF_CGROUP_GETSOCKOPT,
		 {BPF_MOV64_IMM(BPF_REG_2, 0), BPF_STX_MEM(BPF_W, BPF_REG_1, BPF_REG_2, 36),
		  BPF_STX_MEM(BPF_W, BPF_REG_1, BPF_REG_2, 32), BPF_MOV64_IMM(BPF_REG_0, 1), BPF_EXIT_INSN()},
		 true, nullptr},
		{"setsockopt write of level and optname", OPT, BPF_CGROUP_SETSOCKOPT,
		 {BPF_MOV64_IMM(BPF_REG_2, 0), BPF_STX_MEM(BPF_W, BPF_REG_1, BPF_REG_2, 24),
		  BPF_STX_MEM(BPF_W, BPF_REG_1, BPF_REG_2, 28), BPF_MOV64_IMM(BPF_REG_0, 1), BPF_EXIT_INSN()},
		 true, nullptr},
		{"setsockopt read of retval", OPT, BPF_CGROUP_SETSOCKOPT,
		 {BPF_LDX_MEM(BPF_W, BPF_REG_0, BPF_REG_1, 36), BPF_MOV64_IMM(BPF_REG_0, 1), BPF_EXIT_INSN()}, false,
		 "invalid bpf_context access"},
		// The option's bytes are packet-like: a bounded read passes, an unbounded one not.
		{"bounded read of optval", OPT, BPF_CGROUP_SETSOCKOPT,
		 {BPF_LDX_MEM(BPF_DW, BPF_REG_2, BPF_REG_1, 8), BPF_LDX_MEM(BPF_DW, BPF_REG_3, BPF_REG_1, 16),
		  BPF_MOV64_REG(BPF_REG_4, BPF_REG_2), BPF_ALU64_IMM(BPF_ADD, BPF_REG_4, 4),
		  BPF_JMP_REG(BPF_JGT, BPF_REG_4, BPF_REG_3, 1), BPF_LDX_MEM(BPF_W, BPF_REG_5, BPF_REG_2, 0),
		  BPF_MOV64_IMM(BPF_REG_0, 1), BPF_EXIT_INSN()},
		 true, nullptr},
		{"bounded store into optval", OPT, BPF_CGROUP_GETSOCKOPT,
		 {BPF_LDX_MEM(BPF_DW, BPF_REG_2, BPF_REG_1, 8), BPF_LDX_MEM(BPF_DW, BPF_REG_3, BPF_REG_1, 16),
		  BPF_MOV64_REG(BPF_REG_6, BPF_REG_2), BPF_ALU64_IMM(BPF_ADD, BPF_REG_6, 4),
		  BPF_JMP_REG(BPF_JGT, BPF_REG_6, BPF_REG_3, 1), BPF_ST_MEM(BPF_W, BPF_REG_2, 0, 12345),
		  BPF_MOV64_IMM(BPF_REG_0, 1), BPF_EXIT_INSN()},
		 true, nullptr},
		{"unbounded read of optval", OPT, BPF_CGROUP_SETSOCKOPT,
		 {BPF_LDX_MEM(BPF_DW, BPF_REG_2, BPF_REG_1, 8), BPF_LDX_MEM(BPF_W, BPF_REG_5, BPF_REG_2, 0),
		  BPF_MOV64_IMM(BPF_REG_0, 1), BPF_EXIT_INSN()},
		 false, "invalid access to packet"},
		// The socket view reads its fields and nothing past them.
		{"read through sk", OPT, BPF_CGROUP_SETSOCKOPT,
		 {BPF_LDX_MEM(BPF_DW, BPF_REG_2, BPF_REG_1, 0), BPF_LDX_MEM(BPF_W, BPF_REG_5, BPF_REG_2, 0),
		  BPF_MOV64_IMM(BPF_REG_0, 1), BPF_EXIT_INSN()},
		 true, nullptr},
		{"read past the socket view", OPT, BPF_CGROUP_SETSOCKOPT,
		 {BPF_LDX_MEM(BPF_DW, BPF_REG_2, BPF_REG_1, 0), BPF_LDX_MEM(BPF_W, BPF_REG_5, BPF_REG_2, 76),
		  BPF_MOV64_IMM(BPF_REG_0, 1), BPF_EXIT_INSN()},
		 false, "invalid sock access"},
		{"tcp_sock helper", OPT, BPF_CGROUP_SETSOCKOPT,
		 {BPF_LDX_MEM(BPF_DW, BPF_REG_1, BPF_REG_1, 0), BPF_EMIT_CALL_IMM(BPF_FUNC_tcp_sock),
		  BPF_MOV64_IMM(BPF_REG_0, 1), BPF_EXIT_INSN()},
		 false, "unknown func"},
		{"sysctl helper in a device program", DEV, 0,
		 {BPF_EMIT_CALL_IMM(BPF_FUNC_sysctl_get_name), BPF_MOV64_IMM(BPF_REG_0, 1), BPF_EXIT_INSN()}, false,
		 "unknown func"},
	};
	with_env([&](env &e) {
		for (const row &r : rows) {
			// The log is requested for accepted rows as well, so an unexpected refusal prints its
			// reason.
			long fd = e.load(r.type, r.p, r.expected, true);
			if (r.ok) {
				EXPECT_GE(fd, 0) << r.what << "\n" << e.log;
			} else {
				EXPECT_LT(fd, 0) << r.what << "\n" << e.log;
				// The text is checked besides the error, since a program refused for some
				// unrelated reason would otherwise pass as a correct refusal.
				EXPECT_NE(e.log.find(r.log), std::string::npos) << r.what << "\n" << e.log;
			}
			// Tests the descriptor and not r.ok, so a program accepted against expectation is
			// closed too.
			if (fd >= 0)
				close_fd(fd);
		}
		// A socket-option program must name its hook at load.
		EXPECT_EQ(e.load(OPT, ret(1), BPF_CGROUP_DEVICE), -EINVAL);
	});
}

char tcp_mem_value[16];
// The empty second row ends the table.
struct ctl_table tcp_mem_rows[] = {
	{"tcp_mem", tcp_mem_value, sizeof(tcp_mem_value), 0644, nullptr, proc_dostring},
	{},
};

// Passes pointers as the u64 values a program's registers would hold and sets the unused fifth
// argument to 0. The result is unsigned, so callers cast it to long before comparing it with a
// negative error.
u64 call4(u64 (*fn)(u64, u64, u64, u64, u64), const void *ctx, void *buf, u64 len, u64 flags = 0)
{
	return fn((u64)(unsigned long)ctx, (u64)(unsigned long)buf, len, flags, 0);
}

TEST(CgroupBpf, SysctlHelpers)
{
	with_env([](env &) {
		struct ctl_table_header *h = register_sysctl("net/ipv4", tcp_mem_rows);
		ASSERT_NE(h, nullptr);
		// The context is filled by hand. The header supplies the directory part of the name and
		// the table row the last part.
		struct bpf_sysctl_kern ctx = {};
		ctx.head = h;
		ctx.table = &tcp_mem_rows[0];
		char buf[32];
		// The fill of x shows afterwards which bytes a helper wrote and where it stopped.
		memset(buf, 'x', sizeof(buf));
		// The length leaves out the terminator: 8 for net/ipv4, 1 for the slash and 7 for tcp_mem
		// make 16.
		EXPECT_EQ((long)call4(bpf_sysctl_get_name, &ctx, buf, 32), 16);
		EXPECT_STREQ(buf, "net/ipv4/tcp_mem");
		memset(buf, 'x', sizeof(buf));
		EXPECT_EQ((long)call4(bpf_sysctl_get_name, &ctx, buf, 32, BPF_F_SYSCTL_BASE_NAME), 7);
		EXPECT_STREQ(buf, "tcp_mem");
		// Too small, at the edge: 17 bytes hold the path and its terminator, 16 do not.
		memset(buf, 'x', sizeof(buf));
		EXPECT_EQ((long)call4(bpf_sysctl_get_name, &ctx, buf, 4), -E2BIG);
		// A buffer of 4 gets a cut name with its terminator in the last byte, and the byte past
		// the given length stays untouched.
		EXPECT_EQ(buf[3], '\0');
		EXPECT_EQ(buf[4], 'x');
		EXPECT_EQ((long)call4(bpf_sysctl_get_name, &ctx, buf, 17), 16);
		EXPECT_EQ((long)call4(bpf_sysctl_get_name, &ctx, buf, 16), -E2BIG);
		EXPECT_EQ((long)call4(bpf_sysctl_get_name, &ctx, buf, 8, BPF_F_SYSCTL_BASE_NAME), 7);
		EXPECT_EQ((long)call4(bpf_sysctl_get_name, &ctx, buf, 7, BPF_F_SYSCTL_BASE_NAME), -E2BIG);
		EXPECT_EQ((long)call4(bpf_sysctl_get_name, &ctx, nullptr, 8), -EINVAL);
		// A length of 0 leaves no room even for a terminator, so it counts as too small, while a
		// null buffer is an invalid argument.
		EXPECT_EQ((long)call4(bpf_sysctl_get_name, &ctx, buf, 0, BPF_F_SYSCTL_BASE_NAME), -E2BIG);
		// Without a header there is no directory to put before the name, so the full path cannot
		// be given.
		struct bpf_sysctl_kern headless = ctx;
		headless.head = nullptr;
		EXPECT_EQ((long)call4(bpf_sysctl_get_name, &headless, buf, 32), -EINVAL);

		char cur[] = "1\n";
		ctx.cur_val = cur;
		// The length counts the newline but not the terminator.
		ctx.cur_len = 2;
		memset(buf, 'x', sizeof(buf));
		EXPECT_EQ((long)call4(bpf_sysctl_get_current_value, &ctx, buf, 8), 2);
		// The helper clears the rest of the buffer up to the given length: two value bytes, six
		// zeros, and the ninth byte still x.
		EXPECT_EQ(std::string(buf, 9), std::string("1\n\0\0\0\0\0\0x", 9));
		// Exactly the value's size: terminated at the last byte and too big.
		memset(buf, 'x', sizeof(buf));
		EXPECT_EQ((long)call4(bpf_sysctl_get_current_value, &ctx, buf, 2), -E2BIG);
		EXPECT_EQ(std::string(buf, 3), std::string("1\0x", 3));
		// Three bytes are the least that hold the two value bytes and a terminator.
		EXPECT_EQ((long)call4(bpf_sysctl_get_current_value, &ctx, buf, 3), 2);
		EXPECT_EQ((long)call4(bpf_sysctl_get_current_value, &ctx, nullptr, 8), -EINVAL);
		EXPECT_EQ((long)call4(bpf_sysctl_get_current_value, &ctx, buf, 0), -E2BIG);
		ctx.cur_len = 0;
		memset(buf, 'x', sizeof(buf));
		EXPECT_EQ((long)call4(bpf_sysctl_get_current_value, &ctx, buf, 8), -EINVAL);
		// Even when there is no current value the whole buffer is cleared, so a program never
		// reads stale bytes from it.
		EXPECT_EQ(std::string(buf, 9), std::string(8, '\0') + "x");

		// A read has no new value to give or to set.
		memset(buf, 'x', sizeof(buf));
		EXPECT_EQ((long)call4(bpf_sysctl_get_new_value, &ctx, buf, 8), -EINVAL);
		EXPECT_EQ(std::string(buf, 9), std::string(8, '\0') + "x");
		EXPECT_EQ((long)call4(bpf_sysctl_set_new_value, &ctx, buf, 8), -EINVAL);

		std::vector<char> new_val(4096, 0);
		char written[] = "12";
		memcpy(new_val.data(), written, 2);
		// Only now does the context describe a write; the same two helpers refused it above while
		// write was 0.
		ctx.write = 1;
		ctx.new_val = new_val.data();
		ctx.new_len = 2;
		EXPECT_EQ((long)call4(bpf_sysctl_get_new_value, &ctx, buf, 8), 2);
		std::vector<char> big(4096, 'a');
		// The new value needs room for a terminator within 4096 bytes, so 4095 is the longest
		// accepted. The refusal must leave new_updated at 0, since that field marks a replaced
		// value.
		EXPECT_EQ((long)call4(bpf_sysctl_set_new_value, &ctx, big.data(), 4096), -E2BIG);
		EXPECT_EQ(ctx.new_updated, 0);
		EXPECT_EQ((long)call4(bpf_sysctl_set_new_value, &ctx, big.data(), 4095), 0);
		EXPECT_EQ(ctx.new_len, 4095u);
		EXPECT_EQ(ctx.new_updated, 1);
		EXPECT_EQ((long)call4(bpf_sysctl_set_new_value, &ctx, nullptr, 4), -EINVAL);
		EXPECT_EQ((long)call4(bpf_sysctl_set_new_value, &ctx, big.data(), 0), -EINVAL);
		unregister_sysctl_table(h);
	});
}

// A program that counts its runs in its attachment's storage.
insns counting(long map_fd)
{
	// R0 comes back as the address of the storage value, and the atomic add works on its first 8
	// bytes, so the map's values must be at least that long. These tests only load and attach the
	// program; loading it is what ties the map to it.
	return {BPF_LD_MAP_FD(BPF_REG_1, (int)map_fd),
		BPF_MOV64_IMM(BPF_REG_2, 0),
		BPF_EMIT_CALL_IMM(BPF_FUNC_get_local_storage),
		BPF_MOV64_IMM(BPF_REG_1, 1),
		BPF_STX_XADD(BPF_DW, BPF_REG_0, BPF_REG_1, 0),
		BPF_MOV64_IMM(BPF_REG_0, 1),
		BPF_EXIT_INSN()};
}

// The 16-byte key of a storage map: group id and attach type, with the padding spelled out so that
// the whole key has a defined value.
struct storage_key {
	u64 id;
	u32 type, pad;
};

TEST(CgroupBpf, StorageMapsCreationElementsAndCharges)
{
	with_env([](env &e) {
		const u32 S = BPF_MAP_TYPE_CGROUP_STORAGE, P = BPF_MAP_TYPE_PERCPU_CGROUP_STORAGE;
		EXPECT_EQ(e.c.create(S, 8, 8, 0), -EINVAL);
		EXPECT_EQ(e.c.create(S, 16, 8, 1), -EINVAL);
		// Values run from 1 to 4096 bytes: 0 is invalid, 4097 is too big, and 4096 itself is
		// accepted just below.
		EXPECT_EQ(e.c.create(S, 16, 0, 0), -EINVAL);
		EXPECT_EQ(e.c.create(S, 16, 4097, 0), -E2BIG);
		long at_page = e.c.create(S, 16, 4096, 0);
		EXPECT_GE(at_page, 0);
		close_fd(at_page);
		EXPECT_EQ(e.c.create(S, 16, 8, 0, BPF_F_RDONLY_PROG | BPF_F_WRONLY_PROG), -EINVAL);

		long map = e.c.create(S, 16, 8, 0);
		ASSERT_GE(map, 0);
		long p1 = e.load(BPF_PROG_TYPE_CGROUP_DEVICE, counting(map), 0, true);
		ASSERT_GE(p1, 0) << e.log;
		// One map serves one program.
		EXPECT_EQ(e.load(BPF_PROG_TYPE_CGROUP_DEVICE, counting(map), 0, true), -EBUSY);
		EXPECT_NE(e.log.find("only one cgroup storage of each type is allowed"), std::string::npos) << e.log;

		ASSERT_EQ(cgroup_test::cg_mkdir("s"), 0);
		ASSERT_EQ(cgroup_test::cg_mkdir("t"), 0);
		long gs = e.group_fd("s"), gt = e.group_fd("t");
		struct bpf_map *m = map_of(map);
		u32 pages = m->memory.pages;
		EXPECT_EQ(e.attach(gs, p1, BPF_CGROUP_DEVICE), 0);
		// Attaching is what creates the element, and its memory is charged to the map: 88 + 16 + 8
		// = 112 bytes round up to one page.
		EXPECT_EQ(m->memory.pages, pages + 1);
		storage_key key = {cgroup_ino(cgroup_test::group("s")), BPF_CGROUP_DEVICE, 0};
		storage_key other = {cgroup_ino(cgroup_test::group("t")), BPF_CGROUP_DEVICE, 0};
		u64 v = 0;
		EXPECT_EQ(e.c.elem(BPF_MAP_LOOKUP_ELEM, map, &key, 16, &v, 8), 0);
		EXPECT_EQ(v, 0u);
		v = 41;
		EXPECT_EQ(e.c.elem(BPF_MAP_UPDATE_ELEM, map, &key, 16, &v, 8), 0);
		// An element exists exactly as long as its attachment. User space can replace its value
		// but not create or delete it, so BPF_NOEXIST and delete are invalid, and the key of t,
		// which has no attachment yet, is not found.
		EXPECT_EQ(e.c.elem(BPF_MAP_UPDATE_ELEM, map, &key, 16, &v, 8, BPF_NOEXIST), -EINVAL);
		EXPECT_EQ(e.c.elem(BPF_MAP_UPDATE_ELEM, map, &key, 16, &v, 8, BPF_F_LOCK), -EINVAL);
		EXPECT_EQ(e.c.elem(BPF_MAP_UPDATE_ELEM, map, &other, 16, &v, 8), -ENOENT);
		EXPECT_EQ(e.c.elem(BPF_MAP_DELETE_ELEM, map, &key, 16, nullptr, 0), -EINVAL);
		v = 0;
		EXPECT_EQ(e.c.elem(BPF_MAP_LOOKUP_ELEM, map, &key, 16, &v, 8), 0);
		// Still 41: none of the refused calls above changed the value.
		EXPECT_EQ(v, 41u);
		// The walk: the one key, then nothing after it.
		storage_key next = {};
		EXPECT_EQ(e.c.elem(BPF_MAP_GET_NEXT_KEY, map, nullptr, 16, &next, 16), 0);
		EXPECT_EQ(next.id, key.id);
		EXPECT_EQ(next.type, (u32)BPF_CGROUP_DEVICE);
		EXPECT_EQ(e.c.elem(BPF_MAP_GET_NEXT_KEY, map, &key, 16, &next, 16), -ENOENT);
		EXPECT_EQ(e.attach(gt, p1, BPF_CGROUP_DEVICE), 0);
		EXPECT_EQ(e.c.elem(BPF_MAP_GET_NEXT_KEY, map, nullptr, 16, &next, 16), 0);
		// The newest element comes first, so the walk gives t, then s, then ends.
		EXPECT_EQ(next.id, other.id);
		EXPECT_EQ(e.c.elem(BPF_MAP_GET_NEXT_KEY, map, &other, 16, &next, 16), 0);
		EXPECT_EQ(next.id, key.id);
		EXPECT_EQ(e.c.elem(BPF_MAP_GET_NEXT_KEY, map, &key, 16, &next, 16), -ENOENT);
		EXPECT_EQ(e.detach(gt, p1, BPF_CGROUP_DEVICE), 0);
		// Detaching removes the element at once, so its key is unknown again.
		EXPECT_EQ(e.c.elem(BPF_MAP_UPDATE_ELEM, map, &other, 16, &v, 8), -ENOENT);
		// Taken after t was detached, so of the elements only the one of s is still charged, and
		// its removal should lower the number by exactly one page.
		long locked = atomic_long_read(&current_user()->locked_vm);
		// Removing the group releases its element and the charge.
		close_fd(gs);
		cgroup_test::remove_all({"s"});
		// Releasing the group's element goes through scheduled work and RCU callbacks, so both are
		// waited for before the charges are read.
		flush_scheduled_work();
		rcu_barrier();
		EXPECT_EQ(m->memory.pages, pages);
		EXPECT_EQ(atomic_long_read(&current_user()->locked_vm), locked - 1);
		EXPECT_EQ(e.c.elem(BPF_MAP_GET_NEXT_KEY, map, nullptr, 16, &next, 16), -ENOENT);
		close_fd(p1);
		close_fd(map);

		// The charge of an element: 88 + 16 + value bytes, in pages.
		for (auto [size, want] : {std::pair<u32, u32>{3992, 1}, {3993, 2}}) {
			long sm = e.c.create(S, 16, size, 0);
			long sp = e.load(BPF_PROG_TYPE_CGROUP_DEVICE, counting(sm), 0, true);
			ASSERT_GE(sp, 0) << e.log;
			u32 before = map_of(sm)->memory.pages;
			EXPECT_EQ(e.attach(gt, sp, BPF_CGROUP_DEVICE), 0);
			// With 3992 value bytes the sum is 4096, exactly one page; 3993 gives 4097 and so two.
			EXPECT_EQ(map_of(sm)->memory.pages - before, want) << size;
			EXPECT_EQ(e.detach(gt, sp, BPF_CGROUP_DEVICE), 0);
			// An explicit detach gives the charge back without any flush, unlike the removal of a
			// group above.
			EXPECT_EQ(map_of(sm)->memory.pages, before);
			close_fd(sp);
			close_fd(sm);
		}

		// Per CPU: a 12-byte value takes 16 bytes on each CPU, read and written in CPU order.
		long pm = e.c.create(P, 16, 12, 0);
		ASSERT_GE(pm, 0);
		long pp = e.load(BPF_PROG_TYPE_CGROUP_DEVICE, counting(pm), 0, true);
		ASSERT_GE(pp, 0) << e.log;
		EXPECT_EQ(e.attach(gt, pp, BPF_CGROUP_DEVICE), 0);
		u32 ncpu = num_possible_cpus();
		// Each CPU's 12 bytes are rounded up to 16. The result buffer starts as 0xee so that
		// equality shows the lookup filled all of it, padding included.
		std::vector<u8> all(16 * ncpu), back(16 * ncpu, 0xee);
		for (size_t i = 0; i < all.size(); i++)
			all[i] = (u8)i;
		EXPECT_EQ(e.c.elem(BPF_MAP_UPDATE_ELEM, pm, &other, 16, all.data(), all.size(), BPF_NOEXIST), -EINVAL);
		EXPECT_EQ(e.c.elem(BPF_MAP_UPDATE_ELEM, pm, &other, 16, all.data(), all.size()), 0);
		EXPECT_EQ(e.c.elem(BPF_MAP_LOOKUP_ELEM, pm, &other, 16, back.data(), back.size()), 0);
		EXPECT_EQ(back, all);
		// Goes to the attachment's own storage to check the placement itself, since a lookup alone
		// would not notice an update and a read that agree on a wrong order.
		struct list_head *progs = &cgroup_test::group("t")->bpf.progs[BPF_CGROUP_DEVICE];
		struct bpf_cgroup_storage *st = list_empty(progs) ? nullptr
								  : list_first_entry(progs, struct bpf_prog_list, node)
									    ->storage[BPF_CGROUP_STORAGE_PERCPU];
		ASSERT_NE(st, nullptr);
		// Bytes 16 to 31 of the user buffer belong to CPU 1, so the test needs at least two
		// possible CPUs.
		EXPECT_EQ(memcmp(per_cpu_ptr(st->percpu_buf, 1), all.data() + 16, 16), 0);
		EXPECT_EQ(e.detach(gt, pp, BPF_CGROUP_DEVICE), 0);
		EXPECT_EQ(e.c.elem(BPF_MAP_LOOKUP_ELEM, pm, &other, 16, back.data(), back.size()), -ENOENT);
		close_fd(pp);
		close_fd(pm);
		close_fd(gt);
		cgroup_test::remove_all({"t"});
	});
}

} // namespace
