// The PMIC's SDAM block as an NVMEM device: scratch memory read and written through the
// PMIC's register map, with the block's own size and identity registers kept from writes.
#include <ombri/device/devres.h>
#include <ombri/init.h>
#include <ombri/mod_devicetable.h>
#include <ombri/nvmem-provider.h>
#include <ombri/of.h>
#include <ombri/platform_device.h>
#include <ombri/printk.h>
#include <ombri/regmap.h>

namespace {

constexpr unsigned int SDAM_MEM_START = 0x40;
constexpr unsigned int SDAM_REVISION = 0x41;
constexpr unsigned int SDAM_SIZE = 0x44;
constexpr unsigned int SDAM_PBS_TRIG_SET = 0xE5;
constexpr unsigned int SDAM_PBS_TRIG_CLR = 0xE6;

struct sdam_record {
	struct regmap *regmap;
	u32 base;
	u32 size;
};

// Memory bytes, or one of the two control registers a byte at a time. Computed in 64 bits
// so that no offset and length wrap round into the memory.
bool sdam_is_valid(const struct sdam_record *sdam, unsigned int offset, size_t len)
{
	if (!len)
		return false;
	u64 last = (u64)offset + len - 1, mem_last = (u64)SDAM_MEM_START + sdam->size - 1;
	if (sdam->size && offset >= SDAM_MEM_START && offset <= mem_last && last <= mem_last)
		return true;
	return (offset == SDAM_PBS_TRIG_SET || offset == SDAM_PBS_TRIG_CLR) && len == 1;
}

bool sdam_is_ro(unsigned int offset, size_t len)
{
	static constexpr unsigned int never_written[] = {SDAM_MEM_START, SDAM_REVISION, SDAM_SIZE};
	for (unsigned int reg : never_written)
		if (offset <= reg && reg < (u64)offset + len)
			return true;
	return false;
}

int sdam_check(const struct sdam_record *sdam, unsigned int offset, size_t bytes)
{
	if (sdam_is_valid(sdam, offset, bytes))
		return 0;
	pr_err("Invalid SDAM offset 0x%02x len=%zd\n", offset, bytes);
	return -EINVAL;
}

int sdam_read(void *priv, unsigned int offset, void *val, size_t bytes)
{
	auto *sdam = (struct sdam_record *)priv;
	if (sdam_check(sdam, offset, bytes))
		return -EINVAL;
	int rc = regmap_bulk_read(sdam->regmap, sdam->base + offset, val, bytes);
	if (rc < 0)
		pr_err("Failed to read SDAM offset 0x%02x len=%zd, rc=%d\n", offset, bytes, rc);
	return rc;
}

int sdam_write(void *priv, unsigned int offset, void *val, size_t bytes)
{
	auto *sdam = (struct sdam_record *)priv;
	if (sdam_check(sdam, offset, bytes))
		return -EINVAL;
	if (sdam_is_ro(offset, bytes)) {
		pr_err("Invalid write offset 0x%02x len=%zd\n", offset, bytes);
		return -EINVAL;
	}
	int rc = regmap_bulk_write(sdam->regmap, sdam->base + offset, val, bytes);
	if (rc < 0)
		pr_err("Failed to write SDAM offset 0x%02x len=%zd, rc=%d\n", offset, bytes, rc);
	return rc;
}

int sdam_probe(struct platform_device *pdev)
{
	struct device *dev = &pdev->dev;
	auto *sdam = (struct sdam_record *)devm_kzalloc(dev, sizeof(struct sdam_record), GFP_KERNEL);
	if (!sdam)
		return -ENOMEM;
	auto *config = (struct nvmem_config *)devm_kzalloc(dev, sizeof(struct nvmem_config), GFP_KERNEL);
	if (!config)
		return -ENOMEM;
	sdam->regmap = dev->parent ? dev_get_regmap(dev->parent, nullptr) : nullptr;
	if (!sdam->regmap) {
		pr_err("Failed to get regmap handle\n");
		return -ENXIO;
	}
	int rc = of_property_read_u32(dev->of_node, "reg", &sdam->base);
	if (rc < 0) {
		pr_err("Failed to get SDAM base, rc=%d\n", rc);
		return -EINVAL;
	}
	unsigned int val = 0;
	rc = regmap_read(sdam->regmap, sdam->base + SDAM_SIZE, &val);
	if (rc < 0) {
		pr_err("Failed to read SDAM_SIZE rc=%d\n", rc);
		return -EINVAL;
	}
	sdam->size = val * 32;

	config->dev = dev;
	config->word_size = 1;
	config->stride = 1;
	config->reg_read = sdam_read;
	config->reg_write = sdam_write;
	config->priv = sdam;
	// The core names it: no name, so "nvmem" and its id. The core's bounds are the whole
	// register window; the access check above keeps to the memory and its two controls.
	config->size = (int)(SDAM_PBS_TRIG_CLR + 1 > SDAM_MEM_START + sdam->size ? SDAM_PBS_TRIG_CLR + 1
										  : SDAM_MEM_START + sdam->size);
	struct nvmem_device *nvmem = devm_nvmem_register(dev, config);
	if (IS_ERR(nvmem)) {
		pr_err("Failed to register SDAM nvmem device rc=%ld\n", PTR_ERR(nvmem));
		return -ENXIO;
	}
	platform_set_drvdata(pdev, nvmem);
	pr_info("SDAM base=0x%04x size=%d registered successfully\n", sdam->base, (int)sdam->size);
	return 0;
}

const struct of_device_id sdam_match_table[] = {
	{ .compatible = "bnqe,spmi-sdam" },
	{},
};

struct platform_driver sdam_driver = {
	.probe = sdam_probe,
	.driver = { .name = "bnqe,spmi-sdam", .of_match_table = sdam_match_table },
};

} // namespace

extern "C" int __init sdam_init(void) { return platform_driver_register(&sdam_driver); }

subsys_initcall(sdam_init);
