// PLACEHOLDER for the I2C core, until the low-speed bus work lands (it deletes this file and
// brings the full core: device-tree enumeration of clients, the character devices, bus
// recovery, quirks, trace events, PEC). What stands here is the smallest correct form the
// register-map buses and the bus-attached drivers need: the bus "i2c" with adapters and
// clients, binding by device-tree compatible, id table or name, transfers under the
// adapter's bus lock, and the SMBus calls, carried natively by the adapter's smbus_xfer or
// emulated over plain messages.
#include <ombri/i2c.h>
#include <ombri/errno.h>
#include <ombri/idr.h>
#include <ombri/init.h>
#include <ombri/of_device.h>
#include <ombri/printk.h>
#include <ombri/slab.h>
#include <ombri/sprintf.h>
#include <ombri/string.h>

namespace {

DEFINE_IDA(i2c_adapter_ida);

const struct device_type i2c_adapter_type = { .name = "i2c_adapter" };
const struct device_type i2c_client_type = { .name = "i2c_client" };

void i2c_adapter_dev_release(struct device *) {}

void i2c_client_dev_release(struct device *dev) { kfree(to_i2c_client(dev)); }

int i2c_device_match(struct device *dev, struct device_driver *drv)
{
	struct i2c_client *client = i2c_verify_client(dev);
	if (!client)
		return 0;
	if (of_match_device(drv->of_match_table, dev))
		return 1;
	struct i2c_driver *driver = to_i2c_driver(drv);
	return i2c_match_id(driver->id_table, client) != nullptr;
}

int i2c_device_probe(struct device *dev)
{
	struct i2c_client *client = i2c_verify_client(dev);
	if (!client)
		return 0;
	struct i2c_driver *driver = to_i2c_driver(dev->driver);
	client->irq = client->init_irq;
	if (driver->probe_new)
		return driver->probe_new(client);
	if (driver->probe)
		return driver->probe(client, i2c_match_id(driver->id_table, client));
	return -ENODEV;
}

int i2c_device_remove(struct device *dev)
{
	struct i2c_client *client = i2c_verify_client(dev);
	if (!client || !dev->driver)
		return 0;
	struct i2c_driver *driver = to_i2c_driver(dev->driver);
	int ret = driver->remove ? driver->remove(client) : 0;
	client->irq = 0;
	return ret;
}

int unregister_client(struct device *dev, void *)
{
	if (struct i2c_client *client = i2c_verify_client(dev))
		i2c_unregister_device(client);
	return 0;
}

// The flag bits a transaction keeps of the client's.
constexpr unsigned short SMBUS_FLAGS = I2C_M_TEN | I2C_CLIENT_PEC | I2C_CLIENT_SCCB;

// SMBus over plain messages: message 0 writes the command (and for writes the data), a read
// then fetches the reply in message 1.
s32 i2c_smbus_xfer_emulated(struct i2c_adapter *adap, u16 addr, unsigned short flags, char read_write,
			    u8 command, int size, union i2c_smbus_data *data)
{
	u8 buf0[I2C_SMBUS_BLOCK_MAX + 3] = {};
	u8 buf1[I2C_SMBUS_BLOCK_MAX + 2] = {};
	int nmsgs = read_write == I2C_SMBUS_READ ? 2 : 1;
	struct i2c_msg msg[2] = {
		{ addr, (u16)flags, 1, buf0 },
		{ addr, (u16)(flags | I2C_M_RD), 0, buf1 },
	};
	buf0[0] = command;
	switch (size) {
	case I2C_SMBUS_QUICK:
		msg[0].len = 0;
		msg[0].flags = (u16)(flags | (read_write == I2C_SMBUS_READ ? I2C_M_RD : 0));
		nmsgs = 1;
		break;
	case I2C_SMBUS_BYTE:
		if (read_write == I2C_SMBUS_READ) {
			msg[0].flags = (u16)(I2C_M_RD | flags);
			nmsgs = 1;
		}
		break;
	case I2C_SMBUS_BYTE_DATA:
		if (read_write == I2C_SMBUS_READ) {
			msg[1].len = 1;
		} else {
			msg[0].len = 2;
			buf0[1] = data->byte;
		}
		break;
	case I2C_SMBUS_WORD_DATA:
		if (read_write == I2C_SMBUS_READ) {
			msg[1].len = 2;
		} else {
			msg[0].len = 3;
			buf0[1] = (u8)(data->word & 0xff);
			buf0[2] = (u8)(data->word >> 8);
		}
		break;
	case I2C_SMBUS_I2C_BLOCK_DATA:
		if (data->block[0] > I2C_SMBUS_BLOCK_MAX) {
			dev_err(&adap->dev, "Invalid block %s size %d\n", read_write == I2C_SMBUS_READ ? "read" : "write",
				data->block[0]);
			return -EINVAL;
		}
		if (read_write == I2C_SMBUS_READ) {
			msg[1].len = data->block[0];
		} else {
			msg[0].len = (u16)(data->block[0] + 1);
			memcpy(buf0 + 1, data->block + 1, data->block[0]);
		}
		break;
	default:
		dev_err(&adap->dev, "Unsupported transaction %d\n", size);
		return -EOPNOTSUPP;
	}

	int ret = __i2c_transfer(adap, msg, nmsgs);
	if (ret < 0)
		return ret;
	if (ret != nmsgs)
		return -EIO;
	if (read_write == I2C_SMBUS_WRITE)
		return 0;
	switch (size) {
	case I2C_SMBUS_BYTE:
		data->byte = buf0[0];
		break;
	case I2C_SMBUS_BYTE_DATA:
		data->byte = buf1[0];
		break;
	case I2C_SMBUS_WORD_DATA:
		data->word = (u16)(buf1[0] | (buf1[1] << 8));
		break;
	case I2C_SMBUS_I2C_BLOCK_DATA:
		memcpy(data->block + 1, buf1, data->block[0]);
		break;
	}
	return 0;
}

// One SMBus transaction on the client's adapter, address and flags.
s32 client_xfer(const struct i2c_client *client, char read_write, u8 command, int size, union i2c_smbus_data *data)
{
	return i2c_smbus_xfer(client->adapter, client->addr, client->flags, read_write, command, size, data);
}

} // namespace

s32 __i2c_smbus_xfer(struct i2c_adapter *adap, u16 addr, unsigned short flags, char read_write, u8 command,
		     int protocol, union i2c_smbus_data *data)
{
	flags &= SMBUS_FLAGS;
	if (adap->algo->smbus_xfer) {
		s32 res = adap->algo->smbus_xfer(adap, addr, flags, read_write, command, protocol, data);
		if (res != -EOPNOTSUPP || !adap->algo->master_xfer)
			return res;
	}
	return i2c_smbus_xfer_emulated(adap, addr, flags, read_write, command, protocol, data);
}

struct bus_type i2c_bus_type = {
	.name = "i2c",
	.match = i2c_device_match,
	.probe = i2c_device_probe,
	.remove = i2c_device_remove,
};

int i2c_init(void) { return bus_register(&i2c_bus_type); }
postcore_initcall(i2c_init);

struct i2c_client *i2c_verify_client(struct device *dev)
{
	return dev->type == &i2c_client_type ? to_i2c_client(dev) : nullptr;
}

const struct i2c_device_id *i2c_match_id(const struct i2c_device_id *id, const struct i2c_client *client)
{
	if (!id || !client)
		return nullptr;
	for (; id->name[0]; id++)
		if (!strcmp(client->name, id->name))
			return id;
	return nullptr;
}

int i2c_add_adapter(struct i2c_adapter *adap)
{
	if (!adap->algo || !adap->algo->functionality || (!adap->algo->master_xfer && !adap->algo->smbus_xfer))
		return -EINVAL;
	if (!adap->name[0])
		return -EINVAL;
	int nr = ida_alloc(&i2c_adapter_ida, GFP_KERNEL);
	if (nr < 0)
		return nr;
	adap->nr = nr;
	mutex_init(&adap->bus_lock);
	if (adap->timeout == 0)
		adap->timeout = 250;
	device_initialize(&adap->dev);
	adap->dev.bus = &i2c_bus_type;
	adap->dev.type = &i2c_adapter_type;
	adap->dev.release = i2c_adapter_dev_release;
	int ret = dev_set_name(&adap->dev, "i2c-%d", nr);
	if (!ret)
		ret = device_add(&adap->dev);
	if (ret) {
		put_device(&adap->dev);
		ida_free(&i2c_adapter_ida, (unsigned int)nr);
	}
	return ret;
}

void i2c_del_adapter(struct i2c_adapter *adap)
{
	device_for_each_child(&adap->dev, nullptr, unregister_client);
	device_unregister(&adap->dev);
	ida_free(&i2c_adapter_ida, (unsigned int)adap->nr);
}

struct i2c_client *i2c_new_client_device(struct i2c_adapter *adap, const struct i2c_board_info *info)
{
	unsigned int limit = (info->flags & I2C_CLIENT_TEN) ? 0x3ff : 0x7f;
	if (info->addr > limit) {
		dev_err(&adap->dev, "Invalid %d-bit I2C address 0x%02hx\n", limit == 0x3ff ? 10 : 7, info->addr);
		return (struct i2c_client *)ERR_PTR(-EINVAL);
	}
	auto *client = (struct i2c_client *)kzalloc(sizeof(struct i2c_client), GFP_KERNEL);
	if (!client)
		return (struct i2c_client *)ERR_PTR(-ENOMEM);
	client->adapter = adap;
	client->flags = info->flags;
	client->addr = info->addr;
	client->init_irq = info->irq;
	snprintf(client->name, sizeof(client->name), "%s", info->type);
	device_initialize(&client->dev);
	client->dev.platform_data = info->platform_data;
	client->dev.parent = &adap->dev;
	client->dev.bus = &i2c_bus_type;
	client->dev.type = &i2c_client_type;
	client->dev.of_node = info->of_node;
	client->dev.release = i2c_client_dev_release;
	int ret = info->dev_name ? dev_set_name(&client->dev, "i2c-%s", info->dev_name)
				 : dev_set_name(&client->dev, "%d-%04x", adap->nr,
						(unsigned int)(client->addr | ((client->flags & I2C_CLIENT_TEN) ? 0xa000 : 0)));
	if (!ret)
		ret = device_add(&client->dev);
	if (ret) {
		dev_err(&adap->dev, "Failed to register i2c client %s at 0x%02x (%d)\n", client->name, client->addr, ret);
		put_device(&client->dev);
		return (struct i2c_client *)ERR_PTR(ret);
	}
	return client;
}

void i2c_unregister_device(struct i2c_client *client)
{
	if (IS_ERR_OR_NULL(client))
		return;
	device_unregister(&client->dev);
}

int i2c_register_driver(struct module *, struct i2c_driver *driver)
{
	driver->driver.bus = &i2c_bus_type;
	return driver_register(&driver->driver);
}

void i2c_del_driver(struct i2c_driver *driver) { driver_unregister(&driver->driver); }

int __i2c_transfer(struct i2c_adapter *adap, struct i2c_msg *msgs, int num)
{
	if (!adap->algo->master_xfer)
		return -EOPNOTSUPP;
	if (num <= 0)
		return -EINVAL;
	for (int i = 0; i < num; i++)
		if (msgs[i].len && !msgs[i].buf)
			return -EINVAL;
	return adap->algo->master_xfer(adap, msgs, num);
}

int i2c_transfer(struct i2c_adapter *adap, struct i2c_msg *msgs, int num)
{
	if (!adap->algo->master_xfer)
		return -EOPNOTSUPP;
	mutex_lock(&adap->bus_lock);
	int ret = __i2c_transfer(adap, msgs, num);
	mutex_unlock(&adap->bus_lock);
	return ret;
}

int i2c_transfer_buffer_flags(const struct i2c_client *client, char *buf, int count, u16 flags)
{
	if (count < 0 || count > 0xffff)
		return -EINVAL;
	struct i2c_msg msg = { client->addr, (u16)(flags | (client->flags & I2C_M_TEN)), (u16)count, (u8 *)buf };
	int ret = i2c_transfer(client->adapter, &msg, 1);
	// One message moved: all its bytes did.
	return ret == 1 ? count : ret;
}

s32 i2c_smbus_xfer(struct i2c_adapter *adap, u16 addr, unsigned short flags, char read_write, u8 command,
		   int protocol, union i2c_smbus_data *data)
{
	mutex_lock(&adap->bus_lock);
	s32 res = __i2c_smbus_xfer(adap, addr, flags, read_write, command, protocol, data);
	mutex_unlock(&adap->bus_lock);
	return res;
}

s32 i2c_smbus_read_byte_data(const struct i2c_client *client, u8 command)
{
	union i2c_smbus_data data;
	s32 status = client_xfer(client, I2C_SMBUS_READ, command, I2C_SMBUS_BYTE_DATA, &data);
	return status < 0 ? status : data.byte;
}

s32 i2c_smbus_write_byte_data(const struct i2c_client *client, u8 command, u8 value)
{
	union i2c_smbus_data data;
	data.byte = value;
	return client_xfer(client, I2C_SMBUS_WRITE, command, I2C_SMBUS_BYTE_DATA, &data);
}

s32 i2c_smbus_read_word_data(const struct i2c_client *client, u8 command)
{
	union i2c_smbus_data data;
	s32 status = client_xfer(client, I2C_SMBUS_READ, command, I2C_SMBUS_WORD_DATA, &data);
	return status < 0 ? status : data.word;
}

s32 i2c_smbus_write_word_data(const struct i2c_client *client, u8 command, u16 value)
{
	union i2c_smbus_data data;
	data.word = value;
	return client_xfer(client, I2C_SMBUS_WRITE, command, I2C_SMBUS_WORD_DATA, &data);
}

s32 i2c_smbus_read_i2c_block_data(const struct i2c_client *client, u8 command, u8 length, u8 *values)
{
	union i2c_smbus_data data;
	if (length > I2C_SMBUS_BLOCK_MAX)
		length = I2C_SMBUS_BLOCK_MAX;
	data.block[0] = length;
	s32 status = client_xfer(client, I2C_SMBUS_READ, command, I2C_SMBUS_I2C_BLOCK_DATA, &data);
	if (status < 0)
		return status;
	// An adapter may say it read more than was asked: never copy past the caller's length.
	u8 got = data.block[0] > length ? length : data.block[0];
	memcpy(values, &data.block[1], got);
	return got;
}

s32 i2c_smbus_write_i2c_block_data(const struct i2c_client *client, u8 command, u8 length, const u8 *values)
{
	union i2c_smbus_data data;
	if (length > I2C_SMBUS_BLOCK_MAX)
		length = I2C_SMBUS_BLOCK_MAX;
	data.block[0] = length;
	memcpy(data.block + 1, values, length);
	return client_xfer(client, I2C_SMBUS_WRITE, command, I2C_SMBUS_I2C_BLOCK_DATA, &data);
}
