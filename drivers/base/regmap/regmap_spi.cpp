// Register maps over SPI: writes are one transfer (or an address and a value transfer in one
// message), reads write the address with the read flag and then clock the values in, and
// asynchronous writes return at once and complete from the controller's completion.
#include <ombri/errno.h>
#include <ombri/regmap.h>
#include <ombri/slab.h>
#include <ombri/spi/spi.h>

#include "internal.h"

namespace {

// Carries register-map traffic over SPI by turning each bus callback into SPI transfers on the
// device passed as context. Synchronous calls return the SPI core's result directly. An
// asynchronous write instead fills a request allocated beforehand, submits it, and reports its
// status to the regmap core from the completion callback.
struct regmap_async_spi {
	// The regmap core sees only this member; container_of recovers the whole request from it, so
	// requests must come from regmap_spi_async_alloc.
	struct regmap_async core;
	struct spi_message m;
	struct spi_transfer t[2];
};

struct spi_device *spi_of(void *context) { return to_spi_device((struct device *)context); }

void regmap_spi_complete(void *data)
{
	auto *async = (struct regmap_async_spi *)data;
	regmap_async_complete_cb(&async->core, async->m.status);
}

int regmap_spi_write(void *context, const void *data, size_t count)
{
	return spi_write(spi_of(context), data, count);
}

int regmap_spi_gather_write(void *context, const void *reg, size_t reg_len, const void *val, size_t val_len)
{
	// Transfers and message can live on the stack because spi_sync returns only once the message
	// is finished.
	struct spi_transfer t[2] = {};
	t[0].tx_buf = reg;
	t[0].len = (unsigned int)reg_len;
	t[1].tx_buf = val;
	t[1].len = (unsigned int)val_len;
	struct spi_message m;
	spi_message_init(&m);
	spi_message_add_tail(&t[0], &m);
	spi_message_add_tail(&t[1], &m);
	return spi_sync(spi_of(context), &m);
}

int regmap_spi_async_write(void *context, const void *reg, size_t reg_len, const void *val, size_t val_len,
			   struct regmap_async *a)
{
	auto *async = container_of(a, struct regmap_async_spi, core);
	// Both transfers are cleared on each use, so nothing from an earlier write survives if the
	// request is used again.
	async->t[0] = {};
	async->t[0].tx_buf = reg;
	async->t[0].len = (unsigned int)reg_len;
	async->t[1] = {};
	async->t[1].tx_buf = val;
	async->t[1].len = (unsigned int)val_len;
	spi_message_init(&async->m);
	spi_message_add_tail(&async->t[0], &async->m);
	// With no separate value buffer, reg already holds the whole frame and one transfer is enough.
	if (val)
		spi_message_add_tail(&async->t[1], &async->m);
	async->m.complete = regmap_spi_complete;
	async->m.context = async;
	// The message, its transfers and the caller's buffers must stay valid until the completion
	// runs, which may be after this returns.
	return spi_async(spi_of(context), &async->m);
}

struct regmap_async *regmap_spi_async_alloc(void)
{
	auto *async_spi = (struct regmap_async_spi *)kzalloc(sizeof(struct regmap_async_spi), GFP_KERNEL);
	// Tests the allocation before taking the member's address, so failure reaches the core as a
	// null pointer.
	return async_spi ? &async_spi->core : nullptr;
}

int regmap_spi_read(void *context, const void *reg, size_t reg_size, void *val, size_t val_size)
{
	return spi_write_then_read(spi_of(context), reg, (unsigned int)reg_size, val, (unsigned int)val_size);
}

// By default a read sets the top bit of the first address byte: register 0x12 goes out as 0x92.
const struct regmap_bus regmap_spi_bus = {
	.write = regmap_spi_write,
	.gather_write = regmap_spi_gather_write,
	.async_write = regmap_spi_async_write,
	.read = regmap_spi_read,
	.async_alloc = regmap_spi_async_alloc,
	.read_flag_mask = 0x80,
	.reg_format_endian_default = REGMAP_ENDIAN_BIG,
	.val_format_endian_default = REGMAP_ENDIAN_BIG,
};

} // namespace

struct regmap *__regmap_init_spi(struct spi_device *spi, const struct regmap_config *config,
				 struct lock_class_key *lock_key, const char *lock_name)
{
	return __regmap_init(&spi->dev, &regmap_spi_bus, &spi->dev, config, lock_key, lock_name);
}

struct regmap *__devm_regmap_init_spi(struct spi_device *spi, const struct regmap_config *config,
				      struct lock_class_key *lock_key, const char *lock_name)
{
	return __devm_regmap_init(&spi->dev, &regmap_spi_bus, &spi->dev, config, lock_key, lock_name);
}
