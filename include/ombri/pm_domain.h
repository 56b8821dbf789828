/* Generic power domains as devices attach to them. */
#ifndef OMBRI_PM_DOMAIN_H
#define OMBRI_PM_DOMAIN_H

#include <ombri/types.h>

struct device;

__BEGIN_DECLS
/* 1: attached to the domain its node names; 0: it names none; a negative error. */
int genpd_dev_pm_attach(struct device *dev);
struct device *genpd_dev_pm_attach_by_id(struct device *dev, unsigned int index);
struct device *genpd_dev_pm_attach_by_name(struct device *dev, const char *name);
__END_DECLS

#endif
