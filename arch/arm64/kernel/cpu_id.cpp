// Which physical CPU booted.
#include <asm/alternative.h>
#include <asm/boot.h>
#include <asm/cpufeature.h>
#include <asm/sysreg.h>
#include <ombri/percpu.h>
#include <ombri/printk.h>

#include <ombri/cpu_logical_map.h>

// Each CPU's own number, read through its per-CPU offset (raw_smp_processor_id).
DEFINE_PER_CPU(unsigned int, cpu_number);

__BEGIN_DECLS
void smp_setup_processor_id(void);
void smp_prepare_boot_cpu(void);
__END_DECLS

void smp_setup_processor_id(void)
{
	u64 mpidr = read_cpuid_mpidr() & MPIDR_HWID_BITMASK;
	// The boot CPU is always logical CPU 0.
	__cpu_logical_map[0] = mpidr;
	printk(KERN_INFO "Booting Ombri on physical CPU 0x%010lx [0x%08x]\n", (unsigned long)mpidr,
	       read_cpuid_id());
}

// From here on the boot CPU works on its own per-CPU copy, not the section.
void smp_prepare_boot_cpu(void)
{
	set_my_cpu_offset(per_cpu_offset(smp_processor_id()));
	cpuinfo_store_boot_cpu();
	apply_boot_alternatives();
}
