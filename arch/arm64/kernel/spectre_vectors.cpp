// The exception vectors each CPU takes from user space: the plain table, or one of the
// branch-hardened tables of the entry code when the CPU must clear the branch history its
// user trained before the kernel runs on it.
#include <asm/barrier.h>
#include <asm/boot.h>
#include <asm/cpufeature.h>
#include <asm/memory.h>
#include <asm/spectre.h>
#include <asm/sysreg.h>
#include <ombri/percpu.h>

__BEGIN_DECLS
/* The table this CPU runs user space with; null until a hardened one is chosen. */
DEFINE_PER_CPU(const char *, this_cpu_vector);
__END_DECLS

bool this_cpu_set_vectors(enum arm64_bp_harden_el1_vectors slot)
{
	if (slot < EL1_VECTOR_BHB_LOOP || slot > EL1_VECTOR_KPTI)
		return false;
	if (cpus_have_cap(ARM64_UNMAP_KERNEL_AT_EL0)) {
		// With the kernel unmapped at EL0, user space enters through the trampoline's
		// copy of the table, and the return to user space installs it: while the kernel
		// runs, VBAR_EL1 holds the plain vectors.
		__this_cpu_write(this_cpu_vector, (const char *)(TRAMP_VALIAS + (unsigned long)slot * BP_HARDEN_VECTOR_SIZE));
		return true;
	}
	// The isolation table exists only at the trampoline's address.
	if (slot == EL1_VECTOR_KPTI)
		return false;
	const char *v = __bp_harden_el1_vectors + (unsigned long)slot * BP_HARDEN_VECTOR_SIZE;
	__this_cpu_write(this_cpu_vector, v);
	write_sysreg(v, vbar_el1);
	isb();
	return true;
}
