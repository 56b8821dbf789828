// User reads of the ID registers: a program at EL0 reads them with MRS, which the CPU traps
// (as an undefined instruction on cortex-a57/a76, as a system-register access on max), and
// gets the sanitised, user-visible values.
#include <asm/cpufeature.h>
#include <asm/sysreg.h>
#include <ombri/ktest.h>

#include "el0_program.h"

using namespace el0_program;

extern "C" char prog_id_reads[], prog_id_reads_end[];
__asm__(".text\n"
	".balign 4\n"
	// +0 ID_AA64ISAR0_EL1, +8 ID_AA64PFR0_EL1, +16 ID_AA64MMFR0_EL1, +24 MPIDR_EL1,
	// +32 MIDR_EL1, +40 an unallocated CRm 7 register; then exit(0).
	"prog_id_reads:\n"
	"	mrs x0, S3_0_C0_C6_0\n"
	"	str x0, [x19]\n"
	"	mrs x0, S3_0_C0_C4_0\n"
	"	str x0, [x19, #8]\n"
	"	mrs x0, S3_0_C0_C7_0\n"
	"	str x0, [x19, #16]\n"
	"	mrs x0, S3_0_C0_C0_5\n"
	"	str x0, [x19, #24]\n"
	"	mrs x0, S3_0_C0_C0_0\n"
	"	str x0, [x19, #32]\n"
	"	mov x0, #0x5a\n"
	"	mrs x0, S3_0_C0_C7_7\n"
	"	str x0, [x19, #40]\n"
	"	mov x0, #0\n"
	"	mov x8, #93\n"
	"	svc #0\n"
	"prog_id_reads_end:\n");

namespace {

struct model {
	u32 midr;
	u64 isar0, pfr0, mmfr0;
};

// What QEMU's models show a user program.
const model models[] = {
	{0x414fd0b1, 0x0000100010211120, 0x110011, 0xff000000}, // cortex-a76
	{0x411fd070, 0x0000000000011120, 0x11, 0xff000000},     // cortex-a57
};

void user_reads_of_id_registers(struct ktest *t)
{
	pid_t pid = start_el0(prog_id_reads, prog_id_reads_end - prog_id_reads, false);
	int status = -1;
	KTEST_EXPECT_EQ(t, wait4_status(pid, &status), pid);
	KTEST_EXPECT_EQ(t, status, 0);
	u32 midr = read_cpuid_id();
	KTEST_EXPECT_EQ(t, result<u64>(24), 0x80000000ULL);
	KTEST_EXPECT_EQ(t, result<u64>(32), (u64)midr);
	KTEST_EXPECT_EQ(t, result<u64>(40), 0ULL);
	// EL0 and EL1 are shown as AArch64-only (their safe value), FP and ASIMD as they are.
	KTEST_EXPECT_EQ(t, result<u64>(8) & 0xff, 0x11ULL);
	for (const model &m : models) {
		if (m.midr != midr)
			continue;
		KTEST_EXPECT_EQ(t, result<u64>(0), m.isar0);
		KTEST_EXPECT_EQ(t, result<u64>(8), m.pfr0);
		KTEST_EXPECT_EQ(t, result<u64>(16), m.mmfr0);
	}
}

const struct ktest_case cpufeature_cases[] = {
	KTEST_CASE(user_reads_of_id_registers),
	{},
};

} // namespace

KTEST_SUITE(cpufeature, cpufeature_cases);
