// PLACEHOLDER for the SPI core, until the low-speed bus work lands (it deletes this file and
// brings the message queue and its pump thread, chip-select GPIOs, DMA mapping, statistics,
// spidev and device-tree enumeration). What stands here is the smallest correct form the
// register-map bus and bus-attached drivers need: the bus "spi", controllers that take a
// message through their transfer function and complete it themselves, devices with mode,
// word size and clock checked by spi_setup, and the synchronous, asynchronous and
// write-then-read calls.
#include <ombri/spi/spi.h>
#include <ombri/completion.h>
#include <ombri/errno.h>
#include <ombri/idr.h>
#include <ombri/init.h>
#include <ombri/of_device.h>
#include <ombri/printk.h>
#include <ombri/slab.h>
#include <ombri/sprintf.h>
#include <ombri/string.h>

namespace {

// Bus numbers in use. spi_register_controller takes one and spi_unregister_controller gives it
// back, as does a registration that fails halfway.
DEFINE_IDA(spi_bus_ida);

// Its address marks a device as an spi_device; spi_verify_device compares it before any cast.
const struct device_type spi_device_type = { .name = "spi_device" };

void spi_dev_release(struct device *dev) { kfree(to_spi_device(dev)); }

// Frees the controller together with the driver's private area behind it, since both come from one
// allocation.
void spi_controller_release(struct device *dev) { kfree(container_of(dev, struct spi_controller, dev)); }

struct spi_device *spi_verify_device(struct device *dev)
{
	return dev->type == &spi_device_type ? to_spi_device(dev) : nullptr;
}

// The table ends at an entry with an empty name. A null table matches nothing, so callers may pass
// an id_table that was never set.
const struct spi_device_id *spi_match_id(const struct spi_device_id *id, const char *name)
{
	for (; id && id->name[0]; id++)
		if (!strcmp(name, id->name))
			return id;
	return nullptr;
}

// Tries the ways to match from the most to the least specific: override, device tree, id table,
// driver name. A driver with an id_table is judged by that table, and its own name no longer
// counts.
int spi_match_device(struct device *dev, struct device_driver *drv)
{
	struct spi_device *spi = spi_verify_device(dev);
	if (!spi)
		return 0;
	// An override decides alone: when the names differ the result is 0, even if the device tree or
	// the id table would have matched.
	if (spi->driver_override)
		return !strcmp(spi->driver_override, drv->name);
	if (of_match_device(drv->of_match_table, dev))
		return 1;
	struct spi_driver *sdrv = to_spi_driver(drv);
	if (sdrv->id_table)
		return spi_match_id(sdrv->id_table, spi->modalias) != nullptr;
	return !strcmp(spi->modalias, drv->name);
}

int spi_drv_probe(struct device *dev)
{
	struct spi_driver *sdrv = to_spi_driver(dev->driver);
	return sdrv->probe ? sdrv->probe(to_spi_device(dev)) : 0;
}

int spi_drv_remove(struct device *dev)
{
	struct spi_driver *sdrv = to_spi_driver(dev->driver);
	return sdrv->remove ? sdrv->remove(to_spi_device(dev)) : 0;
}

// Returns 0 for children of another type too, so that the walk in spi_unregister_controller goes
// on to the next child.
int unregister_child(struct device *dev, void *)
{
	if (struct spi_device *spi = spi_verify_device(dev))
		spi_unregister_device(spi);
	return 0;
}

void spi_complete(void *arg) { complete((struct completion *)arg); }

// The checks every submission passes: a message of transfers, each with a buffer for its
// bytes, on a device whose controller can carry it.
int __spi_validate(struct spi_device *spi, struct spi_message *message)
{
	struct spi_controller *ctlr = spi->controller;
	if (!ctlr || !ctlr->transfer || list_empty(&message->transfers))
		return -EINVAL;
	// Summed up again on each submission, so a message can be sent more than once.
	message->frame_length = 0;
	struct spi_transfer *xfer;
	list_for_each_entry(xfer, &message->transfers, transfer_list) {
		// A transfer of length 0 may come without buffers.
		if (!xfer->tx_buf && !xfer->rx_buf && xfer->len)
			return -EINVAL;
		// The defaults are written into the caller's transfer, so the controller finds a word size
		// and speed there. A speed above the device's is lowered: 20 MHz on a 10 MHz device
		// becomes 10 MHz.
		if (!xfer->bits_per_word)
			xfer->bits_per_word = spi->bits_per_word;
		if (!xfer->speed_hz || xfer->speed_hz > spi->max_speed_hz)
			xfer->speed_hz = spi->max_speed_hz;
		if (ctlr->bits_per_word_mask && xfer->bits_per_word <= 32 &&
		    !(ctlr->bits_per_word_mask & SPI_BPW_MASK(xfer->bits_per_word)))
			return -EINVAL;
		message->frame_length += xfer->len;
	}
	// Stands until the controller stores the real result, which spi_sync reads after the
	// completion.
	message->status = -EINPROGRESS;
	return 0;
}

// Calls transfer without a check, so __spi_validate must have passed first.
int __spi_async(struct spi_device *spi, struct spi_message *message)
{
	message->spi = spi;
	message->actual_length = 0;
	return spi->controller->transfer(spi, message);
}

// One shared bounce buffer keeps small write-then-read calls from allocating.
constexpr unsigned int SPI_BUFSIZ = 64;
DEFINE_MUTEX(spi_bounce_lock);
// Used only while spi_bounce_lock is held.
u8 spi_bounce_buf[SPI_BUFSIZ];

} // namespace

struct bus_type spi_bus_type = {
	.name = "spi",
	.match = spi_match_device,
	.probe = spi_drv_probe,
	.remove = spi_drv_remove,
};

int spi_init(void) { return bus_register(&spi_bus_type); }
postcore_initcall(spi_init);

// Returns a controller with one reference held, or null. The size extra bytes follow the structure
// and become its driver data; the caller must set transfer before registering.
struct spi_controller *__spi_alloc_controller(struct device *dev, unsigned int size, bool)
{
	if (!dev)
		return nullptr;
	auto *ctlr = (struct spi_controller *)kzalloc(sizeof(struct spi_controller) + size, GFP_KERNEL);
	if (!ctlr)
		return nullptr;
	device_initialize(&ctlr->dev);
	ctlr->dev.parent = dev;
	ctlr->dev.release = spi_controller_release;
	// A negative number asks spi_register_controller to pick a free one.
	ctlr->bus_num = -1;
	ctlr->num_chipselect = 1;
	mutex_init(&ctlr->bus_lock_mutex);
	if (size)
		dev_set_drvdata(&ctlr->dev, ctlr + 1);
	return ctlr;
}

int spi_register_controller(struct spi_controller *ctlr)
{
	if (!ctlr->dev.parent)
		return -ENODEV;
	if (!ctlr->transfer || !ctlr->num_chipselect)
		return -EINVAL;
	// A fixed number is asked for as a range of one: bus_num 3 tries 3 to 3, and if it is taken
	// the -ENOSPC becomes -EBUSY.
	int nr = ctlr->bus_num >= 0 ? ida_alloc_range(&spi_bus_ida, (unsigned int)ctlr->bus_num,
						      (unsigned int)ctlr->bus_num, GFP_KERNEL)
				    : ida_alloc(&spi_bus_ida, GFP_KERNEL);
	if (nr < 0)
		return nr == -ENOSPC ? -EBUSY : nr;
	ctlr->bus_num = (s16)nr;
	int ret = dev_set_name(&ctlr->dev, "spi%u", (unsigned int)nr);
	if (!ret)
		ret = device_add(&ctlr->dev);
	if (ret)
		ida_free(&spi_bus_ida, (unsigned int)nr);
	return ret;
}

void spi_unregister_controller(struct spi_controller *ctlr)
{
	device_for_each_child(&ctlr->dev, nullptr, unregister_child);
	// The number is read before device_unregister, which may drop the last reference and free
	// ctlr. It is given back last, so no new controller can claim the name while the old one is
	// registered.
	int nr = ctlr->bus_num;
	device_unregister(&ctlr->dev);
	ida_free(&spi_bus_ida, (unsigned int)nr);
}

struct spi_device *spi_alloc_device(struct spi_controller *ctlr)
{
	auto *spi = (struct spi_device *)kzalloc(sizeof(struct spi_device), GFP_KERNEL);
	if (!spi)
		return nullptr;
	// This reference keeps the controller alive for the device. spi_dev_release does not drop it:
	// spi_unregister_device does, and so must a caller whose spi_add_device fails, as in
	// spi_new_device.
	get_device(&ctlr->dev);
	spi->controller = spi->master = ctlr;
	device_initialize(&spi->dev);
	spi->dev.parent = &ctlr->dev;
	spi->dev.bus = &spi_bus_type;
	spi->dev.type = &spi_device_type;
	spi->dev.release = spi_dev_release;
	return spi;
}

int spi_add_device(struct spi_device *spi)
{
	struct spi_controller *ctlr = spi->controller;
	// Chip selects run from 0 to num_chipselect - 1, so with the default of 1 only 0 passes.
	if (spi->chip_select >= ctlr->num_chipselect) {
		dev_err(&ctlr->dev, "cs%d >= max %d\n", spi->chip_select, ctlr->num_chipselect);
		return -EINVAL;
	}
	int ret = dev_set_name(&spi->dev, "%s.%u", dev_name(&ctlr->dev), spi->chip_select);
	if (ret)
		return ret;
	// The name holds bus and chip select, such as spi0.1, so finding it means the select is taken.
	// The lookup returns a counted reference, dropped at once.
	if (struct device *other = bus_find_device_by_name(&spi_bus_type, nullptr, dev_name(&spi->dev))) {
		put_device(other);
		dev_err(&ctlr->dev, "chipselect %d already in use\n", spi->chip_select);
		return -EBUSY;
	}
	// Runs before device_add, because that may probe a driver at once, which expects a device
	// already set up.
	ret = spi_setup(spi);
	if (ret < 0) {
		dev_err(&spi->dev, "can't setup %s, status %d\n", dev_name(&spi->dev), ret);
		return ret;
	}
	ret = device_add(&spi->dev);
	if (ret < 0)
		dev_err(&spi->dev, "can't add %s, status %d\n", dev_name(&spi->dev), ret);
	return ret;
}

struct spi_device *spi_new_device(struct spi_controller *ctlr, struct spi_board_info *chip)
{
	struct spi_device *spi = spi_alloc_device(ctlr);
	if (!spi)
		return nullptr;
	spi->chip_select = (u8)chip->chip_select;
	spi->max_speed_hz = chip->max_speed_hz;
	spi->mode = chip->mode;
	spi->irq = chip->irq;
	spi->controller_data = chip->controller_data;
	spi->dev.platform_data = (void *)chip->platform_data;
	snprintf(spi->modalias, sizeof(spi->modalias), "%s", chip->modalias);
	if (spi_add_device(spi) < 0) {
		// Undoes spi_alloc_device: one reference on the controller, then the device's own, which
		// frees it.
		put_device(&ctlr->dev);
		put_device(&spi->dev);
		return nullptr;
	}
	return spi;
}

void spi_unregister_device(struct spi_device *spi)
{
	if (!spi)
		return;
	// Saved first, since device_unregister may free spi while the controller's reference is still
	// to be dropped.
	struct spi_controller *ctlr = spi->controller;
	if (ctlr->cleanup)
		ctlr->cleanup(spi);
	device_unregister(&spi->dev);
	put_device(&ctlr->dev);
}

int __spi_register_driver(struct module *, struct spi_driver *sdrv)
{
	sdrv->driver.bus = &spi_bus_type;
	return driver_register(&sdrv->driver);
}

// Finds the table entry for the bound driver; null when no driver is bound, or when it matched by
// other means than its table.
const struct spi_device_id *spi_get_device_id(const struct spi_device *sdev)
{
	if (!sdev->dev.driver)
		return nullptr;
	return spi_match_id(to_spi_driver(sdev->dev.driver)->id_table, sdev->modalias);
}

int spi_setup(struct spi_device *spi)
{
	struct spi_controller *ctlr = spi->controller;
	// Dual and quad lines and three-wire mode exclude each other.
	if (((spi->mode & SPI_TX_DUAL) && (spi->mode & SPI_TX_QUAD)) ||
	    ((spi->mode & SPI_RX_DUAL) && (spi->mode & SPI_RX_QUAD)))
		return -EINVAL;
	if ((spi->mode & SPI_3WIRE) && (spi->mode & (SPI_TX_DUAL | SPI_TX_QUAD | SPI_TX_OCTAL | SPI_RX_DUAL |
						     SPI_RX_QUAD | SPI_RX_OCTAL)))
		return -EINVAL;
	// The clock phase and polarity, chip-select polarity and three-wire mode every
	// controller takes; other bits must be among the controller's.
	u32 bad = spi->mode & ~(ctlr->mode_bits | SPI_CPHA | SPI_CPOL | SPI_CS_HIGH | SPI_3WIRE | SPI_NO_CS);
	if (bad) {
		dev_err(&spi->dev, "setup: unsupported mode bits %x\n", bad);
		return -EINVAL;
	}
	if (!spi->bits_per_word)
		spi->bits_per_word = 8;
	if (spi->bits_per_word > 32)
		return -EINVAL;
	if (ctlr->bits_per_word_mask && !(ctlr->bits_per_word_mask & SPI_BPW_MASK(spi->bits_per_word)))
		return -EINVAL;
	// A speed of 0 takes the controller's maximum, and a higher one is cut to it: 80 MHz on a 50
	// MHz controller becomes 50. A controller maximum of 0 sets no limit, so 80 stays 80.
	if (!spi->max_speed_hz || (ctlr->max_speed_hz && spi->max_speed_hz > ctlr->max_speed_hz))
		spi->max_speed_hz = ctlr->max_speed_hz;
	return ctlr->setup ? ctlr->setup(spi) : 0;
}

// Sleeps until the controller completes the message, so it must not be called from atomic context.
// It replaces the message's complete and context.
int spi_sync(struct spi_device *spi, struct spi_message *message)
{
	DECLARE_COMPLETION_ONSTACK(done);
	int ret = __spi_validate(spi, message);
	if (ret)
		return ret;
	message->complete = spi_complete;
	message->context = &done;
	// Synchronous messages follow one another on the bus.
	mutex_lock(&spi->controller->bus_lock_mutex);
	ret = __spi_async(spi, message);
	// Waits only if the controller accepted the message; after an error no completion is expected.
	if (!ret) {
		wait_for_completion(&done);
		ret = message->status;
	}
	mutex_unlock(&spi->controller->bus_lock_mutex);
	// The completion lives on this stack frame, so the message must not keep pointing to it.
	message->context = nullptr;
	return ret;
}

// Returns once the controller has accepted the message. The caller sets complete itself and keeps
// the message, transfers and buffers alive until it is called. The bus lock is not taken here.
int spi_async(struct spi_device *spi, struct spi_message *message)
{
	int ret = __spi_validate(spi, message);
	return ret ? ret : __spi_async(spi, message);
}

int spi_write_then_read(struct spi_device *spi, const void *txbuf, unsigned int n_tx, void *rxbuf, unsigned int n_rx)
{
	u8 *buf;
	// The lock is only tried, never waited for: a second caller, or a request such as 2 + 64 = 66
	// bytes, goes to the heap instead.
	bool shared = n_tx + n_rx <= SPI_BUFSIZ && mutex_trylock(&spi_bounce_lock);
	if (shared) {
		buf = spi_bounce_buf;
	} else {
		buf = (u8 *)kmalloc(n_tx + n_rx > SPI_BUFSIZ ? n_tx + n_rx : SPI_BUFSIZ, GFP_KERNEL | __GFP_DMA);
		if (!buf)
			return -ENOMEM;
	}
	struct spi_transfer x[2] = {};
	struct spi_message message;
	spi_message_init(&message);
	// An empty half is left out of the message. With both lengths 0 the list stays empty and
	// spi_sync returns -EINVAL.
	if (n_tx) {
		x[0].len = n_tx;
		x[0].tx_buf = buf;
		spi_message_add_tail(&x[0], &message);
		memcpy(buf, txbuf, n_tx);
	}
	if (n_rx) {
		x[1].len = n_rx;
		// The reply lands behind the command: with n_tx 1 and n_rx 2, the command is byte 0 and
		// the reply bytes 1 and 2.
		x[1].rx_buf = buf + n_tx;
		spi_message_add_tail(&x[1], &message);
	}
	int status = spi_sync(spi, &message);
	// rxbuf is left untouched on failure. The copy comes before the unlock, after which another
	// caller may overwrite the shared buffer.
	if (status == 0 && n_rx)
		memcpy(rxbuf, x[1].rx_buf, n_rx);
	if (shared)
		mutex_unlock(&spi_bounce_lock);
	else
		kfree(buf);
	return status;
}
