// The probe decoder and simulators. Every instruction word comes from llvm-mc; the
// simulators are held to stated results and, where the host's A64 interpreter models the
// instruction, to the interpreter for random registers and flags.
#include <random>

#include "a64_interp.h"
#include "llvm_mc.h"

#include "../../../mm/tests/tmpfs_fixture.h"

#include <asm/ptrace.h>
#include <asm/uprobes.h>
#include <ombri/mm_struct.h>
#include <ombri/signal.h>
#include <ombri/signal_struct.h>
#include <ombri/uprobes.h>
#include <uapi/ombri/siginfo.h>
#include <uapi/ombri/signal.h>

#include "../kernel/probes/decode-insn.h"
#include "../kernel/probes/simulate-insn.h"

namespace {

// Checks how A64 words are sorted into simulated, stepped or rejected, and what the simulators do
// to a pt_regs. The decode tests hand words to probe_insn_classify and to
// arch_uprobe_analyze_insn, whose answers must agree. The simulator tests all go through
// simulate(), which asks the decoder for the handler first, so a wrong class fails them as well.
// Table rows and assembled words are paired by index, so both must keep the same order and length.
// The literal loads run apart, inside in_process, since they need a user window and a current task
// that can take a signal.
struct decode_row {
	const char *text;
	enum probe_insn_class cls;
	probes_handler_t *handler; // for simulated ones
};

const std::vector<decode_row> kDecode = {
	// Instructions whose effect depends on their own address: simulated.
	{"adrp x0, #4096", PROBE_INSN_SIMULATE, probe_sim_adr},
	{"adr x1, #-16", PROBE_INSN_SIMULATE, probe_sim_adr},
	{"b #8", PROBE_INSN_SIMULATE, probe_sim_branch},
	{"bl #-8", PROBE_INSN_SIMULATE, probe_sim_branch},
	{"b.eq #12", PROBE_INSN_SIMULATE, probe_sim_bcond},
	{"b.nv #12", PROBE_INSN_SIMULATE, probe_sim_bcond},
	{"cbz w1, #8", PROBE_INSN_SIMULATE, probe_sim_cbz},
	{"cbz x1, #8", PROBE_INSN_SIMULATE, probe_sim_cbz},
	{"cbnz w2, #-4", PROBE_INSN_SIMULATE, probe_sim_cbz},
	{"cbnz x2, #-4", PROBE_INSN_SIMULATE, probe_sim_cbz},
	{"tbz x3, #33, #8", PROBE_INSN_SIMULATE, probe_sim_tbz},
	{"tbnz w3, #5, #8", PROBE_INSN_SIMULATE, probe_sim_tbz},
	{"br x2", PROBE_INSN_SIMULATE, probe_sim_branch_reg},
	{"blr x2", PROBE_INSN_SIMULATE, probe_sim_branch_reg},
	{"ret", PROBE_INSN_SIMULATE, probe_sim_branch_reg},
	{"ret x3", PROBE_INSN_SIMULATE, probe_sim_branch_reg},
	{"ldr w4, #8", PROBE_INSN_SIMULATE, probe_sim_ldr_literal},
	{"ldr x4, #-8", PROBE_INSN_SIMULATE, probe_sim_ldr_literal},
	{"ldrsw x5, #8", PROBE_INSN_SIMULATE, probe_sim_ldrsw_literal},
	// Position-independent instructions: stepped from a slot.
	{"nop", PROBE_INSN_STEP, nullptr},
	{"add x0, x1, x2", PROBE_INSN_STEP, nullptr},
	{"ldr x0, [x1, x2]", PROBE_INSN_STEP, nullptr},
	{"str w3, [sp, #16]", PROBE_INSN_STEP, nullptr},
	{"mrs x0, tpidr_el0", PROBE_INSN_STEP, nullptr},
	{"hint #34", PROBE_INSN_STEP, nullptr},
	{"isb", PROBE_INSN_STEP, nullptr},
	{"ldadd x0, x1, [x2]", PROBE_INSN_STEP, nullptr},
	// Neither: exclusives, PSTATE and DAIF, exception generation and return, the hints
	// with an effect, the literal loads no simulator covers, and the other branches to a
	// register.
	{"ldxr x0, [x1]", PROBE_INSN_REJECTED, nullptr},
	{"stxr w0, x1, [x2]", PROBE_INSN_REJECTED, nullptr},
	{"ldaxr w0, [x1]", PROBE_INSN_REJECTED, nullptr},
	{"mrs x0, daif", PROBE_INSN_REJECTED, nullptr},
	{"msr daifset, #2", PROBE_INSN_REJECTED, nullptr},
	{"msr tpidr_el0, x0", PROBE_INSN_REJECTED, nullptr},
	{"svc #0", PROBE_INSN_REJECTED, nullptr},
	{"brk #5", PROBE_INSN_REJECTED, nullptr},
	{"brk #0", PROBE_INSN_REJECTED, nullptr},
	{"eret", PROBE_INSN_REJECTED, nullptr},
	{"wfi", PROBE_INSN_REJECTED, nullptr},
	{"wfe", PROBE_INSN_REJECTED, nullptr},
	{"yield", PROBE_INSN_REJECTED, nullptr},
	{"sev", PROBE_INSN_REJECTED, nullptr},
	{"sevl", PROBE_INSN_REJECTED, nullptr},
	{"prfm pldl1keep, #8", PROBE_INSN_REJECTED, nullptr},
	{"ldr q0, #8", PROBE_INSN_REJECTED, nullptr},
	{"braa x1, x2", PROBE_INSN_REJECTED, nullptr},
	{"blraaz x1", PROBE_INSN_REJECTED, nullptr},
	{"retaa", PROBE_INSN_REJECTED, nullptr},
};

// Keeps the order of the rows, so that word i from assemble() belongs to row i.
std::vector<Encoded> texts(const std::vector<decode_row> &rows)
{
	std::vector<Encoded> out;
	for (const auto &r : rows)
		out.push_back({r.text, 0});
	return out;
}

u32 word_of(const char *text) { return assemble({{text, 0}}, "+lse,+pauth")[0]; }

// There is one static mm, wiped on each call: a second call changes what an earlier result points
// to, so use the pointer before calling again. Everything but task_size is zero.
struct mm_struct *mm_of_task_size(unsigned long task_size)
{
	static struct mm_struct mm;
	memset(&mm, 0, sizeof(mm));
	mm.task_size = task_size;
	return &mm;
}

TEST(UprobeDecode, EachInstructionGetsItsClassAndSimulator)
{
	// The ldadd row needs +lse; braa, blraaz and retaa need +pauth.
	std::vector<u32> words = assemble(texts(kDecode), "+lse,+pauth");
	ASSERT_EQ(words.size(), kDecode.size());
	for (size_t i = 0; i < kDecode.size(); i++) {
		// The handler starts as a non-null dummy, so the nullptr expected for stepped and rejected
		// rows is only met if the decoder writes it.
		struct arch_probe_insn api = {reinterpret_cast<probes_handler_t *>(1)};
		EXPECT_EQ(probe_insn_classify(words[i], &api), kDecode[i].cls) << kDecode[i].text;
		EXPECT_EQ(api.handler, kDecode[i].handler) << kDecode[i].text;

		// What a probe registration sees: refused ones are -EINVAL, the rest analysed.
		struct arch_uprobe au = {};
		memcpy(au.insn, &words[i], 4);
		// Starts as the opposite of the expected value, so an analysis that forgets to set the
		// flag fails for stepped and simulated rows alike.
		au.simulate = kDecode[i].cls != PROBE_INSN_SIMULATE;
		int want = kDecode[i].cls == PROBE_INSN_REJECTED ? -EINVAL : 0;
		// The address is aligned and the address space is 48 bits wide, so only the instruction
		// itself can cause a refusal.
		EXPECT_EQ(arch_uprobe_analyze_insn(&au, mm_of_task_size(1UL << 48), 0x400000), want) << kDecode[i].text;
		// A refused probe is judged by its return value alone; the flag is not looked at.
		if (!want)
			EXPECT_EQ(au.simulate, kDecode[i].cls == PROBE_INSN_SIMULATE) << kDecode[i].text;
	}
}

TEST(UprobeDecode, AddressAndAddressSpaceChecks)
{
	// A nop is accepted as an instruction, so the results below depend on the address and the task
	// size only.
	struct arch_uprobe au = {};
	u32 nop = word_of("nop");
	memcpy(au.insn, &nop, 4);
	// Offsets 1, 2 and 3 from a word boundary give -EINVAL. Where both checks fail, the address
	// space wins: 0x400002 with task size 0xfffff000 is -EOPNOTSUPP. A task size of exactly
	// 0x100000000 already counts as 64-bit.
	struct {
		unsigned long task_size, addr;
		int want;
	} cases[] = {
		{1UL << 48, 0x400000, 0},
		{1UL << 48, 0x400004, 0},
		{1UL << 48, 0x400002, -EINVAL},
		{1UL << 48, 0x400001, -EINVAL},
		{1UL << 39, 0x400003, -EINVAL},
		// A 32-bit address space runs no A64 code, aligned or not.
		{0xfffff000UL, 0x400000, -EOPNOTSUPP},
		{0xfffff000UL, 0x400002, -EOPNOTSUPP},
		{0x100000000UL, 0x400000, 0},
	};
	for (const auto &c : cases)
		EXPECT_EQ(arch_uprobe_analyze_insn(&au, mm_of_task_size(c.task_size), c.addr), c.want)
			<< std::hex << c.task_size << " " << c.addr;
}

// ---- simulators ----

struct sim_row {
	const char *text;
	// Where the instruction is taken to sit: it goes into regs.pc and is also passed to the
	// simulator.
	unsigned long addr;
	std::vector<std::pair<unsigned, u64>> in; // registers set before
	// Must come out unchanged. It is 0 in every row, as the flags have a test of their own.
	u64 pstate;
	u64 pc;                                   // expected PC after
	std::vector<std::pair<unsigned, u64>> out; // registers expected after (the rest unchanged)
};

// The low bits are free for the register number, x5 being 0x5a5a000000000005, so each register
// differs and a write to the wrong one shows.
constexpr u64 kPattern = 0x5a5a000000000000ULL;

// ADRP drops the low 12 bits of the address first: from 0x400ffc, 0x400000 + 0x1000 = 0x401000,
// the same as from 0x400000. ADR keeps them: 0x1000 + 5 = 0x1005. For the bit tests, 0x200000000
// is bit 33 alone, while 0x1fdffffffff has bits 0 to 40 set except 33, so looking at a
// neighbouring bit gives the wrong branch.
const std::vector<sim_row> kSim = {
	{"adrp x0, #4096", 0x400ffc, {}, 0, 0x401000, {{0, 0x401000}}},
	{"adrp x0, #4096", 0x400000, {}, 0, 0x400004, {{0, 0x401000}}},
	{"adrp x7, #-8192", 0x7fff1234, {}, 0, 0x7fff1238, {{7, 0x7ffef000}}},
	{"adr x1, #-16", 0x1000, {}, 0, 0x1004, {{1, 0xff0}}},
	{"adr x1, #5", 0x1000, {}, 0, 0x1004, {{1, 0x1005}}},
	{"b #8", 0x400000, {}, 0, 0x400008, {}},
	{"b #-8", 0x400010, {}, 0, 0x400008, {}},
	{"bl #8", 0x400000, {}, 0, 0x400008, {{30, 0x400004}}},
	{"bl #-0x400000", 0x400000, {}, 0, 0, {{30, 0x400004}}},
	// Only the low 32 bits count for the 32-bit forms.
	{"cbz w1, #8", 0x1000, {{1, 0x100000000ULL}}, 0, 0x1008, {}},
	{"cbz x1, #8", 0x1000, {{1, 0x100000000ULL}}, 0, 0x1004, {}},
	{"cbnz w1, #8", 0x1000, {{1, 0x100000000ULL}}, 0, 0x1004, {}},
	{"cbnz x1, #8", 0x1000, {{1, 0x100000000ULL}}, 0, 0x1008, {}},
	{"cbz x1, #-4", 0x1000, {{1, 0}}, 0, 0xffc, {}},
	{"tbz x3, #33, #8", 0x1000, {{3, 0x200000000ULL}}, 0, 0x1004, {}},
	{"tbz x3, #33, #8", 0x1000, {{3, 0x100000000ULL}}, 0, 0x1008, {}},
	{"tbnz x3, #33, #8", 0x1000, {{3, 0x200000000ULL}}, 0, 0x1008, {}},
	{"tbnz x3, #33, #8", 0x1000, {{3, 0x1fdffffffffULL}}, 0, 0x1004, {}},
	{"tbnz w3, #0, #-8", 0x1000, {{3, 1}}, 0, 0xff8, {}},
	{"br x2", 0x1000, {{2, 0x5000}}, 0, 0x5000, {}},
	{"blr x2", 0x400000, {{2, 0x5000}}, 0, 0x5000, {{30, 0x400004}}},
	// The target is the old link: read before the link is written.
	{"blr x30", 0x400000, {{30, 0x7000}}, 0, 0x7000, {{30, 0x400004}}},
	{"ret", 0x1000, {{30, 0x9000}}, 0, 0x9000, {}},
	{"ret x3", 0x1000, {{3, 0x8000}}, 0, 0x8000, {}},
	// Register 31 reads as zero.
	{"ret xzr", 0x1000, {}, 0, 0, {}},
	{"br xzr", 0x1000, {}, 0, 0, {}},
};

void fill(struct pt_regs *regs)
{
	// Leaves pc and pstate at zero for callers that do not set them.
	memset(regs, 0, sizeof(*regs));
	for (unsigned i = 0; i < 31; i++)
		regs->regs[i] = kPattern | i;
	regs->sp = kPattern | 31;
}

// Runs the simulator the decoder picks for the word.
void simulate(u32 word, unsigned long addr, struct pt_regs *regs)
{
	struct arch_probe_insn api = {};
	// A failed ASSERT returns from this helper only; the caller goes on with regs untouched.
	ASSERT_EQ(probe_insn_classify(word, &api), PROBE_INSN_SIMULATE);
	ASSERT_NE(api.handler, nullptr);
	api.handler(word, (long)addr, regs);
}

TEST(UprobeSimulate, RegistersAndPcAfterEachInstruction)
{
	std::vector<Encoded> t;
	for (const auto &r : kSim)
		t.push_back({r.text, 0});
	std::vector<u32> words = assemble(t);
	ASSERT_EQ(words.size(), kSim.size());
	for (size_t i = 0; i < kSim.size(); i++) {
		const sim_row &r = kSim[i];
		struct pt_regs regs, want;
		fill(&regs);
		for (auto [reg, val] : r.in)
			regs.regs[reg] = val;
		regs.pstate = r.pstate;
		regs.pc = r.addr;
		// Copied after the inputs are in place, so every register not listed in out, inputs
		// included, must keep its value. For blr x30 the input 0x7000 becomes the expected PC and
		// x30 is then overwritten with 0x400004.
		want = regs;
		want.pc = r.pc;
		for (auto [reg, val] : r.out)
			want.regs[reg] = val;
		simulate(words[i], r.addr, &regs);
		EXPECT_EQ(regs.pc, want.pc) << r.text << " at " << std::hex << r.addr;
		for (unsigned reg = 0; reg < 31; reg++)
			EXPECT_EQ(regs.regs[reg], want.regs[reg]) << r.text << ": x" << reg;
		EXPECT_EQ(regs.sp, want.sp) << r.text;
		EXPECT_EQ(regs.pstate, want.pstate) << r.text;
	}
}

TEST(UprobeSimulate, ConditionsAgainstEveryFlagSet)
{
	// Bit n of each mask: taken with NZCV = n (N is bit 3, V bit 0).
	const struct {
		const char *cond;
		// For eq, Z is bit 2 of n, so n = 4 to 7 and 12 to 15 branch: 0xf0f0. For hi, C set and Z
		// clear leaves n = 2, 3, 10 and 11: 0x0c0c. nv branches like al.
		u16 taken;
	} table[] = {
		{"eq", 0xf0f0}, {"ne", 0x0f0f}, {"hs", 0xcccc}, {"lo", 0x3333}, {"mi", 0xff00}, {"pl", 0x00ff},
		{"vs", 0xaaaa}, {"vc", 0x5555}, {"hi", 0x0c0c}, {"ls", 0xf3f3}, {"ge", 0xaa55}, {"lt", 0x55aa},
		{"gt", 0x0a05}, {"le", 0xf5fa}, {"al", 0xffff}, {"nv", 0xffff},
	};
	std::vector<Encoded> t;
	std::vector<std::string> lines;
	for (const auto &row : table)
		lines.push_back(std::string("b.") + row.cond + " #-64");
	// A second loop, because lines must have stopped growing: a push_back that reallocates would
	// invalidate c_str() pointers taken earlier.
	for (const auto &l : lines)
		t.push_back({l.c_str(), 0});
	std::vector<u32> words = assemble(t);
	ASSERT_EQ(words.size(), 16u);
	for (unsigned c = 0; c < 16; c++) {
		// The low four bits of a B.cond word are its condition. With 16 words, this proves that no
		// condition is missing or tested twice.
		EXPECT_EQ(words[c] & 15, c) << "the table follows the condition numbers";
		for (unsigned nzcv = 0; nzcv < 16; nzcv++) {
			struct pt_regs regs;
			fill(&regs);
			// Flags above the condition bits must not matter.
			regs.pstate = (u64)nzcv << 28 | 0x3c5;
			// regs.pc is still 0 from fill(), so 0xffc0 and 0x10004 can only be reached from the
			// address argument.
			simulate(words[c], 0x10000, &regs);
			bool taken = (table[c].taken >> nzcv) & 1;
			EXPECT_EQ(regs.pc, taken ? 0x10000 - 64 : 0x10004) << "b." << table[c].cond << " nzcv=" << nzcv;
		}
	}
}

// Against the interpreter: random registers and flags over words llvm-mc made.
TEST(UprobeSimulate, AgreesWithTheInterpreter)
{
	// Some offsets are the ends of their range: -1048576 and 1048572 for b.cond, cbz and cbnz,
	// -32768 and 32764 for tbz. A simulator that extends the sign from the wrong bit fails there.
	std::vector<Encoded> t = {
		{"adrp x0, #4096", 0},      {"adrp x9, #-1048576", 0}, {"adrp x30, #0", 0},       {"b #128", 0},
		{"b #-4096", 0},            {"b.eq #64", 0},           {"b.lt #-64", 0},          {"b.hi #8", 0},
		{"b.vc #1048572", 0},       {"b.le #-1048576", 0},     {"cbz w1, #12", 0},        {"cbz x1, #-12", 0},
		{"cbnz w5, #1048572", 0},   {"cbnz x5, #-1048576", 0}, {"tbz x3, #63, #32764", 0}, {"tbz w3, #0, #-32768", 0},
		{"tbnz x3, #32, #12", 0},   {"tbnz w3, #31, #-12", 0}, {"ret", 0},
	};
	std::vector<u32> words = assemble(t);
	// Stays empty: step() is handed each word, and none of these instructions reads memory.
	a64::image img;
	// The fixed seed makes every run draw the same values, so a failure can be repeated.
	std::mt19937_64 rng(146);
	for (size_t i = 0; i < words.size(); i++) {
		for (int round = 0; round < 200; round++) {
			struct pt_regs regs;
			a64::cpu c(img);
			for (unsigned r = 0; r < 31; r++) {
				// Half of the rounds keep the random value, a quarter use zero and a quarter a
				// single bit. A random 64-bit value is practically never zero, so cbz x1 would
				// otherwise never branch. A lone bit above 31 makes the w and x forms differ.
				u64 v = rng();
				// Zeroes and single bits are where the branches differ.
				if (round % 4 == 1)
					v = 0;
				else if (round % 4 == 2)
					v = 1ULL << (rng() % 64);
				regs.regs[r] = c.x[r] = v;
			}
			unsigned nzcv = (unsigned)(rng() % 16);
			// The same order as in pstate below, where N lands in bit 31 and V in bit 28.
			c.n = nzcv & 8, c.z = nzcv & 4, c.c = nzcv & 2, c.v = nzcv & 1;
			regs.pstate = (u64)nzcv << 28;
			u64 pc = (rng() % (1ULL << 47)) & ~3ULL;
			regs.pc = pc;
			// Starts as the fall-through address, which is what gets compared when step() leaves
			// it alone.
			uint64_t next = pc + 4;
			ASSERT_TRUE(c.step(words[i], pc, &next)) << t[i].text << ": " << c.error;
			simulate(words[i], pc, &regs);
			EXPECT_EQ(regs.pc, next) << t[i].text << " at " << std::hex << pc;
			for (unsigned r = 0; r < 31; r++)
				EXPECT_EQ(regs.regs[r], c.x[r]) << t[i].text << ": x" << r;
		}
	}
}

// The literal loads read the user word as the unprobed load would.
TEST(UprobeSimulate, LiteralLoadsThroughUserAccess)
{
	tmpfs_test::in_process([](struct mm_struct *) {
		alignas(8) unsigned char buf[64] = {};
		const unsigned long base = 0x20000000;
		// The probed load at base + 16; its literals at base + 24 and base + 8.
		const u32 high = 0x80000000u;
		// Bit 31 is set, so ldrsw must give 0xffffffff80000000 and ldr w4 0x80000000. The second
		// copy at 28 fills the upper half of the 8-byte load.
		memcpy(buf + 24, &high, 4);
		memcpy(buf + 28, &high, 4);
		const u64 wide = 0x0123456789abcdefULL;
		// Little-endian: the word at base + 8 is 0x89abcdef and the one at base + 12 is
		// 0x01234567, whose clear top bit makes ldrsw add only zeroes.
		memcpy(buf + 8, &wide, 8);
		host_user_window(base, buf, sizeof(buf));

		const struct {
			const char *text;
			unsigned reg;
			u64 want;
		} rows[] = {
			{"ldrsw x5, #8", 5, 0xffffffff80000000ULL},
			{"ldr w4, #8", 4, 0x80000000ULL}, // zero-extended
			{"ldr x4, #8", 4, 0x8000000080000000ULL},
			{"ldr x6, #-8", 6, 0x0123456789abcdefULL},
			{"ldr w7, #-8", 7, 0x89abcdefULL},
			{"ldrsw x8, #-4", 8, 0x0123456789abcdefULL >> 32},
		};
		for (const auto &r : rows) {
			struct pt_regs regs;
			fill(&regs);
			regs.pc = base + 16;
			struct pt_regs want = regs;
			want.regs[r.reg] = r.want;
			want.pc = base + 20;
			simulate(word_of(r.text), base + 16, &regs);
			EXPECT_EQ(regs.pc, want.pc) << r.text;
			for (unsigned reg = 0; reg < 31; reg++)
				EXPECT_EQ(regs.regs[reg], want.regs[reg]) << r.text << ": x" << reg;
		}
		// Good loads must raise nothing. The loop below also relies on this, since a leftover
		// SIGSEGV would pass for the signal of its first row.
		EXPECT_FALSE(sigismember(&current->pending.signal, SIGSEGV));

		// A literal no one may read: the fault the load would take, at the load.
		const struct {
			const char *text;
			// The address si_addr must report is that of the literal, addr plus the offset, and
			// not that of the load: base + 56 + 8 = base + 64.
			unsigned long addr, fault_at;
		} bad[] = {
			{"ldr x4, #8", base + 56, base + 64},          // just past the window
			{"ldrsw x5, #-8", base + 4, base - 4},         // just below it
			{"ldr w4, #1048572", base, base + 1048572},
		};
		for (const auto &b : bad) {
			struct pt_regs regs;
			fill(&regs);
			regs.pc = b.addr;
			struct pt_regs before = regs;
			simulate(word_of(b.text), b.addr, &regs);
			EXPECT_EQ(regs.pc, b.addr) << b.text << ": the PC stays at the load";
			// The destination keeps its old value too: a failed load must not zero it or write
			// part of it.
			EXPECT_EQ(memcmp(regs.regs, before.regs, sizeof(regs.regs)), 0) << b.text;
			ASSERT_TRUE(sigismember(&current->pending.signal, SIGSEGV)) << b.text;
			kernel_siginfo_t info = {};
			sigset_t mask;
			// Blocks every signal but SIGSEGV, so dequeue_signal can take only that one. Taking it
			// off the queue also lets the next row's check see its own signal.
			siginitsetinv(&mask, sigmask(SIGSEGV));
			spin_lock_irq(&current->sighand->siglock);
			int sig = dequeue_signal(current, &mask, &info);
			spin_unlock_irq(&current->sighand->siglock);
			EXPECT_EQ(sig, SIGSEGV) << b.text;
			EXPECT_EQ(info.si_code, SEGV_MAPERR) << b.text;
			EXPECT_EQ((unsigned long)info.si_addr, b.fault_at) << b.text;
		}
		// buf lives on this function's stack, so the window onto it is removed before returning.
		host_user_window(0, nullptr, 0);
	});
}

} // namespace
