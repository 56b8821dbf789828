// Register maps over SPMI. The base space has 5-bit addresses and one byte per command, with
// a command of its own for register 0; the extended space has 16-bit addresses, reached by
// extended commands of up to 16 bytes below 0x100 and extended-long commands of up to 8
// bytes anywhere.
#include <ombri/errno.h>
#include <ombri/regmap.h>
#include <ombri/spmi.h>
#include <ombri/string.h>

#include "internal.h"

namespace {

// Splits register-map reads and writes into SPMI commands for two address spaces, each with its
// own bus table. Plain writes arrive as one buffer with the address in front and are passed on to
// the gather form, which takes address and values separately. Transfers run in ascending address
// order and stop at the first error, so a failed write may already have changed the earlier
// registers.
struct spmi_device *spmi_of(void *context) { return (struct spmi_device *)context; }

int regmap_spmi_base_read(void *context, const void *reg, size_t reg_size, void *val, size_t val_size)
{
	if (reg_size != 1)
		return -EINVAL;
	u8 addr = *(const u8 *)reg;
	u8 *buf = (u8 *)val;
	int err = 0;
	// One command per byte. The error is tested before the next command, so bytes after a failure
	// are left unread.
	while (val_size-- && !err)
		err = spmi_register_read(spmi_of(context), addr++, buf++);
	return err;
}

int regmap_spmi_base_gather_write(void *context, const void *reg, size_t reg_size, const void *val,
				  size_t val_size)
{
	if (reg_size != 1)
		return -EINVAL;
	u8 addr = *(const u8 *)reg;
	const u8 *data = (const u8 *)val;
	int err = 0;
	// Register 0 has its own command, which carries a value in the command frame itself.
	if (!addr && val_size) {
		err = spmi_register_zero_write(spmi_of(context), *data);
		data++;
		addr++;
		val_size--;
	}
	while (val_size-- && !err)
		err = spmi_register_write(spmi_of(context), addr++, *data++);
	return err;
}

int regmap_spmi_base_write(void *context, const void *data, size_t count)
{
	if (count < 1)
		return -EINVAL;
	// The first byte is the address: 05 aa bb writes aa to register 5 and bb to register 6. A
	// count of 1 carries no values, sends nothing and returns 0.
	return regmap_spmi_base_gather_write(context, data, 1, (const u8 *)data + 1, count - 1);
}

const struct regmap_bus regmap_spmi_base_bus = {
	.write = regmap_spmi_base_write,
	.gather_write = regmap_spmi_base_gather_write,
	.read = regmap_spmi_base_read,
	.reg_format_endian_default = REGMAP_ENDIAN_NATIVE,
	.val_format_endian_default = REGMAP_ENDIAN_NATIVE,
};

constexpr size_t SPMI_EXT_MAX = 16, SPMI_EXTL_MAX = 8;

// Extended commands up to address 0xff, extended-long ones beyond; the first error ends it.
template <typename Buf, typename Ext, typename Extl>
int regmap_spmi_ext_chunks(void *context, const void *reg, size_t reg_size, Buf *buf, size_t val_size, Ext ext,
			   Extl extl)
{
	if (reg_size != 2)
		return -EINVAL;
	u16 addr;
	// Copied rather than dereferenced, since the buffer need not be aligned for a u16. The bytes
	// are taken in CPU order, which matches the native register format in the bus table.
	memcpy(&addr, reg, sizeof(addr));
	while (val_size) {
		// Chosen again for each chunk from its start address. Twenty bytes from 0x00f0 go as 16 in
		// an extended command, then 4 from 0x0100 in an extended-long one.
		bool base = addr <= 0xff;
		size_t max = base ? SPMI_EXT_MAX : SPMI_EXTL_MAX;
		size_t len = val_size < max ? val_size : max;
		int err = base ? ext(spmi_of(context), (u8)addr, buf, len) : extl(spmi_of(context), addr, buf, len);
		if (err)
			return err;
		addr = (u16)(addr + len);
		buf += len;
		val_size -= len;
	}
	return 0;
}

int regmap_spmi_ext_read(void *context, const void *reg, size_t reg_size, void *val, size_t val_size)
{
	return regmap_spmi_ext_chunks(context, reg, reg_size, (u8 *)val, val_size, spmi_ext_register_read,
				      spmi_ext_register_readl);
}

int regmap_spmi_ext_gather_write(void *context, const void *reg, size_t reg_size, const void *val, size_t val_size)
{
	return regmap_spmi_ext_chunks(context, reg, reg_size, (const u8 *)val, val_size, spmi_ext_register_write,
				      spmi_ext_register_writel);
}

int regmap_spmi_ext_write(void *context, const void *data, size_t count)
{
	// Two bytes are the address, so anything shorter is refused before count - 2 could wrap
	// around.
	if (count < 2)
		return -EINVAL;
	return regmap_spmi_ext_gather_write(context, data, 2, (const u8 *)data + 2, count - 2);
}

const struct regmap_bus regmap_spmi_ext_bus = {
	.write = regmap_spmi_ext_write,
	.gather_write = regmap_spmi_ext_gather_write,
	.read = regmap_spmi_ext_read,
	.reg_format_endian_default = REGMAP_ENDIAN_NATIVE,
	.val_format_endian_default = REGMAP_ENDIAN_NATIVE,
};

} // namespace

struct regmap *__regmap_init_spmi_base(struct spmi_device *sdev, const struct regmap_config *config,
				       struct lock_class_key *lock_key, const char *lock_name)
{
	// The context is the spmi_device itself, not its embedded device, because spmi_of casts it
	// straight back.
	return __regmap_init(&sdev->dev, &regmap_spmi_base_bus, sdev, config, lock_key, lock_name);
}

struct regmap *__devm_regmap_init_spmi_base(struct spmi_device *sdev, const struct regmap_config *config,
					    struct lock_class_key *lock_key, const char *lock_name)
{
	return __devm_regmap_init(&sdev->dev, &regmap_spmi_base_bus, sdev, config, lock_key, lock_name);
}

struct regmap *__regmap_init_spmi_ext(struct spmi_device *sdev, const struct regmap_config *config,
				      struct lock_class_key *lock_key, const char *lock_name)
{
	return __regmap_init(&sdev->dev, &regmap_spmi_ext_bus, sdev, config, lock_key, lock_name);
}

struct regmap *__devm_regmap_init_spmi_ext(struct spmi_device *sdev, const struct regmap_config *config,
					   struct lock_class_key *lock_key, const char *lock_name)
{
	return __devm_regmap_init(&sdev->dev, &regmap_spmi_ext_bus, sdev, config, lock_key, lock_name);
}
