// BPF program objects on the host: page rounding and growth under the locked-memory limit,
// the tag against coreutils' sha1sum, patching and removal with their jump adjustment,
// JIT images under the global limit, constant blinding held to the test interpreter,
// program symbols, program arrays, the instruction printer and tracked numbers.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "../../../kernel/tests/cred_fixture.h"
#include "../../../mm/tests/page_alloc_fixture.h"
#include "bpf_interp.h"
#include <ombri/bpf.h>
#include <ombri/kallsyms.h>
#include <ombri/signal_struct.h>
#include <ombri/tnum.h>
#include <uapi/ombri/resource.h>

#include "../disasm.h"

namespace {

// Fixture shared by the tests below. The simulated machine is brought up once and stays up, while
// the two JIT switches are put back to 0 around each test. Programs, images, limits and counters
// are plain global state, so a test gives back what it took: several check at the end that
// bpf_jit_current is 0 again, and a leftover image would upset the exact page counts in another
// test.
class BpfCore : public ::testing::Test {
protected:
	static void SetUpTestSuite()
	{
		// Static, so the memory environment outlives this function and the suite's tests can go on
		// allocating from it.
		static page_alloc_test::memory_environment env;
		static bool up;
		// The order matters: page memory first, then the boot step, then the JIT limit. The flag
		// keeps the sequence from running twice if the suite is set up again in the same process,
		// as with gtest's repeat option.
		if (!up) {
			env.SetUp();
			cred_test::boot_once();
			bpf_jit_limit_init();
			up = true;
		}
	}
	void SetUp() override
	{
		// Cleared before and after: the blinding test ends with harden at 1, and a failed ASSERT
		// returns from a test early, but TearDown still runs.
		bpf_jit_harden = 0;
		bpf_jit_kallsyms = 0;
	}
	void TearDown() override
	{
		bpf_jit_harden = 0;
		bpf_jit_kallsyms = 0;
	}

	// Builds a program straight from instructions, without the verifier, so tests may pass
	// sequences that would never load. The caller owns the result and frees it with
	// __bpf_prog_free, unless a patch or a realloc has replaced it.
	static struct bpf_prog *make(const std::vector<struct bpf_insn> &insns, u32 type = BPF_PROG_TYPE_SOCKET_FILTER)
	{
		struct bpf_prog *p = bpf_prog_alloc(bpf_prog_size((u32)insns.size()), 0);
		EXPECT_NE(p, nullptr);
		memcpy(p->insnsi, insns.data(), insns.size() * sizeof(struct bpf_insn));
		// Allocation takes a size in bytes, so the instruction count is set by hand. Tagging,
		// patching and blinding all go by len.
		p->len = (u32)insns.size();
		p->type = type;
		return p;
	}
};

TEST_F(BpfCore, ProgramsArePageRoundedAndGrowOnlyPastTheirPages)
{
	// 505 instructions of 8 bytes are 4040, and the header's 56 make exactly 4096. One more
	// instruction gives 4104 and needs a second page.
	struct bpf_prog *one = bpf_prog_alloc(bpf_prog_size(505), 0);
	struct bpf_prog *two = bpf_prog_alloc(bpf_prog_size(506), 0);
	ASSERT_TRUE(one && two);
	EXPECT_EQ(bpf_prog_size(505), 4096u);
	EXPECT_EQ(one->pages, 1);
	EXPECT_EQ(two->pages, 2);
	EXPECT_EQ(one->aux->prog, one);
	EXPECT_TRUE(one->jit_requested);
	// Within the page: the same program.
	EXPECT_EQ(bpf_prog_realloc(one, 4096, 0), one);

	// Past RLIMIT_MEMLOCK for the owner: NULL, and the old program stays whole.
	struct user_struct user = {};
	// The owner is what makes growth count against the memory limit. It lives on this test's
	// stack, so the pointer is cleared before the grown program is freed.
	one->aux->user = &user;
	one->insnsi[0] = BPF_MOV64_IMM(BPF_REG_0, 42);
	auto &lim = current->signal->rlim[RLIMIT_MEMLOCK];
	auto saved = lim;
	lim.rlim_cur = 4096; // one page may be charged
	// The limit is in bytes, the counter in pages. With one page charged, growing from one page to
	// two would charge another, and 1 + 1 is over the single page allowed.
	atomic_long_set(&user.locked_vm, 1);
	EXPECT_EQ(bpf_prog_realloc(one, 2 * 4096, 0), nullptr);
	EXPECT_EQ(atomic_long_read(&user.locked_vm), 1);
	EXPECT_EQ(one->pages, 1);
	EXPECT_EQ(one->aux->prog, one);
	EXPECT_EQ(one->insnsi[0].imm, 42);
	// Inside the limit it moves, with its instructions and aux record.
	atomic_long_set(&user.locked_vm, 0);
	struct bpf_prog_aux *aux = one->aux;
	// Only the added page is charged: 0 + 1 fits the limit of one, and the counter ends at 1.
	// Success uses up the old program, so from here on grown is the one to free.
	struct bpf_prog *grown = bpf_prog_realloc(one, 2 * 4096, 0);
	// Put back before the ASSERT, which returns on failure and would leave the tiny limit in force
	// for later tests.
	lim = saved;
	ASSERT_NE(grown, nullptr);
	EXPECT_NE(grown, one);
	EXPECT_EQ(grown->pages, 2);
	EXPECT_EQ(grown->aux, aux);
	EXPECT_EQ(aux->prog, grown);
	EXPECT_EQ(grown->insnsi[0].imm, 42);
	EXPECT_EQ(atomic_long_read(&user.locked_vm), 1);
	grown->aux->user = nullptr;
	__bpf_prog_free(grown);
	__bpf_prog_free(two);
}

std::string hex8(const u8 *tag)
{
	// Sixteen digits and the terminator. Each snprintf writes two digits and a NUL, which the next
	// round overwrites.
	char buf[17];
	for (int i = 0; i < 8; i++)
		snprintf(buf + 2 * i, 3, "%02x", tag[i]);
	return buf;
}

// What coreutils makes of the bytes, first 16 hex digits.
std::string sha1sum_prefix(const void *bytes, size_t len)
{
	// A writable array, because mkstemp replaces the X's in place.
	char path[] = "/tmp/bpf_tag_XXXXXX";
	int fd = mkstemp(path);
	EXPECT_GE(fd, 0);
	EXPECT_EQ(write(fd, bytes, len), (ssize_t)len);
	close(fd);
	std::string cmd = std::string("sha1sum ") + path;
	FILE *p = popen(cmd.c_str(), "r");
	char out[128] = {};
	EXPECT_NE(fgets(out, sizeof(out), p), nullptr);
	// pclose waits for sha1sum to finish, so the file is removed only after it has been read.
	pclose(p);
	unlink(path);
	// The digest comes first on the output line. Sixteen hex digits are 8 bytes, the part hex8
	// prints of a tag.
	return std::string(out, 16);
}

TEST_F(BpfCore, TagIsSha1OfTheInstructionsWithMapDescriptorsBlanked)
{
	// Lengths around the padding's edges: 55 bytes of room in a block and fewer.
	for (u32 n : {1u, 6u, 7u, 8u, 9u, 64u, 505u}) {
		// SHA-1 padding needs 9 bytes, a marker and a 64-bit length. Six instructions are 48 bytes
		// and 48 + 9 fits one 64-byte block; seven are 56 and spill into a second; eight fill a
		// block exactly. The immediates come from a wrapping multiplication by an odd number, so
		// they all differ and a misplaced instruction would change the hash.
		std::vector<struct bpf_insn> insns;
		for (u32 i = 0; i < n; i++)
			insns.push_back(BPF_ALU64_IMM(BPF_ADD, BPF_REG_0, (s32)(i * 2654435761u)));
		struct bpf_prog *p = make(insns);
		ASSERT_EQ(bpf_prog_calc_tag(p), 0);
		EXPECT_EQ(hex8(p->tag), sha1sum_prefix(insns.data(), n * 8)) << n;
		__bpf_prog_free(p);
	}

	// The map load macro expands to two instructions, so a[0] and a[1] are its halves and the
	// vector holds four. The two programs differ only in those immediates, 3 and 5 against 7 and
	// 0, and must still get the same tag.
	std::vector<struct bpf_insn> a = {BPF_LD_MAP_FD(BPF_REG_1, 3), BPF_MOV64_IMM(BPF_REG_0, 0), BPF_EXIT_INSN()};
	std::vector<struct bpf_insn> b = {BPF_LD_MAP_FD(BPF_REG_1, 7), BPF_MOV64_IMM(BPF_REG_0, 0), BPF_EXIT_INSN()};
	b[1].imm = 0; // the second half's imm is the descriptor's high half: blanked too
	a[1].imm = 5;
	struct bpf_prog *pa = make(a), *pb = make(b);
	ASSERT_EQ(bpf_prog_calc_tag(pa), 0);
	ASSERT_EQ(bpf_prog_calc_tag(pb), 0);
	EXPECT_EQ(hex8(pa->tag), hex8(pb->tag));
	std::vector<struct bpf_insn> blanked = a;
	blanked[0].imm = 0;
	blanked[1].imm = 0;
	EXPECT_EQ(hex8(pa->tag), sha1sum_prefix(blanked.data(), blanked.size() * 8));
	// Any other bit changes it.
	std::string base = hex8(pa->tag);
	// Flips one bit at a time over 4 instructions, 256 bits. An instruction keeps its immediate in
	// bytes 4 to 7, so the load's two halves have theirs at 4 to 7 and 12 to 15; the other 192
	// bits must all count.
	for (size_t bit = 0; bit < a.size() * 64; bit++) {
		size_t byte = bit / 8;
		// The blanked immediates themselves.
		if ((byte >= 4 && byte < 8) || (byte >= 12 && byte < 16))
			continue;
		std::vector<struct bpf_insn> c = a;
		((u8 *)c.data())[byte] ^= (u8)(1u << (bit % 8));
		struct bpf_prog *pc = make(c);
		ASSERT_EQ(bpf_prog_calc_tag(pc), 0);
		EXPECT_NE(hex8(pc->tag), base) << "bit " << bit;
		__bpf_prog_free(pc);
	}
	__bpf_prog_free(pa);
	__bpf_prog_free(pb);
}

TEST_F(BpfCore, PatchingMovesJumpsAcrossThePatch)
{
	// 0: jmp +3 (to 4)   1: patched   2: jmp -3 (to 0)   3: mov   4: jmp -4 (to 1)   5: exit
	std::vector<struct bpf_insn> insns = {
		BPF_JMP_IMM(BPF_JEQ, BPF_REG_1, 0, 3), BPF_MOV64_IMM(BPF_REG_0, 1), BPF_JMP_A(-3),
		BPF_MOV64_IMM(BPF_REG_0, 2), BPF_JMP_IMM(BPF_JNE, BPF_REG_1, 0, -4), BPF_EXIT_INSN(),
	};
	// A jump's target is its own index + 1 + off. Putting three instructions in place of number 1
	// moves everything behind it by two, so a jump needs a new offset just when it crosses the
	// patch.
	struct bpf_prog *p = make(insns);
	const struct bpf_insn patch[] = {BPF_MOV64_IMM(BPF_REG_0, 1), BPF_MOV64_IMM(BPF_REG_2, 2),
					 BPF_MOV64_IMM(BPF_REG_3, 3)};
	// A patch of one never moves anything.
	EXPECT_EQ(bpf_patch_insn_single(p, 1, patch, 1), p);
	// On success the returned program takes the place of p, which must not be used or freed
	// afterwards; only q is freed.
	struct bpf_prog *q = bpf_patch_insn_single(p, 1, patch, 3);
	ASSERT_FALSE(IS_ERR(q));
	ASSERT_EQ(q->len, 8u);
	// The old target 4 is now 6, and 6 - 0 - 1 = 5.
	EXPECT_EQ(q->insnsi[0].off, 5); // forward over the patch: longer
	// The old instruction 2 is now 4, and 0 - 4 - 1 = -5.
	EXPECT_EQ(q->insnsi[4].off, -5); // from after the patch to before it: longer backwards
	// The old instruction 4 is now 6, and 1 - 6 - 1 = -6. A jump to the patched instruction lands
	// on the first of its replacements, so the whole patch runs.
	EXPECT_EQ(q->insnsi[6].off, -6); // to the patched instruction's start
	EXPECT_EQ(q->insnsi[3].imm, 3);
	__bpf_prog_free(q);

	// Wholly after the patch: unchanged.
	std::vector<struct bpf_insn> tail = {BPF_MOV64_IMM(BPF_REG_0, 1), BPF_JMP_A(1), BPF_MOV64_IMM(BPF_REG_0, 2),
					     BPF_EXIT_INSN()};
	p = make(tail);
	q = bpf_patch_insn_single(p, 0, patch, 3);
	ASSERT_FALSE(IS_ERR(q));
	// Jump and target both move by two, from 1 and 3 to 3 and 5, so the distance stays.
	EXPECT_EQ(q->insnsi[3].off, 1);
	__bpf_prog_free(q);
}

TEST_F(BpfCore, PatchingPastTheOffsetRangeFailsAndChangesNothing)
{
	// A jump as long as an offset goes (32767), over a patch that adds one instruction.
	const u32 n = 32769;
	std::vector<struct bpf_insn> insns(n, BPF_MOV64_IMM(BPF_REG_0, 0));
	insns[0] = BPF_JMP_A(32767);
	insns[n - 1] = BPF_EXIT_INSN();
	struct bpf_prog *p = make(insns);
	const struct bpf_insn patch[] = {BPF_MOV64_IMM(BPF_REG_0, 1), BPF_MOV64_IMM(BPF_REG_0, 2)};
	struct bpf_prog *q = bpf_patch_insn_single(p, 5, patch, 2);
	EXPECT_EQ(PTR_ERR(q), -ERANGE);
	// After an error p still belongs to the caller and must be whole, with neither the length, the
	// jump nor the instructions around the patch point touched. The same p is then patched again
	// below.
	EXPECT_EQ(p->len, n);
	EXPECT_EQ(p->insnsi[0].off, 32767);
	EXPECT_EQ(p->insnsi[5].imm, 0);
	EXPECT_EQ(p->insnsi[6].imm, 0);
	// One shorter, the patched jump reaches exactly 32767.
	p->insnsi[0].off = 32766;
	q = bpf_patch_insn_single(p, 5, patch, 2);
	ASSERT_FALSE(IS_ERR(q));
	EXPECT_EQ(q->insnsi[0].off, 32767);
	EXPECT_EQ(q->len, n + 1);
	__bpf_prog_free(q);
}

TEST_F(BpfCore, RemovalKeepsEverySurvivingJumpOnItsTarget)
{
	// 0: jeq +4 (to 5)  1: mov  2: removed  3: removed  4: jne -5 (to 0)  5: jmp -2 (to 4)  6: exit
	std::vector<struct bpf_insn> insns = {
		BPF_JMP_IMM(BPF_JEQ, BPF_REG_1, 0, 4), BPF_MOV64_IMM(BPF_REG_0, 1), BPF_MOV64_IMM(BPF_REG_0, 2),
		BPF_MOV64_IMM(BPF_REG_0, 3), BPF_JMP_IMM(BPF_JNE, BPF_REG_1, 0, -5), BPF_JMP_A(-2), BPF_EXIT_INSN(),
	};
	struct bpf_prog *p = make(insns);
	// Takes out two instructions starting at index 2, in place, so p stays valid. What followed
	// moves down by two.
	ASSERT_EQ(bpf_remove_insns(p, 2, 2), 0);
	ASSERT_EQ(p->len, 5u);
	// 3 - 0 - 1 = 2, two less than before because the removed pair lay between jump and target.
	EXPECT_EQ(p->insnsi[0].off, 2); // still to the old 5, now 3
	EXPECT_EQ(p->insnsi[2].off, -3); // still to 0
	// Unchanged, since jump and target moved together: 3 + 1 - 2 = 2.
	EXPECT_EQ(p->insnsi[3].off, -2); // still to the old 4, now 2
	EXPECT_EQ(p->insnsi[1].imm, 1);
	__bpf_prog_free(p);
}

// Handed to bpf_jit_binary_alloc as its fill hook, to cover the area with a fixed byte before an
// image is written.
void fill_traps(void *area, unsigned int size) { memset(area, 0xcc, size); }

TEST_F(BpfCore, ImagesArePageRoundedAndStartInTheFirstPage)
{
	// The sizes sit on either side of a page edge, with 136 bytes counted on top of the code. 8192
	// - 136 fills two pages exactly, and one byte more needs a third.
	for (unsigned proglen : {4096u * 2 - 136, 4096u * 2 - 135, 4096u - 136, 12u}) {
		u8 *image;
		struct bpf_binary_header *hdr = bpf_jit_binary_alloc(proglen, &image, 4, fill_traps);
		ASSERT_NE(hdr, nullptr);
		u32 want = proglen == 4096u * 2 - 135 ? 3 : proglen == 4096u * 2 - 136 ? 2 : 1;
		EXPECT_EQ(hdr->pages, want) << proglen;
		EXPECT_EQ(hdr->magic, BPF_BINARY_HEADER_MAGIC);
		// The counter is in pages. Each image is freed before the next is allocated, so it equals
		// this image alone.
		EXPECT_EQ(atomic_long_read(&bpf_jit_current), (long)want);
		bpf_jit_binary_free(hdr);
	}
	// The start: at most 4088 bytes in, aligned; over many draws it moves.
	std::set<long> starts;
	// Multiples of 16 from 0 to 4088 give at most 256 places. Evenly spread, 200 draws would hit
	// well over a hundred of them, so asking for more than 50 passes easily while a fixed start
	// fails.
	for (int i = 0; i < 200; i++) {
		u8 *image;
		struct bpf_binary_header *hdr = bpf_jit_binary_alloc(16, &image, 16, fill_traps);
		ASSERT_NE(hdr, nullptr);
		long start = image - hdr->image;
		EXPECT_LE(start, 4088);
		EXPECT_EQ(start % 16, 0);
		starts.insert(start);
		bpf_jit_binary_free(hdr);
	}
	EXPECT_GT(starts.size(), 50u);
	EXPECT_EQ(atomic_long_read(&bpf_jit_current), 0);
}

TEST_F(BpfCore, TheJitLimitBindsOnlyLoadersWithoutSysAdmin)
{
	EXPECT_EQ(bpf_jit_limit_max, 128L << 20);
	EXPECT_EQ(bpf_jit_limit, 32L << 20);
	long saved = bpf_jit_limit;
	// The limit is in bytes and the usage in pages, so this allows four. An image of 100 bytes
	// takes one page.
	bpf_jit_limit = 4 * 4096;
	std::vector<struct bpf_binary_header *> held;
	u8 *image;
	{
		cred_test::without_capability no_admin(CAP_SYS_ADMIN);
		for (int i = 0; i < 4; i++) {
			// Kept rather than freed, so that the charges add up to the limit.
			held.push_back(bpf_jit_binary_alloc(100, &image, 4, fill_traps));
			ASSERT_NE(held.back(), nullptr) << i;
		}
		EXPECT_EQ(bpf_jit_binary_alloc(100, &image, 4, fill_traps), nullptr);
		// Still 4: the refused request must take back whatever it charged, or failures would eat
		// up the limit.
		EXPECT_EQ(atomic_long_read(&bpf_jit_current), 4);
	}
	// The same request outside the scope, with CAP_SYS_ADMIN back: it goes through although usage
	// is already at the limit.
	held.push_back(bpf_jit_binary_alloc(100, &image, 4, fill_traps));
	EXPECT_NE(held.back(), nullptr);
	for (auto *h : held)
		if (h)
			bpf_jit_binary_free(h);
	// Restored for later tests; the counter must then be back at zero, as all five images are
	// gone.
	bpf_jit_limit = saved;
	EXPECT_EQ(atomic_long_read(&bpf_jit_current), 0);
}

// A program that mixes every blinded form, run on the interpreter with random inputs.
std::vector<struct bpf_insn> blinding_corpus()
{
	// R1 points to the input, and the first two loads read 16 bytes of it. R2 to R5 all flow into
	// R0 and R6 counts the rounds, so a constant rebuilt wrongly shows in the result. The backward
	// jump of -4 lands on the addition of R2, three instructions up; R6 goes 1, 2, 3, 4 and the
	// fourth test falls through. Blinding lengthens the loop body, so the jump has to be adjusted
	// as well.
	return {
		BPF_LDX_MEM(BPF_DW, BPF_REG_2, BPF_REG_1, 0),
		BPF_LDX_MEM(BPF_DW, BPF_REG_3, BPF_REG_1, 8),
		BPF_MOV64_IMM(BPF_REG_0, 0),
		BPF_LD_IMM64(BPF_REG_4, 0x123456789abcdef0ULL),
		BPF_ALU64_IMM(BPF_ADD, BPF_REG_2, 0x7fffffff),
		BPF_ALU32_IMM(BPF_MUL, BPF_REG_3, -7),
		BPF_ALU64_IMM(BPF_XOR, BPF_REG_4, 0x5a5a),
		BPF_ALU64_IMM(BPF_MOD, BPF_REG_3, 1000003),
		BPF_ALU32_IMM(BPF_DIV, BPF_REG_2, 17),
		BPF_ST_MEM(BPF_DW, BPF_REG_10, -8, -12345),
		BPF_LDX_MEM(BPF_DW, BPF_REG_5, BPF_REG_10, -8),
		BPF_ALU64_REG(BPF_ADD, BPF_REG_0, BPF_REG_5),
		// A loop: four rounds through a backward conditional jump with a constant.
		BPF_MOV64_IMM(BPF_REG_6, 0),
		BPF_ALU64_REG(BPF_ADD, BPF_REG_0, BPF_REG_2),
		BPF_ALU64_REG(BPF_XOR, BPF_REG_0, BPF_REG_4),
		BPF_ALU64_IMM(BPF_ADD, BPF_REG_6, 1),
		BPF_JMP_IMM(BPF_JLT, BPF_REG_6, 4, -4),
		BPF_JMP32_IMM(BPF_JSGT, BPF_REG_3, 100, 1),
		BPF_ALU64_IMM(BPF_OR, BPF_REG_0, 0x100),
		BPF_ALU64_REG(BPF_ADD, BPF_REG_0, BPF_REG_3),
		BPF_EXIT_INSN(),
	};
}

TEST_F(BpfCore, BlindingRewritesConstantsAndKeepsWhatProgramsCompute)
{
	struct bpf_prog *p = make({BPF_LD_IMM64(BPF_REG_1, 0x1122334455667788ULL), BPF_EXIT_INSN()});
	// At 2 even a loader with CAP_SYS_ADMIN gets blinding; at 1 it is spared, as the end of this
	// test shows.
	bpf_jit_harden = 2;
	struct bpf_prog *b = bpf_jit_blind_constants(p);
	ASSERT_FALSE(IS_ERR(b));
	ASSERT_NE(b, p);
	EXPECT_EQ(b->len, 8u); // 7 for the wide load, the exit
	EXPECT_TRUE(b->blinded);
	// All seven replacements go through the scratch register AX, where the constant is put
	// together out of sight of the program's own registers.
	for (u32 i = 0; i < 7; i++)
		EXPECT_TRUE(b->insnsi[i].dst_reg == BPF_REG_AX || b->insnsi[i].src_reg == BPF_REG_AX) << i;
	// Frees the blinded copy and keeps p, which is blinded again below. The argument order says
	// which one survives.
	bpf_jit_prog_release_other(p, b);

	// With this flag the wide load takes one instruction more, 8 instead of 7, and the exit makes
	// 9.
	p->aux->verifier_zext = true;
	b = bpf_jit_blind_constants(p);
	EXPECT_EQ(b->len, 9u);
	bpf_jit_prog_release_other(p, b);
	p->aux->verifier_zext = false;
	__bpf_prog_free(p);

	// A zero move is one XOR; an instruction naming AX stays.
	p = make({BPF_MOV32_IMM(BPF_REG_1, 0), BPF_ALU64_IMM(BPF_ADD, BPF_REG_AX, 9), BPF_EXIT_INSN()});
	b = bpf_jit_blind_constants(p);
	ASSERT_EQ(b->len, 3u);
	// The 64-bit XOR is right for a 32-bit move, because BPF's 32-bit operations clear the upper
	// half too.
	EXPECT_EQ(b->insnsi[0].code, BPF_ALU64 | BPF_XOR | BPF_X);
	EXPECT_EQ(b->insnsi[0].dst_reg, BPF_REG_1);
	EXPECT_EQ(b->insnsi[0].src_reg, BPF_REG_1);
	EXPECT_EQ(b->insnsi[1].code, BPF_ALU64 | BPF_ADD | BPF_K);
	EXPECT_EQ(b->insnsi[1].imm, 9);
	bpf_jit_prog_release_other(p, b);
	__bpf_prog_free(p);

	// Same results on 1,000 random inputs, and no constant of the original left.
	p = make(blinding_corpus());
	b = bpf_jit_blind_constants(p);
	ASSERT_FALSE(IS_ERR(b));
	// Immediates aimed at AX are skipped, since masked values and their masks are loaded there. An
	// immediate operation on any other register would expose its constant.
	for (u32 i = 0; i < b->len; i++) {
		u8 cls = BPF_CLASS(b->insnsi[i].code);
		if ((cls == BPF_ALU || cls == BPF_ALU64) && BPF_SRC(b->insnsi[i].code) == BPF_K &&
		    b->insnsi[i].dst_reg != BPF_REG_AX)
			EXPECT_EQ(b->insnsi[i].imm, 0) << i; // only the zeroing XOR... never a raw constant
	}
	// A fixed seed, so a failing input comes up again on the next run.
	std::mt19937_64 rng(130);
	bpf_test::interp vm;
	for (int i = 0; i < 1000; i++) {
		// The remaining six words are zero. The program stores only to its stack, so both runs see
		// the same input.
		u64 ctx[8] = {rng(), rng()};
		u64 want = vm.run(p, ctx);
		ASSERT_EQ(vm.error, nullptr);
		EXPECT_EQ(vm.run(b, ctx), want) << i;
		ASSERT_EQ(vm.error, nullptr);
	}
	bpf_jit_prog_release_other(p, b);

	// Harden 1 spares a loader with CAP_SYS_ADMIN, not one without.
	bpf_jit_harden = 1;
	// Getting the same pointer back means nothing was cloned, so there is nothing to release.
	EXPECT_EQ(bpf_jit_blind_constants(p), p);
	{
		cred_test::without_capability no_admin(CAP_SYS_ADMIN);
		b = bpf_jit_blind_constants(p);
		EXPECT_NE(b, p);
		bpf_jit_prog_release_other(p, b);
	}
	__bpf_prog_free(p);
}

TEST_F(BpfCore, ProgramArraysCopyDeleteAndReport)
{
	struct bpf_prog *p[3];
	for (int i = 0; i < 3; i++) {
		p[i] = make({BPF_EXIT_INSN()});
		// The ids 10, 11 and 12 tell the programs apart in the copied lists.
		p[i]->aux->id = 10 + (u32)i;
	}
	struct bpf_prog_array *a = nullptr, *b = nullptr;
	// The arguments are the old array, the program to leave out, the one to add and where to put
	// the result. The old array isn't changed, so the caller frees it and goes on with the new
	// one.
	ASSERT_EQ(bpf_prog_array_copy(nullptr, nullptr, p[0], &a), 0);
	ASSERT_EQ(bpf_prog_array_copy(a, nullptr, p[1], &b), 0);
	bpf_prog_array_free(a);
	a = b;
	// Adding a program twice or removing one that isn't there is refused, and the old array stays
	// in use.
	EXPECT_EQ(bpf_prog_array_copy(a, nullptr, p[1], &b), -EEXIST);
	EXPECT_EQ(bpf_prog_array_copy(a, p[2], nullptr, &b), -ENOENT);
	ASSERT_EQ(bpf_prog_array_copy(a, nullptr, p[2], &b), 0);
	bpf_prog_array_free(a);
	a = b;
	EXPECT_EQ(bpf_prog_array_length(a), 3);

	// Three programs into a one-id buffer: the first id, and -ENOSPC.
	cred_test::user_memory um;
	auto ids = um.alloc<u32>(3);
	EXPECT_EQ(bpf_prog_array_copy_to_user(a, ids, 1), -ENOSPC);
	EXPECT_EQ(ids[0], 10u);
	// Deleted in place: the dummy, which length and copies skip.
	bpf_prog_array_delete_safe(a, p[1]);
	// The slot is kept and filled with the dummy, so p[2] stays at index 2 and the array needs no
	// new allocation.
	EXPECT_EQ(a->items[1].prog, &bpf_dummy_prog);
	EXPECT_EQ(bpf_prog_array_length(a), 2);
	EXPECT_EQ(bpf_prog_array_copy_to_user(a, ids, 2), 0);
	EXPECT_EQ(ids[0], 10u);
	EXPECT_EQ(ids[1], 12u);
	u32 got[3] = {}, cnt = 0;
	EXPECT_EQ(bpf_prog_array_copy_info(a, got, 1, &cnt), -ENOSPC);
	// The full count is reported even when the buffer is too small, so a caller can learn how much
	// room to ask for.
	EXPECT_EQ(cnt, 2u);
	// Removing the last live programs leaves no array at all.
	ASSERT_EQ(bpf_prog_array_copy(a, p[0], nullptr, &b), 0);
	bpf_prog_array_free(a);
	a = b;
	ASSERT_EQ(bpf_prog_array_copy(a, p[2], nullptr, &b), 0);
	// Success with a null result, not an empty array, so callers must be ready for null.
	EXPECT_EQ(b, nullptr);
	bpf_prog_array_free(a);
	EXPECT_TRUE(bpf_prog_array_is_empty(bpf_prog_array_alloc(0, GFP_KERNEL)));
	// Waits for RCU callbacks already queued before the programs go. Arrays don't own their
	// programs, which are freed here one by one.
	rcu_barrier();
	for (auto *x : p)
		__bpf_prog_free(x);
}

// Collects the printer's output. One instruction may arrive in several calls, so the pieces are
// appended; a single piece is cut at 255 characters.
struct printed {
	std::string text;
	static void print(void *pd, const char *fmt, ...)
	{
		char buf[256];
		va_list ap;
		va_start(ap, fmt);
		vsnprintf(buf, sizeof(buf), fmt, ap);
		va_end(ap);
		((printed *)pd)->text += buf;
	}
};

std::string print_one(const struct bpf_insn *insn, bool leaks = false)
{
	printed out;
	// The two null entries are optional hooks, so names come from the printer's own tables. The
	// last field comes back to print as pd.
	struct insn_printer_ops ops = {printed::print, nullptr, nullptr, &out};
	print_insn(&ops, insn, leaks);
	return out.text;
}

TEST_F(BpfCore, ThePrinterWritesTheFixedFormats)
{
	// Arrays of two, because a wide load spans two instructions and the printer reads the second
	// for the upper half: 0x5678 and 0x1234 give 0x567800001234. For a map load the value is
	// printed only when leaks is true; an ordinary constant is shown either way.
	struct bpf_insn wide[] = {BPF_LD_MAP_FD(BPF_REG_1, 0x1234)};
	wide[1].imm = 0x5678;
	struct bpf_insn plain_wide[] = {BPF_LD_IMM64(BPF_REG_2, 0x100000002ULL)};
	// The number in brackets is the opcode byte in hex. Registers print as w for 32-bit operations
	// and r for 64-bit ones, and jump offsets keep their sign.
	const struct {
		struct bpf_insn insn;
		const char *text;
	} rows[] = {
		{BPF_ALU64_IMM(BPF_ADD, BPF_REG_1, 5), "(07) r1 += 5\n"},
		{BPF_ALU32_IMM(BPF_ADD, BPF_REG_1, 5), "(04) w1 += 5\n"},
		{BPF_RAW_INSN(BPF_ALU64 | BPF_END | BPF_TO_BE, 1, 0, 0, 16), "BUG_alu64_df\n"},
		{BPF_RAW_INSN(BPF_ALU64 | BPF_END | BPF_TO_LE, 1, 0, 0, 16), "BUG_alu64_d7\n"},
		{BPF_ENDIAN(BPF_TO_BE, BPF_REG_3, 32), "(dc) r3 = be32 r3\n"},
		{BPF_EMIT_CALL_IMM(200), "(85) call unknown#200\n"},
		{BPF_EMIT_CALL_IMM(1), "(85) call bpf_map_lookup_elem#1\n"},
		{BPF_EMIT_CALL_IMM(125), "(85) call bpf_ktime_get_boot_ns#125\n"},
		{BPF_CALL_REL(3), "(85) call pc+3\n"},
		{BPF_JMP32_REG(BPF_JGT, BPF_REG_1, BPF_REG_2, -2), "(2e) if w1 > w2 goto pc-2\n"},
		{BPF_JMP_IMM(BPF_JSET, BPF_REG_4, 8, 1), "(45) if r4 & 0x8 goto pc+1\n"},
		{BPF_STX_XADD(BPF_DW, BPF_REG_10, BPF_REG_0, -8), "(db) lock *(u64 *)(r10 -8) += r0\n"},
		{BPF_LDX_MEM(BPF_B, BPF_REG_0, BPF_REG_1, 3), "(71) r0 = *(u8 *)(r1 +3)\n"},
		{BPF_ST_NOSPEC(), "(c2) nospec\n"},
		{BPF_RAW_INSN(BPF_ALU | BPF_NEG, 2, 0, 0, 0), "(84) w2 = -w2\n"},
		{BPF_EXIT_INSN(), "(95) exit\n"},
		{BPF_JMP_A(-1), "(05) goto pc-1\n"},
	};
	for (const auto &r : rows)
		EXPECT_EQ(print_one(&r.insn), r.text);
	EXPECT_EQ(print_one(wide), "(18) r1 = 0x0\n");
	EXPECT_EQ(print_one(wide, true), "(18) r1 = 0x567800001234\n");
	EXPECT_EQ(print_one(plain_wide), "(18) r2 = 0x100000002\n");
	EXPECT_STREQ(helper_name(0), "bpf_unspec");
	EXPECT_STREQ(helper_name(125), "bpf_ktime_get_boot_ns");
	// 125 is the last helper in the table, so 126 checks the bound.
	EXPECT_STREQ(helper_name(126), "unknown");
}

TEST_F(BpfCore, TrackedNumbers)
{
	// In a tracked number, mask marks the unknown bits and value holds the known ones. 4 to 7 is
	// binary 100 to 111: the top bit is known, the lower two are not.
	struct tnum r = tnum_range(4, 7);
	EXPECT_EQ(r.value, 4u);
	EXPECT_EQ(r.mask, 3u);
	EXPECT_TRUE(tnum_is_unknown(tnum_range(0, ~0ULL)));
	EXPECT_TRUE(tnum_equals_const(tnum_range(5, 5), 5));
	// 0 or 1, plus 1, is 1 or 2. Binary 01 and 10 agree in neither bit, so both become unknown.
	r = tnum_add(TNUM(0, 1), tnum_const(1));
	EXPECT_EQ(r.value, 0u);
	EXPECT_EQ(r.mask, 3u);
	// At width 32, bit 31 is the sign and fills the low half, while the upper half stays zero. At
	// width 64 it is an ordinary bit and ends up as 1.
	r = tnum_arshift(tnum_const(0x80000000), 31, 32);
	EXPECT_TRUE(tnum_equals_const(r, 0xffffffffULL));
	EXPECT_TRUE(tnum_equals_const(tnum_arshift(tnum_const(0x80000000), 31, 64), 1));
	// The value is 8 or 12, and 12 isn't a multiple of 8.
	EXPECT_FALSE(tnum_is_aligned(TNUM(8, 4), 8));
	EXPECT_TRUE(tnum_is_aligned(TNUM(8, 4), 0));
	EXPECT_TRUE(tnum_in(tnum_unknown, tnum_const(3)));
	EXPECT_FALSE(tnum_in(tnum_const(3), tnum_unknown));

	char buf[80];
	memset(buf, '#', sizeof(buf));
	// Highest bit first, with x for unknown. Size 10 leaves room for nine characters and the
	// terminator, yet the return value is the full 64, as with snprintf.
	EXPECT_EQ(tnum_sbin(buf, 10, TNUM(0x8000000000000000ULL, 0x4000000000000000ULL)), 64);
	EXPECT_EQ(std::string(buf), "1x0000000");
	EXPECT_EQ(buf[10], '#');
	memset(buf, '#', sizeof(buf));
	// Size 0 must write nothing, not even a terminator.
	EXPECT_EQ(tnum_sbin(buf, 0, tnum_unknown), 64);
	EXPECT_EQ(buf[0], '#');
	EXPECT_EQ(buf[64], '#');
	EXPECT_EQ(tnum_sbin(buf, 80, TNUM(1, 2)), 64);
	EXPECT_EQ(std::string(buf), std::string(62, '0') + "x1");
	EXPECT_EQ(tnum_strn(buf, sizeof(buf), TNUM(0x10, 0xf)), 11);
	EXPECT_STREQ(buf, "(0x10; 0xf)");

	// Soundness: every concrete result of members lies in the tracked result.
	std::mt19937_64 rng(140);
	auto random_tnum = [&] {
		// ANDing two draws leaves about a quarter of the bits unknown, so results keep enough
		// known bits to be worth checking. Clearing those bits in value keeps value and mask
		// disjoint.
		u64 mask = rng() & rng();
		return TNUM(rng() & ~mask, mask);
	};
	auto member = [&](struct tnum t) { return t.value | (rng() & t.mask); };
	// A number belongs if it matches value in all known bits.
	auto holds = [](struct tnum t, u64 x) { return (x & ~t.mask) == t.value; };
	for (int i = 0; i < 20000; i++) {
		struct tnum a = random_tnum(), b = random_tnum();
		u64 x = member(a), y = member(b);
		// Below 64, as C++ leaves longer shifts undefined; the 32-bit case reduces it once more.
		u8 sh = (u8)(rng() % 64);
		ASSERT_TRUE(holds(tnum_add(a, b), x + y));
		ASSERT_TRUE(holds(tnum_sub(a, b), x - y));
		ASSERT_TRUE(holds(tnum_mul(a, b), x * y));
		ASSERT_TRUE(holds(tnum_and(a, b), x & y));
		ASSERT_TRUE(holds(tnum_or(a, b), x | y));
		ASSERT_TRUE(holds(tnum_xor(a, b), x ^ y));
		ASSERT_TRUE(holds(tnum_lshift(a, sh), x << sh));
		ASSERT_TRUE(holds(tnum_rshift(a, sh), x >> sh));
		ASSERT_TRUE(holds(tnum_arshift(a, sh, 64), (u64)((s64)x >> sh)));
		// Works on the low 32 bits, and the cast back to u32 keeps the expected upper half zero.
		ASSERT_TRUE(holds(tnum_arshift(a, sh % 32, 32), (u32)((s32)x >> (sh % 32))));
	}
}

TEST_F(BpfCore, TheJitDumpFormatsTheImage)
{
	u8 image[20];
	for (int i = 0; i < 20; i++)
		image[i] = (u8)(0xa0 + i);
	::testing::internal::CaptureStderr();
	// 20 bytes make one full line of 16 and a second of 4 at offset 0x10. The address after image=
	// and the name after from= vary, so only their labels are checked.
	bpf_jit_dump(3, 20, 2, image);
	std::string log = ::testing::internal::GetCapturedStderr();
	EXPECT_NE(log.find("flen=3 proglen=20 pass=2 image="), std::string::npos) << log;
	EXPECT_NE(log.find(" from="), std::string::npos) << log;
	EXPECT_NE(log.find("JIT code: 00000000: a0 a1 a2 a3 a4 a5 a6 a7 a8 a9 aa ab ac ad ae af"), std::string::npos) << log;
	EXPECT_NE(log.find("JIT code: 00000010: b0 b1 b2 b3"), std::string::npos) << log;
}

} // namespace
