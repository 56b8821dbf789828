// Register maps over I2C: the plain bus for adapters that move whole I2C messages, and the
// SMBus forms (I2C block, word, byte-swapped word, byte) for adapters that only speak SMBus.
// The bus is chosen from what the client's adapter says it can do.
#include <ombri/errno.h>
#include <ombri/i2c.h>
#include <ombri/regmap.h>

#include "internal.h"

namespace {

// Connects register access to one I2C client. The init functions at the end pick a bus table and
// pass it to the map core with the client's device as context, which the callbacks turn back into
// the client. The byte and word tables take a register number and a value; the plain and block
// tables take raw buffers in which the register address and values are already laid out as bytes.
// Transfer counts are converted on the way out, so callers of either kind see 0 or a negative
// errno.
struct i2c_client *client_of(void *context) { return to_i2c_client((struct device *)context); }

// The SMBus helper returns the byte or a negative errno in the same int, so the sign is tested
// before the result is stored; on failure *val stays untouched.
int regmap_smbus_byte_reg_read(void *context, unsigned int reg, unsigned int *val)
{
	// An SMBus command code is one byte. Without this check the cast would wrap, and register
	// 0x105 would quietly read register 0x05.
	if (reg > 0xff)
		return -EINVAL;
	int ret = i2c_smbus_read_byte_data(client_of(context), (u8)reg);
	if (ret < 0)
		return ret;
	*val = (unsigned int)ret;
	return 0;
}

int regmap_smbus_byte_reg_write(void *context, unsigned int reg, unsigned int val)
{
	// Both arguments are narrowed below: a value of 0x1ff would otherwise reach the device as
	// 0xff.
	if (val > 0xff || reg > 0xff)
		return -EINVAL;
	return i2c_smbus_write_byte_data(client_of(context), (u8)reg, (u8)val);
}

const struct regmap_bus regmap_smbus_byte_bus = {
	.reg_write = regmap_smbus_byte_reg_write,
	.reg_read = regmap_smbus_byte_reg_read,
};

int regmap_smbus_word_reg_read(void *context, unsigned int reg, unsigned int *val)
{
	if (reg > 0xff)
		return -EINVAL;
	int ret = i2c_smbus_read_word_data(client_of(context), (u8)reg);
	if (ret < 0)
		return ret;
	*val = (unsigned int)ret;
	return 0;
}

int regmap_smbus_word_reg_write(void *context, unsigned int reg, unsigned int val)
{
	if (val > 0xffff || reg > 0xff)
		return -EINVAL;
	return i2c_smbus_write_word_data(client_of(context), (u8)reg, (u16)val);
}

const struct regmap_bus regmap_smbus_word_bus = {
	.reg_write = regmap_smbus_word_reg_write,
	.reg_read = regmap_smbus_word_reg_read,
};

// SMBus sends a word low byte first. A device that sends 0x1234 high byte first would read as
// 0x3412 through the plain word bus; the swapped helper exchanges the bytes, so *val gets 0x1234.
int regmap_smbus_word_read_swapped(void *context, unsigned int reg, unsigned int *val)
{
	if (reg > 0xff)
		return -EINVAL;
	int ret = i2c_smbus_read_word_swapped(client_of(context), (u8)reg);
	if (ret < 0)
		return ret;
	*val = (unsigned int)ret;
	return 0;
}

int regmap_smbus_word_write_swapped(void *context, unsigned int reg, unsigned int val)
{
	if (val > 0xffff || reg > 0xff)
		return -EINVAL;
	return i2c_smbus_write_word_swapped(client_of(context), (u8)reg, (u16)val);
}

const struct regmap_bus regmap_smbus_word_swapped_bus = {
	.reg_write = regmap_smbus_word_write_swapped,
	.reg_read = regmap_smbus_word_read_swapped,
};

int regmap_i2c_write(void *context, const void *data, size_t count)
{
	int ret = i2c_master_send(client_of(context), (const char *)data, (int)count);
	// The send returns the number of bytes transferred. A short count carries no errno of its own,
	// so it becomes -EIO.
	if (ret == (int)count)
		return 0;
	return ret < 0 ? ret : -EIO;
}

// The second message carries I2C_M_NOSTART, so the value bytes follow the register bytes without a
// new start or address, and the device sees one write.
int regmap_i2c_gather_write(void *context, const void *reg, size_t reg_size, const void *val, size_t val_size)
{
	struct i2c_client *client = client_of(context);
	// Without NOSTART the two parts cannot be one transfer: the map sends them joined.
	if (!i2c_check_functionality(client->adapter, I2C_FUNC_NOSTART))
		return -ENOTSUPP;
	struct i2c_msg xfer[2] = {
		{ client->addr, 0, (u16)reg_size, (u8 *)reg },
		{ client->addr, I2C_M_NOSTART, (u16)val_size, (u8 *)val },
	};
	int ret = i2c_transfer(client->adapter, xfer, 2);
	if (ret == 2)
		return 0;
	return ret < 0 ? ret : -EIO;
}

// The register address and the read go out as two messages of one transfer, joined by a repeated
// start. With a stop between them, another master could move the device's register pointer before
// the read.
int regmap_i2c_read(void *context, const void *reg, size_t reg_size, void *val, size_t val_size)
{
	struct i2c_client *client = client_of(context);
	struct i2c_msg xfer[2] = {
		{ client->addr, 0, (u16)reg_size, (u8 *)reg },
		{ client->addr, I2C_M_RD, (u16)val_size, (u8 *)val },
	};
	int ret = i2c_transfer(client->adapter, xfer, 2);
	if (ret == 2)
		return 0;
	return ret < 0 ? ret : -EIO;
}

const struct regmap_bus regmap_i2c_plain_bus = {
	.write = regmap_i2c_write,
	.gather_write = regmap_i2c_gather_write,
	.read = regmap_i2c_read,
	.reg_format_endian_default = REGMAP_ENDIAN_BIG,
	.val_format_endian_default = REGMAP_ENDIAN_BIG,
};

int regmap_i2c_smbus_i2c_write(void *context, const void *data, size_t count)
{
	if (count < 1)
		return -EINVAL;
	const u8 *bytes = (const u8 *)data;
	// The leading register byte travels as the SMBus command and is left out of the length: the
	// bytes 0x10, 0xaa, 0xbb become a block write of 2 bytes to register 0x10.
	return i2c_smbus_write_i2c_block_data(client_of(context), bytes[0], (u8)(count - 1), bytes + 1);
}

int regmap_i2c_smbus_i2c_read(void *context, const void *reg, size_t reg_size, void *val, size_t val_size)
{
	if (reg_size != 1 || val_size < 1)
		return -EINVAL;
	int ret = i2c_smbus_read_i2c_block_data(client_of(context), ((const u8 *)reg)[0], (u8)val_size, (u8 *)val);
	// A block read returns how many bytes arrived, which may be fewer than asked for; a partial
	// value is refused with -EIO.
	if (ret == (int)val_size)
		return 0;
	return ret < 0 ? ret : -EIO;
}

const struct regmap_bus regmap_i2c_block_bus = {
	.write = regmap_i2c_smbus_i2c_write,
	.read = regmap_i2c_smbus_i2c_read,
	.max_raw_read = I2C_SMBUS_BLOCK_MAX,
	.max_raw_write = I2C_SMBUS_BLOCK_MAX,
};

// The order of the tests is the preference. Plain I2C is taken whatever the widths, while the
// SMBus forms need exact ones. For 8-bit registers and values the block form is tried before the
// byte form, since it can move several values per transfer. When nothing fits, the result is an
// ERR_PTR, not null.
const struct regmap_bus *regmap_get_i2c_bus(struct i2c_client *i2c, const struct regmap_config *config)
{
	struct i2c_adapter *adap = i2c->adapter;
	if (i2c_check_functionality(adap, I2C_FUNC_I2C))
		return &regmap_i2c_plain_bus;
	if (config->val_bits == 8 && config->reg_bits == 8 && i2c_check_functionality(adap, I2C_FUNC_SMBUS_I2C_BLOCK))
		return &regmap_i2c_block_bus;
	if (config->val_bits == 16 && config->reg_bits == 8 && i2c_check_functionality(adap, I2C_FUNC_SMBUS_WORD_DATA)) {
		// The word tables receive whole values, so byte order has to be settled by choosing the
		// table. The bus argument is null because the bus is what is being chosen.
		switch (regmap_get_val_endian(&i2c->dev, nullptr, config)) {
		case REGMAP_ENDIAN_LITTLE:
			return &regmap_smbus_word_bus;
		case REGMAP_ENDIAN_BIG:
			return &regmap_smbus_word_swapped_bus;
		default:
			return (const struct regmap_bus *)ERR_PTR(-ENOTSUPP);
		}
	}
	if (config->val_bits == 8 && config->reg_bits == 8 && i2c_check_functionality(adap, I2C_FUNC_SMBUS_BYTE_DATA))
		return &regmap_smbus_byte_bus;
	return (const struct regmap_bus *)ERR_PTR(-ENOTSUPP);
}

} // namespace

struct regmap *__regmap_init_i2c(struct i2c_client *i2c, const struct regmap_config *config,
				 struct lock_class_key *lock_key, const char *lock_name)
{
	const struct regmap_bus *bus = regmap_get_i2c_bus(i2c, config);
	if (IS_ERR(bus))
		return (struct regmap *)ERR_CAST(bus);
	// The device is passed twice, as the map's device and as the bus context; client_of relies on
	// the context being the dev embedded in the client.
	return __regmap_init(&i2c->dev, bus, &i2c->dev, config, lock_key, lock_name);
}

// Chooses the bus the same way, but ties the map's lifetime to the client's device.
struct regmap *__devm_regmap_init_i2c(struct i2c_client *i2c, const struct regmap_config *config,
				      struct lock_class_key *lock_key, const char *lock_name)
{
	const struct regmap_bus *bus = regmap_get_i2c_bus(i2c, config);
	if (IS_ERR(bus))
		return (struct regmap *)ERR_CAST(bus);
	return __devm_regmap_init(&i2c->dev, bus, &i2c->dev, config, lock_key, lock_name);
}
