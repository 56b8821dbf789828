// PLACEHOLDER for PSCI power-off and restart, until the firmware-interface work lands (that work
// deletes this file): SYSTEM_OFF as the power-off hook and SYSTEM_RESET as a restart handler,
// through the conduit that "/psci" "method" names.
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
constexpr unsigned long PSCI_0_2_FN_SYSTEM_RESET = 0x84000009;

__noreturn void psci_system_call(unsigned long fn)
{
	local_irq_disable();
	register unsigned long x0 __asm__("x0") = fn;
	if (psci_conduit == conduit::hvc)
		__asm__ __volatile__("hvc #0" : "+r"(x0) :: "x1", "x2", "x3", "memory");
	else if (psci_conduit == conduit::smc)
		__asm__ __volatile__("smc #0" : "+r"(x0) :: "x1", "x2", "x3", "memory");
	for (;;)
		__asm__ __volatile__("wfi");
}

void psci_sys_poweroff(void) { psci_system_call(PSCI_0_2_FN_SYSTEM_OFF); }

int psci_sys_reset(struct notifier_block *, unsigned long, void *) { psci_system_call(PSCI_0_2_FN_SYSTEM_RESET); }

struct notifier_block psci_sys_reset_nb = {psci_sys_reset, nullptr, 129};
} // namespace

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
	else
		return;
	pm_power_off = psci_sys_poweroff;
	register_restart_handler(&psci_sys_reset_nb);
}
