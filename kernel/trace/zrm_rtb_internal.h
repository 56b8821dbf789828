/* The register trace buffer's state and its probe, for the tests that drive them without a
 * device tree. */
#ifndef KERNEL_TRACE_ZRM_RTB_INTERNAL_H
#define KERNEL_TRACE_ZRM_RTB_INTERNAL_H

#include <ombri/types.h>
#include <ombri/zrm_rtb.h>

struct platform_device;

struct rtb_state {
	struct rtb_record *rtb;
	phys_addr_t phys;
	int entry_count;
	int size;
	int enabled;
	int initialized;
	u32 filter;
	int step;
};

__BEGIN_DECLS
extern struct rtb_state zrm_rtb;
int zrm_rtb_probe(struct platform_device *pdev);
int zrm_rtb_remove(struct platform_device *pdev);
__END_DECLS

#endif
