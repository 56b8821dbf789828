// Managed register mappings and region claims: undone by the driver core when the driver
// that made them unbinds or its probe fails.
#include <ombri/device.h>
#include <ombri/bug.h>
#include <ombri/ioport.h>
#include <ombri/of_address.h>
#include <asm/ioremap.h>

namespace {

void devm_ioremap_release(struct device *, void *res) { iounmap(*(void **)res); }
int devm_ioremap_match(struct device *, void *res, void *match_data) { return *(void **)res == match_data; }

enum class map_kind { device, wc };

void *devm_map(struct device *dev, resource_size_t offset, resource_size_t size, map_kind kind)
{
	auto *ptr = (void **)devres_alloc(devm_ioremap_release, sizeof(void *), GFP_KERNEL);
	if (!ptr)
		return nullptr;
	void *addr = kind == map_kind::wc ? ioremap_wc(offset, size) : ioremap(offset, size);
	if (!addr) {
		devres_free(ptr);
		return nullptr;
	}
	*ptr = addr;
	devres_add(dev, ptr);
	return addr;
}

struct region_devres {
	struct resource *parent;
	resource_size_t start;
	resource_size_t n;
};

void devm_region_release(struct device *, void *res)
{
	auto *this_ = (region_devres *)res;
	__release_region(this_->parent, this_->start, this_->n);
}

int devm_region_match(struct device *, void *res, void *match_data)
{
	auto *this_ = (region_devres *)res, *match = (region_devres *)match_data;
	return this_->parent == match->parent && this_->start == match->start && this_->n == match->n;
}

} // namespace

void *devm_ioremap(struct device *dev, resource_size_t offset, resource_size_t size)
{
	return devm_map(dev, offset, size, map_kind::device);
}

void *devm_ioremap_nocache(struct device *dev, resource_size_t offset, resource_size_t size)
{
	return devm_map(dev, offset, size, map_kind::device);
}

void *devm_ioremap_wc(struct device *dev, resource_size_t offset, resource_size_t size)
{
	return devm_map(dev, offset, size, map_kind::wc);
}

// There is no uncached mapping distinct from the device one on this architecture.
void *devm_ioremap_uc(struct device *, resource_size_t, resource_size_t) { return nullptr; }

void devm_iounmap(struct device *dev, void *addr)
{
	WARN_ON(devres_destroy(dev, devm_ioremap_release, devm_ioremap_match, addr));
	iounmap(addr);
}

struct resource *__devm_request_region(struct device *dev, struct resource *parent, resource_size_t start,
				       resource_size_t n, const char *name)
{
	auto *dr = (region_devres *)devres_alloc(devm_region_release, sizeof(region_devres), GFP_KERNEL);
	if (!dr)
		return nullptr;
	dr->parent = parent;
	dr->start = start;
	dr->n = n;
	struct resource *res = __request_region(parent, start, n, name, 0);
	if (res)
		devres_add(dev, dr);
	else
		devres_free(dr);
	return res;
}

void __devm_release_region(struct device *dev, struct resource *parent, resource_size_t start, resource_size_t n)
{
	region_devres match_data = {parent, start, n};
	__release_region(parent, start, n);
	WARN_ON(devres_destroy(dev, devm_region_release, devm_region_match, &match_data));
}

void *devm_ioremap_resource(struct device *dev, const struct resource *res)
{
	if (!res || resource_type(res) != IORESOURCE_MEM) {
		dev_err(dev, "invalid resource\n");
		return ERR_PTR(-EINVAL);
	}
	resource_size_t size = resource_size(res);
	const char *name = res->name ? res->name : dev_name(dev);
	if (dev_name(dev) && res->name) {
		name = devm_kasprintf(dev, GFP_KERNEL, "%s %s", dev_name(dev), res->name);
		if (!name)
			return ERR_PTR(-ENOMEM);
	}
	if (!__devm_request_region(dev, &iomem_resource, res->start, size, name)) {
		dev_err(dev, "can't request region for resource %pR\n", res);
		return ERR_PTR(-EBUSY);
	}
	void *dest_ptr = devm_ioremap(dev, res->start, size);
	if (!dest_ptr) {
		dev_err(dev, "ioremap failed for resource %pR\n", res);
		__devm_release_region(dev, &iomem_resource, res->start, size);
		dest_ptr = ERR_PTR(-ENOMEM);
	}
	return dest_ptr;
}

void *devm_of_iomap(struct device *dev, struct device_node *node, int index, resource_size_t *size)
{
	struct resource res;
	if (of_address_to_resource(node, index, &res))
		return ERR_PTR(-EINVAL);
	if (size)
		*size = resource_size(&res);
	return devm_ioremap_resource(dev, &res);
}
