// Devices made from device-tree nodes: matching them against drivers' tables, their module
// alias ("of:N<name>T<type>C<compatible>..."), their uevent variables and their DMA set-up.
#include <ombri/device.h>
#include <ombri/of.h>
#include <ombri/of_address.h>
#include <ombri/of_device.h>
#include <ombri/printk.h>
#include <ombri/sprintf.h>
#include <ombri/string.h>

// Matches a device's node against its driver's table, describes the node to user space and sets
// the device's DMA limits. The match helpers return NULL when the node, driver or table is
// missing. of_device_build_modalias does the text work for both of_device_modalias and
// of_device_uevent_modalias, which differ in where the text goes and how its end is written.
// of_dma_configure stands apart and only fills in DMA fields of the device.
const struct of_device_id *of_match_device(const struct of_device_id *matches, const struct device *dev)
{
	if (!matches || !dev->of_node)
		return nullptr;
	return of_match_node(matches, dev->of_node);
}

const void *of_device_get_match_data(const struct device *dev)
{
	if (!dev->driver)
		return nullptr;
	const struct of_device_id *match = of_match_device(dev->driver->of_match_table, dev);
	return match ? match->data : nullptr;
}

// Returns the whole length without the NUL, even when not all of it was written; a NULL str with
// len 0 just measures. Node "uart" with no type and compatible "acme,uart" gives
// "of:NuartT(null)Cacme,uart", 15 + 10 = 25.
ssize_t of_device_build_modalias(struct device *dev, char *str, ssize_t len)
{
	if (!dev || !dev->of_node || dev->of_node_reused)
		return -ENODEV;
	const char *type = nullptr;
	(void)of_property_read_string(dev->of_node, "device_type", &type);
	ssize_t csize = snprintf(str, (size_t)(len > 0 ? len : 0), "of:N%pOFn%c%s", dev->of_node, 'T',
				 type ? type : "(null)");
	ssize_t tsize = csize;
	// If the head alone was too long, len goes negative. Each string then fails the size test
	// below, so str is not written through again.
	len -= csize;
	if (str)
		str += csize;
	const char *compat;
	struct property *p = of_find_property(dev->of_node, "compatible", nullptr);
	for (compat = of_prop_next_string(p, nullptr); compat; compat = of_prop_next_string(p, compat)) {
		csize = (ssize_t)strlen(compat) + 1;
		tsize += csize;
		// A string that does not fit is counted but left out, so a sizing call learns the
		// whole length.
		if (csize > len)
			continue;
		csize = snprintf(str, (size_t)len, "C%s", compat);
		// Only the part just written is changed: "acme,my uart" becomes "Cacme,my_uart".
		for (char *c = str; c && *c; c++)
			if (*c == ' ')
				*c = '_';
		len -= csize;
		str += csize;
	}
	return tsize;
}

int of_device_modalias(struct device *dev, char *str, ssize_t len)
{
	// Two bytes are held back for the newline and NUL added below.
	ssize_t sl = of_device_build_modalias(dev, str, len - 2);
	if (sl < 0)
		return (int)sl;
	if (sl > len - 2)
		return -ENOMEM;
	str[sl++] = '\n';
	str[sl] = 0;
	return (int)sl;
}

void of_device_uevent(struct device *dev, struct kobj_uevent_env *env)
{
	if (!dev || !dev->of_node)
		return;
	add_uevent_var(env, "OF_NAME=%pOFn", dev->of_node);
	add_uevent_var(env, "OF_FULLNAME=%pOF", dev->of_node);
	const char *type;
	if (!of_property_read_string(dev->of_node, "device_type", &type))
		add_uevent_var(env, "OF_TYPE=%s", type);
	int seen = 0;
	struct property *p = of_find_property(dev->of_node, "compatible", nullptr);
	for (const char *compat = of_prop_next_string(p, nullptr); compat; compat = of_prop_next_string(p, compat))
		add_uevent_var(env, "OF_COMPATIBLE_%d=%s", seen++, compat);
	// Written even when there are no strings, so a reader can tell 0 from a missing count.
	add_uevent_var(env, "OF_COMPATIBLE_N=%d", seen);

	seen = 0;
	// The alias list is read under of_tree_mutex, as in the of_alias_get functions.
	mutex_lock(&of_tree_mutex);
	struct of_alias_entry *app;
	list_for_each_entry(app, &of_alias_list, link)
		if (dev->of_node == app->np)
			add_uevent_var(env, "OF_ALIAS_%d=%s", seen++, app->alias);
	mutex_unlock(&of_tree_mutex);
}

int of_device_uevent_modalias(struct device *dev, struct kobj_uevent_env *env)
{
	if (!dev || !dev->of_node || dev->of_node_reused)
		return -ENODEV;
	if (add_uevent_var(env, "MODALIAS="))
		return -ENOMEM;
	// The alias is written in place of the variable's terminating NUL.
	ssize_t sl = of_device_build_modalias(dev, &env->buf[env->buflen - 1], (ssize_t)sizeof(env->buf) - env->buflen);
	if (sl >= (ssize_t)sizeof(env->buf) - env->buflen)
		return -ENOMEM;
	// buflen already counts one NUL, and the alias moves that NUL along, so only the text length
	// is added: 10 for "MODALIAS=" and its NUL plus 25 gives 35.
	env->buflen += (int)sl;
	return 0;
}

namespace {

// Zero is handled apart because __builtin_clzll(0) is undefined; 0xff gives 8.
unsigned int bit_length(u64 v) { return v ? 64 - (unsigned int)__builtin_clzll(v) : 0; }

} // namespace

int of_dma_configure(struct device *dev, struct device_node *np, bool force_dma)
{
	u64 dma_addr = 0, paddr, size = 0;
	int ret = of_dma_get_range(np, &dma_addr, &paddr, &size);
	u64 offset = 0;
	bool have_range = ret >= 0;
	if (ret < 0) {
		// Without force_dma, a node with no DMA range returns 0 and the device is left unchanged;
		// other errors are passed on.
		if (!force_dma)
			return ret == -ENODEV ? 0 : ret;
		dma_addr = offset = 0;
		size = 0;
	} else {
		// Counted in 4 KiB pages: paddr 0x80000000 with dma_addr 0 gives 0x80000.
		offset = (paddr - dma_addr) >> 12;
		// A size given as a mask (all ones below a power of two) means that power of two.
		if (size & 1) {
			dev_warn(dev, "Invalid size 0x%llx for dma-range\n", (unsigned long long)size);
			// 0xffffffff becomes 0x100000000, while all 64 bits set wraps to 0 and is rejected
			// below.
			size = size + 1;
		}
		if (!size) {
			dev_err(dev, "Adjusted size 0x%llx invalid\n", (unsigned long long)size);
			return -EINVAL;
		}
	}
	if (!dev->dma_mask) {
		dev_warn(dev, "DMA mask not set\n");
		// Both masks then share one storage, so narrowing it twice below has no further effect.
		dev->dma_mask = &dev->coherent_dma_mask;
	}
	// Reached only when DMA was forced without a range. The size comes from the coherent mask,
	// where all ones is kept because adding 1 would wrap to 0; an empty mask gives 4 GiB.
	if (!size)
		size = dev->coherent_dma_mask ? (dev->coherent_dma_mask == ~0ULL ? ~0ULL : dev->coherent_dma_mask + 1)
					      : 1ULL << 32;
	dev->dma_pfn_offset = (unsigned long)offset;
	u64 last = dma_addr + size - 1;
	// The mask must cover the last address, not just the size: base 0x80000000 with size
	// 0x10000000 ends at 0x8fffffff, which needs 32 bits and gives 0xffffffff.
	unsigned int bits = bit_length(last);
	// A shift by 64 is undefined, hence the separate case.
	u64 mask = bits >= 64 ? ~0ULL : (1ULL << bits) - 1;
	dev->coherent_dma_mask &= mask;
	*dev->dma_mask &= mask;
	// The bus limit is recorded only when the tree described a range, not for the size derived
	// above.
	if (have_range)
		dev->bus_dma_mask = mask;
	bool coherent = of_dma_is_coherent(np);
	bool hint = of_dma_is_coherent_hint_cached(np);
	dev->dma_coherent_hint_cached = hint;
	WARN(coherent && hint, "Should not set both dma-coherent and dma-coherent-hint-cached on the same device");
	// No IOMMU is built; the direct mapping of DMA follows the node's coherence.
	dev->dma_coherent = coherent;
	return 0;
}
