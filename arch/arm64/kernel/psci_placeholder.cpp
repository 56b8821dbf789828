// PLACEHOLDER for PSCI power-off, until the firmware-interface work lands (that work
// deletes this file): SYSTEM_OFF through the conduit that "/psci" "method" names.
#include <ombri/reboot.h>
#include <ombri/irqflags.h>
#include <ombri/string.h>
#include <libfdt.h>

__BEGIN_DECLS
void psci_boot_probe(const void *fdt);
__END_DECLS

namespace {
enum class conduit { none, hvc, smc };
conduit psci_conduit;
constexpr unsigned long PSCI_0_2_FN_SYSTEM_OFF = 0x84000008;
}

void psci_boot_probe(const void *fdt)
{
	int node = fdt_path_offset(fdt, "/psci");
	int len;
	const char *method = node >= 0 ? (const char *)fdt_getprop(fdt, node, "method", &len) : nullptr;
	if (!method || len < 4)
		return;
	if (!strcmp(method, "hvc"))
		psci_conduit = conduit::hvc;
	else if (!strcmp(method, "smc"))
		psci_conduit = conduit::smc;
}

void machine_power_off(void)
{
	local_irq_disable();
	register unsigned long x0 __asm__("x0") = PSCI_0_2_FN_SYSTEM_OFF;
	if (psci_conduit == conduit::hvc)
		__asm__ __volatile__("hvc #0" : "+r"(x0) :: "x1", "x2", "x3", "memory");
	else if (psci_conduit == conduit::smc)
		__asm__ __volatile__("smc #0" : "+r"(x0) :: "x1", "x2", "x3", "memory");
	for (;;)
		__asm__ __volatile__("wfi");
}
