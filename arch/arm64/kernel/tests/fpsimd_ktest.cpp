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

#include "../../../../fs/tests/exec_program.h"
#include "../../../../usr/fpsimd_calls_modes.h"

// usr/fpsimd_calls.c: bare routines that set and check their registers, each marking
// +0x100 + 8 x its argument just before it exits.
KTEST_INCBIN(fpsimd_calls_a64, OMBRI_USR_DIR "/fpsimd_calls.a64.exec");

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

// A program runs from a file of its own: a running program's file cannot be written again.
exec_program::run *start(unsigned routine, u64 arg = 0, const char *path = "/fpsimd_calls.a64")
{
	return exec_program::start_image(path, fpsimd_calls_a64, fpsimd_calls_a64_end, USER_ROUTINE_MODE(routine, arg));
}

bool done(const exec_program::run *r, unsigned arg) { return !r || exec_program::peek(r, 0x100 + 8 * arg) != 0; }

exec_program::results last;

template <typename T> T result(unsigned off) { return last.result<T>(off); }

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
	exec_program::run *one = start(FP_KEEP, 1, "/fpsimd_keep.1"), *two = start(FP_KEEP, 2, "/fpsimd_keep.2");
	KTEST_EXPECT(t, one && two);
	unsigned long rounds = 0;
	bool inflated = true;
	while ((!done(one, 1) || !done(two, 2)) && rounds < 1000000) {
		inflated &= inflate_once(workspace, out, 2048);
		clobber_registers();
		yield();
		rounds++;
	}
	KTEST_EXPECT_EQ(t, exec_program::finish_image(one, &last), 0);
	// On a failure: which register (33: FPCR), and how many calls were left.
	KTEST_EXPECT_EQ(t, result<u32>(8), 0u);
	KTEST_EXPECT_EQ(t, exec_program::finish_image(two, &last), 0);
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
	int status = exec_program::finish_image(start(FP_SVE_PROBE), &last);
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
	exec_program::run *r = start(FP_SVE_KEEP);
	KTEST_EXPECT(t, r != nullptr);
	unsigned long rounds = 0;
	while (!done(r, 1) && rounds < 1000000) {
		clobber_registers();
		yield();
		rounds++;
	}
	KTEST_EXPECT_EQ(t, exec_program::finish_image(r, &last), 0);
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
