// The verifier on the host: program-level checks, the control-flow check and the walk,
// the loader's log, arithmetic and jumps, memory and calls. Each row of a table is a
// hand-assembled program with the verdict and the log lines it must produce.
#include <regex>

#include "verifier_fixture.h"

#include "../verifier_internal.h"
#include "verifier_cases.h"

#include <ombri/crc32.h>
#include <ombri/sched/signal.h>
#include <ombri/signal.h>

using namespace verifier_test;

namespace {

using prog = std::vector<struct bpf_insn>;

#define R0 BPF_REG_0
#define R1 BPF_REG_1
#define R2 BPF_REG_2
#define R3 BPF_REG_3
#define R4 BPF_REG_4
#define R5 BPF_REG_5
#define R6 BPF_REG_6
#define R7 BPF_REG_7
#define R8 BPF_REG_8
#define R10 BPF_REG_10

// Takes the bare helper number, so a row can also name one that no helper has, such as
// __BPF_FUNC_MAX_ID.
#define CALL(ID) BPF_EMIT_CALL_IMM(ID)
// Fills two instruction slots. Jump and call offsets that cross it must count both, and so must
// the instruction numbers expected in the log.
#define LD_MAP(DST, FD) BPF_LD_MAP_FD(DST, FD)

// A key of 0 at fp-4 and the lookup of it in map fd: R0 is the value or null. 7 insns.
#define LOOKUP(FD)                                                                                         \
	BPF_ST_MEM(BPF_W, R10, -4, 0), LD_MAP(R1, FD), BPF_MOV64_REG(R2, R10), BPF_ALU64_IMM(BPF_ADD, R2, -4), \
		CALL(BPF_FUNC_map_lookup_elem)

// Rows are filled by position. A row that sets level, type or flags must therefore write out every
// field before it, an empty not_want included, and a new field belongs at the end so that existing
// rows keep their meaning.
struct row {
	const char *name;
	prog insns;
	bool priv;
	int ret;
	std::vector<const char *> want; // log texts that must appear
	std::vector<const char *> not_want = {};
	// State lines are printed at level 2, so rows that look for register states raise this.
	u32 level = 1;
	u32 type = kWritable;
	u32 flags = 0;
};

// Runs each row as a load of its own and compares the verdict and the log texts. The checks are
// EXPECTs, so a failing row prints its name and whole log and the rows after it still run.
void run_table(env &e, const std::vector<row> &rows)
{
	for (const row &r : rows) {
		run_opts o;
		o.priv = r.priv;
		o.level = r.level;
		o.type = r.type;
		o.flags = r.flags;
		verdict v = e.check(r.insns, o);
		EXPECT_EQ(v.ret, r.ret) << r.name << "\n" << v.log;
		// Each text is searched for from the start of the log, so the order of the texts in a row
		// is not checked, and a text that occurs many times counts the same as one that occurs
		// once.
		for (const char *w : r.want)
			EXPECT_NE(v.log.find(w), std::string::npos) << r.name << ": missing \"" << w << "\"\n" << v.log;
		for (const char *w : r.not_want)
			EXPECT_EQ(v.log.find(w), std::string::npos) << r.name << ": unexpected \"" << w << "\"\n" << v.log;
	}
}

// The state line printed for instruction idx at level 2 (the line starting "idx:").
std::string state_line(const std::string &log, int idx)
{
	// Searching for "1:" also hits "11:" or a number inside other text, so each hit is tested
	// below and the search goes on behind those that fail.
	std::string key = std::to_string(idx) + ":";
	size_t pos = 0;
	while ((pos = log.find(key, pos)) != std::string::npos) {
		// The hit must start a line and be followed by a space. The printed instruction starts the
		// same way, as in "1: (b7) r0 = 0", and the bracket after the space tells it from the
		// state line "1: R1=ctx...". The first line that passes is returned, even if the walk came
		// to this instruction again later.
		if ((pos == 0 || log[pos - 1] == '\n') && log.compare(pos + key.size(), 1, " ") == 0 &&
		    log.compare(pos + key.size(), 2, " (") != 0)
			return log.substr(pos, log.find('\n', pos) - pos);
		pos += key.size();
	}
	// With no such line the result is empty, so the callers' searches for a register state fail
	// instead of passing unnoticed.
	return "";
}

} // namespace

TEST(BpfVerifier, ProgramLevelChecks)
{
	with_env([](env &e) {
		long arr = e.map(BPF_MAP_TYPE_ARRAY, 4, 16, 4);
		// The tail call rows need a program array. The fd is known only at run time, which is why
		// the table is built inside the lambda.
		long progs = e.map(BPF_MAP_TYPE_PROG_ARRAY, 4, 4, 4);
		// Nested functions, each calling the next: f(i) at 2i calls f(i+1) at 2i+2.
		auto chain = [](int depth) {
			// A depth of 7 gives seven calling functions and the leaf behind them, so eight frames
			// numbered 0 to 7. A depth of 8 makes frame 7 call once more, which is the ninth frame
			// that the log text names.
			prog p;
			for (int i = 0; i < depth; i++) {
				p.push_back(BPF_CALL_REL(1));
				p.push_back(BPF_EXIT_INSN());
			}
			p.push_back(BPF_MOV64_IMM(R0, 0));
			p.push_back(BPF_EXIT_INSN());
			return p;
		};
		// Two rows sit on either side of the 512-byte limit for stack along a call chain. Two
		// functions of 256 bytes make exactly 512 and pass. Three of 200 bytes are reported as
		// 672, which is 3 * 224: each depth is counted rounded up, not as written. In the row with
		// a tail call beside a call, the call at 1 with offset 7 lands on 9, since the map load at
		// 3 takes two slots.
		std::vector<row> rows = {
			{"one insn, not an exit", {BPF_MOV64_IMM(R0, 0)}, true, -EINVAL, {"last insn is not an exit or jmp\n"}},
			{"exit only", {BPF_EXIT_INSN()}, true, -EACCES, {"R0 !read_ok\n"}},
			{"ld_imm64 last",
			 {BPF_MOV64_IMM(R0, 0), BPF_EXIT_INSN(), BPF_RAW_INSN(BPF_LD | BPF_IMM | BPF_DW, R1, 0, 0, 0)},
			 true,
			 -EINVAL,
			 {"invalid bpf_ld_imm64 insn\n"}},
			{"ld_imm64 second half with a register",
			 {BPF_RAW_INSN(BPF_LD | BPF_IMM | BPF_DW, R0, 0, 0, 0), BPF_RAW_INSN(0, R1, 0, 0, 0), BPF_EXIT_INSN()},
			 true,
			 -EINVAL,
			 {"invalid bpf_ld_imm64 insn\n"}},
			{"unknown opcode", {BPF_RAW_INSN(0xff, 0, 0, 0, 0), BPF_EXIT_INSN()}, true, -EINVAL, {"unknown opcode ff\n"}},
			{"unprivileged bpf-to-bpf call before any walk",
			 {BPF_CALL_REL(1), BPF_EXIT_INSN(), BPF_MOV64_IMM(R0, 0), BPF_EXIT_INSN()},
			 false,
			 -EPERM,
			 {"function calls to other bpf functions are allowed for root only\n", "processed 0 insns"}},
			{"privileged bpf-to-bpf call",
			 {BPF_CALL_REL(1), BPF_EXIT_INSN(), BPF_MOV64_IMM(R0, 0), BPF_EXIT_INSN()},
			 true,
			 0,
			 {}},
			{"call outside the program", {BPF_CALL_REL(5), BPF_EXIT_INSN()}, true, -EINVAL, {"call to invalid destination\n"}},
			{"three functions of 200 stack bytes",
			 {BPF_ST_MEM(BPF_DW, R10, -200, 0), BPF_CALL_REL(1), BPF_EXIT_INSN(), BPF_ST_MEM(BPF_DW, R10, -200, 0),
			  BPF_CALL_REL(1), BPF_EXIT_INSN(), BPF_ST_MEM(BPF_DW, R10, -200, 0), BPF_MOV64_IMM(R0, 0),
			  BPF_EXIT_INSN()},
			 true,
			 -EACCES,
			 {"combined stack size of 3 calls is 672. Too large\n"}},
			{"two functions of 256 stack bytes fit",
			 {BPF_ST_MEM(BPF_DW, R10, -256, 0), BPF_CALL_REL(1), BPF_EXIT_INSN(), BPF_ST_MEM(BPF_DW, R10, -256, 0),
			  BPF_MOV64_IMM(R0, 0), BPF_EXIT_INSN()},
			 true,
			 0,
			 {}},
			{"tail call beside a bpf-to-bpf call",
			 {BPF_MOV64_REG(R6, R1), BPF_CALL_REL(7), BPF_MOV64_REG(R1, R6), LD_MAP(R2, progs), BPF_MOV64_IMM(R3, 0),
			  CALL(BPF_FUNC_tail_call), BPF_MOV64_IMM(R0, 0), BPF_EXIT_INSN(), BPF_MOV64_IMM(R0, 0), BPF_EXIT_INSN()},
			 true,
			 -EINVAL,
			 {"tail_calls are not allowed in programs with bpf-to-bpf calls\n"}},
			{"tail call alone",
			 {LD_MAP(R2, progs), BPF_MOV64_IMM(R3, 0), CALL(BPF_FUNC_tail_call), BPF_MOV64_IMM(R0, 0), BPF_EXIT_INSN()},
			 true,
			 0,
			 {}},
			{"frames up to frame 7", chain(7), true, 0, {}},
			{"a call from frame 7", chain(8), true, -E2BIG, {"the call stack of 9 frames is too deep\n"}},
			{"map fd that is no map",
			 {LD_MAP(R1, 999), BPF_MOV64_IMM(R0, 0), BPF_EXIT_INSN()},
			 true,
			 -EBADF,
			 {"fd 999 is not pointing to valid bpf_map\n"}},
		};
		(void)arr;
		run_table(e, rows);
	});
}

TEST(BpfVerifier, MapReferences)
{
	with_env([](env &e) {
		long fd = e.map(BPF_MAP_TYPE_ARRAY, 4, 8, 1);
		// Counts are compared with this starting value, not with fixed numbers, because the open
		// fd accounts for references of its own.
		struct bpf_map *m = e.map_of(fd);
		int before = atomic_read(&m->refcnt);
		// Referenced twice: one entry, one reference, held by the program on success.
		run_opts o;
		// The load is split into prepare, run and finish so that the program can be looked at
		// while it is still alive. A plain check would return only after its references had gone
		// back.
		struct bpf_prog *p = e.prepare({LD_MAP(R1, fd), LD_MAP(R2, fd), BPF_MOV64_IMM(R0, 0), BPF_EXIT_INSN()}, o);
		int ret = e.run(&p, o);
		EXPECT_EQ(atomic_read(&m->refcnt), before + 1);
		ASSERT_EQ(p->aux->used_map_cnt, 1u);
		EXPECT_EQ(p->aux->used_maps[0], m);
		// The references became plain constants: the map's address in both halves.
		EXPECT_EQ(p->insnsi[0].src_reg, 0);
		// The low half of the address is in the first instruction and the high half in the second.
		// The casts to u32 come first because imm is signed: a low half with its top bit set would
		// otherwise spread ones over the high half.
		EXPECT_EQ(((u64)(u32)p->insnsi[1].imm << 32 | (u32)p->insnsi[0].imm), (u64)(uintptr_t)m);
		// Finishing the program has to drop the one reference taken during the check, which brings
		// the count back to its starting value.
		verdict v = e.finish(p, ret);
		EXPECT_EQ(v.ret, 0) << v.log;
		EXPECT_EQ(atomic_read(&m->refcnt), before);

		// 64 distinct maps pass, a 65th gives -E2BIG and every reference goes back.
		std::vector<long> fds = {fd};
		// Starts at 1 because fd is already the first entry, so the list ends with 65 maps.
		for (int i = 1; i < 65; i++)
			fds.push_back(e.map(BPF_MAP_TYPE_ARRAY, 4, 8, 1));
		std::vector<int> refs;
		// The baseline is taken for all 65 maps before either load, so a reference left behind by
		// the first round would also show in the second.
		for (long f : fds)
			refs.push_back(atomic_read(&e.map_of(f)->refcnt));
		// Both sides of the limit on maps per program. The program with 64 maps has 64 * 2 + 2 =
		// 130 instructions, the other 132, and they differ in nothing but the extra map load.
		for (size_t n : {64u, 65u}) {
			prog p;
			for (size_t i = 0; i < n; i++) {
				// The macro expands to two initialisers separated by a comma, which push_back
				// could not take as one argument, so they pass through an array.
				struct bpf_insn ld[2] = {LD_MAP(R1, fds[i])};
				p.push_back(ld[0]);
				p.push_back(ld[1]);
			}
			p.push_back(BPF_MOV64_IMM(R0, 0));
			p.push_back(BPF_EXIT_INSN());
			// A map the program uses when refused: the refusal drops what was taken.
			int mid_before = atomic_read(&e.map_of(fds[10])->refcnt);
			bool held = false;
			struct bpf_map *probe = e.map_of(fds[10]);
			verdict r = e.check(p);
			(void)held;
			if (n == 64) {
				EXPECT_EQ(r.ret, 0) << r.log;
				EXPECT_EQ(r.used_maps, 64u);
			} else {
				// The refusal comes at the 65th map, after 64 were accepted. A count of 0 shows
				// that the list was emptied and not just left short.
				EXPECT_EQ(r.ret, -E2BIG) << r.log;
				EXPECT_EQ(r.used_maps, 0u);
			}
			EXPECT_EQ(atomic_read(&probe->refcnt), mid_before);
			// Checked for each map in both rounds, including the 65th, which the smaller program
			// never names.
			for (size_t i = 0; i < fds.size(); i++)
				EXPECT_EQ(atomic_read(&e.map_of(fds[i])->refcnt), refs[i]) << i;
		}
	});
}

TEST(BpfVerifier, ControlFlowAndWalk)
{
	with_env([](env &e) {
		// The jump at 2 with offset -2 goes to 2 + 1 - 2 = 1, so the loop body is instructions 1
		// and 2. The two loaders get different verdicts: a privileged one has the loop walked
		// until R1 reaches 10, an unprivileged one is refused for the back-edge alone.
		prog counter = {BPF_MOV64_IMM(R1, 0), BPF_ALU64_IMM(BPF_ADD, R1, 1), BPF_JMP_IMM(BPF_JLT, R1, 10, -2),
				BPF_MOV64_IMM(R0, 0), BPF_EXIT_INSN()};
		// Jump targets count from the next instruction: offset 4 at 0 gives 5, and offset -3 at 1
		// gives -1. A counting loop with bound N costs 1 + 2N + 2 instructions. A bound of 499998
		// thus gives 999999, just below the limit of 1000000, while 600000 would need far more and
		// is stopped at instruction 1000001. In the join rows the branch at 1 leads to 2 or 4, and
		// both paths meet at 5. There regs=4 is a mask with bit 2 set, which stands for R2.
		std::vector<row> rows = {
			{"jump past the end", {BPF_JMP_A(4), BPF_EXIT_INSN()}, true, -EINVAL, {"jump out of range from insn 0 to 5\n"}},
			{"conditional jump before the start",
			 {BPF_MOV64_IMM(R0, 0), BPF_JMP_IMM(BPF_JEQ, R0, 0, -3), BPF_EXIT_INSN()},
			 true,
			 -EINVAL,
			 {"jump out of range from insn 1 to -1\n"}},
			{"code after the exit",
			 {BPF_MOV64_IMM(R0, 0), BPF_EXIT_INSN(), BPF_MOV64_IMM(R0, 1), BPF_EXIT_INSN()},
			 true,
			 -EINVAL,
			 {"unreachable insn 2\n"}},
			{"jump to itself, unprivileged", {BPF_JMP_A(-1)}, false, -EINVAL, {"back-edge from insn 0 to 0\n"}},
			{"jump to itself, privileged", {BPF_JMP_A(-1)}, true, -EINVAL, {"infinite loop detected at insn 0\n"}},
			{"counting loop, privileged", counter, true, 0, {}},
			{"counting loop, unprivileged", counter, false, -EINVAL, {"back-edge from insn 2 to 1\n"}},
			{"too many instructions",
			 {BPF_MOV64_IMM(R1, 0), BPF_ALU64_IMM(BPF_ADD, R1, 1), BPF_JMP_IMM(BPF_JLT, R1, 600000, -2),
			  BPF_MOV64_IMM(R0, 0), BPF_EXIT_INSN()},
			 true,
			 -E2BIG,
			 {"BPF program is too large. Processed 1000001 insn\n", "processed 1000001 insns (limit 1000000) "},
			 {},
			 BPF_LOG_STATS},
			{"loop that ends below the limit",
			 {BPF_MOV64_IMM(R1, 0), BPF_ALU64_IMM(BPF_ADD, R1, 1), BPF_JMP_IMM(BPF_JLT, R1, 499998, -2),
			  BPF_MOV64_IMM(R0, 0), BPF_EXIT_INSN()},
			 true,
			 0,
			 {"processed 999999 insns (limit 1000000) "},
			 {},
			 BPF_LOG_STATS},
			// Paths meeting at 5: R2 differs but is never read after, so the second is pruned.
			{"join with an unread register",
			 {CALL(BPF_FUNC_get_prandom_u32), BPF_JMP_IMM(BPF_JEQ, R0, 0, 2), BPF_MOV64_IMM(R2, 1), BPF_JMP_A(1),
			  BPF_MOV64_IMM(R2, 2), BPF_MOV64_IMM(R0, 0), BPF_EXIT_INSN()},
			 true,
			 0,
			 {"5: safe\n"},
			 {},
			 1,
			 kWritable,
			 BPF_F_TEST_STATE_FREQ},
			// The same with R2 read after the join, but no decision depends on its value: the
			// second path is pruned all the same.
			{"join with a read register",
			 {CALL(BPF_FUNC_get_prandom_u32), BPF_JMP_IMM(BPF_JEQ, R0, 0, 2), BPF_MOV64_IMM(R2, 1), BPF_JMP_A(1),
			  BPF_MOV64_IMM(R2, 2), BPF_MOV64_REG(R0, R2), BPF_EXIT_INSN()},
			 true,
			 0,
			 {"5: safe\n"},
			 {},
			 1,
			 kWritable,
			 BPF_F_TEST_STATE_FREQ},
			// R2 moves a pointer after the join: its value is exact, and both paths are walked.
			{"join with a register that moves a pointer",
			 {CALL(BPF_FUNC_get_prandom_u32), BPF_JMP_IMM(BPF_JEQ, R0, 0, 2), BPF_MOV64_IMM(R2, 1), BPF_JMP_A(1),
			  BPF_MOV64_IMM(R2, 2), BPF_MOV64_REG(R3, R10), BPF_ALU64_IMM(BPF_ADD, R3, -8),
			  BPF_ALU64_REG(BPF_ADD, R3, R2), BPF_MOV64_IMM(R0, 0), BPF_EXIT_INSN()},
			 true,
			 0,
			 {"regs=4 stack=0 before 5: (bf) r3 = r10\n", "parent didn't have regs=4 stack=0 marks\n"},
			 {"safe"},
			 1,
			 kWritable,
			 BPF_F_TEST_STATE_FREQ},
		};
		run_table(e, rows);
	});
}

// A signal pending for the loading task ends the walk; the load may be tried again.
// Precision: a scalar a decision depends on is followed back to where its value came from,
// for privileged loaders only.
TEST(BpfVerifier, PrecisionBacktracking)
{
	with_env([](env &e) {
		// The add at 2 uses R1 as a pointer offset, so its value must be exact. The way back
		// passes the copy at 1, which does not write R1, and ends at 0, where the constant was
		// loaded.
		const prog ptr_offset = {BPF_MOV64_IMM(R1, -8), BPF_MOV64_REG(R2, R10), BPF_ALU64_REG(BPF_ADD, R2, R1),
					 BPF_MOV64_IMM(R0, 0), BPF_EXIT_INSN()};
		// A constant spilled and filled back through the frame pointer, across a stored
		// state at 3, then the size of a helper's memory.
		const prog spill_size = {BPF_MOV64_IMM(R0, 7), BPF_STX_MEM(BPF_DW, R10, R0, -8), BPF_JMP_A(0),
					 BPF_LDX_MEM(BPF_DW, R3, R10, -8), BPF_MOV64_REG(R1, R10), BPF_ALU64_IMM(BPF_ADD, R1, -24),
					 BPF_MOV64_REG(R2, R3), CALL(BPF_FUNC_get_current_comm), BPF_MOV64_IMM(R0, 0),
					 BPF_EXIT_INSN()};
		// The masks follow the value backwards, bit n of regs meaning Rn. For the spilled size
		// they run regs=4 (R2), then regs=8 (R3) before 6 is undone, then stack=1 for the slot at
		// fp-8 once the fill at 3 is passed, then regs=1 (R0) before the store at 1, and end at
		// the constant 7. The unprivileged rows check that none of these lines appear, even where
		// the program is accepted.
		std::vector<row> rows = {
			{"pointer offset, privileged",
			 ptr_offset,
			 true,
			 0,
			 {"last_idx 2 first_idx 0\n", "regs=2 stack=0 before 1: (bf) r2 = r10\n",
			  "regs=2 stack=0 before 0: (b7) r1 = -8\n"},
			 {"parent", "propagating"},
			 2},
			{"pointer offset, unprivileged", ptr_offset, false, 0, {}, {"last_idx", "regs=", "before 0:"}, 2},
			{"spilled size",
			 spill_size,
			 true,
			 0,
			 {"last_idx 7 first_idx 3\n", "regs=4 stack=0 before 6: (bf) r2 = r3\n",
			  "regs=8 stack=0 before 3: (79) r3 = *(u64 *)(r10 -8)\n", "parent didn't have regs=0 stack=1 marks\n",
			  "regs=0 stack=1 before 1: (7b) *(u64 *)(r10 -8) = r0\n", "regs=1 stack=0 before 0: (b7) r0 = 7\n",
			  "fp-8_rw=invP7"},
			 {},
			 2,
			 kWritable,
			 BPF_F_TEST_STATE_FREQ},
			// Unprivileged stores keep no constants, so the size is unknown there.
			{"spilled size, unprivileged", spill_size, false, -EACCES, {}, {"last_idx", "marks"}, 2, kWritable,
			 BPF_F_TEST_STATE_FREQ},
		};
		run_table(e, rows);
	});
}

TEST(BpfVerifier, PendingSignalEndsTheWalk)
{
	with_env([](env &e) {
		prog loop = {BPF_MOV64_IMM(R1, 0), BPF_ALU64_IMM(BPF_ADD, R1, 1), BPF_JMP_IMM(BPF_JLT, R1, 100, -2),
			     BPF_MOV64_IMM(R0, 0), BPF_EXIT_INSN()};
		// Adding the signal to the pending set is not enough by itself. recalc_sigpending brings
		// the task's flag up to date, and signal_pending reads that flag.
		sigaddset(&current->pending.signal, SIGUSR1);
		recalc_sigpending();
		ASSERT_TRUE(signal_pending(current));
		verdict v = e.check(loop);
		EXPECT_EQ(v.ret, -EAGAIN) << v.log;
		// The signal is taken away again before the second load. The same program then passes,
		// which shows that -EAGAIN came from the signal and not from the loop.
		sigdelset(&current->pending.signal, SIGUSR1);
		recalc_sigpending();
		v = e.check(loop);
		EXPECT_EQ(v.ret, 0) << v.log;
	});
}

// A stored state reached only under speculation proves nothing about a normal path; the
// other way round it does.
TEST(BpfVerifier, SpeculativeStatesNeverPruneNormalPaths)
{
	// This test calls states_equivalent directly, so it builds by hand just what that call is
	// given: a zeroed environment with a program, its aux, and one frame for each state.
	auto *env = (struct bpf_verifier_env *)calloc(1, sizeof(struct bpf_verifier_env));
	struct bpf_prog p = {};
	struct bpf_prog_aux aux = {};
	p.aux = &aux;
	env->prog = &p;
	env->allow_ptr_leaks = true;
	struct bpf_func_state f_old = {}, f_cur = {};
	// Both frames are set up with the same arguments, so the two states differ in nothing but the
	// speculative flag set in the loop below.
	frame_init(env, &f_old, -1, 0, 0);
	frame_init(env, &f_cur, -1, 0, 0);
	struct bpf_verifier_state old_st = {}, cur_st = {};
	old_st.frame[0] = &f_old;
	cur_st.frame[0] = &f_cur;
	// All four combinations. The only pair that must not match is a speculative old state with a
	// normal current one: if it did, a normal path would be cut short on the strength of checks
	// made only under speculation.
	struct {
		bool old_spec, cur_spec, equal;
	} cases[] = {{false, false, true}, {true, false, false}, {false, true, true}, {true, true, true}};
	for (auto &c : cases) {
		old_st.speculative = c.old_spec;
		cur_st.speculative = c.cur_spec;
		EXPECT_EQ(states_equivalent(env, &old_st, &cur_st), c.equal) << c.old_spec << c.cur_spec;
	}
	free(env);
}

TEST(BpfVerifier, BoundsSynchronisation)
{
	// A signed range that stays on one side of zero has the same order when read as unsigned. So
	// [-3, -1] becomes 0xfffffffffffffffd to 0xffffffffffffffff, and signed [2, 9] with unsigned
	// [0, 5] leaves [2, 5] for both. The range [-1, 1] crosses zero: as unsigned its ends are the
	// largest value and 1, so nothing can be learned and all four limits stay.
	struct {
		s64 smin, smax;
		u64 umin, umax;
		// The last row goes the other way. The unsigned minimum 0xfffffffffffffff0 already has the
		// top bit set, so the value must be negative. Read as signed, the unsigned limits are -16
		// and -1, and these replace S64_MIN and 5.
		s64 want_smin, want_smax;
		u64 want_umin, want_umax;
	} cases[] = {
		{-3, -1, 0, U64_MAX, -3, -1, 0xfffffffffffffffdULL, 0xffffffffffffffffULL},
		{2, 9, 0, 5, 2, 5, 2, 5},
		{S64_MIN, S64_MAX, 3, 7, 3, 7, 3, 7},
		{-1, 1, 0, U64_MAX, -1, 1, 0, U64_MAX},
		{S64_MIN, 5, 0xfffffffffffffff0ULL, U64_MAX, -16, -1, 0xfffffffffffffff0ULL, U64_MAX},
	};
	for (auto &c : cases) {
		struct bpf_reg_state r = {};
		r.type = SCALAR_VALUE;
		// No bit of the value is known, so whatever the call tightens has to come from the four
		// limits alone.
		r.var_off = tnum_unknown;
		r.smin_value = c.smin;
		r.smax_value = c.smax;
		r.umin_value = c.umin;
		r.umax_value = c.umax;
		// Works on the register in place, which is why each row gets a fresh one.
		reg_deduce_bounds(&r);
		EXPECT_EQ(r.smin_value, c.want_smin) << c.smin << " " << c.smax;
		EXPECT_EQ(r.smax_value, c.want_smax) << c.smin << " " << c.smax;
		EXPECT_EQ(r.umin_value, c.want_umin) << c.smin << " " << c.smax;
		EXPECT_EQ(r.umax_value, c.want_umax) << c.smin << " " << c.smax;
	}
}

TEST(BpfVerifier, LogSetUpAndVerdicts)
{
	with_env([](env &e) {
		prog ok = {BPF_MOV64_IMM(R0, 0), BPF_EXIT_INSN()};
		// The pairs sit on the edges of what is accepted: sizes from 128 up to 0x3fffffff, and
		// levels made of the three lowest bits. Level 7 has all three set and passes; 8 and 9
		// carry a bit above them and are refused, although 9 also has a valid one.
		struct {
			u32 level, size;
			int ret;
		} setups[] = {{1, 127, -EINVAL}, {1, 128, 0}, {1, 0x3fffffff, 0}, {1, 0x40000000, -EINVAL},
			      {7, 4096, 0},	 {8, 4096, -EINVAL}, {9, 4096, -EINVAL}, {4, 4096, 0}};
		for (auto &s : setups) {
			run_opts o;
			o.level = s.level;
			o.size = s.size;
			verdict v = e.check(ok, o);
			EXPECT_EQ(v.ret, s.ret) << s.level << " " << s.size;
			// The program itself is fine, so -EINVAL can only come from the log settings. The
			// empty log shows that they are refused before anything is written.
			if (s.ret == -EINVAL)
				EXPECT_EQ(v.log, "") << "checked before the program";
		}
		// No log at all.
		{
			run_opts o;
			o.level = 0;
			verdict v = e.check(ok, o);
			EXPECT_EQ(v.ret, 0);
		}

		// A small buffer: the lines up to its end, the last one cut and terminated, -ENOSPC.
		prog safe = {BPF_MOV64_IMM(R1, 1), BPF_MOV64_IMM(R2, 2), BPF_MOV64_IMM(R3, 3), BPF_MOV64_IMM(R0, 0),
			     BPF_EXIT_INSN()};
		run_opts full;
		full.level = 2;
		// The full log serves as the reference for the smaller buffers. That works only because
		// level 2 prints the same bytes for the same program on every run, with no times among
		// them.
		verdict whole = e.check(safe, full);
		ASSERT_EQ(whole.ret, 0);
		// Both small sizes must really cut the log. With 200 bytes or less in the whole log, the
		// larger buffer would prove nothing.
		ASSERT_GT(whole.log.size(), 200u);
		for (u32 size : {128u, 200u}) {
			run_opts small = full;
			small.size = size;
			verdict cut = e.check(safe, small);
			EXPECT_EQ(cut.ret, -ENOSPC) << size;
			// One byte of the buffer goes to the terminator: with a size of 128 the log holds the
			// first 127 characters, index 127 is the zero, and index 128 must still read 0x5a.
			EXPECT_EQ(cut.log, whole.log.substr(0, size - 1)) << size;
			EXPECT_EQ(e.raw_log()[size - 1], '\0');
			EXPECT_EQ((unsigned char)e.raw_log()[size], 0x5a) << "nothing past the buffer";
		}
		// A buffer exactly one byte longer than the log holds it all.
		{
			run_opts fits = full;
			fits.size = (u32)whole.log.size() + 1;
			verdict v = e.check(safe, fits);
			EXPECT_EQ(v.ret, -ENOSPC) << "a log that fills the buffer counts as full";
			// One more spare byte makes the difference. A log of 300 characters counts as full in
			// a buffer of 301 bytes, although text and terminator fit, and passes in one of 302.
			fits.size = (u32)whole.log.size() + 2;
			v = e.check(safe, fits);
			EXPECT_EQ(v.ret, 0);
			EXPECT_EQ(v.log, whole.log);
		}

		// A buffer that faults: -EFAULT whatever the verdict.
		for (const prog &p : {safe, prog{BPF_EXIT_INSN()}}) {
			run_opts o;
			o.faulting_buf = true;
			verdict v = e.check(p, o);
			EXPECT_EQ(v.ret, -EFAULT);
		}
	});
}

TEST(BpfVerifier, StatePrinter)
{
	with_env([](env &e) {
		run_opts l2;
		l2.level = 2;
		verdict v = e.check({BPF_MOV64_IMM(R3, 5), BPF_MOV64_IMM(R0, 0), BPF_EXIT_INSN()}, l2);
		ASSERT_EQ(v.ret, 0) << v.log;
		// The state before instruction 1 is the state after instruction 0. R3 therefore already
		// holds 5 and has the suffix w for written, while R1 and R10 are unchanged since entry and
		// have none.
		EXPECT_EQ(state_line(v.log, 1), "1: R1=ctx(id=0,off=0,imm=0) R3_w=inv5 R10=fp0");
		// Every instruction has its state line and its printed instruction.
		EXPECT_NE(v.log.find("0: R1=ctx(id=0,off=0,imm=0) R10=fp0\n0: (b7) r3 = 5\n"), std::string::npos) << v.log;
		EXPECT_NE(v.log.find("\n1: (b7) r0 = 0\n"), std::string::npos) << v.log;
		EXPECT_NE(v.log.find("\n2: (95) exit\n"), std::string::npos) << v.log;

		v = e.check({CALL(BPF_FUNC_get_prandom_u32), BPF_STX_MEM(BPF_W, R10, R0, -8), BPF_MOV64_IMM(R0, 0),
			     BPF_EXIT_INSN()},
			    l2);
		ASSERT_EQ(v.ret, 0) << v.log;
		// The store covers fp-8 to fp-5, which show as m in the right half of the slot. The bytes
		// fp-4 to fp-1 were never written and stay as question marks.
		EXPECT_NE(state_line(v.log, 2).find(" fp-8=????mmmm"), std::string::npos) << v.log;

		// Statistics: the time and each function's stack depth.
		run_opts stats;
		stats.level = BPF_LOG_STATS;
		// The main function stores at fp-8 and the function it calls, which begins at 3, stores at
		// fp-16. The depths are listed per function in program order, hence 8+16.
		v = e.check({BPF_ST_MEM(BPF_DW, R10, -8, 0), BPF_CALL_REL(1), BPF_EXIT_INSN(), BPF_ST_MEM(BPF_DW, R10, -16, 0),
			     BPF_MOV64_IMM(R0, 0), BPF_EXIT_INSN()},
			    stats);
		ASSERT_EQ(v.ret, 0) << v.log;
		// The time differs from run to run, so a pattern stands in for the number. The anchor at
		// the front requires the statistics to be the first thing in the log.
		EXPECT_TRUE(std::regex_search(v.log, std::regex("^verification time [0-9]+ usec\nstack depth 8\\+16\n")))
			<< v.log;
		EXPECT_EQ(v.log.find("0: "), std::string::npos) << "no instructions at the statistics level";
	});
}

TEST(BpfVerifier, ArithmeticAndJumps)
{
	with_env([](env &e) {
		long m16 = e.map(BPF_MAP_TYPE_ARRAY, 4, 16, 4);
		// R1 = map value + R7, with R7 proven to lie in [0, limit].
		auto value_plus_index = [&](int limit) {
			// The lookup takes slots 3 to 8. The jump at 2 with offset 9 and the null test at 9
			// with offset 2 both land on 12, behind the add at 11, so neither a large index nor a
			// null pointer gets to the add.
			return prog{CALL(BPF_FUNC_get_prandom_u32), BPF_MOV64_REG(R7, R0), BPF_JMP_IMM(BPF_JGT, R7, limit, 9),
				    LOOKUP(m16), BPF_JMP_IMM(BPF_JEQ, R0, 0, 2), BPF_MOV64_REG(R1, R0),
				    BPF_ALU64_REG(BPF_ADD, R1, R7), BPF_MOV64_IMM(R0, 0), BPF_EXIT_INSN()};
		};
		// At 19 R1 is a map value plus R8 in [0, 1] on one path and the stack at -8 plus
		// the constant 0 on the other.
		prog two_kinds = {
			CALL(BPF_FUNC_get_prandom_u32), BPF_MOV64_REG(R6, R0), CALL(BPF_FUNC_get_prandom_u32),
			BPF_MOV64_REG(R8, R0), BPF_ALU64_IMM(BPF_AND, R8, 1), LOOKUP(m16), BPF_JMP_IMM(BPF_JEQ, R0, 0, 8),
			BPF_JMP_IMM(BPF_JNE, R6, 0, 3), BPF_MOV64_REG(R1, R0), BPF_MOV64_REG(R7, R8), BPF_JMP_A(3),
			BPF_MOV64_REG(R1, R10), BPF_ALU64_IMM(BPF_ADD, R1, -8), BPF_MOV64_IMM(R7, 0),
			BPF_ALU64_REG(BPF_ADD, R1, R7), BPF_MOV64_IMM(R0, 0), BPF_EXIT_INSN()};
		// The two jumps let only values from -1 to 1 through to the add at 5. Such a range could
		// move the pointer either way, and an unprivileged loader is refused for that before any
		// access.
		prog mixed = {CALL(BPF_FUNC_get_prandom_u32), BPF_MOV64_REG(R2, R0), BPF_JMP_IMM(BPF_JSGT, R2, 1, 3),
			      BPF_JMP_IMM(BPF_JSLT, R2, -1, 2), BPF_MOV64_REG(R1, R10), BPF_ALU64_REG(BPF_ADD, R1, R2),
			      BPF_MOV64_IMM(R0, 0), BPF_EXIT_INSN()};
		// Instruction 4 is reached only with R1 in [-3, -1]; its own effect does not matter, it is
		// there so that a state line is printed. As unsigned the lower limit is 2^64 - 3 =
		// 18446744073709551613.
		prog negative = {CALL(BPF_FUNC_get_prandom_u32), BPF_MOV64_REG(R1, R0), BPF_JMP_IMM(BPF_JSGT, R1, -1, 2),
				 BPF_JMP_IMM(BPF_JSLT, R1, -3, 1), BPF_MOV64_IMM(R2, 0), BPF_MOV64_IMM(R0, 0),
				 BPF_EXIT_INSN()};
		// After the AND with 5, R1 is at most 5 and can never exceed 10. The jump to 5 is thus
		// dead in a normal run, but the processor may still guess it taken, so for an unprivileged
		// loader that side is walked as speculative.
		prog never_taken = {CALL(BPF_FUNC_get_prandom_u32), BPF_MOV64_REG(R1, R0), BPF_ALU64_IMM(BPF_AND, R1, 5),
				    BPF_JMP_IMM(BPF_JGT, R1, 10, 1), BPF_MOV64_IMM(R0, 0), BPF_EXIT_INSN()};
		// A shift count is treated by where it comes from. An immediate of 64, or 32 in the 32-bit
		// form, is refused outright. A register holding 64 is accepted but leaves the result
		// unknown, and with 63 the result is still exact: 1 shifted by 63 is the smallest signed
		// value. Pointer rows that pass as root check that the operation itself is allowed; the
		// unprivileged ones at the end check that no address gets out, be it as return value or
		// through a comparison.
		std::vector<row> rows = {
			{"stack pointer minus 8",
			 {BPF_MOV64_REG(R1, R10), BPF_ALU64_IMM(BPF_ADD, R1, -8), BPF_MOV64_IMM(R0, 0), BPF_EXIT_INSN()},
			 false,
			 0,
			 {"2: R1_w=fp-8 R10=fp0\n"},
			 {},
			 2},
			{"value plus [0, 15], unprivileged", value_plus_index(15), false, 0, {}},
			{"value plus [0, 16], unprivileged",
			 value_plus_index(16),
			 false,
			 -EACCES,
			 {"R1 pointer arithmetic of map value goes out of range, prohibited for !root\n"}},
			{"value plus [0, 16], privileged", value_plus_index(16), true, 0, {}},
			{"pointer plus pointer",
			 {BPF_MOV64_REG(R1, R10), BPF_MOV64_REG(R2, R10), BPF_ALU64_REG(BPF_ADD, R1, R2), BPF_MOV64_IMM(R0, 0),
			  BPF_EXIT_INSN()},
			 true,
			 -EACCES,
			 {"R1 pointer add pointer prohibited\n"}},
			{"32-bit pointer plus pointer",
			 {BPF_MOV64_REG(R1, R10), BPF_MOV64_REG(R2, R10), BPF_ALU32_REG(BPF_ADD, R1, R2), BPF_MOV64_IMM(R0, 0),
			  BPF_EXIT_INSN()},
			 true,
			 -EACCES,
			 {"R1 pointer add pointer prohibited\n"}},
			{"pointer minus pointer, privileged",
			 {BPF_MOV64_REG(R1, R10), BPF_MOV64_REG(R2, R10), BPF_ALU64_REG(BPF_SUB, R1, R2), BPF_MOV64_REG(R0, R1),
			  BPF_EXIT_INSN()},
			 true,
			 0,
			 {}},
			{"32-bit pointer plus scalar",
			 {BPF_MOV64_REG(R1, R10), BPF_ALU32_IMM(BPF_ADD, R1, -8), BPF_MOV64_IMM(R0, 0), BPF_EXIT_INSN()},
			 true,
			 -EACCES,
			 {"R1 32-bit pointer arithmetic prohibited\n"}},
			{"shift by a register holding 64",
			 {BPF_MOV64_IMM(R1, 1), BPF_MOV64_IMM(R2, 64), BPF_ALU64_REG(BPF_LSH, R1, R2), BPF_MOV64_IMM(R0, 0),
			  BPF_EXIT_INSN()},
			 true,
			 0,
			 {"3: R1_w=inv(id=0) R2_w=inv64 R10=fp0\n"},
			 {},
			 2},
			{"shift by a register holding 63",
			 {BPF_MOV64_IMM(R1, 1), BPF_MOV64_IMM(R2, 63), BPF_ALU64_REG(BPF_LSH, R1, R2), BPF_MOV64_IMM(R0, 0),
			  BPF_EXIT_INSN()},
			 true,
			 0,
			 {"3: R1_w=inv-9223372036854775808 R2_w=inv63 R10=fp0\n"},
			 {},
			 2},
			{"immediate shift of 64",
			 {BPF_MOV64_IMM(R1, 1), BPF_ALU64_IMM(BPF_LSH, R1, 64), BPF_MOV64_IMM(R0, 0), BPF_EXIT_INSN()},
			 true,
			 -EINVAL,
			 {"invalid shift 64\n"}},
			{"immediate shift of 63",
			 {BPF_MOV64_IMM(R1, 1), BPF_ALU64_IMM(BPF_LSH, R1, 63), BPF_MOV64_IMM(R0, 0), BPF_EXIT_INSN()},
			 true,
			 0,
			 {}},
			{"32-bit immediate shift of 32",
			 {BPF_MOV64_IMM(R1, 1), BPF_ALU32_IMM(BPF_LSH, R1, 32), BPF_MOV64_IMM(R0, 0), BPF_EXIT_INSN()},
			 true,
			 -EINVAL,
			 {"invalid shift 32\n"}},
			{"division by immediate zero",
			 {BPF_MOV64_IMM(R1, 1), BPF_ALU64_IMM(BPF_DIV, R1, 0), BPF_MOV64_IMM(R0, 0), BPF_EXIT_INSN()},
			 true,
			 -EINVAL,
			 {"div by zero\n"}},
			{"offset in [-1, 1], unprivileged",
			 mixed,
			 false,
			 -EACCES,
			 {"R2 has unknown scalar with mixed signed bounds, pointer arithmetic with it prohibited for !root\n"}},
			{"map value and stack at one add",
			 two_kinds,
			 false,
			 -EACCES,
			 {"R1 tried to add from different maps, paths or scalars, pointer arithmetic with it prohibited for "
			  "!root\n"}},
			{"signed [-3, -1]",
			 negative,
			 true,
			 0,
			 {"umin_value=18446744073709551613,var_off=(0xfffffffffffffffc; 0x3))"},
			 {},
			 2},
			{"never taken, privileged", never_taken, true, 0, {}, {"from 3 to 5"}},
			{"never taken, unprivileged", never_taken, false, 0, {"\nfrom 3 to 5 (speculative execution):"}},
			{"write to the frame pointer",
			 {BPF_MOV64_IMM(R10, 0), BPF_MOV64_IMM(R0, 0), BPF_EXIT_INSN()},
			 true,
			 -EACCES,
			 {"frame pointer is read only\n"}},
			{"read of a register never written",
			 {BPF_MOV64_REG(R0, R4), BPF_EXIT_INSN()},
			 true,
			 -EACCES,
			 {"R4 !read_ok\n"}},
			{"pointer returned, unprivileged",
			 {BPF_MOV64_REG(R0, R10), BPF_EXIT_INSN()},
			 false,
			 -EACCES,
			 {"R0 leaks addr as return value\n"}},
			{"pointer comparison, unprivileged",
			 {BPF_MOV64_IMM(R0, 0), BPF_JMP_REG(BPF_JEQ, R1, R10, 0), BPF_EXIT_INSN()},
			 false,
			 -EACCES,
			 {"R10 pointer comparison prohibited\n"}},
		};
		run_table(e, rows);
	});
}

TEST(BpfVerifier, PacketRangesAndNullTests)
{
	with_env([](env &e) {
		long m16 = e.map(BPF_MAP_TYPE_ARRAY, 4, 16, 4);
		// R2 is the packet start, R3 is R2 + 14 and R4 the packet end. Only the jump at 4 varies.
		// Its offset of 2 leads to 7, falling through leads to 5, and each side ends in an exit of
		// its own so that both states can be read from the log.
		auto pkt = [](struct bpf_insn jump) {
			return prog{BPF_LDX_MEM(BPF_DW, R2, R1, kCtxData), BPF_LDX_MEM(BPF_DW, R4, R1, kCtxDataEnd),
				    BPF_MOV64_REG(R3, R2), BPF_ALU64_IMM(BPF_ADD, R3, 14), jump, BPF_MOV64_IMM(R0, 0),
				    BPF_EXIT_INSN(), BPF_MOV64_IMM(R0, 0), BPF_EXIT_INSN()};
		};
		run_opts l2;
		l2.level = 2;
		verdict v = e.check(pkt(BPF_JMP_REG(BPF_JGT, R3, R4, 2)), l2);
		ASSERT_EQ(v.ret, 0) << v.log;
		// The jump is taken when start + 14 lies beyond the end, so only falling through proves 14
		// readable bytes. That range is recorded in each pointer made from the same start: R2 at
		// offset 0 and R3 at offset 14 both show r=14. The taken side keeps r=0.
		std::string fall = state_line(v.log, 5), taken = state_line(v.log, 7);
		EXPECT_NE(fall.find("=pkt(id=0,off=0,r=14,imm=0)"), std::string::npos) << fall;
		EXPECT_NE(fall.find("=pkt(id=0,off=14,r=14,imm=0)"), std::string::npos) << fall;
		EXPECT_NE(taken.find("=pkt(id=0,off=14,r=0,imm=0)"), std::string::npos) << taken;

		// With the operands swapped the taken side is the one that proves something, and one byte
		// more: the end is strictly greater than start + 14, so at least 15 bytes are there.
		v = e.check(pkt(BPF_JMP_REG(BPF_JGT, R4, R3, 2)), l2);
		ASSERT_EQ(v.ret, 0) << v.log;
		fall = state_line(v.log, 5);
		taken = state_line(v.log, 7);
		EXPECT_NE(taken.find("=pkt(id=0,off=0,r=15,imm=0)"), std::string::npos) << taken;
		EXPECT_NE(taken.find("=pkt(id=0,off=14,r=15,imm=0)"), std::string::npos) << taken;
		EXPECT_NE(fall.find("=pkt(id=0,off=14,r=0,imm=0)"), std::string::npos) << fall;

		// A lookup, a copy in R6 and a spilled copy at fp-16, then the null test.
		v = e.check({LOOKUP(m16), BPF_MOV64_REG(R6, R0), BPF_STX_MEM(BPF_DW, R10, R0, -16),
			     BPF_JMP_IMM(BPF_JEQ, R0, 0, 2), BPF_MOV64_IMM(R0, 0), BPF_EXIT_INSN(), BPF_MOV64_IMM(R0, 1),
			     BPF_EXIT_INSN()},
			    l2);
		ASSERT_EQ(v.ret, 0) << v.log;
		// The lookup fills 0 to 5, the copy and the spill are 6 and 7, and the test is at 8. So 9
		// is the side where the pointer is not null and 11 the side where it is.
		fall = state_line(v.log, 9);
		taken = state_line(v.log, 11);
		// The suffixes after a register name tell of reads and writes and are not the point here,
		// so the patterns accept them or their absence. The opening bracket after map_value
		// matters for R0 and R6: it keeps map_value_or_null from matching.
		std::regex value_copies("R0(_[rwD]+)?=map_value\\(id=0,off=0,ks=4,vs=16,imm=0\\).* "
					"R6(_[rwD]+)?=map_value\\(id=0,off=0,ks=4,vs=16,imm=0\\).* fp-16(_[rwD]+)?=map_value");
		std::regex zero_copies("R0(_[rwD]+)?=inv0 .*R6(_[rwD]+)?=inv0 .*fp-16(_[rwD]+)?=inv0");
		// Only R0 was tested, yet the copy in R6 and the spilled one at fp-16 must change with it.
		// Otherwise a program that tests one copy and uses another would be refused.
		EXPECT_TRUE(std::regex_search(fall, value_copies)) << fall;
		EXPECT_TRUE(std::regex_search(taken, zero_copies)) << taken;
	});
}

TEST(BpfVerifier, MemoryAndCalls)
{
	with_env([](env &e) {
		long m8 = e.map(BPF_MAP_TYPE_ARRAY, 4, 8, 4);
		long m16 = e.map(BPF_MAP_TYPE_ARRAY, 4, 16, 4);
		long ro = e.map(BPF_MAP_TYPE_ARRAY, 4, 16, 4, BPF_F_RDONLY_PROG);
		// This map has a name because the spin lock row expects it in the log, as "map 'm'".
		long named = e.map(BPF_MAP_TYPE_ARRAY, 4, 16, 4, 0, "m");
		// The mask leaves R7 in [0, 7] and the value has 8 bytes. A read of 1 byte at index 7
		// takes the last one; a read of 2 bytes there would need bytes 7 and 8 and goes past the
		// end. The null test at 9 skips to 13, behind the read.
		auto index_read = [&](int size) {
			return prog{CALL(BPF_FUNC_get_prandom_u32), BPF_MOV64_REG(R7, R0), BPF_ALU64_IMM(BPF_AND, R7, 7),
				    LOOKUP(m8), BPF_JMP_IMM(BPF_JEQ, R0, 0, 3), BPF_MOV64_REG(R1, R0),
				    BPF_ALU64_REG(BPF_ADD, R1, R7), BPF_LDX_MEM(size, R0, R1, 0), BPF_MOV64_IMM(R0, 0),
				    BPF_EXIT_INSN()};
		};
		// A test object looked up with a 16-byte tuple at fp-16.
#define OBJ_LOOKUP                                                                                             \
	BPF_MOV64_REG(R6, R1), BPF_ST_MEM(BPF_DW, R10, -16, 0), BPF_ST_MEM(BPF_DW, R10, -8, 0), BPF_MOV64_REG(R2, R10), \
		BPF_ALU64_IMM(BPF_ADD, R2, -16), BPF_MOV64_IMM(R3, 16), BPF_MOV64_IMM(R4, 0), BPF_MOV64_IMM(R5, 0),     \
		CALL(BPF_FUNC_sk_lookup_tcp)
		// One byte is proven before the store: the jump at 4 goes past it to 6 if start + 1 lies
		// beyond the packet end. The two rows that use this program differ only in the program
		// type, so the type alone decides whether the write is allowed.
		prog pkt_read = {BPF_LDX_MEM(BPF_DW, R2, R1, kCtxData), BPF_LDX_MEM(BPF_DW, R3, R1, kCtxDataEnd),
				 BPF_MOV64_REG(R4, R2), BPF_ALU64_IMM(BPF_ADD, R4, 1), BPF_JMP_REG(BPF_JGT, R4, R3, 1),
				 BPF_STX_MEM(BPF_B, R2, R2, 0), BPF_MOV64_IMM(R0, 0), BPF_EXIT_INSN()};
		// Puts the constant 7 in place of the pointer R2 as the value stored, so the rows test the
		// write to the packet and not the storing of an address.
		pkt_read[5] = BPF_ST_MEM(BPF_B, R2, 0, 7);
		// The first rows show what a spill keeps. An 8-byte fill gives back the constant 5, while
		// a 4-byte fill of the same slot knows only that the result fits in 32 bits. The stack
		// rows sit on the edge: a byte at fp-512 is the last one allowed and fp-513 is outside. A
		// 2-byte store at fp-3 is refused with and without the strict flag, so stack alignment
		// does not depend on it.
		std::vector<row> rows = {
			{"4-byte fill after an 8-byte constant",
			 {BPF_MOV64_IMM(R1, 5), BPF_STX_MEM(BPF_DW, R10, R1, -8), BPF_LDX_MEM(BPF_W, R0, R10, -8), BPF_EXIT_INSN()},
			 true,
			 0,
			 {"3: R0_w=inv(id=0,umax_value=4294967295,var_off=(0x0; 0xffffffff))"},
			 {},
			 2},
			{"8-byte fill after an 8-byte constant",
			 {BPF_MOV64_IMM(R1, 5), BPF_STX_MEM(BPF_DW, R10, R1, -8), BPF_LDX_MEM(BPF_DW, R0, R10, -8), BPF_EXIT_INSN()},
			 true,
			 0,
			 {"3: R0_w=inv5 "},
			 {},
			 2},
			{"8-byte fill after a store of 0",
			 {BPF_MOV64_IMM(R1, 0), BPF_STX_MEM(BPF_DW, R10, R1, -8), BPF_LDX_MEM(BPF_DW, R0, R10, -8), BPF_EXIT_INSN()},
			 true,
			 0,
			 {"3: R0_w=invP0 "},
			 {},
			 2},
			{"read of stack never written",
			 {BPF_LDX_MEM(BPF_DW, R0, R10, -8), BPF_EXIT_INSN()},
			 true,
			 -EACCES,
			 {"invalid read from stack off -8+0 size 8\n"}},
			{"2-byte store at fp-3",
			 {BPF_ST_MEM(BPF_H, R10, -3, 0), BPF_MOV64_IMM(R0, 0), BPF_EXIT_INSN()},
			 true,
			 -EACCES,
			 {"misaligned stack access off (0x0; 0x0)+0+-3 size 2\n"}},
			{"2-byte store at fp-3, strict",
			 {BPF_ST_MEM(BPF_H, R10, -3, 0), BPF_MOV64_IMM(R0, 0), BPF_EXIT_INSN()},
			 true,
			 -EACCES,
			 {"misaligned stack access off (0x0; 0x0)+0+-3 size 2\n"},
			 {},
			 1,
			 kWritable,
			 BPF_F_STRICT_ALIGNMENT},
			{"2-byte store at fp-4", {BPF_ST_MEM(BPF_H, R10, -4, 0), BPF_MOV64_IMM(R0, 0), BPF_EXIT_INSN()}, true, 0, {}},
			{"stack below 512", {BPF_ST_MEM(BPF_B, R10, -513, 0), BPF_MOV64_IMM(R0, 0), BPF_EXIT_INSN()}, true, -EACCES,
			 {"invalid stack off=-513 size=1\n"}},
			{"stack at 512", {BPF_ST_MEM(BPF_B, R10, -512, 0), BPF_MOV64_IMM(R0, 0), BPF_EXIT_INSN()}, true, 0, {}},
			{"index [0, 7], 1 byte of 8", index_read(BPF_B), true, 0, {}},
			{"index [0, 7], 2 bytes of 8", index_read(BPF_H), true, -EACCES, {"R1 max value is outside of the array range\n"}},
			{"context pointer into a map, unprivileged",
			 {BPF_MOV64_REG(R6, R1), LOOKUP(m16), BPF_JMP_IMM(BPF_JEQ, R0, 0, 2), BPF_MOV64_REG(R1, R6),
			  BPF_STX_MEM(BPF_DW, R0, R1, 0), BPF_MOV64_IMM(R0, 0), BPF_EXIT_INSN()},
			 false,
			 -EACCES,
			 {"R1 leaks addr into map\n"}},
			{"context pointer into a map, privileged",
			 {BPF_MOV64_REG(R6, R1), LOOKUP(m16), BPF_JMP_IMM(BPF_JEQ, R0, 0, 2), BPF_MOV64_REG(R1, R6),
			  BPF_STX_MEM(BPF_DW, R0, R1, 0), BPF_MOV64_IMM(R0, 0), BPF_EXIT_INSN()},
			 true,
			 0,
			 {}},
			{"value without a null test",
			 {LOOKUP(m16), BPF_LDX_MEM(BPF_B, R0, R0, 0), BPF_EXIT_INSN()},
			 true,
			 -EACCES,
			 {"R0 invalid mem access 'map_value_or_null'\n"}},
			{"packet write, writable type", pkt_read, true, 0, {}},
			{"packet write, read-only type", pkt_read, true, -EACCES, {"cannot write into packet\n"}, {}, 1, kReadOnly},
			{"unchecked packet read",
			 {BPF_LDX_MEM(BPF_DW, R2, R1, kCtxData), BPF_LDX_MEM(BPF_B, R0, R2, 0), BPF_EXIT_INSN()},
			 true,
			 -EACCES,
			 {"invalid access to packet, off=0 size=1, R2(id=0,off=0,r=0)\nR2 offset is outside of the packet\n"}},
			{"narrow context read", {BPF_LDX_MEM(BPF_B, R0, R1, kCtxLen + 1), BPF_EXIT_INSN()}, true, 0, {}},
			{"context read past its end",
			 {BPF_LDX_MEM(BPF_DW, R0, R1, 64), BPF_EXIT_INSN()},
			 true,
			 -EACCES,
			 {"invalid bpf_context access off=64 size=8\n"}},
			{"modified context pointer",
			 {BPF_ALU64_IMM(BPF_ADD, R1, 8), BPF_LDX_MEM(BPF_DW, R0, R1, 0), BPF_EXIT_INSN()},
			 true,
			 -EACCES,
			 {"dereference of modified ctx ptr R1 off=8 disallowed\n"}},
			{"size 0 to ARG_CONST_SIZE",
			 {BPF_MOV64_REG(R1, R10), BPF_ALU64_IMM(BPF_ADD, R1, -8), BPF_MOV64_IMM(R2, 0),
			  CALL(BPF_FUNC_get_current_comm), BPF_MOV64_IMM(R0, 0), BPF_EXIT_INSN()},
			 true,
			 -EACCES,
			 {"invalid stack type R1 off=-8 access_size=0\n"}},
			{"size 8 to ARG_CONST_SIZE",
			 {BPF_MOV64_REG(R1, R10), BPF_ALU64_IMM(BPF_ADD, R1, -8), BPF_MOV64_IMM(R2, 8),
			  CALL(BPF_FUNC_get_current_comm), BPF_LDX_MEM(BPF_DW, R0, R10, -8), BPF_EXIT_INSN()},
			 true,
			 0,
			 {}},
			{"size 9 to ARG_CONST_SIZE at fp-8",
			 {BPF_MOV64_REG(R1, R10), BPF_ALU64_IMM(BPF_ADD, R1, -8), BPF_MOV64_IMM(R2, 9),
			  CALL(BPF_FUNC_get_current_comm), BPF_MOV64_IMM(R0, 0), BPF_EXIT_INSN()},
			 true,
			 -EACCES,
			 {"invalid stack type R1 off=-8 access_size=9\n"}},
			{"update of a read-only map",
			 {BPF_ST_MEM(BPF_W, R10, -4, 0), BPF_ST_MEM(BPF_DW, R10, -16, 0), BPF_ST_MEM(BPF_DW, R10, -24, 0),
			  LD_MAP(R1, ro), BPF_MOV64_REG(R2, R10), BPF_ALU64_IMM(BPF_ADD, R2, -4), BPF_MOV64_REG(R3, R10),
			  BPF_ALU64_IMM(BPF_ADD, R3, -24), BPF_MOV64_IMM(R4, 0), CALL(BPF_FUNC_map_update_elem), BPF_EXIT_INSN()},
			 true,
			 -EACCES,
			 {"write into map forbidden\n"}},
			{"lookup in a read-only map", {LOOKUP(ro), BPF_MOV64_IMM(R0, 0), BPF_EXIT_INSN()}, true, 0, {}},
			{"test object never released",
			 {OBJ_LOOKUP, BPF_MOV64_IMM(R0, 0), BPF_EXIT_INSN()},
			 true,
			 -EINVAL,
			 {"Unreleased reference id=2 alloc_insn=8\n"}},
			{"test object released through a copy",
			 {OBJ_LOOKUP, BPF_MOV64_REG(R7, R0), BPF_JMP_IMM(BPF_JEQ, R7, 0, 2), BPF_MOV64_REG(R1, R7),
			  CALL(BPF_FUNC_sk_release), BPF_MOV64_IMM(R0, 0), BPF_EXIT_INSN()},
			 true,
			 0,
			 {}},
			{"the lookup's register after release through a copy",
			 {OBJ_LOOKUP, BPF_MOV64_REG(R7, R0), BPF_JMP_IMM(BPF_JEQ, R7, 0, 5), BPF_MOV64_REG(R1, R7), BPF_MOV64_REG(R8, R0),
			  CALL(BPF_FUNC_sk_release), BPF_MOV64_REG(R1, R8), CALL(BPF_FUNC_sk_release), BPF_MOV64_IMM(R0, 0),
			  BPF_EXIT_INSN()},
			 true,
			 -EACCES,
			 {"R1 type=inv expected=sock_common\n"}},
			{"release before the null test",
			 {OBJ_LOOKUP, BPF_MOV64_REG(R1, R0), CALL(BPF_FUNC_sk_release), BPF_MOV64_IMM(R0, 0), BPF_EXIT_INSN()},
			 true,
			 -EACCES,
			 {"R1 type=sock_or_null expected=sock_common\n"}},
			{"tail call with an array map",
			 {LD_MAP(R2, m16), BPF_MOV64_IMM(R3, 0), CALL(BPF_FUNC_tail_call), BPF_MOV64_IMM(R0, 0), BPF_EXIT_INSN()},
			 true,
			 -EINVAL,
			 {"cannot pass map_type 2 into func bpf_tail_call#12\n"}},
			{"spin lock in a map without type information",
			 {LOOKUP(named), BPF_JMP_IMM(BPF_JEQ, R0, 0, 2), BPF_MOV64_REG(R1, R0), CALL(BPF_FUNC_spin_lock),
			  BPF_MOV64_IMM(R0, 0), BPF_EXIT_INSN()},
			 true,
			 -EACCES,
			 {"map 'm' has to have BTF in order to use bpf_spin_lock\n"}},
			{"unknown helper",
			 {CALL(BPF_FUNC_trace_printk), BPF_MOV64_IMM(R0, 0), BPF_EXIT_INSN()},
			 true,
			 -EINVAL,
			 {"unknown func bpf_trace_printk#6\n"}},
			{"helper number past the table",
			 {CALL(__BPF_FUNC_MAX_ID), BPF_MOV64_IMM(R0, 0), BPF_EXIT_INSN()},
			 true,
			 -EINVAL,
			 {"invalid func unknown#126\n"}},
			{"argument registers after a call",
			 {CALL(BPF_FUNC_get_prandom_u32), BPF_MOV64_REG(R0, R1), BPF_EXIT_INSN()},
			 true,
			 -EACCES,
			 {"R1 !read_ok\n"}},
		};
#undef OBJ_LOOKUP
		// In the object rows the lookup call is the ninth instruction of its macro, hence
		// alloc_insn=8. A null test or a release done on one copy applies to the others as well:
		// testing R7 is enough to release it, and after that release the copy in R8 is a plain
		// unknown value, which a second release refuses.
		run_table(e, rows);
	});
}

// The table the in-kernel suite runs too: the same verdicts and the same log bytes.
TEST(BpfVerifier, SharedTable)
{
	with_env([](env &e) {
		// The expected values are shared with the suite that runs in the kernel, so a changed log
		// text needs new lengths and checksums in the table, and both suites then follow.
		for (const auto &c : verifier_cases::cases) {
			run_opts o;
			o.priv = c.priv;
			o.level = c.level;
			o.flags = c.flags;
			// The table holds plain arrays with a length, so the instructions are copied into a
			// vector for the fixture.
			verdict v = e.check(prog(c.insns, c.insns + c.len), o);
			// Seed and function must stay the same as in the in-kernel suite, because both compare
			// with the one stored checksum.
			u32 crc = crc32_le(0, (const unsigned char *)v.log.data(), v.log.size());
			EXPECT_EQ(v.ret, c.ret) << c.name << "\n" << v.log;
			EXPECT_EQ(v.log.size(), c.log_len) << c.name;
			// On a mismatch the checksum and length just computed are printed, the first in hex,
			// so they can be set against the table entry.
			EXPECT_EQ(crc, c.log_crc) << c.name << std::hex << " crc 0x" << crc << std::dec << " len " << v.log.size();
		}
	});
}

// Two unknown scalars compared for equality: the taken side learns the tighter bounds for
// both, the other side nothing.
TEST(BpfVerifier, EqualityRefinesTheTakenSideOnly)
{
	with_env([](env &e) {
		run_opts l2;
		l2.level = 2;
		// The masks give R6 the range [0, 15] and R2 the range [0, 255]. The first value is kept
		// in R6 because a helper call leaves R1 to R5 unreadable. The jump at 6 leads to 9 when
		// the two are equal and to 7 when they are not.
		verdict v = e.check({CALL(BPF_FUNC_get_prandom_u32), BPF_MOV64_REG(R6, R0), BPF_ALU64_IMM(BPF_AND, R6, 15),
				     CALL(BPF_FUNC_get_prandom_u32), BPF_MOV64_REG(R2, R0), BPF_ALU64_IMM(BPF_AND, R2, 255),
				     BPF_JMP_REG(BPF_JEQ, R6, R2, 2), BPF_MOV64_IMM(R0, 0), BPF_EXIT_INSN(),
				     BPF_MOV64_IMM(R0, 1), BPF_EXIT_INSN()},
				    l2);
		ASSERT_EQ(v.ret, 0) << v.log;
		std::string fall = state_line(v.log, 7), taken = state_line(v.log, 9);
		// If R2 equals a value of at most 15, it is at most 15 itself, and its known bits shrink
		// from 0xff to 0xf along with the limit.
		EXPECT_TRUE(std::regex_search(taken, std::regex("R2(_[rwD]+)?=inv\\(id=0,umax_value=15,var_off=\\(0x0; 0xf\\)\\)")))
			<< taken;
		// Being unequal to some unknown value in [0, 15] rules out no single value of R2, so it
		// must keep 255. Taking over the tighter limit here would make later range checks accept
		// too much.
		EXPECT_TRUE(std::regex_search(fall, std::regex("R2(_[rwD]+)?=inv\\(id=0,umax_value=255,var_off=\\(0x0; 0xff\\)\\)")))
			<< fall;
		EXPECT_TRUE(std::regex_search(fall, std::regex("R6(_[rwD]+)?=inv\\(id=0,umax_value=15,var_off=\\(0x0; 0xf\\)\\)")))
			<< fall;
	});
}
