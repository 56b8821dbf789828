// PLACEHOLDER for generic power domains, until that work lands (it deletes this file): no
// domain is registered, so every device attaches as one whose node names no domain.
#include <ombri/pm_domain.h>

int genpd_dev_pm_attach(struct device *) { return 0; }

struct device *genpd_dev_pm_attach_by_id(struct device *, unsigned int) { return nullptr; }

struct device *genpd_dev_pm_attach_by_name(struct device *, const char *) { return nullptr; }
