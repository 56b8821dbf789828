// The security modules of the build, started as start_kernel starts them: the host links
// no module tables, so the boot's table is spelled out here.
#include <mutex>

#include <asm/host.h>
#include <ombri/lsm_hooks.h>

extern "C" struct lsm_info lsm_info_capability, lsm_info_integrity;

namespace {
struct lsm_info *const build_lsms[] = {&lsm_info_capability, &lsm_info_integrity};
} // namespace

void host_security_boot(void)
{
	static std::once_flag started;
	std::call_once(started, [] {
		lsm_table_start = build_lsms;
		lsm_table_end = build_lsms + sizeof(build_lsms) / sizeof(build_lsms[0]);
		early_security_init();
		security_init();
	});
}
