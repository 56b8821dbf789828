// User reads of the ID registers: a program at EL0 reads them with MRS, which the CPU traps
// (as an undefined instruction on cortex-a57/a76, as a system-register access on max), and
// gets the sanitised, user-visible values.
#include <asm/cpufeature.h>
#include <asm/extable.h>
#include <asm/sysreg.h>
#include <asm/uaccess.h>
#include <ombri/uaccess.h>
#include <ombri/ktest.h>

#include "el0_program.h"

using namespace el0_program;

extern "C" char prog_id_reads[], prog_id_reads_end[];
__asm__(".text\n"
	".balign 4\n"
	// +0 ID_AA64ISAR0_EL1, +8 ID_AA64PFR0_EL1, +16 ID_AA64MMFR0_EL1, +24 MPIDR_EL1,
	// +32 MIDR_EL1, +40 an unallocated CRm 7 register, +48 CTR_EL0; then exit(0).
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
	"	mrs x0, ctr_el0\n"
	"	str x0, [x19, #48]\n"
	"	mov x0, #0\n"
	"	mov x8, #93\n"
	"	svc #0\n"
	"prog_id_reads_end:\n");

namespace {

struct model {
	u32 midr;
	u64 isar0, pfr0, mmfr0, ctr;
};

// What QEMU's models show a user program. cortex-a76's own CTR_EL0 has IDC 0 while its
// cache levels make the clean unnecessary: its reads trap and show the sanitised IDC 1.
const model models[] = {
	{0x414fd0b1, 0x0000100010211120, 0x110011, 0xff000000, 0x9444c004}, // cortex-a76
	{0x411fd070, 0x0000000000011120, 0x11, 0xff000000, 0x8444c004},     // cortex-a57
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
		KTEST_EXPECT_EQ(t, result<u64>(48), m.ctr);
	}
}

// The test thread on the session's address space for a block, as a system call would be.
struct user_mm_borrowed {
	struct mm_struct *mm, *prev;
	user_mm_borrowed() : mm(user_mm()), prev(current->active_mm)
	{
		if (mm)
			install_user_mm(prev, mm, mm);
	}
	~user_mm_borrowed()
	{
		if (!mm)
			return;
		install_user_mm(mm, prev, nullptr);
		mmput(mm);
	}
};

// A plain kernel load of a mapped user page faults outside a user-access window (hardware
// PAN makes it a permission fault, TTBR0 switching leaves the page unmapped); the copy
// routines, inside one, read it.
void kernel_load_from_user_page_faults(struct ktest *t)
{
	constexpr u64 pattern = 0x0123456789abcdefULL;
	memcpy(stack_page, &pattern, sizeof(pattern));
	user_mm_borrowed borrowed;
	KTEST_EXPECT(t, borrowed.mm != nullptr);
	if (!borrowed.mm)
		return;
	u64 v = 0;
	KTEST_EXPECT_EQ(t, __fault_safe_load("ldr", "%x", USER_STACK, &v), -EFAULT);
	KTEST_EXPECT_EQ(t, v, 0ULL);
	u64 w = 0;
	KTEST_EXPECT_EQ(t, copy_from_user(&w, (const void __user *)USER_STACK, sizeof(w)), 0UL);
	KTEST_EXPECT_EQ(t, w, pattern);
	if (cpus_have_const_cap(ARM64_HAS_PAN))
		KTEST_EXPECT_EQ(t, read_sysreg(S3_0_C4_C2_3), 1ULL << 22); // PSTATE.PAN
}

const struct ktest_case cpufeature_cases[] = {
	KTEST_CASE(user_reads_of_id_registers),
	KTEST_CASE(kernel_load_from_user_page_faults),
	{},
};

} // namespace

KTEST_SUITE(cpufeature, cpufeature_cases);
