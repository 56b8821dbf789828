// Register maps over I2C, SMBus, SPI and SPMI controller models: which bus an I2C client
// gets from its adapter's functionality, and the messages, transfers and commands each map
// operation becomes, with the refusals and short transfers on the way.
#include "regmap_fixture.h"
#include "bus_models.h"

#include <atomic>

#include <ombri/i2c.h>
#include <ombri/kthread.h>
#include <ombri/pm_runtime.h>
#include <ombri/spi/spi.h>
#include <ombri/spmi.h>

namespace {

using namespace regmap_test;
using bus_models::i2c_model;
using bus_models::spi_model;
using bus_models::spmi_model;
using strings = std::vector<std::string>;

// Brings the three bus cores up once per process; each rig calls it before touching its bus. The
// flag is set before the calls, so a failed init is not tried again. ASSERT_EQ returns from this
// function alone, and the calling constructor carries on.
void buses_up()
{
	static bool up;
	if (up)
		return;
	up = true;
	ASSERT_EQ(i2c_init(), 0);
	ASSERT_EQ(spi_init(), 0);
	ASSERT_EQ(spmi_init(), 0);
}

// With cache_type left at zero the map has no cache, so each read must go to the bus and shows in
// the model's log. max_register is zero too, so the map sets no upper limit and the range refusals
// in these tests come from the bus layer.
struct regmap_config config(int reg_bits, int val_bits, enum regmap_endian val_endian = REGMAP_ENDIAN_DEFAULT)
{
	struct regmap_config c = {};
	c.reg_bits = reg_bits;
	c.val_bits = val_bits;
	c.val_format_endian = val_endian;
	return c;
}

// An adapter with one client at 0x50, the model's bytes behind it.
struct i2c_rig {
	i2c_model model;
	struct i2c_client *client = nullptr;
	// The adapter has to be registered before a client can be created on it. native chooses what
	// the model logs for SMBus calls: transactions when true, or the plain I2C messages they are
	// turned into when false.
	explicit i2c_rig(u32 func, bool native = false) : model(func, native)
	{
		buses_up();
		EXPECT_EQ(i2c_add_adapter(&model.adap), 0);
		struct i2c_board_info info = {};
		snprintf(info.type, sizeof(info.type), "regchip");
		info.addr = 0x50;
		client = i2c_new_client_device(&model.adap, &info);
		EXPECT_FALSE(IS_ERR(client));
	}
	// Undoes the constructor in reverse, the client before its adapter. A test must call
	// regmap_exit before the rig goes out of scope, because the map refers to the client's device.
	~i2c_rig()
	{
		i2c_unregister_device(client);
		i2c_del_adapter(&model.adap);
	}
};

// Each row: an adapter's functionality and a config, and what one write and one read of
// register 0x12 put on the wire (a native SMBus controller logs its transactions), or the
// creation's error.
TEST(RegmapI2c, BusFromTheAdapterFunctionality)
{
	// The rows also fix the order of preference. Plain I2C wins over byte data when the adapter
	// offers both, and block transfers win over byte data. Word and byte transfers are picked by
	// value width and need 8-bit registers, while plain I2C takes the 16-bit value as well.
	struct row {
		const char *what;
		u32 func;
		int reg_bits, val_bits;
		enum regmap_endian endian;
		int err;
		strings wire;
	} rows[] = {
		{ "plain I2C", I2C_FUNC_I2C | I2C_FUNC_SMBUS_BYTE_DATA, 8, 8, REGMAP_ENDIAN_DEFAULT, 0,
		  { "w@50:1234", "w@50:12", "r@50:1" } },
		{ "plain I2C, 16-bit values", I2C_FUNC_I2C, 8, 16, REGMAP_ENDIAN_DEFAULT, 0,
		  { "w@50:121234", "w@50:12", "r@50:2" } },
		{ "byte data only, 16-bit values", I2C_FUNC_SMBUS_BYTE_DATA, 8, 16, REGMAP_ENDIAN_DEFAULT, -ENOTSUPP, {} },
		{ "block, 16-bit registers", I2C_FUNC_SMBUS_I2C_BLOCK, 16, 8, REGMAP_ENDIAN_DEFAULT, -ENOTSUPP, {} },
		{ "block", I2C_FUNC_SMBUS_I2C_BLOCK | I2C_FUNC_SMBUS_BYTE_DATA, 8, 8, REGMAP_ENDIAN_DEFAULT, 0,
		  { "smbus-w-block:12=34", "smbus-r-block:12/1" } },
		{ "word, little-endian", I2C_FUNC_SMBUS_WORD_DATA, 8, 16, REGMAP_ENDIAN_LITTLE, 0,
		  { "smbus-w-word:12=1234", "smbus-r-word:12" } },
		{ "word, big-endian", I2C_FUNC_SMBUS_WORD_DATA, 8, 16, REGMAP_ENDIAN_BIG, 0,
		  { "smbus-w-word:12=3412", "smbus-r-word:12" } },
		{ "word, native order", I2C_FUNC_SMBUS_WORD_DATA, 8, 16, REGMAP_ENDIAN_NATIVE, -ENOTSUPP, {} },
		{ "byte", I2C_FUNC_SMBUS_BYTE_DATA, 8, 8, REGMAP_ENDIAN_DEFAULT, 0,
		  { "smbus-w-byte:12=34", "smbus-r-byte:12" } },
		{ "byte, 16-bit registers", I2C_FUNC_SMBUS_BYTE_DATA, 16, 8, REGMAP_ENDIAN_DEFAULT, -ENOTSUPP, {} },
		{ "nothing", I2C_FUNC_SMBUS_QUICK, 8, 8, REGMAP_ENDIAN_DEFAULT, -ENOTSUPP, {} },
	};
	run([&] {
		for (const row &r : rows) {
			SCOPED_TRACE(r.what);
			i2c_rig rig(r.func, true);
			struct regmap_config c = config(r.reg_bits, r.val_bits, r.endian);
			struct regmap *map = regmap_init_i2c(rig.client, &c);
			if (r.err) {
				// The refusal comes when the map is created, before anything is sent, so a driver
				// learns of an unusable adapter at once and not at its first access.
				EXPECT_EQ(PTR_ERR(map), r.err);
				EXPECT_TRUE(rig.model.take().empty());
				continue;
			}
			ASSERT_FALSE(IS_ERR(map));
			EXPECT_EQ(regmap_get_device(map), &rig.client->dev);
			EXPECT_EQ(regmap_write(map, 0x12, r.val_bits == 8 ? 0x34 : 0x1234), 0);
			unsigned int v;
			EXPECT_EQ(regmap_read(map, 0x12, &v), 0);
			// The model keeps what was written, so the read proves the round trip. For the
			// big-endian word the controller sees 3412 for 0x1234, and the same swap on the way
			// back restores the value.
			EXPECT_EQ(v, r.val_bits == 8 ? 0x34u : 0x1234u);
			EXPECT_EQ(rig.model.take(), r.wire);
			regmap_exit(map);
		}
	});
}

// The transfers over plain messages (no native SMBus): short transfers, gathers with and
// without NOSTART, the block bus's chunks and the swapped word's byte order.
TEST(RegmapI2c, MessagesOfEachOperation)
{
	run([] {
		{
			// Each braced part has its own adapter, and the functionality bits given here decide
			// which bus the map uses. native stays false, so even the SMBus buses show up as plain
			// messages.
			i2c_rig rig(I2C_FUNC_I2C);
			struct regmap_config c = config(8, 8);
			struct regmap *map = regmap_init_i2c(rig.client, &c);
			ASSERT_FALSE(IS_ERR(map));
			// A read is the address and then the values, in one transfer.
			rig.model.file.regs[0x12] = 0x77;
			unsigned int v;
			EXPECT_EQ(regmap_read(map, 0x12, &v), 0);
			EXPECT_EQ(v, 0x77u);
			EXPECT_EQ(rig.model.take(), (strings{ "w@50:12", "r@50:1" }));
			// Without NOSTART the gather is refused and the map sends one message.
			const u8 three[] = { 1, 2, 3 };
			EXPECT_EQ(regmap_raw_write(map, 0x10, three, 3), 0);
			EXPECT_EQ(rig.model.take(), strings{ "w@50:10010203" });
			// An adapter that completes no message: the write and the read are -EIO.
			rig.model.messages_done = 0;
			EXPECT_EQ(regmap_write(map, 0x10, 1), -EIO);
			EXPECT_EQ(regmap_read(map, 0x10, &v), -EIO);
			// One of the read's two messages is as short.
			rig.model.messages_done = 1;
			EXPECT_EQ(regmap_read(map, 0x10, &v), -EIO);
			rig.model.messages_done = -1;
			// An error from the adapter is handed on unchanged, while a count of completed
			// messages that is too low was turned into -EIO above.
			rig.model.fail = -ENXIO;
			EXPECT_EQ(regmap_write(map, 0x10, 1), -ENXIO);
			regmap_exit(map);
		}
		{
			i2c_rig rig(I2C_FUNC_I2C | I2C_FUNC_NOSTART);
			struct regmap_config c = config(8, 8);
			struct regmap *map = regmap_init_i2c(rig.client, &c);
			ASSERT_FALSE(IS_ERR(map));
			const u8 three[] = { 1, 2, 3 };
			EXPECT_EQ(regmap_raw_write(map, 0x10, three, 3), 0);
			// 4000 is the I2C_M_NOSTART flag in hex. The second message follows without a new
			// start or address, so the device sees 10 01 02 03 in one stream, just as in the
			// single message of the first part.
			EXPECT_EQ(rig.model.take(), (strings{ "w@50:10", "w4000@50:010203" }));
			// The third value landed at 0x10 + 2, so the model too took both messages as one write
			// starting at 0x10.
			EXPECT_EQ(rig.model.file.get(0x12), 3);
			rig.model.messages_done = 1;
			// The address message alone got through. One of two messages counts as a failed write,
			// since the values did not reach the device.
			EXPECT_EQ(regmap_raw_write(map, 0x10, three, 3), -EIO);
			regmap_exit(map);
		}
		{
			i2c_rig rig(I2C_FUNC_SMBUS_I2C_BLOCK);
			struct regmap_config c = config(8, 8);
			struct regmap *map = regmap_init_i2c(rig.client, &c);
			ASSERT_FALSE(IS_ERR(map));
			u8 forty[40];
			for (int i = 0; i < 40; i++)
				forty[i] = (u8)(0x80 + i);
			// An SMBus block carries at most 32 bytes, so 40 bytes become 32 at register 0x00 and
			// 8 at 0x20. Each chunk must send its own start register; the read below splits at the
			// same place.
			EXPECT_EQ(regmap_raw_write(map, 0x00, forty, 40), 0);
			EXPECT_EQ(rig.model.take(), (strings{ "w@50:00" + hex(forty, 32), "w@50:20" + hex(forty + 32, 8) }));
			u8 back[40];
			EXPECT_EQ(regmap_raw_read(map, 0x00, back, 40), 0);
			EXPECT_EQ(rig.model.take(), (strings{ "w@50:00", "r@50:32", "w@50:20", "r@50:8" }));
			EXPECT_EQ(memcmp(back, forty, 40), 0);
			regmap_exit(map);
		}
		{
			i2c_rig rig(I2C_FUNC_SMBUS_WORD_DATA);
			struct regmap_config big = config(8, 16, REGMAP_ENDIAN_BIG);
			struct regmap *map = regmap_init_i2c(rig.client, &big);
			ASSERT_FALSE(IS_ERR(map));
			EXPECT_EQ(regmap_write(map, 0x12, 0x1234), 0);
			// The SMBus word goes low byte first: swapped, the high byte of the value leads.
			EXPECT_EQ(rig.model.take(), strings{ "w@50:121234" });
			// The bytes are put straight into the device, so the reads test the byte order without
			// relying on a write. Big-endian takes ab from 0x20 as the high byte and gives 0xabcd;
			// the little-endian map below reads the same two bytes as 0xcdab.
			rig.model.file.regs[0x20] = 0xab;
			rig.model.file.regs[0x21] = 0xcd;
			unsigned int v;
			EXPECT_EQ(regmap_read(map, 0x20, &v), 0);
			EXPECT_EQ(v, 0xabcdu);
			EXPECT_EQ(rig.model.take(), (strings{ "w@50:20", "r@50:2" }));
			regmap_exit(map);
			struct regmap_config little = config(8, 16, REGMAP_ENDIAN_LITTLE);
			map = regmap_init_i2c(rig.client, &little);
			ASSERT_FALSE(IS_ERR(map));
			EXPECT_EQ(regmap_write(map, 0x12, 0x1234), 0);
			EXPECT_EQ(regmap_read(map, 0x20, &v), 0);
			EXPECT_EQ(v, 0xcdabu);
			EXPECT_EQ(rig.model.take(), (strings{ "w@50:123412", "w@50:20", "r@50:2" }));
			regmap_exit(map);
		}
		{
			i2c_rig rig(I2C_FUNC_SMBUS_BYTE_DATA);
			struct regmap_config c = config(8, 8);
			struct regmap *map = regmap_init_i2c(rig.client, &c);
			ASSERT_FALSE(IS_ERR(map));
			unsigned int v;
			EXPECT_EQ(regmap_write(map, 0xff, 0x01), 0);
			EXPECT_EQ(regmap_read(map, 0xff, &v), 0);
			// 0xff is the last register an 8-bit command can name. 0x100 is refused before
			// anything is sent, as the log below holds just the transfers for 0xff; cut to eight
			// bits it would have hit register 0.
			EXPECT_EQ(regmap_write(map, 0x100, 0x01), -EINVAL);
			EXPECT_EQ(regmap_read(map, 0x100, &v), -EINVAL);
			EXPECT_EQ(rig.model.take(), (strings{ "w@50:ff01", "w@50:ff", "r@50:1" }));
			regmap_exit(map);
		}
	});
}

// An SMBus controller whose block reads return fewer bytes than asked: the map's read is
// -EIO; a full one passes, and a longer one is cut to the length asked.
TEST(RegmapI2c, ShortBlockReadIsAnError)
{
	run([] {
		i2c_rig rig(I2C_FUNC_SMBUS_I2C_BLOCK, true);
		struct regmap_config c = config(8, 8);
		struct regmap *map = regmap_init_i2c(rig.client, &c);
		ASSERT_FALSE(IS_ERR(map));
		u8 buf[4];
		EXPECT_EQ(regmap_raw_read(map, 0x10, buf, 4), 0);
		// The controller now returns one byte fewer than asked, 3 of 4. The read was sent all the
		// same, so the log shows two identical transactions and the fault lies in the answer
		// alone.
		rig.model.block_short = 1;
		EXPECT_EQ(regmap_raw_read(map, 0x10, buf, 4), -EIO);
		EXPECT_EQ(rig.model.take(), (strings{ "smbus-r-block:10/4", "smbus-r-block:10/4" }));
		// One that claims more than was asked: only what was asked reaches the caller.
		rig.model.block_short = -4;
		// The controller claims 4 + 4 = 8 bytes. The two 0x5a bytes after the four requested ones
		// would be overwritten if the claimed length were used for the copy.
		u8 guarded[6] = { 0, 0, 0, 0, 0x5a, 0x5a };
		EXPECT_EQ(regmap_raw_read(map, 0x10, guarded, 4), 0);
		EXPECT_EQ(guarded[3], bus_models::PATTERN);
		EXPECT_EQ(guarded[4], 0x5a);
		EXPECT_EQ(guarded[5], 0x5a);
		regmap_exit(map);
	});
}

// A registered device for a controller to hang from.
struct host_device {
	struct device *dev;
	explicit host_device(const char *name)
	{
		dev = devmodel_test::new_device(nullptr, name, nullptr);
		EXPECT_EQ(device_add(dev), 0);
	}
	// device_unregister takes the device out of the system and drops a reference, so whatever
	// hangs from it has to be gone first. The rigs get this by declaring the host as their first
	// member, which is destroyed last.
	~host_device() { device_unregister(dev); }
};

// A controller with one device on chip select 0.
struct spi_rig {
	host_device parent{ "spi-host" };
	spi_model model;
	struct spi_controller *ctlr;
	struct spi_device *spi = nullptr;
	spi_rig()
	{
		buses_up();
		// The controller's private area has room for one pointer, which is set to the model so
		// that the transfer callback can find it. The model must therefore outlive the registered
		// controller.
		ctlr = spi_alloc_master(parent.dev, sizeof(spi_model *));
		*(spi_model **)spi_controller_get_devdata(ctlr) = &model;
		ctlr->transfer = spi_model::transfer;
		// Only clock phase and polarity are offered, which covers modes 0 to 3. A device asking
		// for quad lines is refused by spi_setup, as a later test shows.
		ctlr->mode_bits = SPI_CPHA | SPI_CPOL;
		EXPECT_EQ(spi_register_controller(ctlr), 0);
		struct spi_board_info info = {};
		snprintf(info.modalias, sizeof(info.modalias), "regchip");
		info.max_speed_hz = 1000000;
		// The board info is zeroed apart from name and speed, so the device lands on chip select
		// 0.
		spi = spi_new_device(ctlr, &info);
		EXPECT_NE(spi, nullptr);
	}
	// Unregistering the controller removes its devices as well, so spi needs no call of its own.
	// The body runs before the members are destroyed, while model and parent still exist.
	~spi_rig() { spi_unregister_controller(ctlr); }
};

TEST(RegmapSpi, ReadsGathersAndWrites)
{
	run([] {
		spi_rig rig;
		EXPECT_EQ(rig.spi->bits_per_word, 8);
		struct regmap_config c = config(8, 16);
		struct regmap *map = regmap_init_spi(rig.spi, &c);
		ASSERT_FALSE(IS_ERR(map));
		unsigned int v;
		// A read sets the top bit of the register byte: 0x12 | 0x80 is 0x92. The model answers
		// with 10 and 11, which the map joins high byte first into 0x1011.
		EXPECT_EQ(regmap_read(map, 0x12, &v), 0);
		EXPECT_EQ(v, 0x1011u);
		EXPECT_EQ(rig.model.take(), strings{ "tx:92|rx:2" });
		EXPECT_EQ(regmap_write(map, 0x12, 0xbeef), 0);
		EXPECT_EQ(rig.model.take(), strings{ "tx:12beef" });
		const u8 vals[] = { 1, 2, 3, 4 };
		EXPECT_EQ(regmap_raw_write(map, 0x20, vals, 4), 0);
		// Register and values go out as two transfers of one message, so the caller's buffer need
		// not be copied behind the register. The single write above used one buffer, 12 followed
		// by beef.
		EXPECT_EQ(rig.model.take(), strings{ "tx:20|tx:01020304" });
		regmap_exit(map);
	});
}

struct async_job {
	struct spi_message *m;
	// Set by the kernel thread and read by the test's own thread, hence atomic.
	std::atomic<bool> done{ false };
};

// Yields twenty times to give the waiter a chance to block before the message completes. done is
// set before the completion, because the completion lets the waiter go on, and the waiter checks
// done and owns the job on its stack. Nothing in the job may be touched afterwards.
int complete_later(void *data)
{
	auto *job = (async_job *)data;
	for (int i = 0; i < 20; i++)
		schedule();
	job->done = true;
	spi_model::complete(job->m, -EIO);
	return 0;
}

TEST(RegmapSpi, AsynchronousWriteCompletesFromTheController)
{
	run([] {
		spi_rig rig;
		struct regmap_config c = config(8, 8);
		struct regmap *map = regmap_init_spi(rig.spi, &c);
		ASSERT_FALSE(IS_ERR(map));
		// With hold set the model queues the message in pending and does not finish it, so the
		// call returns with the write still in flight.
		rig.model.hold = true;
		const u8 vals[] = { 0xaa, 0xbb };
		EXPECT_EQ(regmap_raw_write_async(map, 0x30, vals, 2), 0);
		ASSERT_EQ(rig.model.pending.size(), 1u);
		EXPECT_EQ(rig.model.take(), strings{ "tx:30|tx:aabb" });
		async_job job;
		job.m = rig.model.pending[0];
		EXPECT_EQ(job.m->status, -EINPROGRESS);
		// A thread made by kthread_create does not run until it is woken, so job is filled in
		// before complete_later can look at it.
		struct task_struct *k = kthread_create(complete_later, &job, "spi-done");
		ASSERT_FALSE(IS_ERR(k));
		wake_up_process(k);
		// Waits for the thread's completion and returns the -EIO it passed on. Seeing done set
		// afterwards shows that the call did wait for it.
		EXPECT_EQ(regmap_async_complete(map), -EIO);
		EXPECT_TRUE(job.done.load());
		// The error is handed out once. The second call finds nothing outstanding and no error
		// left over.
		EXPECT_EQ(regmap_async_complete(map), 0);
		regmap_exit(map);
	});
}

TEST(RegmapSpi, SetupChecksModeAndWordSize)
{
	run([] {
		spi_rig rig;
		rig.spi->mode = SPI_TX_QUAD;
		EXPECT_EQ(spi_setup(rig.spi), -EINVAL) << "the controller has no quad lines";
		rig.spi->mode = SPI_MODE_3;
		EXPECT_EQ(spi_setup(rig.spi), 0);
		// The mask lists the word sizes the controller can do. 12 is not among them and is
		// refused, while 16 passes.
		rig.ctlr->bits_per_word_mask = SPI_BPW_MASK(8) | SPI_BPW_MASK(16);
		rig.spi->bits_per_word = 12;
		EXPECT_EQ(spi_setup(rig.spi), -EINVAL);
		rig.spi->bits_per_word = 16;
		EXPECT_EQ(spi_setup(rig.spi), 0);
		// A clock above the controller's is clamped to it.
		rig.ctlr->max_speed_hz = 500000;
		// The rig's device asked for 1000000 Hz. Setup does not refuse the higher clock but lowers
		// the device's own max_speed_hz to the 500000 of the controller.
		EXPECT_EQ(spi_setup(rig.spi), 0);
		EXPECT_EQ(rig.spi->max_speed_hz, 500000u);
		u8 rx[2];
		const u8 tx[] = { 0x9f };
		// Back to 8 bits before the transfer: a length must be a whole number of words, and the
		// one-byte command would be half a word at 16 bits.
		rig.spi->bits_per_word = 8;
		EXPECT_EQ(spi_write_then_read(rig.spi, tx, 1, rx, 2), 0);
		EXPECT_EQ(rx[0], 0x10);
		EXPECT_EQ(rig.model.take(), strings{ "tx:9f|rx:2" });
	});
}

// A controller with one slave, usid 2.
struct spmi_rig {
	host_device parent{ "spmi-host" };
	spmi_model model;
	struct spmi_controller *ctrl;
	struct spmi_device *sdev = nullptr;
	spmi_rig()
	{
		buses_up();
		ctrl = spmi_controller_alloc(parent.dev, sizeof(spmi_model *));
		bus_models::spmi_model_ops(ctrl, &model);
		EXPECT_EQ(spmi_controller_add(ctrl), 0);
		sdev = spmi_device_alloc(ctrl);
		// The slave's number has to be set before the device is added, since its name is made from
		// it: usid 2 gives a name ending in -02.
		sdev->usid = 2;
		EXPECT_EQ(spmi_device_add(sdev), 0);
	}
	~spmi_rig()
	{
		// Removing the controller also takes its slave off the bus. The put then drops the
		// reference held since the allocation, so it comes last and ctrl must not be used after
		// it.
		spmi_controller_remove(ctrl);
		spmi_controller_put(ctrl);
	}
};

TEST(RegmapSpmi, BaseSpaceCommands)
{
	run([] {
		spmi_rig rig;
		EXPECT_STREQ(dev_name(&rig.sdev->dev), ("spmi" + std::to_string(rig.ctrl->nr) + "-02").c_str());
		struct regmap_config c = config(8, 8);
		struct regmap *map = regmap_init_spmi_base(rig.sdev, &c);
		ASSERT_FALSE(IS_ERR(map));
		const u8 three[] = { 0xaa, 0xbb, 0xcc };
		EXPECT_EQ(regmap_raw_write(map, 0, three, 3), 0);
		// Base space has no block command, so a raw write becomes one command per byte. Register 0
		// has a command of its own, used for the first byte alone; a write that starts at 4 does
		// not use it.
		EXPECT_EQ(rig.model.take(), (strings{ "ZERO_WRITE 0000:aa", "WRITE 0001:bb", "WRITE 0002:cc" }));
		EXPECT_EQ(regmap_raw_write(map, 4, three, 2), 0);
		EXPECT_EQ(rig.model.take(), (strings{ "WRITE 0004:aa", "WRITE 0005:bb" }));
		// Base commands carry five address bits.
		EXPECT_EQ(regmap_write(map, 0x1f, 0x01), 0);
		EXPECT_EQ(regmap_write(map, 0x20, 0x01), -EINVAL);
		unsigned int v;
		EXPECT_EQ(regmap_read(map, 0x1f, &v), 0);
		EXPECT_EQ(v, 0x01u);
		EXPECT_EQ(regmap_read(map, 0x20, &v), -EINVAL);
		u8 two[2];
		EXPECT_EQ(regmap_raw_read(map, 0x01, two, 2), 0);
		// Register 2 still holds the third byte of the first raw write. A read goes out byte by
		// byte as well, as the log below shows, and the two calls for 0x20 left no trace in it.
		EXPECT_EQ(two[1], 0xcc);
		EXPECT_EQ(rig.model.take(), (strings{ "WRITE 001f:01", "READ 001f/1", "READ 0001/1", "READ 0002/1" }));
		// The first failed command ends the transfer.
		rig.model.fail = -EIO;
		EXPECT_EQ(regmap_raw_write(map, 0, three, 3), -EIO);
		EXPECT_EQ(rig.model.take(), strings{ "ZERO_WRITE 0000:aa" });
		regmap_exit(map);
	});
}

TEST(RegmapSpmi, ExtendedSpaceSplitsAtTheLimits)
{
	run([] {
		spmi_rig rig;
		struct regmap_config c = config(16, 8);
		struct regmap *map = regmap_init_spmi_ext(rig.sdev, &c);
		ASSERT_FALSE(IS_ERR(map));
		u8 twenty[20];
		for (int i = 0; i < 20; i++)
			twenty[i] = (u8)(0x40 + i);
		// Each command is chosen by the address it starts at. 0x00f8 is within 0xff, so the
		// extended command takes its full 16 bytes, although they run on to 0x0107. The remaining
		// 4 start at 0x0108, beyond its reach, and need the long form.
		EXPECT_EQ(regmap_raw_write(map, 0x00f8, twenty, 20), 0);
		EXPECT_EQ(rig.model.take(),
			  (strings{ "EXT_WRITE 00f8:" + hex(twenty, 16), "EXT_WRITEL 0108:" + hex(twenty + 16, 4) }));
		u8 back[20];
		EXPECT_EQ(regmap_raw_read(map, 0x0200, back, 20), 0);
		// The long form carries at most 8 bytes, so 20 bytes split into 8, 8 and 4.
		EXPECT_EQ(rig.model.take(), (strings{ "EXT_READL 0200/8", "EXT_READL 0208/8", "EXT_READL 0210/4" }));
		EXPECT_EQ(regmap_raw_read(map, 0x00f8, back, 20), 0);
		EXPECT_EQ(memcmp(back, twenty, 20), 0);
		EXPECT_EQ(rig.model.take(), (strings{ "EXT_READ 00f8/16", "EXT_READL 0108/4" }));
		// The last address the extended command reaches, and the first it does not.
		unsigned int v;
		EXPECT_EQ(regmap_read(map, 0x00ff, &v), 0);
		EXPECT_EQ(regmap_read(map, 0x0100, &v), 0);
		EXPECT_EQ(rig.model.take(), (strings{ "EXT_READ 00ff/1", "EXT_READL 0100/1" }));
		regmap_exit(map);
	});
}

// Lengths and addresses the bus refuses never reach the controller; neither does a raw
// write too short for one value.
TEST(RegmapSpmi, RefusedCommandsNeverReachTheController)
{
	run([] {
		spmi_rig rig;
		// One byte more than the longest extended write, so the refused lengths of 17 still
		// describe a real buffer.
		u8 buf[17] = {};
		struct row {
			const char *what;
			int ret;
			int expected;
		} rows[] = {
			{ "ext write 0", spmi_ext_register_write(rig.sdev, 0x10, buf, 0), -EINVAL },
			{ "ext write 16", spmi_ext_register_write(rig.sdev, 0x10, buf, 16), 0 },
			{ "ext write 17", spmi_ext_register_write(rig.sdev, 0x10, buf, 17), -EINVAL },
			{ "ext read 0", spmi_ext_register_read(rig.sdev, 0x10, buf, 0), -EINVAL },
			{ "ext read 17", spmi_ext_register_read(rig.sdev, 0x10, buf, 17), -EINVAL },
			{ "extl write 8", spmi_ext_register_writel(rig.sdev, 0x1000, buf, 8), 0 },
			{ "extl write 9", spmi_ext_register_writel(rig.sdev, 0x1000, buf, 9), -EINVAL },
			{ "extl read 0", spmi_ext_register_readl(rig.sdev, 0x1000, buf, 0), -EINVAL },
			{ "extl read 9", spmi_ext_register_readl(rig.sdev, 0x1000, buf, 9), -EINVAL },
			{ "base read 0x20", spmi_register_read(rig.sdev, 0x20, buf), -EINVAL },
			{ "base write 0x20", spmi_register_write(rig.sdev, 0x20, 0), -EINVAL },
		};
		// The commands ran while the table was being filled, in row order, and the loop just
		// compares their results. The log must therefore hold the two accepted writes, 16 bytes
		// and then 8, and nothing else.
		for (const row &r : rows)
			EXPECT_EQ(r.ret, r.expected) << r.what;
		EXPECT_EQ(rig.model.take(), (strings{ "EXT_WRITE 0010:" + hex(buf, 16), "EXT_WRITEL 1000:" + hex(buf, 8) }));

		struct regmap_config c8 = config(16, 8);
		struct regmap *map = regmap_init_spmi_ext(rig.sdev, &c8);
		ASSERT_FALSE(IS_ERR(map));
		EXPECT_EQ(regmap_raw_write(map, 0x10, buf, 0), -EINVAL);
		regmap_exit(map);
		struct regmap_config c16 = config(16, 16);
		map = regmap_init_spmi_ext(rig.sdev, &c16);
		ASSERT_FALSE(IS_ERR(map));
		// With 16-bit values a raw length must be a multiple of 2 and not zero. 1 is less than one
		// value and 3 leaves half a value over, so the map refuses both before the bus is asked.
		EXPECT_EQ(regmap_raw_write(map, 0x10, buf, 1), -EINVAL);
		EXPECT_EQ(regmap_raw_write(map, 0x10, buf, 3), -EINVAL);
		regmap_exit(map);
		EXPECT_TRUE(rig.model.take().empty());
	});
}

// The stand-in buses bind drivers as the full cores will: I2C by id table (or name in it),
// SPI by override, id table or modalias, SPMI by device name; the master send and receive
// forms are one message each and answer the bytes moved.
std::vector<std::string> bound;

// The probe and remove callbacks are plain function pointers, so their lambdas cannot capture
// anything. They report through bound, which is global, and seen_data, which is static. bound is
// cleared before each bus so that the comparisons start from an empty list.
TEST(BusStandIns, DriversBindAndMessagesMove)
{
	run([] {
		bound.clear();
		static const struct i2c_device_id ids[] = { { "regchip", 7 }, { "" } };
		static unsigned long seen_data;
		static struct i2c_driver i2c_drv = {};
		i2c_drv.probe = [](struct i2c_client *c, const struct i2c_device_id *id) {
			bound.push_back(std::string("i2c ") + dev_name(&c->dev));
			seen_data = id ? id->driver_data : 0;
			return 0;
		};
		i2c_drv.remove = [](struct i2c_client *c) {
			bound.push_back(std::string("i2c gone ") + dev_name(&c->dev));
			return 0;
		};
		i2c_drv.driver.name = "regchip-driver";
		i2c_drv.id_table = ids;
		{
			i2c_rig rig(I2C_FUNC_I2C);
			// The client already exists, so registering the driver binds it at once and probe has
			// run by the time the call returns.
			ASSERT_EQ(i2c_add_driver(&i2c_drv), 0);
			std::string name = std::to_string(rig.model.adap.nr) + "-0050";
			EXPECT_EQ(bound, std::vector<std::string>{ "i2c " + name });
			// The id handed to probe is the matching table entry, so its data, 7, arrives with it.
			EXPECT_EQ(seen_data, 7u);
			struct i2c_board_info other = {};
			snprintf(other.type, sizeof(other.type), "otherchip");
			other.addr = 0x51;
			struct i2c_client *c2 = i2c_new_client_device(&rig.model.adap, &other);
			ASSERT_FALSE(IS_ERR(c2));
			EXPECT_EQ(c2->dev.driver, nullptr) << "not in the table";
			// Client addresses have 7 bits, so 0x7f is the highest possible and 0x80 is refused.
			other.addr = 0x80;
			EXPECT_EQ(PTR_ERR(i2c_new_client_device(&rig.model.adap, &other)), -EINVAL) << "8-bit address";
			i2c_unregister_device(c2);

			char buf[3] = { 0x10, 0x11, 0x12 };
			// Both calls answer with the number of bytes moved, not with 0 for success. They add
			// no register byte: the first byte of the buffer serves as one for the send, and the
			// receive is a bare read.
			EXPECT_EQ(i2c_master_send(rig.client, buf, 3), 3);
			EXPECT_EQ(i2c_master_recv(rig.client, buf, 2), 2);
			EXPECT_EQ(rig.model.take(), (strings{ "w@50:101112", "r@50:2" }));
			// SMBus over plain messages.
			EXPECT_EQ(i2c_smbus_write_byte_data(rig.client, 0x20, 0x33), 0);
			EXPECT_EQ(i2c_smbus_read_byte_data(rig.client, 0x20), 0x33);
			// An SMBus word goes out low byte first, so 0xbeef follows the register as ef be.
			EXPECT_EQ(i2c_smbus_write_word_data(rig.client, 0x30, 0xbeef), 0);
			EXPECT_EQ(i2c_smbus_read_word_data(rig.client, 0x30), 0xbeef);
			EXPECT_EQ(rig.model.take(), (strings{ "w@50:2033", "w@50:20", "r@50:1", "w@50:30efbe", "w@50:30",
							      "r@50:2" }));
			rig.model.fail = -ENXIO;
			EXPECT_EQ(i2c_smbus_read_byte_data(rig.client, 0x20), -ENXIO);
			rig.model.fail = 0;
			// The driver goes while the client is still registered, so the core calls remove for
			// it. It also has to go before the rig ends, since later rigs would otherwise bind to
			// it.
			i2c_del_driver(&i2c_drv);
			EXPECT_EQ(bound.back(), "i2c gone " + name);
		}

		bound.clear();
		static const struct spi_device_id spi_ids[] = { { "regchip", 0 }, { "" } };
		static struct spi_driver spi_drv = {};
		spi_drv.probe = [](struct spi_device *spi) {
			bound.push_back(std::string("spi ") + dev_name(&spi->dev));
			return 0;
		};
		spi_drv.driver.name = "spi-regchip";
		spi_drv.id_table = spi_ids;
		{
			spi_rig rig;
			ASSERT_EQ(spi_register_driver(&spi_drv), 0);
			EXPECT_EQ(bound, std::vector<std::string>{ "spi spi" + std::to_string(rig.ctlr->bus_num) + ".0" });
			// The lookup returns a pointer into the driver's own table, not a copy, so the
			// addresses are compared.
			EXPECT_EQ(spi_get_device_id(rig.spi), &spi_ids[0]);
			struct spi_board_info again = {};
			snprintf(again.modalias, sizeof(again.modalias), "regchip");
			EXPECT_EQ(spi_new_device(rig.ctlr, &again), nullptr) << "chip select 0 is taken";
			// The controller has one chip select, numbered 0. The first attempt failed because
			// that one was in use, this one because 1 is out of range; both report it as a null
			// pointer, without an error code.
			again.chip_select = 1;
			EXPECT_EQ(spi_new_device(rig.ctlr, &again), nullptr) << "one chip select only";
			spi_unregister_driver(&spi_drv);
		}

		bound.clear();
		static struct spmi_driver spmi_drv = {};
		spmi_drv.probe = [](struct spmi_device *sdev) {
			bound.push_back(std::string("spmi ") + dev_name(&sdev->dev));
			return 0;
		};
		{
			spmi_rig rig;
			std::string name = dev_name(&rig.sdev->dev);
			// An SPMI driver has no id table here and binds when its name equals the device's, so
			// this name matches nothing and probe is not called.
			spmi_drv.driver.name = "spmi-nothing";
			ASSERT_EQ(spmi_driver_register(&spmi_drv), 0);
			EXPECT_TRUE(bound.empty());
			spmi_driver_unregister(&spmi_drv);
			// The driver keeps a pointer to its name, not a copy. The buffer is static like the
			// driver itself, so the pointer stays valid after the local string is gone. The name
			// is changed while the driver is unregistered.
			static char named[32];
			snprintf(named, sizeof(named), "%s", name.c_str());
			spmi_drv.driver.name = named;
			ASSERT_EQ(spmi_driver_register(&spmi_drv), 0);
			EXPECT_EQ(bound, std::vector<std::string>{ "spmi " + name });
			// Binding marks the slave active for runtime power management before its driver uses
			// it; the probe above does nothing of the kind itself.
			EXPECT_TRUE(pm_runtime_active(&rig.sdev->dev)) << "a bound slave is active";
			spmi_driver_unregister(&spmi_drv);
		}
	});
}

} // namespace
