// Sysctl tests that race a reader against unregistration wait for the remover to mark the
// header and go to sleep for the reader.
#pragma once

#include "../proc_sysctl_internal.h"

#include <ombri/sched.h>

namespace sysctl_test {

inline void wait_until_unregistering(struct ctl_table_header *h)
{
	for (;;) {
		spin_lock(&sysctl_tree_lock);
		bool marked = h->unregistering;
		spin_unlock(&sysctl_tree_lock);
		if (marked)
			return;
		cond_resched();
	}
}

} // namespace sysctl_test
