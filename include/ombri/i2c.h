/* I2C: adapters (one bus each, with the algorithm that moves its messages), clients (one
 * slave address on an adapter) and the drivers that bind to clients, with the message and
 * SMBus calls drivers make. */
#ifndef OMBRI_I2C_H
#define OMBRI_I2C_H

#include <ombri/device.h>
#include <ombri/mutex.h>
#include <ombri/types.h>

/* Describes a bus, its devices and its drivers, and gives drivers short wrappers over the transfer
   calls. An adapter points to an algorithm whose callbacks move the data; a client points to its
   adapter and carries its address and flags. Plain reads and writes go through
   i2c_transfer_buffer_flags, and register-style access goes through the SMBus calls. A driver can
   ask i2c_check_functionality first whether the adapter supports what it needs. */
#define I2C_NAME_SIZE 20
#define I2C_SMBUS_BLOCK_MAX 32

/* Message flags. */
#define I2C_M_RD 0x0001
#define I2C_M_TEN 0x0010
#define I2C_M_DMA_SAFE 0x0200
#define I2C_M_RECV_LEN 0x0400
#define I2C_M_NO_RD_ACK 0x0800
#define I2C_M_IGNORE_NAK 0x1000
#define I2C_M_REV_DIR_ADDR 0x2000
#define I2C_M_NOSTART 0x4000
#define I2C_M_STOP 0x8000

/* What an adapter can do. */
#define I2C_FUNC_I2C 0x00000001
#define I2C_FUNC_10BIT_ADDR 0x00000002
#define I2C_FUNC_PROTOCOL_MANGLING 0x00000004
#define I2C_FUNC_SMBUS_PEC 0x00000008
#define I2C_FUNC_NOSTART 0x00000010
#define I2C_FUNC_SMBUS_BLOCK_PROC_CALL 0x00008000
#define I2C_FUNC_SMBUS_QUICK 0x00010000
#define I2C_FUNC_SMBUS_READ_BYTE 0x00020000
#define I2C_FUNC_SMBUS_WRITE_BYTE 0x00040000
#define I2C_FUNC_SMBUS_READ_BYTE_DATA 0x00080000
#define I2C_FUNC_SMBUS_WRITE_BYTE_DATA 0x00100000
#define I2C_FUNC_SMBUS_READ_WORD_DATA 0x00200000
#define I2C_FUNC_SMBUS_WRITE_WORD_DATA 0x00400000
#define I2C_FUNC_SMBUS_PROC_CALL 0x00800000
#define I2C_FUNC_SMBUS_READ_BLOCK_DATA 0x01000000
#define I2C_FUNC_SMBUS_WRITE_BLOCK_DATA 0x02000000
#define I2C_FUNC_SMBUS_READ_I2C_BLOCK 0x04000000
#define I2C_FUNC_SMBUS_WRITE_I2C_BLOCK 0x08000000
#define I2C_FUNC_SMBUS_HOST_NOTIFY 0x10000000
/* The combined masks hold the read and the write bit, so checking for one of them succeeds when
   the adapter can do both directions. */
#define I2C_FUNC_SMBUS_BYTE_DATA (I2C_FUNC_SMBUS_READ_BYTE_DATA | I2C_FUNC_SMBUS_WRITE_BYTE_DATA)
#define I2C_FUNC_SMBUS_WORD_DATA (I2C_FUNC_SMBUS_READ_WORD_DATA | I2C_FUNC_SMBUS_WRITE_WORD_DATA)
#define I2C_FUNC_SMBUS_I2C_BLOCK (I2C_FUNC_SMBUS_READ_I2C_BLOCK | I2C_FUNC_SMBUS_WRITE_I2C_BLOCK)

/* SMBus directions and transaction types. */
#define I2C_SMBUS_WRITE 0
/* Has the same value as I2C_M_RD, while the write direction is zero in both schemes. */
#define I2C_SMBUS_READ 1
#define I2C_SMBUS_QUICK 0
#define I2C_SMBUS_BYTE 1
#define I2C_SMBUS_BYTE_DATA 2
#define I2C_SMBUS_WORD_DATA 3
#define I2C_SMBUS_PROC_CALL 4
#define I2C_SMBUS_BLOCK_DATA 5
#define I2C_SMBUS_I2C_BLOCK_BROKEN 6
#define I2C_SMBUS_BLOCK_PROC_CALL 7
#define I2C_SMBUS_I2C_BLOCK_DATA 8

/* Client flags. */
#define I2C_CLIENT_PEC 0x04
/* Same bit as I2C_M_TEN, so the client's ten-bit setting can be masked straight into a message's
   flags. A new value here must not break that match. */
#define I2C_CLIENT_TEN 0x10
#define I2C_CLIENT_SLAVE 0x20
#define I2C_CLIENT_HOST_NOTIFY 0x40
#define I2C_CLIENT_WAKE 0x80
/* Not a single bit: 0x9000 is I2C_M_STOP (0x8000) plus I2C_M_IGNORE_NAK (0x1000). Test it by
   comparing the masked value with the whole constant. */
#define I2C_CLIENT_SCCB 0x9000

struct i2c_adapter;
struct i2c_client;
struct of_device_id;

/* One segment of a transfer. Without I2C_M_RD in flags it is a write, and len is 16 bits wide, so
   one message carries at most 65535 bytes. */
struct i2c_msg {
	u16 addr;
	u16 flags;
	u16 len;
	u8 *buf;
};

union i2c_smbus_data {
	u8 byte;
	u16 word;
	/* A full block keeps its 32 data bytes in block[1] to block[32]; the array has 34 elements,
	   which leaves one spare after them. */
	u8 block[I2C_SMBUS_BLOCK_MAX + 2]; /* block[0] is the length */
};

/* The operations behind an adapter. functionality is called by i2c_get_functionality without a
   null test, so an algorithm has to supply it before drivers query the adapter. In the SMBus
   callbacks, size is the transaction type, one of the I2C_SMBUS_ values, and not a byte count. */
struct i2c_algorithm {
	int (*master_xfer)(struct i2c_adapter *adap, struct i2c_msg *msgs, int num);
	int (*master_xfer_atomic)(struct i2c_adapter *adap, struct i2c_msg *msgs, int num);
	int (*smbus_xfer)(struct i2c_adapter *adap, u16 addr, unsigned short flags, char read_write, u8 command,
			  int size, union i2c_smbus_data *data);
	int (*smbus_xfer_atomic)(struct i2c_adapter *adap, u16 addr, unsigned short flags, char read_write,
				 u8 command, int size, union i2c_smbus_data *data);
	u32 (*functionality)(struct i2c_adapter *adap);
};

struct i2c_adapter {
	struct module *owner;
	/* The trailing underscore keeps the name clear of the C++ keyword. */
	unsigned int class_;
	const struct i2c_algorithm *algo;
	void *algo_data;
	struct mutex bus_lock;
	int timeout;
	int retries;
	struct device dev;
	int nr;
	char name[48];
};

struct i2c_client {
	unsigned short flags;
	unsigned short addr;
	char name[I2C_NAME_SIZE];
	struct i2c_adapter *adapter;
	/* Embedded by value, which is what lets to_i2c_client get from the device back to its client. */
	struct device dev;
	int init_irq;
	int irq;
};

struct i2c_device_id {
	/* Same size as the client's name and the board info's type, so a name that fits one fits all
	   three: 19 characters plus the terminator. */
	char name[I2C_NAME_SIZE];
	unsigned long driver_data;
};

struct i2c_driver {
	unsigned int class_;
	int (*probe)(struct i2c_client *client, const struct i2c_device_id *id);
	int (*remove)(struct i2c_client *client);
	int (*probe_new)(struct i2c_client *client);
	void (*shutdown)(struct i2c_client *client);
	struct device_driver driver;
	const struct i2c_device_id *id_table;
};

/* A client to create: its type is the name drivers match. */
struct i2c_board_info {
	char type[I2C_NAME_SIZE];
	unsigned short flags;
	unsigned short addr;
	const char *dev_name;
	void *platform_data;
	struct device_node *of_node;
	int irq;
};

/* These conversions subtract a member offset and check nothing. The pointer must really be the
   device or driver embedded in that structure, and a null argument does not come out as null. */
#define to_i2c_client(d) container_of((d), struct i2c_client, dev)
#define to_i2c_adapter(d) container_of((d), struct i2c_adapter, dev)
#define to_i2c_driver(d) container_of((d), struct i2c_driver, driver)

__BEGIN_DECLS
extern struct bus_type i2c_bus_type;
int i2c_init(void); /* the bus, registered at the postcore level */

int i2c_add_adapter(struct i2c_adapter *adap);
void i2c_del_adapter(struct i2c_adapter *adap);
struct i2c_client *i2c_new_client_device(struct i2c_adapter *adap, const struct i2c_board_info *info);
void i2c_unregister_device(struct i2c_client *client);
struct i2c_client *i2c_verify_client(struct device *dev);
int i2c_register_driver(struct module *owner, struct i2c_driver *driver);
void i2c_del_driver(struct i2c_driver *driver);
const struct i2c_device_id *i2c_match_id(const struct i2c_device_id *id, const struct i2c_client *client);

int __i2c_transfer(struct i2c_adapter *adap, struct i2c_msg *msgs, int num);
int i2c_transfer(struct i2c_adapter *adap, struct i2c_msg *msgs, int num);
int i2c_transfer_buffer_flags(const struct i2c_client *client, char *buf, int count, u16 flags);

s32 __i2c_smbus_xfer(struct i2c_adapter *adap, u16 addr, unsigned short flags, char read_write, u8 command,
		     int protocol, union i2c_smbus_data *data);
s32 i2c_smbus_xfer(struct i2c_adapter *adap, u16 addr, unsigned short flags, char read_write, u8 command,
		   int protocol, union i2c_smbus_data *data);
s32 i2c_smbus_read_byte_data(const struct i2c_client *client, u8 command);
s32 i2c_smbus_write_byte_data(const struct i2c_client *client, u8 command, u8 value);
s32 i2c_smbus_read_word_data(const struct i2c_client *client, u8 command);
s32 i2c_smbus_write_word_data(const struct i2c_client *client, u8 command, u16 value);
s32 i2c_smbus_read_i2c_block_data(const struct i2c_client *client, u8 command, u8 length, u8 *values);
s32 i2c_smbus_write_i2c_block_data(const struct i2c_client *client, u8 command, u8 length, const u8 *values);
__END_DECLS

#define i2c_add_driver(driver) i2c_register_driver(nullptr, driver)

static inline u32 i2c_get_functionality(struct i2c_adapter *adap) { return adap->algo->functionality(adap); }
static inline int i2c_check_functionality(struct i2c_adapter *adap, u32 func)
{
	/* True when all requested bits are present, not just some. Asking for I2C_FUNC_SMBUS_BYTE_DATA
	   (0x00180000) from an adapter that has the read bit alone leaves 0x00080000, which differs,
	   so the answer is 0. */
	return (func & i2c_get_functionality(adap)) == func;
}
static inline int i2c_master_recv(const struct i2c_client *client, char *buf, int count)
{
	return i2c_transfer_buffer_flags(client, buf, count, I2C_M_RD);
}
static inline int i2c_master_send(const struct i2c_client *client, const char *buf, int count)
{
	/* The cast drops const because one helper serves both directions; with flags of zero the
	   buffer is a source of data. */
	return i2c_transfer_buffer_flags(client, (char *)buf, count, 0);
}
static inline s32 i2c_smbus_read_word_swapped(const struct i2c_client *client, u8 command)
{
	s32 value = i2c_smbus_read_word_data(client, command);
	/* An error has to be returned before the swap, which would turn it into a plausible reading:
	   -5 would become 0xfbff. A good value of 0x1234 comes back as 0x3412. */
	return value < 0 ? value : (s32)(((value & 0xff) << 8) | ((value >> 8) & 0xff));
}
static inline s32 i2c_smbus_write_word_swapped(const struct i2c_client *client, u8 command, u16 value)
{
	/* The shift is done in int, so 0x1234 gives 0x123412 at first; the cast cuts it to 0x3412. */
	return i2c_smbus_write_word_data(client, command, (u16)((value << 8) | (value >> 8)));
}
/* The data sits in the driver-data slot of the client's device, so dev_set_drvdata on the same
   device replaces it. */
static inline void *i2c_get_clientdata(const struct i2c_client *client) { return dev_get_drvdata(&client->dev); }
static inline void i2c_set_clientdata(struct i2c_client *client, void *data) { dev_set_drvdata(&client->dev, data); }

#endif
