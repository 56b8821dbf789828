// User FP/SIMD and SVE state on the real registers: user programs keep their V registers and
// FPCR across switches while the kernel runs kernel-mode NEON (inflates and its own register
// use) in between; the SVE length requests and the first-use trap, or their refusal on a CPU
// without SVE; SVE registers kept across preemption.
#include <asm/cpufeature.h>
#include <asm/fpsimd.h>
#include <asm/neon.h>
#include <ombri/ktest.h>
#include <ombri/sched.h>
#include <ombri/slab.h>
#include <ombri/string.h>
#include <ombri/zlib.h>

#include "el0_program.h"

using namespace el0_program;

extern "C" char prog_fp_keep[], prog_fp_keep_end[], prog_sve_probe[], prog_sve_probe_end[], prog_sve_keep[],
	prog_sve_keep_end[];

// The programs: x19 the results area, x20 the mode. Each sets +0x100 + 8 x mode to 1 just
// before it exits, so that the test can tell when it is done.
__asm__(".text\n"
	".arch_extension fp\n"
	".arch_extension simd\n"
	".arch_extension sve\n"
	".balign 4\n"
	// Mode m (1 or 2): byte m x 32 + n in every lane of Vn, FPCR rounding mode m; then 1000
	// sched_yield calls, each followed by a check of all 32 registers and FPCR. A mismatch
	// stores n + 1 (33 for FPCR) at +8 x m and the calls left at +8 x m + 4, and exits 1.
	"prog_fp_keep:\n"
	"	lsl w9, w20, #5\n"
	"	.irp n, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31\n"
	"	add w10, w9, #\\n\n"
	"	dup v\\n\\().16b, w10\n"
	"	.endr\n"
	"	lsl x11, x20, #22\n"
	"	msr fpcr, x11\n"
	"	orr x13, xzr, #0x0101010101010101\n"
	"	mov x21, #1000\n"
	"1:	mov x8, #124\n"
	"	svc #0\n"
	"	.irp n, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31\n"
	"	mov w5, #\\n + 1\n"
	"	add w10, w9, #\\n\n"
	"	mul x12, x10, x13\n"
	"	umov x3, v\\n\\().d[0]\n"
	"	umov x4, v\\n\\().d[1]\n"
	"	cmp x3, x12\n"
	"	b.ne 2f\n"
	"	cmp x4, x12\n"
	"	b.ne 2f\n"
	"	.endr\n"
	"	mov w5, #33\n"
	"	mrs x3, fpcr\n"
	"	cmp x3, x11\n"
	"	b.ne 2f\n"
	"	subs x21, x21, #1\n"
	"	b.ne 1b\n"
	"	mov x0, #0\n"
	"	b 3f\n"
	"2:	add x6, x19, x20, lsl #3\n"
	"	str w5, [x6]\n"
	"	str w21, [x6, #4]\n"
	"	mov x0, #1\n"
	"3:	add x6, x19, #0x100\n"
	"	add x6, x6, x20, lsl #3\n"
	"	mov x7, #1\n"
	"	str x7, [x6]\n"
	"	mov x8, #93\n"
	"	svc #0\n"
	"prog_fp_keep_end:\n"
	// prctl(PR_SVE_GET_VL) into +0, prctl(PR_SVE_SET_VL, 32) into +8, then RDVL (the first
	// SVE instruction) into +16; exits 0.
	"prog_sve_probe:\n"
	"	mov x1, xzr\n"
	"	mov x2, xzr\n"
	"	mov x3, xzr\n"
	"	mov x4, xzr\n"
	"	mov x0, #51\n"
	"	mov x8, #167\n"
	"	svc #0\n"
	"	str x0, [x19]\n"
	"	mov x0, #50\n"
	"	mov x1, #32\n"
	"	mov x8, #167\n"
	"	svc #0\n"
	"	str x0, [x19, #8]\n"
	"	rdvl x1, #1\n"
	"	str x1, [x19, #16]\n"
	"	mov x0, #0\n"
	"	mov x8, #93\n"
	"	svc #0\n"
	"prog_sve_probe_end:\n"
	// Z0 = 0x5a and Z31 = 0xa5 in every byte, P2 all true, then a long loop without calls
	// (the timer preempts it); exits 0 when all three are whole and the length is still
	// what RDVL gave first (stored at +0), else 1. Marks +0x108 last.
	"prog_sve_keep:\n"
	"	rdvl x1, #1\n"
	"	str x1, [x19]\n"
	"	ptrue p2.b\n"
	"	dup z0.b, #0x5a\n"
	"	dup z31.b, #-91\n"
	"	movz x21, #0x200, lsl #16\n"
	"1:	subs x21, x21, #1\n"
	"	b.ne 1b\n"
	"	mov x0, #1\n"
	"	ptrue p3.b\n"
	"	dup z3.b, #0x5a\n"
	"	cmpne p1.b, p3/z, z0.b, z3.b\n"
	"	b.ne 2f\n"
	"	dup z3.b, #-91\n"
	"	cmpne p1.b, p3/z, z31.b, z3.b\n"
	"	b.ne 2f\n"
	"	nots p1.b, p3/z, p2.b\n"
	"	b.ne 2f\n"
	"	rdvl x2, #1\n"
	"	cmp x1, x2\n"
	"	b.ne 2f\n"
	"	mov x0, #0\n"
	"2:	mov x7, #1\n"
	"	str x7, [x19, #0x108]\n"
	"	mov x8, #93\n"
	"	svc #0\n"
	"prog_sve_keep_end:\n"
	".text\n");

namespace {

// A zlib stream of 40 copies of "Ombri keeps user registers. ".
const u8 deflated[] = {0x78, 0xda, 0xf3, 0xcf, 0x4d, 0x2a, 0xca, 0x54, 0xc8, 0x4e, 0x4d, 0x2d, 0x28, 0x56, 0x28, 0x2d,
		       0x4e, 0x2d, 0x52, 0x28, 0x4a, 0x4d, 0xcf, 0x2c, 0x2e, 0x49, 0x2d, 0x2a, 0xd6, 0x53, 0xf0, 0x1f,
		       0x95, 0x1b, 0x95, 0x1b, 0x95, 0x1b, 0x95, 0xa3, 0x40, 0x0e, 0x00, 0xbe, 0x0f, 0x9d, 0x80};
const char phrase[] = "Ombri keeps user registers. ";

// One inflate through the library, which runs as a kernel-mode NEON section.
bool inflate_once(void *workspace, char *out, size_t size)
{
	z_stream s = {};
	s.workspace = workspace;
	s.next_in = deflated;
	s.avail_in = sizeof(deflated);
	s.next_out = (u8 *)out;
	s.avail_out = size;
	if (zlib_inflateInit2(&s, MAX_WBITS) != Z_OK)
		return false;
	int ret = zlib_inflate(&s, Z_FINISH);
	zlib_inflateEnd(&s);
	if (ret != Z_STREAM_END || s.total_out != 40 * (sizeof(phrase) - 1))
		return false;
	for (unsigned i = 0; i < 40; i++)
		if (memcmp(out + i * (sizeof(phrase) - 1), phrase, sizeof(phrase) - 1))
			return false;
	return true;
}

// The kernel's own use of the registers: every V register (and so the low end of every Z
// register, whose upper bytes the write clears) overwritten.
void clobber_registers()
{
	kernel_neon_begin();
	__asm__ __volatile__(".arch_extension simd\n"
			     ".irp n, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31\n"
			     "movi v\\n\\().16b, #0xee\n"
			     ".endr\n"
			     "msr fpcr, xzr\n" ::: "memory");
	kernel_neon_end();
}

bool done(unsigned mode)
{
	return __atomic_load_n((const volatile u64 *)(stack_page + 0x100 + 8 * mode), __ATOMIC_ACQUIRE) != 0;
}

// Two programs yield to each other 1,000 times each and check their registers every time,
// while this thread inflates and overwrites the registers in between.
void v_registers_survive_switches_and_neon(struct ktest *t)
{
	size_t ws_size = (size_t)zlib_inflate_workspacesize();
	void *workspace = kmalloc(ws_size, GFP_KERNEL);
	char *out = (char *)kmalloc(2048, GFP_KERNEL);
	KTEST_EXPECT(t, workspace && out);
	if (!workspace || !out)
		return;
	memset(stack_page, 0, sizeof(stack_page));
	static el0_image one, two;
	one = {prog_fp_keep, (size_t)(prog_fp_keep_end - prog_fp_keep), false, 1};
	two = {prog_fp_keep, (size_t)(prog_fp_keep_end - prog_fp_keep), false, 2};
	pid_t p1 = kernel_thread(el0_starter, &one, SIGCHLD);
	pid_t p2 = kernel_thread(el0_starter, &two, SIGCHLD);
	KTEST_EXPECT(t, p1 > 0 && p2 > 0);
	unsigned long rounds = 0;
	bool inflated = true;
	while ((!done(1) || !done(2)) && rounds < 1000000) {
		inflated &= inflate_once(workspace, out, 2048);
		clobber_registers();
		yield();
		rounds++;
	}
	int s1 = -1, s2 = -1;
	KTEST_EXPECT_EQ(t, wait4_status(p1, &s1), p1);
	KTEST_EXPECT_EQ(t, wait4_status(p2, &s2), p2);
	KTEST_EXPECT_EQ(t, s1, 0);
	KTEST_EXPECT_EQ(t, s2, 0);
	// On a failure: which register (33: FPCR), and how many calls were left.
	KTEST_EXPECT_EQ(t, result<u32>(8), 0u);
	KTEST_EXPECT_EQ(t, result<u32>(16), 0u);
	KTEST_EXPECT(t, inflated);
	KTEST_EXPECT(t, rounds > 100);
	kfree(out);
	kfree(workspace);
}

// With SVE: the default length is 64 bytes, a request for 32 takes effect, and the first
// SVE instruction runs (after its trap) at the new length. Without: both requests -EINVAL and
// the instruction is undefined.
void sve_requests_and_first_use(struct ktest *t)
{
	pid_t pid = start_el0(prog_sve_probe, prog_sve_probe_end - prog_sve_probe, false);
	int status = -1;
	KTEST_EXPECT_EQ(t, wait4_status(pid, &status), pid);
	if (system_supports_sve()) {
		KTEST_EXPECT_EQ(t, status, 0);
		KTEST_EXPECT_EQ(t, result<long>(0), 64);
		KTEST_EXPECT_EQ(t, result<long>(8), 32);
		KTEST_EXPECT_EQ(t, result<long>(16), 32);
	} else {
		KTEST_EXPECT_EQ(t, result<long>(0), -EINVAL);
		KTEST_EXPECT_EQ(t, result<long>(8), -EINVAL);
		KTEST_EXPECT_EQ(t, status & 0x7f, SIGILL);
		KTEST_EXPECT_EQ(t, result<long>(16), 0);
	}
}

// A preempted SVE program gets its Z and P registers back whole, even after the kernel
// overwrote the registers (which clears the Z registers' upper bytes).
void sve_registers_survive_preemption(struct ktest *t)
{
	if (!system_supports_sve()) {
		ktest_skip(t, "no SVE");
		return;
	}
	pid_t pid = start_el0(prog_sve_keep, prog_sve_keep_end - prog_sve_keep, false);
	unsigned long rounds = 0;
	while (!done(1) && rounds < 1000000) {
		clobber_registers();
		yield();
		rounds++;
	}
	int status = -1;
	KTEST_EXPECT_EQ(t, wait4_status(pid, &status), pid);
	KTEST_EXPECT_EQ(t, status, 0);
	KTEST_EXPECT_EQ(t, result<long>(0), 64);
	// The program was preempted: this thread ran while it looped.
	KTEST_EXPECT(t, rounds > 1);
}

const struct ktest_case fpsimd_cases[] = {
	KTEST_CASE(v_registers_survive_switches_and_neon),
	KTEST_CASE(sve_requests_and_first_use),
	KTEST_CASE(sve_registers_survive_preemption),
	{},
};

} // namespace

KTEST_SUITE(fpsimd, fpsimd_cases);
