/* Multi-function devices: one parent driver owns the bus connection of a chip with many
 * functions and makes one child platform device ("cell") per function. Children find the
 * parent's register map through their parent device and may share reference-counted enable
 * and disable hooks. */
#ifndef OMBRI_MFD_CORE_H
#define OMBRI_MFD_CORE_H

#include <ombri/atomic.h>
#include <ombri/platform_device.h>

struct irq_domain;
struct property_entry;

struct mfd_cell {
	const char *name;
	int id;

	atomic_t *usage_count; /* shared by the cell and its clones, filled in when added */
	int (*enable)(struct platform_device *dev);
	int (*disable)(struct platform_device *dev);
	int (*suspend)(struct platform_device *dev);
	int (*resume)(struct platform_device *dev);

	void *platform_data;
	size_t pdata_size;

	const struct property_entry *properties;

	const char *of_compatible;
	const void *acpi_match; /* not used in this build */

	int num_resources;
	const struct resource *resources;

	bool ignore_resource_conflicts; /* not used without ACPI */
	bool pm_runtime_no_callbacks;

	const char *const *parent_supplies;
	int num_parent_supplies;
};

__BEGIN_DECLS
int mfd_cell_enable(struct platform_device *pdev);
int mfd_cell_disable(struct platform_device *pdev);
int mfd_clone_cell(const char *cell, const char **clones, size_t n_clones);
int mfd_add_devices(struct device *parent, int id, const struct mfd_cell *cells, int n_devs,
		    struct resource *mem_base, int irq_base, struct irq_domain *irq_domain);
int devm_mfd_add_devices(struct device *dev, int id, const struct mfd_cell *cells, int n_devs,
			 struct resource *mem_base, int irq_base, struct irq_domain *irq_domain);
void mfd_remove_devices(struct device *parent);
__END_DECLS

static inline const struct mfd_cell *mfd_get_cell(struct platform_device *pdev) { return pdev->mfd_cell; }

static inline int mfd_add_hotplug_devices(struct device *parent, const struct mfd_cell *cells, int n_devs)
{
	return mfd_add_devices(parent, PLATFORM_DEVID_AUTO, cells, n_devs, nullptr, 0, nullptr);
}

#endif
