/* SPI: controllers (one bus each, with the function that carries a message), the devices on
 * their chip selects, the drivers that bind to devices, and messages made of transfers. */
#ifndef OMBRI_SPI_SPI_H
#define OMBRI_SPI_SPI_H

#include <ombri/device.h>
#include <ombri/list.h>
#include <ombri/mutex.h>
#include <ombri/types.h>

#define SPI_NAME_SIZE 32

#define SPI_CPHA 0x0001
#define SPI_CPOL 0x0002
#define SPI_MODE_0 0
#define SPI_MODE_1 SPI_CPHA
#define SPI_MODE_2 SPI_CPOL
#define SPI_MODE_3 (SPI_CPOL | SPI_CPHA)
#define SPI_CS_HIGH 0x0004
#define SPI_LSB_FIRST 0x0008
#define SPI_3WIRE 0x0010
#define SPI_LOOP 0x0020
#define SPI_NO_CS 0x0040
#define SPI_READY 0x0080
#define SPI_TX_DUAL 0x0100
#define SPI_TX_QUAD 0x0200
#define SPI_RX_DUAL 0x0400
#define SPI_RX_QUAD 0x0800
#define SPI_CS_WORD 0x1000
#define SPI_TX_OCTAL 0x2000
#define SPI_RX_OCTAL 0x4000
#define SPI_3WIRE_HIZ 0x8000

#define SPI_BPW_MASK(bits) (1u << ((bits) - 1))

struct spi_controller;
struct spi_message;

struct spi_device {
	struct device dev;
	struct spi_controller *controller;
	struct spi_controller *master;
	u32 max_speed_hz;
	u8 chip_select;
	u8 bits_per_word;
	bool rt;
	u32 mode;
	int irq;
	void *controller_state;
	void *controller_data;
	char modalias[SPI_NAME_SIZE];
	const char *driver_override;
};

struct spi_transfer {
	const void *tx_buf;
	void *rx_buf;
	unsigned int len;
	unsigned int cs_change : 1;
	u8 bits_per_word;
	u16 delay_usecs;
	u32 speed_hz;
	struct list_head transfer_list;
};

struct spi_message {
	struct list_head transfers;
	struct spi_device *spi;
	unsigned int is_dma_mapped : 1;
	void (*complete)(void *context);
	void *context;
	unsigned int frame_length;
	unsigned int actual_length;
	int status;
	struct list_head queue;
	void *state;
};

/* A controller carries a message with transfer: 0 once it has taken the message, which it
 * completes later by setting the message's status and calling its complete callback. */
struct spi_controller {
	struct device dev;
	s16 bus_num;
	u16 num_chipselect;
	u32 mode_bits;
	u32 bits_per_word_mask;
	u32 min_speed_hz;
	u32 max_speed_hz;
	struct mutex bus_lock_mutex;
	int (*setup)(struct spi_device *spi);
	int (*transfer)(struct spi_device *spi, struct spi_message *mesg);
	void (*cleanup)(struct spi_device *spi);
};

struct spi_device_id {
	char name[SPI_NAME_SIZE];
	unsigned long driver_data;
};

struct spi_driver {
	const struct spi_device_id *id_table;
	int (*probe)(struct spi_device *spi);
	int (*remove)(struct spi_device *spi);
	void (*shutdown)(struct spi_device *spi);
	struct device_driver driver;
};

struct spi_board_info {
	char modalias[SPI_NAME_SIZE];
	const void *platform_data;
	void *controller_data;
	int irq;
	u32 max_speed_hz;
	u16 bus_num;
	u16 chip_select;
	u32 mode;
};

#define to_spi_device(d) container_of((d), struct spi_device, dev)
#define to_spi_driver(d) container_of((d), struct spi_driver, driver)

__BEGIN_DECLS
extern struct bus_type spi_bus_type;
int spi_init(void); /* the bus, registered at the postcore level */

struct spi_controller *__spi_alloc_controller(struct device *dev, unsigned int size, bool slave);
int spi_register_controller(struct spi_controller *ctlr);
void spi_unregister_controller(struct spi_controller *ctlr);
struct spi_device *spi_alloc_device(struct spi_controller *ctlr);
int spi_add_device(struct spi_device *spi);
struct spi_device *spi_new_device(struct spi_controller *ctlr, struct spi_board_info *chip);
void spi_unregister_device(struct spi_device *spi);
int __spi_register_driver(struct module *owner, struct spi_driver *sdrv);
const struct spi_device_id *spi_get_device_id(const struct spi_device *sdev);

int spi_setup(struct spi_device *spi);
int spi_sync(struct spi_device *spi, struct spi_message *message);
int spi_async(struct spi_device *spi, struct spi_message *message);
int spi_write_then_read(struct spi_device *spi, const void *txbuf, unsigned int n_tx, void *rxbuf, unsigned int n_rx);
__END_DECLS

#define spi_alloc_master(dev, size) __spi_alloc_controller(dev, size, false)
#define spi_register_driver(driver) __spi_register_driver(nullptr, driver)

static inline void spi_unregister_driver(struct spi_driver *sdrv)
{
	if (sdrv)
		driver_unregister(&sdrv->driver);
}
static inline void *spi_controller_get_devdata(struct spi_controller *ctlr) { return dev_get_drvdata(&ctlr->dev); }
static inline void *spi_get_drvdata(struct spi_device *spi) { return dev_get_drvdata(&spi->dev); }
static inline void spi_set_drvdata(struct spi_device *spi, void *data) { dev_set_drvdata(&spi->dev, data); }

static inline void spi_message_init_no_memset(struct spi_message *m)
{
	INIT_LIST_HEAD(&m->transfers);
}
static inline void spi_message_init(struct spi_message *m)
{
	*m = {};
	spi_message_init_no_memset(m);
}
static inline void spi_message_add_tail(struct spi_transfer *t, struct spi_message *m)
{
	list_add_tail(&t->transfer_list, &m->transfers);
}
static inline void spi_message_init_with_transfers(struct spi_message *m, struct spi_transfer *xfers,
						   unsigned int num_xfers)
{
	spi_message_init(m);
	for (unsigned int i = 0; i < num_xfers; i++)
		spi_message_add_tail(&xfers[i], m);
}
static inline int spi_sync_transfer(struct spi_device *spi, struct spi_transfer *xfers, unsigned int num_xfers)
{
	struct spi_message msg;
	spi_message_init_with_transfers(&msg, xfers, num_xfers);
	return spi_sync(spi, &msg);
}
static inline int spi_write(struct spi_device *spi, const void *buf, size_t len)
{
	struct spi_transfer t = {};
	t.tx_buf = buf;
	t.len = (unsigned int)len;
	return spi_sync_transfer(spi, &t, 1);
}
static inline int spi_read(struct spi_device *spi, void *buf, size_t len)
{
	struct spi_transfer t = {};
	t.rx_buf = buf;
	t.len = (unsigned int)len;
	return spi_sync_transfer(spi, &t, 1);
}

#endif
