// The security start-up of the SEOmbri fuzz targets: capability and seombri started as the
// boot starts them, then a policy image of the policy tool's installed (a copy, as a load
// from user space hands over).
#pragma once

#include <cstdlib>
#include <cstring>

#include "fuzz_kernel.h"

#include "../../security/seombri/objsec.h"
#include <ombri/lsm_hooks.h>

extern "C" struct lsm_info lsm_info_capability;
extern "C" struct lsm_info lsm_info_seombri;

namespace fuzz {

inline void seombri_boot(const unsigned char *policy, size_t len)
{
	static struct lsm_info *table[] = {&lsm_info_capability, &lsm_info_seombri};
	lsm_table_start = table;
	lsm_table_end = table + 2;
	early_lsm_table_start = early_lsm_table_end = nullptr;
	early_security_init();
	security_init();
	void *copy = malloc(len);
	memcpy(copy, policy, len);
	FUZZ_CHECK(security_install_policy(&seombri_state, copy, len) == 0);
	free(copy);
}

} // namespace fuzz
