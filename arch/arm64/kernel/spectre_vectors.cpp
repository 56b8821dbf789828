// The exception vectors each CPU takes from user space: the plain table, or one of the
// branch-hardened tables of the entry code when the CPU must clear the branch history its
// user trained before the kernel runs on it.
#include <asm/barrier.h>
#include <asm/boot.h>
#include <asm/spectre.h>
#include <asm/sysreg.h>
#include <ombri/percpu.h>

__BEGIN_DECLS
/* The table this CPU runs user space with; null until a hardened one is chosen. */
DEFINE_PER_CPU(const char *, this_cpu_vector);
__END_DECLS

bool this_cpu_set_vectors(enum arm64_bp_harden_el1_vectors slot)
{
	// The isolation slot lives on the trampoline page, which this kernel does not map:
	// it never unmaps itself at EL0, so a CPU asking for it keeps what it has.
	if (slot < EL1_VECTOR_BHB_LOOP || slot > EL1_VECTOR_BHB_CLEAR_INSN)
		return false;
	const char *v = __bp_harden_el1_vectors + (unsigned long)slot * BP_HARDEN_VECTOR_SIZE;
	__this_cpu_write(this_cpu_vector, v);
	write_sysreg(v, vbar_el1);
	isb();
	return true;
}
