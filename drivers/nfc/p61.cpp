// The NXP embedded secure element on SPI: raw reads and writes of at most 258 bytes through
// the node "p73", and the eSE's power requests, which run on the NFC controller's arbitration
// state (the controller shares the element over its wired link).
#include <ombri/nfc/pn8xt.h>

#include <ombri/errno.h>
#include <ombri/fs.h>
#include <ombri/gpio.h>
#include <ombri/init.h>
#include <ombri/kdev_t.h>
#include <ombri/of.h>
#include <ombri/of_gpio.h>
#include <ombri/printk.h>
#include <ombri/slab.h>
#include <ombri/spi/spi.h>
#include <ombri/uaccess.h>

namespace {

// The most one read or write moves.
constexpr size_t ESE_MAX_BUF = 0x102;

int ese_dev_open(struct inode *inode, struct file *filp)
{
	// The misc core leaves its miscdevice in private_data before calling open. The record is found
	// from that first, and then replaces it for the other file operations.
	struct ese_dev *ese = container_of((struct miscdevice *)filp->private_data, struct ese_dev, ese_device);
	mutex_lock(&ese->mutex);
	mutex_unlock(&ese->mutex);
	// Links the record to the NFC controller if one is present. The result is not needed: without
	// a controller the ioctls return -ENODEV, while reads and writes go over SPI regardless.
	pn8xt_ese_dev_open(ese);
	filp->private_data = ese;
	pr_info("%s: major,minor: %d,%d\n", __func__, (int)MAJOR(inode->i_rdev), (int)MINOR(inode->i_rdev));
	return 0;
}

int ese_dev_release(struct inode *, struct file *filp)
{
	pn8xt_ese_dev_release((struct ese_dev *)filp->private_data);
	pr_info("%s: released\n", __func__);
	return 0;
}

long ese_dev_ioctl(struct file *filp, unsigned int cmd, unsigned long arg)
{
	long ret = pn8xt_ese_dev_ioctl((struct ese_dev *)filp->private_data, cmd, arg);
	if (ret)
		pr_err("%s: ioctl: cmd = %u, arg = %lu\n", __func__, cmd, arg);
	return ret;
}

ssize_t ese_dev_read(struct file *filp, char __user *ubuf, size_t count, loff_t *)
{
	struct ese_dev *ese = (struct ese_dev *)filp->private_data;
	// A longer request is cut, not refused: asking for 300 bytes moves 258, and the return value
	// says so.
	if (count > ESE_MAX_BUF)
		count = ESE_MAX_BUF;
	mutex_lock(&ese->mutex);
	ssize_t ret;
	// Allocated from the heap with __GFP_DMA because the SPI controller may transfer by DMA, which
	// a stack or user buffer would not allow.
	u8 *buf = (u8 *)kzalloc(ESE_MAX_BUF, GFP_KERNEL | __GFP_DMA);
	if (!buf) {
		ret = -ENOMEM;
		goto out;
	}
	if (spi_read(ese->spi, buf, count) < 0) {
		pr_err("%s failed to read from SPI\n", __func__);
		ret = -EIO;
	} else if (copy_to_user(ubuf, buf, count)) {
		pr_err("%s failed to copy from user\n", __func__);
		ret = -EFAULT;
	} else {
		// A reader takes 0 for the end of the file: a read that moved bytes says how many.
		ret = (ssize_t)count;
	}
	kfree(buf);
out:
	mutex_unlock(&ese->mutex);
	return ret;
}

ssize_t ese_dev_write(struct file *filp, const char __user *ubuf, size_t count, loff_t *)
{
	struct ese_dev *ese = (struct ese_dev *)filp->private_data;
	if (count > ESE_MAX_BUF)
		count = ESE_MAX_BUF;
	// Writers have a lock of their own and so do not wait for a reader that holds the other mutex;
	// the SPI core still orders the single transfers.
	mutex_lock(&ese->write_mutex);
	ssize_t ret;
	u8 *buf = (u8 *)kzalloc(ESE_MAX_BUF, GFP_KERNEL | __GFP_DMA);
	if (!buf) {
		ret = -ENOMEM;
		goto out;
	}
	if (copy_from_user(buf, ubuf, count)) {
		pr_err("%s: failed to copy from user\n", __func__);
		ret = -EFAULT;
	} else if (spi_write(ese->spi, buf, count) < 0) {
		pr_err("%s: failed to write to SPI\n", __func__);
		ret = -EIO;
	} else {
		// A short count is possible after the cut above: of 300 bytes 258 are sent, and the caller
		// has to write the other 42.
		ret = (ssize_t)count;
	}
	kfree(buf);
out:
	mutex_unlock(&ese->write_mutex);
	return ret;
}

const struct file_operations ese_dev_fops = {
	.llseek = no_llseek,
	.read = ese_dev_read,
	.write = ese_dev_write,
	.unlocked_ioctl = ese_dev_ioctl,
	.open = ese_dev_open,
	.release = ese_dev_release,
};

int ese_probe(struct spi_device *spi)
{
	struct device_node *np = spi->dev.of_node;
	if (!np) {
		pr_err("%s: device tree data missing\n", __func__);
		return -EINVAL;
	}
	struct ese_dev *ese = (struct ese_dev *)kzalloc(sizeof(*ese), GFP_KERNEL);
	if (!ese) {
		pr_err("%s: No memory\n", __func__);
		return -ENOMEM;
	}
	ese->spi = spi;
	ese->ese_device.minor = MISC_DYNAMIC_MINOR;
	ese->ese_device.name = "p73";
	ese->ese_device.fops = &ese_dev_fops;
	ese->ese_device.parent = &spi->dev;
	// Both locks must be ready before misc_register, from which moment the node can be opened and
	// used.
	mutex_init(&ese->mutex);
	mutex_init(&ese->write_mutex);

	int ret;
	u32 freq;
	spi->bits_per_word = 8;
	spi->mode = SPI_MODE_0;
	ret = of_property_read_u32(np, "spi-max-frequency", &freq);
	if (ret < 0) {
		pr_err("%s: There's no spi-max-frequency property\n", __func__);
		goto err;
	}
	spi->max_speed_hz = freq;
	pr_info("%s: device tree set SPI clock Frequency %u\n", __func__, spi->max_speed_hz);
	ret = spi_setup(spi);
	if (ret < 0) {
		pr_err("%s: failed to do spi_setup()\n", __func__);
		goto err;
	}

	{
		int rst = of_get_named_gpio(np, "nxp,p61-rst", 0);
		// Marks the line as absent until it is requested and driven, so that the unwinding below
		// and ese_remove free it just when this driver owns it.
		ese->rst_gpio = -EINVAL;
		if (!gpio_is_valid(rst)) {
			pr_info("%s: rst gpio not provided\n", __func__);
		} else {
			ret = gpio_request((unsigned int)rst, "p61 reset");
			if (ret < 0) {
				pr_err("%s: unable to request rst gpio [%d]\n", __func__, rst);
				goto err;
			}
			// The raw call sets the physical level high, whatever active-low flag the line
			// carries.
			ret = gpiod_direction_output_raw(gpio_to_desc((unsigned int)rst), 1);
			if (ret < 0) {
				pr_err("%s: cannot set direction for rst gpio [%d]\n", __func__, rst);
				gpio_free((unsigned int)rst);
				goto err;
			}
			ese->rst_gpio = rst;
		}
	}

	// Registered last among the steps that can fail, so no unwinding path has to take the node
	// away again.
	ret = misc_register(&ese->ese_device);
	if (ret < 0) {
		pr_err("%s: misc_register failed\n", __func__);
		goto err_rst;
	}
	pr_info("%s: eSE is configured\n", __func__);
	spi_set_drvdata(spi, ese);
	return 0;
err_rst:
	if (gpio_is_valid(ese->rst_gpio))
		gpio_free((unsigned int)ese->rst_gpio);
err:
	kfree(ese);
	return ret;
}

int ese_remove(struct spi_device *spi)
{
	struct ese_dev *ese = (struct ese_dev *)spi_get_drvdata(spi);
	if (!ese) {
		pr_err("%s: device doesn't exist anymore\n", __func__);
		return -ENODEV;
	}
	// The reference was taken by the first open that found a controller; it is null when no open
	// ever did.
	if (ese->nfcc_device)
		put_device(ese->nfcc_device);
	ese->nfcc_device = nullptr;
	ese->nfcc_data = nullptr;
	misc_deregister(&ese->ese_device);
	// The reset line goes with the device, so that the element can be bound again.
	if (gpio_is_valid(ese->rst_gpio))
		gpio_free((unsigned int)ese->rst_gpio);
	spi_set_drvdata(spi, nullptr);
	kfree(ese);
	return 0;
}

const struct of_device_id p61_dt_match[] = {
	{ .compatible = "nxp,p61" },
	{},
};

struct spi_driver ese_driver = {
	.probe = ese_probe,
	.remove = ese_remove,
	.driver = { .name = "p61", .of_match_table = p61_dt_match },
};

} // namespace

int __init ese_dev_init(void)
{
	pr_info("Loading NXP ESE driver\n");
	return spi_register_driver(&ese_driver);
}

void ese_dev_exit(void)
{
	pr_info("Unloading NXP ESE driver\n");
	spi_unregister_driver(&ese_driver);
}

// The order against the controller's driver does not matter for probing, because the two are
// linked at open and not here.
device_initcall(ese_dev_init);
