// The platform-device layer of ITS MSIs: a platform device names its DeviceID in the
// "msi-parent" entry that points at the ITS, and gets LPIs in blocks of at least 32.
// The platform-MSI domains themselves ("ITS-pMSI") are made by the platform-MSI layer,
// which this kernel does not have yet; its_pmsi_ops is what such a domain runs.
#include <ombri/bug.h>
#include <ombri/errno.h>
#include <ombri/irqchip/arm-gic-v3-its.h>
#include <ombri/log2.h>
#include <ombri/msi.h>
#include <ombri/of.h>

namespace {

int of_pmsi_get_dev_id(struct irq_domain *domain, struct device *dev, u32 *dev_id)
{
	struct of_phandle_args args;
	for (int index = 0;
	     !of_parse_phandle_with_args(dev->of_node, "msi-parent", "#msi-cells", index, &args); index++) {
		if (args.np != irq_domain_get_of_node(domain))
			continue;
		// One cell, the DeviceID: anything else is a tree this layer cannot read.
		if (WARN_ON(args.args_count != 1))
			return -EINVAL;
		*dev_id = args.args[0];
		return 0;
	}
	return -EINVAL;
}

} // namespace

int its_pmsi_prepare(struct irq_domain *domain, struct device *dev, int nvec, struct msi_alloc_info *info)
{
	struct irq_domain *its_domain = domain->parent;
	struct msi_domain_info *msi_info = msi_get_domain_info(its_domain);
	u32 dev_id;
	int ret = of_pmsi_get_dev_id(its_domain, dev, &dev_id);
	if (ret)
		return ret;
	info->scratch_id = dev_id;
	// Platform devices allocate their vectors one by one later: give room for 32 at once.
	int n = (int)roundup_pow_of_two((unsigned long)nvec);
	return msi_info->ops->msi_prepare(its_domain, dev, n > 32 ? n : 32, info);
}

struct msi_domain_ops its_pmsi_ops = {
	.msi_prepare = its_pmsi_prepare,
};
