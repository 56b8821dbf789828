// The architecture's sysctl rows: "abi" (tagged addresses, the default SVE vector length)
// and "debug.exception-trace", which says whether unhandled user faults are logged.
#include <ombri/sysctl.h>
#include <ombri/init.h>
#include <asm/cpufeature.h>
#include <asm/fpsimd.h>
#include <asm/processor.h>
#include <asm/traps.h>

namespace {

struct ctl_table abi_rows[] = {
	{.procname = "tagged_addr_disabled", .data = &tagged_addr_disabled, .maxlen = sizeof(int), .mode = 0644,
	 .proc_handler = proc_dointvec_minmax, .extra1 = SYSCTL_ZERO, .extra2 = SYSCTL_ONE},
	{},
};

// Only a system with SVE has a default length to set.
struct ctl_table sve_rows[] = {
	{.procname = "sve_default_vector_length", .mode = 0644, .proc_handler = sve_proc_do_default_vl},
	{},
};

struct ctl_table debug_rows[] = {
	{.procname = "exception-trace", .data = &show_unhandled_signals, .maxlen = sizeof(int), .mode = 0644,
	 .proc_handler = proc_dointvec},
	{},
};

int arm64_sysctl_init(void)
{
	register_sysctl_init("abi", abi_rows);
	if (system_supports_sve())
		register_sysctl_init("abi", sve_rows);
	register_sysctl_init("debug", debug_rows);
	return 0;
}
// After the CPU features are final: the SVE row depends on them.
late_initcall(arm64_sysctl_init);

} // namespace
