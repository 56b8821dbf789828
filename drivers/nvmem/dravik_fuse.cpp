// The SoC's fuse ROM as a read-only NVMEM device "dravik0": memory-mapped fuses read a byte
// at a time, each access passing the register-trace log first.
#include <asm/barrier.h>
#include <asm/io.h>
#include <ombri/device/devres.h>
#include <ombri/init.h>
#include <ombri/mod_devicetable.h>
#include <ombri/nvmem-provider.h>
#include <ombri/of.h>
#include <ombri/platform_device.h>
#include <ombri/printk.h>
#include <ombri/zrm_rtb.h>

namespace {

struct dravik_fuse {
	void *base;
	size_t size;
};

int dravik_fuse_read(void *context, unsigned int offset, void *val, size_t bytes)
{
	auto *fuse = (struct dravik_fuse *)context;
	// The fuse window is the whole mapping: a range beyond it would read past the map.
	if (offset > fuse->size || bytes > fuse->size - offset)
		return -EINVAL;
	u8 *out = (u8 *)val;
	for (size_t i = 0; i < bytes; i++) {
		void *addr = (u8 *)fuse->base + offset + i;
		uncached_logk(LOGK_READL, addr);
		out[i] = readb_relaxed(addr);
		rmb();
	}
	return 0;
}

int dravik_fuse_probe(struct platform_device *pdev)
{
	struct device *dev = &pdev->dev;
	auto *fuse = (struct dravik_fuse *)devm_kzalloc(dev, sizeof(struct dravik_fuse), GFP_KERNEL);
	if (!fuse)
		return -ENOMEM;
	struct resource *res = platform_get_resource(pdev, IORESOURCE_MEM, 0);
	fuse->base = devm_ioremap_resource(dev, res);
	if (IS_ERR(fuse->base))
		return (int)PTR_ERR(fuse->base);
	fuse->size = (size_t)resource_size(res);

	auto *config = (struct nvmem_config *)devm_kzalloc(dev, sizeof(struct nvmem_config), GFP_KERNEL);
	if (!config)
		return -ENOMEM;
	config->name = "dravik";
	config->id = 0;
	config->word_size = 1;
	config->stride = 1;
	config->reg_read = dravik_fuse_read;
	config->dev = dev;
	config->priv = fuse;
	config->size = (int)fuse->size;
	struct nvmem_device *nvmem = devm_nvmem_register(dev, config);
	return IS_ERR(nvmem) ? (int)PTR_ERR(nvmem) : 0;
}

const struct of_device_id dravik_fuse_of_match[] = {
	{ .compatible = "bnqe,dravik" },
	{},
};

struct platform_driver dravik_fuse_driver = {
	.probe = dravik_fuse_probe,
	.driver = { .name = "bnqe,dravik", .of_match_table = dravik_fuse_of_match },
};

} // namespace

extern "C" int __init dravik_fuse_init(void) { return platform_driver_register(&dravik_fuse_driver); }

device_initcall(dravik_fuse_init);
