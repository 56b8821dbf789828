// Register-map interrupt chips. A device behind a map raises one line towards the SoC and
// reports its events in status registers; this turns it into an interrupt controller whose
// events other drivers request as ordinary interrupts. The parent line's thread reads the
// status through the map, acknowledges what it found and runs the events' handlers nested in
// it. Masks, wake and trigger types change in memory under the bus lock and reach the device
// in one pass at the sync-unlock, since the map's bus may sleep.
#include <ombri/bitops.h>
#include <ombri/bug.h>
#include <ombri/device.h>
#include <ombri/errno.h>
#include <ombri/interrupt.h>
#include <ombri/irq.h>
#include <ombri/irqdesc.h>
#include <ombri/irqdomain.h>
#include <ombri/mutex.h>
#include <ombri/pm_runtime.h>
#include <ombri/printk.h>
#include <ombri/regmap.h>
#include <ombri/slab.h>

#include "internal.h"

// Keeps the state of one interrupt chip and runs it. Arrays with one entry per register mirror the
// device: the irq_chip callbacks change memory between bus lock and sync-unlock, and the
// sync-unlock writes it out. In the other direction, the parent line's thread fills status_buf,
// drops the bits set in mask_buf and finds the interrupt of each remaining event through the
// domain. Adding a chip checks the description, allocates, sets up the hardware, creates the
// domain and requests the parent line last; deletion starts by freeing that line.
struct regmap_irq_chip_data {
	// Taken in irq_bus_lock and released at the end of irq_bus_sync_unlock, so it covers a batch
	// of callbacks and the register writes that finish it. It is a mutex because those writes may
	// sleep.
	struct mutex lock;
	// A copy of the template for this instance, since the name comes from the description.
	struct irq_chip irq_chip;

	struct regmap *map;
	const struct regmap_irq_chip *chip;

	// First interrupt number of a reserved contiguous range, or 0 when the domain hands out
	// numbers on demand.
	int irq_base;
	struct irq_domain *domain;

	int irq;
	// Net change in wake requests since the last sync, not a total: two enables and one disable
	// leave 1, and the sync brings it back to 0.
	int wake_count;

	// Raw target of a bulk status read, val_bytes per register; null when the registers are not
	// fetched in bulk.
	void *status_reg_buf;
	unsigned int *main_status_buf;
	unsigned int *status_buf;
	// A set bit means masked, whatever the device's own polarity; inversion is applied only when
	// writing to the registers.
	unsigned int *mask_buf;
	// Union of the event bits in each register. It is the update mask of the syncs, so they
	// address only bits that belong to events.
	unsigned int *mask_buf_def;
	// Null without a wake bank. As in mask_buf, a set bit means off: the event does not wake the
	// system.
	unsigned int *wake_buf;
	unsigned int *type_buf;
	unsigned int *type_buf_def;

	unsigned int irq_reg_stride;
	unsigned int type_reg_stride;

	// Set by an unmask on chips with clear_on_unmask and consumed by the next sync-unlock.
	bool clear_status : 1;
};

namespace {

// The number is the event's index in the description, which is also its hardware number in the
// domain, not a system-wide interrupt number.
const struct regmap_irq *irq_to_regmap_irq(struct regmap_irq_chip_data *data, int irq)
{
	return &data->chip->irqs[irq];
}

// Register r of a bank starting at base.
unsigned int bank_reg(struct regmap_irq_chip_data *d, unsigned int base, int r)
{
	// The strides multiply: with base 0x20, a map stride of 4 and irq_reg_stride 2, register 3 is
	// at 0x20 + 3 * 4 * 2 = 0x38.
	return base + (unsigned int)r * (unsigned int)d->map->reg_stride * d->irq_reg_stride;
}

// Turns a register offset into an array index: offset 8 with a map stride of 4 is entry 2.
// irq_reg_stride plays no part here, as it only spreads the addresses in bank_reg.
unsigned int event_index(struct regmap_irq_chip_data *d, const struct regmap_irq *irq_data)
{
	return irq_data->reg_offset / (unsigned int)d->map->reg_stride;
}

// An ack_base of 0 reads as no bank, so use_ack exists for chips whose acknowledge registers start
// at address 0.
bool has_ack_bank(const struct regmap_irq_chip *chip) { return chip->ack_base || chip->use_ack; }

int regmap_irq_update_bits(struct regmap_irq_chip_data *d, unsigned int reg, unsigned int mask, unsigned int val)
{
	// Write-only banks cannot be read back: every update is written.
	return regmap_update_bits_base(d->map, reg, mask, val, nullptr, false, d->chip->mask_writeonly);
}

// The acknowledgement of bits in register r, and the clearing write that chips with
// clear_ack need after it.
int regmap_irq_ack(struct regmap_irq_chip_data *d, int r, unsigned int val)
{
	unsigned int reg = bank_reg(d, d->chip->ack_base, r);
	int ret = regmap_write(d->map, reg, val);
	if (!ret && d->chip->clear_ack)
		ret = regmap_write(d->map, reg, 0);
	if (ret)
		dev_err(d->map->dev, "Failed to ack 0x%x: %d\n", reg, ret);
	return ret;
}

void regmap_irq_lock(struct irq_data *data)
{
	auto *d = (struct regmap_irq_chip_data *)irq_data_get_irq_chip_data(data);
	mutex_lock(&d->lock);
}

// Ends a batch by writing the mirrors to the device. It has no way to return an error, so failures
// are logged and the pass goes on; the mirrors keep the wanted state and the next sync tries
// again.
void regmap_irq_sync_unlock(struct irq_data *data)
{
	auto *d = (struct regmap_irq_chip_data *)irq_data_get_irq_chip_data(data);
	struct regmap *map = d->map;
	const struct regmap_irq_chip *chip = d->chip;
	int ret;

	if (chip->runtime_pm) {
		ret = pm_runtime_get_sync(map->dev);
		// A failed resume does not stop the sync. pm_runtime_get_sync raises the usage count even
		// on failure, so the put further down still balances it.
		if (ret < 0)
			dev_err(map->dev, "IRQ sync failed to resume: %d\n", ret);
	}

	// Done ahead of the mask writes, so that events latched while masked are gone before the
	// unmask lets them through.
	if (d->clear_status) {
		// Reading the status registers clears what is pending in them.
		for (int i = 0; i < chip->num_regs; i++) {
			unsigned int val;
			if (regmap_read(map, bank_reg(d, chip->status_base, i), &val))
				dev_err(map->dev, "Failed to clear the interrupt status bits\n");
		}
		d->clear_status = false;
	}

	for (int i = 0; i < chip->num_regs; i++) {
		if (chip->mask_base) {
			unsigned int reg = bank_reg(d, chip->mask_base, i);
			if (chip->mask_invert) {
				// Here a set device bit enables the event. With event bits 0x0f and mask_buf 0x05,
				// the field is written as 0x0a.
				ret = regmap_irq_update_bits(d, reg, d->mask_buf_def[i], ~d->mask_buf[i]);
			} else if (chip->unmask_base) {
				// With a separate unmask bank both banks are written: the mask bank gets the
				// complement and the unmask bank the mask itself. For event bits 0x03 and mask_buf
				// 0x01 that is 0x02 and 0x01.
				ret = regmap_irq_update_bits(d, reg, d->mask_buf_def[i], ~d->mask_buf[i]);
				if (ret < 0)
					dev_err(map->dev, "Failed to sync unmasks in %x\n", reg);
				unsigned int unmask_offset = chip->unmask_base - chip->mask_base;
				ret = regmap_irq_update_bits(d, reg + unmask_offset, d->mask_buf_def[i], d->mask_buf[i]);
			} else {
				ret = regmap_irq_update_bits(d, reg, d->mask_buf_def[i], d->mask_buf[i]);
			}
			if (ret != 0)
				dev_err(map->dev, "Failed to sync masks in %x\n", reg);
		}

		if (d->wake_buf) {
			unsigned int reg = bank_reg(d, chip->wake_base, i);
			unsigned int val = chip->wake_invert ? ~d->wake_buf[i] : d->wake_buf[i];
			ret = regmap_irq_update_bits(d, reg, d->mask_buf_def[i], val);
			if (ret != 0)
				dev_err(map->dev, "Failed to sync wakes in %x: %d\n", reg, ret);
		}

		// Masked events must not stay pending in the device.
		if (chip->init_ack_masked && d->mask_buf[i] && has_ack_bank(chip))
			regmap_irq_ack(d, i, chip->ack_invert ? ~d->mask_buf[i] : d->mask_buf[i]);
	}

	if (!chip->type_in_mask) {
		for (int i = 0; i < chip->num_type_reg; i++) {
			if (!d->type_buf_def[i])
				continue;
			// The type bank has a stride of its own, so bank_reg, which applies irq_reg_stride,
			// cannot compute this address.
			unsigned int reg = chip->type_base + (unsigned int)i * (unsigned int)map->reg_stride * d->type_reg_stride;
			unsigned int val = chip->type_invert ? ~d->type_buf[i] : d->type_buf[i];
			ret = regmap_irq_update_bits(d, reg, d->type_buf_def[i], val);
			if (ret != 0)
				dev_err(map->dev, "Failed to sync type in %x\n", reg);
		}
	}

	if (chip->runtime_pm)
		pm_runtime_put(map->dev);

	// The parent line wakes the system for as long as any event does.
	for (; d->wake_count > 0; d->wake_count--)
		irq_set_irq_wake((unsigned int)d->irq, 1);
	// Wake settings on the parent nest, so each request is passed on once: a count of -2 drops two
	// references. Both loops end at 0, so the next sync passes on only new changes.
	for (; d->wake_count < 0; d->wake_count++)
		irq_set_irq_wake((unsigned int)d->irq, 0);

	// Released last, so that no other batch can change the mirrors while they are being written
	// out.
	mutex_unlock(&d->lock);
}

void regmap_irq_enable(struct irq_data *data)
{
	auto *d = (struct regmap_irq_chip_data *)irq_data_get_irq_chip_data(data);
	const struct regmap_irq *irq_data = irq_to_regmap_irq(d, (int)data->hwirq);
	unsigned int idx = event_index(d, irq_data);
	// On chips with the trigger in the mask bank, an event with mask 0x30, falling 0x10 and rising
	// 0x20, set to falling, clears only 0x10 in mask_buf. If type_buf holds neither edge, nothing
	// is unmasked, so the type must be set before the enable.
	unsigned int mask = irq_data->mask;
	// Chips that keep the trigger in the mask bank unmask the edge bits chosen for the event.
	if (d->chip->type_in_mask && (irq_data->type.type_falling_val || irq_data->type.type_rising_val))
		mask = irq_data->mask & d->type_buf[idx];
	if (d->chip->clear_on_unmask)
		d->clear_status = true;
	d->mask_buf[idx] &= ~mask;
}

void regmap_irq_disable(struct irq_data *data)
{
	auto *d = (struct regmap_irq_chip_data *)irq_data_get_irq_chip_data(data);
	const struct regmap_irq *irq_data = irq_to_regmap_irq(d, (int)data->hwirq);
	// Sets the event's whole mask, including an edge bit that the enable may have left alone.
	d->mask_buf[event_index(d, irq_data)] |= irq_data->mask;
}

int regmap_irq_set_type(struct irq_data *data, unsigned int type)
{
	auto *d = (struct regmap_irq_chip_data *)irq_data_get_irq_chip_data(data);
	const struct regmap_irq_type *t = &irq_to_regmap_irq(d, (int)data->hwirq)->type;
	// Events of a fixed trigger accept whatever their users ask for and keep their own.
	if ((t->types_supported & type) != type)
		return 0;
	// The old trigger is cleared before the new one is added; otherwise a change from falling to
	// rising would leave both edges selected. Without a type_reg_mask, the union of the event's
	// trigger values says which bits to clear.
	unsigned int reg = t->type_reg_offset / (unsigned int)d->map->reg_stride;
	if (t->type_reg_mask)
		d->type_buf[reg] &= ~t->type_reg_mask;
	else
		d->type_buf[reg] &= ~(t->type_falling_val | t->type_rising_val | t->type_level_low_val |
				      t->type_level_high_val);
	switch (type) {
	case IRQ_TYPE_EDGE_FALLING:
		d->type_buf[reg] |= t->type_falling_val;
		break;
	case IRQ_TYPE_EDGE_RISING:
		d->type_buf[reg] |= t->type_rising_val;
		break;
	case IRQ_TYPE_EDGE_BOTH:
		d->type_buf[reg] |= t->type_falling_val | t->type_rising_val;
		break;
	case IRQ_TYPE_LEVEL_HIGH:
		d->type_buf[reg] |= t->type_level_high_val;
		break;
	case IRQ_TYPE_LEVEL_LOW:
		d->type_buf[reg] |= t->type_level_low_val;
		break;
	// IRQ_TYPE_NONE ends here: it asks for no bits, so the support check above lets it pass.
	default:
		return -EINVAL;
	}
	return 0;
}

int regmap_irq_set_wake(struct irq_data *data, unsigned int on)
{
	auto *d = (struct regmap_irq_chip_data *)irq_data_get_irq_chip_data(data);
	const struct regmap_irq *irq_data = irq_to_regmap_irq(d, (int)data->hwirq);
	unsigned int idx = event_index(d, irq_data);
	if (on) {
		if (d->wake_buf)
			d->wake_buf[idx] &= ~irq_data->mask;
		// Counted even without a wake bank, since the parent line still has to be armed for the
		// system to wake.
		d->wake_count++;
	} else {
		if (d->wake_buf)
			d->wake_buf[idx] |= irq_data->mask;
		d->wake_count--;
	}
	return 0;
}

const struct irq_chip regmap_irq_chip_template = {
	.irq_enable = regmap_irq_enable,
	.irq_disable = regmap_irq_disable,
	.irq_set_type = regmap_irq_set_type,
	.irq_set_wake = regmap_irq_set_wake,
	.irq_bus_lock = regmap_irq_lock,
	.irq_bus_sync_unlock = regmap_irq_sync_unlock,
};

// The status registers behind main status bit b.
int read_sub_irq_data(struct regmap_irq_chip_data *data, unsigned int b)
{
	const struct regmap_irq_chip *chip = data->chip;
	struct regmap *map = data->map;
	int ret = 0;
	// Without an offset table, main status bit b stands for status register b alone.
	if (!chip->sub_reg_offsets) {
		ret = regmap_read(map, bank_reg(data, chip->status_base, (int)b), &data->status_buf[b]);
	} else {
		const struct regmap_irq_sub_irq_map *subreg = &chip->sub_reg_offsets[b];
		for (unsigned int i = 0; i < subreg->num_regs && !ret; i++) {
			// The same number is added to status_base and used as the index into status_buf, so no
			// stride is applied on this path.
			unsigned int offset = subreg->offset[i];
			ret = regmap_read(map, chip->status_base + offset, &data->status_buf[offset]);
		}
	}
	return ret;
}

// Fills status_buf from the device; false when a read failed (and was logged).
bool regmap_irq_read_status(struct regmap_irq_chip_data *data)
{
	const struct regmap_irq_chip *chip = data->chip;
	struct regmap *map = data->map;
	int ret;

	if (chip->num_main_regs) {
		size_t size = (size_t)chip->num_regs * sizeof(unsigned int);
		// Registers whose main bit is clear are not read below. Without the zeroing, their entries
		// would keep the previous run's status and dispatch those events again.
		memset(data->status_buf, 0, size);
		for (int i = 0; i < chip->num_main_regs; i++) {
			ret = regmap_read(map, bank_reg(data, chip->main_status, i), &data->main_status_buf[i]);
			if (ret) {
				dev_err(map->dev, "Failed to read IRQ status %d\n", ret);
				return false;
			}
		}
		unsigned int max_main_bits =
			chip->num_main_status_bits ? chip->num_main_status_bits : (unsigned int)chip->num_regs;
		unsigned int bits = (unsigned int)map->format.val_bytes * 8;
		for (int i = 0; i < chip->num_main_regs; i++) {
			for (unsigned int b = 0; b < bits; b++) {
				if (!(data->main_status_buf[i] & (1u << b)))
					continue;
				// Numbers the main bits across registers: with 8-bit registers, bit 3 of the
				// second one is 1 * 8 + 3 = 11.
				unsigned int k = (unsigned int)i * bits + b;
				if (k >= max_main_bits)
					break;
				ret = read_sub_irq_data(data, k);
				if (ret) {
					dev_err(map->dev, "Failed to read IRQ status %d\n", ret);
					return false;
				}
			}
		}
	} else if (data->status_reg_buf) {
		// The bulk read stores values packed at the register width, so the loop below widens them
		// to the unsigned int entries the rest of the code uses.
		ret = regmap_bulk_read(map, chip->status_base, data->status_reg_buf, (size_t)chip->num_regs);
		if (ret) {
			dev_err(map->dev, "Failed to read IRQ status: %d\n", ret);
			return false;
		}
		for (int i = 0; i < chip->num_regs; i++) {
			switch (map->format.val_bytes) {
			case 1:
				data->status_buf[i] = ((u8 *)data->status_reg_buf)[i];
				break;
			case 2:
				data->status_buf[i] = ((u16 *)data->status_reg_buf)[i];
				break;
			case 4:
				data->status_buf[i] = ((u32 *)data->status_reg_buf)[i];
				break;
			default:
				BUG();
			}
		}
	} else {
		for (int i = 0; i < chip->num_regs; i++) {
			ret = regmap_read(map, bank_reg(data, chip->status_base, i), &data->status_buf[i]);
			if (ret) {
				dev_err(map->dev, "Failed to read IRQ status: %d\n", ret);
				return false;
			}
		}
	}
	return true;
}

// Reports IRQ_HANDLED only when an event was dispatched. A failed read or a status with nothing
// but masked bits gives IRQ_NONE, which lets the interrupt core notice a line that keeps firing
// for no one.
irqreturn_t regmap_irq_thread(int, void *d)
{
	auto *data = (struct regmap_irq_chip_data *)d;
	const struct regmap_irq_chip *chip = data->chip;
	struct regmap *map = data->map;
	bool handled = false;

	if (chip->handle_pre_irq)
		chip->handle_pre_irq(chip->irq_drv_data);

	if (chip->runtime_pm) {
		int ret = pm_runtime_get_sync(map->dev);
		// The usage count was raised even though the resume failed, so this path also goes through
		// exit, where the put drops it.
		if (ret < 0) {
			dev_err(map->dev, "IRQ thread failed to resume: %d\n", ret);
			goto exit;
		}
	}

	if (!regmap_irq_read_status(data))
		goto exit;

	// Acknowledge before dispatching, so that an event raised again while its handler
	// runs stays pending for the next run.
	for (int i = 0; i < chip->num_regs; i++) {
		// Masked events drop out before both the acknowledgement and the dispatch: status 0x07
		// with mask 0x05 leaves 0x02.
		data->status_buf[i] &= ~data->mask_buf[i];
		if (data->status_buf[i] && has_ack_bank(chip))
			regmap_irq_ack(data, i, data->status_buf[i]);
	}

	for (int i = 0; i < chip->num_irqs; i++) {
		if (data->status_buf[event_index(data, &chip->irqs[i])] & chip->irqs[i].mask) {
			// The index in the description is the hardware number the domain knows. The handler
			// runs in this thread and may therefore sleep.
			handle_nested_irq(irq_find_mapping(data->domain, (unsigned long)i));
			handled = true;
		}
	}

exit:
	// Failures arrive here too, so the post hook runs for each run that called the pre hook.
	if (chip->runtime_pm)
		pm_runtime_put(map->dev);
	if (chip->handle_post_irq)
		chip->handle_post_irq(chip->irq_drv_data);
	return handled ? IRQ_HANDLED : IRQ_NONE;
}

// Called by the domain when an event gets its interrupt number. The interrupt then points at this
// instance's irq_chip and data, so mappings must be gone before the instance is freed.
int regmap_irq_map(struct irq_domain *h, unsigned int virq, unsigned long)
{
	auto *data = (struct regmap_irq_chip_data *)h->host_data;
	irq_set_chip_data(virq, data);
	irq_set_chip(virq, &data->irq_chip);
	// Marks the event's handlers as running inside the parent's thread, so they get no hard
	// interrupt context of their own.
	irq_set_nested_thread(virq, true);
	irq_set_parent((int)virq, data->irq);
	irq_set_noprobe(virq);
	return 0;
}

const struct irq_domain_ops regmap_domain_ops = {
	.map = regmap_irq_map,
	.xlate = irq_domain_xlate_onetwocell,
};

// Also works on a half-built instance: it was allocated zeroed, and kfree accepts null. It leaves
// the domain and the parent line alone, so both must be gone by then.
void regmap_irq_free_data(struct regmap_irq_chip_data *d)
{
	kfree(d->type_buf);
	kfree(d->type_buf_def);
	kfree(d->wake_buf);
	kfree(d->mask_buf_def);
	kfree(d->mask_buf);
	kfree(d->status_reg_buf);
	kfree(d->status_buf);
	kfree(d->main_status_buf);
	kfree(d);
}

// The zero fill matters: mask_buf_def is built by OR-ing event masks into it.
unsigned int *alloc_regs(int n) { return (unsigned int *)kcalloc((size_t)n, sizeof(unsigned int), GFP_KERNEL); }

// The checks of a description before anything is allocated for it.
int regmap_irq_check(struct regmap *map, const struct regmap_irq_chip *chip)
{
	if (chip->num_regs <= 0)
		return -EINVAL;
	// clear_on_unmask relies on status that is cleared by reading, so it is refused together with
	// an acknowledge bank.
	if (chip->clear_on_unmask && (chip->ack_base || chip->use_ack))
		return -EINVAL;
	for (int i = 0; i < chip->num_irqs; i++) {
		// event_index divides by the stride, so the offset must be a multiple of it: with stride
		// 4, offset 6 would silently land in entry 1.
		if (chip->irqs[i].reg_offset % (unsigned int)map->reg_stride)
			return -EINVAL;
		if (chip->irqs[i].reg_offset / (unsigned int)map->reg_stride >= (unsigned int)chip->num_regs)
			return -EINVAL;
	}
	// The thread reads status register o into entry o: an offset past the bank would
	// write beyond it.
	if (chip->num_main_regs && chip->sub_reg_offsets) {
		unsigned int bits = chip->num_main_status_bits ? chip->num_main_status_bits : (unsigned int)chip->num_regs;
		for (unsigned int k = 0; k < bits; k++)
			for (unsigned int j = 0; j < chip->sub_reg_offsets[k].num_regs; j++)
				if (chip->sub_reg_offsets[k].offset[j] >= (unsigned int)chip->num_regs)
					return -EINVAL;
	}
	return 0;
}

// Registration's writes: every event masked (and acknowledged when asked), wake disabled,
// the type defaults read. Returns 0 or the error, logged.
int regmap_irq_init_hw(struct regmap_irq_chip_data *d)
{
	const struct regmap_irq_chip *chip = d->chip;
	struct regmap *map = d->map;
	int ret;

	for (int i = 0; i < chip->num_regs; i++) {
		// Set even when there is no mask bank: the thread filters with mask_buf, so events start
		// out masked in software as well.
		d->mask_buf[i] = d->mask_buf_def[i];
		if (!chip->mask_base)
			continue;
		unsigned int reg = bank_reg(d, chip->mask_base, i);
		if (chip->mask_invert)
			ret = regmap_irq_update_bits(d, reg, d->mask_buf_def[i], ~d->mask_buf[i]);
		else if (chip->unmask_base)
			ret = regmap_irq_update_bits(d, reg + (chip->unmask_base - chip->mask_base), d->mask_buf[i],
						     d->mask_buf[i]);
		else
			ret = regmap_irq_update_bits(d, reg, d->mask_buf[i], d->mask_buf[i]);
		if (ret) {
			dev_err(map->dev, "Failed to set masks in 0x%x: %d\n", reg, ret);
			return ret;
		}
		if (!chip->init_ack_masked)
			continue;
		reg = bank_reg(d, chip->status_base, i);
		ret = regmap_read(map, reg, &d->status_buf[i]);
		if (ret) {
			dev_err(map->dev, "Failed to read IRQ status: %d\n", ret);
			return ret;
		}
		// Any pending bit calls for the acknowledgement, which clears the masked ones.
		bool pending = d->status_buf[i] != 0;
		d->status_buf[i] &= d->mask_buf[i];
		if (pending && has_ack_bank(chip)) {
			ret = regmap_irq_ack(d, i, chip->ack_invert ? ~d->status_buf[i] : d->status_buf[i]);
			if (ret)
				return ret;
		}
	}

	if (d->wake_buf) {
		for (int i = 0; i < chip->num_regs; i++) {
			// Starts with wake off for each event, which is a set bit here and a 0 in the device
			// when wake_invert is given.
			d->wake_buf[i] = d->mask_buf_def[i];
			unsigned int reg = bank_reg(d, chip->wake_base, i);
			ret = regmap_irq_update_bits(d, reg, d->mask_buf_def[i], chip->wake_invert ? 0 : d->wake_buf[i]);
			if (ret) {
				dev_err(map->dev, "Failed to set masks in 0x%x: %d\n", reg, ret);
				return ret;
			}
		}
	}

	if (chip->num_type_reg && !chip->type_in_mask) {
		for (int i = 0; i < chip->num_type_reg; i++) {
			unsigned int reg = chip->type_base + (unsigned int)i * (unsigned int)map->reg_stride * d->type_reg_stride;
			ret = regmap_read(map, reg, &d->type_buf_def[i]);
			if (chip->type_invert)
				d->type_buf_def[i] = ~d->type_buf_def[i];
			if (ret) {
				dev_err(map->dev, "Failed to get type defaults at 0x%x: %d\n", reg, ret);
				return ret;
			}
		}
	}
	return 0;
}

// The managed resource holds a pointer to the instance, not the instance itself, hence the extra
// dereference.
void devm_regmap_irq_chip_release(struct device *, void *res)
{
	struct regmap_irq_chip_data *d = *(struct regmap_irq_chip_data **)res;
	regmap_del_irq_chip(d->irq, d);
}

// Compares instances by pointer, so that a device with several chips releases the right one.
int devm_regmap_irq_chip_match(struct device *, void *res, void *data)
{
	auto **r = (struct regmap_irq_chip_data **)res;
	if (!r || !*r) {
		WARN_ON(!r || !*r);
		return 0;
	}
	return *r == data;
}

} // namespace

int regmap_add_irq_chip(struct regmap *map, int irq, int irq_flags, int irq_base, const struct regmap_irq_chip *chip,
			struct regmap_irq_chip_data **data)
{
	int ret = regmap_irq_check(map, chip);
	if (ret)
		return ret;

	// A nonzero base reserves num_irqs consecutive numbers for the chip; 0 leaves the numbering to
	// the domain.
	if (irq_base) {
		irq_base = irq_alloc_descs(irq_base, 0, (unsigned int)chip->num_irqs, 0);
		if (irq_base < 0) {
			dev_warn(map->dev, "Failed to allocate IRQs: %d\n", irq_base);
			return irq_base;
		}
	}

	auto *d = (struct regmap_irq_chip_data *)kzalloc(sizeof(struct regmap_irq_chip_data), GFP_KERNEL);
	if (!d)
		return -ENOMEM;
	// Preset for the allocation failures below, which jump straight to err_alloc.
	ret = -ENOMEM;
	if (chip->num_main_regs) {
		d->main_status_buf = alloc_regs(chip->num_main_regs);
		if (!d->main_status_buf)
			goto err_alloc;
	}
	d->status_buf = alloc_regs(chip->num_regs);
	d->mask_buf = alloc_regs(chip->num_regs);
	d->mask_buf_def = alloc_regs(chip->num_regs);
	if (!d->status_buf || !d->mask_buf || !d->mask_buf_def)
		goto err_alloc;
	if (chip->wake_base) {
		d->wake_buf = alloc_regs(chip->num_regs);
		if (!d->wake_buf)
			goto err_alloc;
	}
	{
		// With the trigger in the mask bank, type_buf is indexed by mask register and needs
		// num_regs entries. The braces end this variable's scope, since C++ does not let the
		// earlier gotos jump past an initialised variable that is still in scope at the label.
		int num_type_reg = chip->type_in_mask ? chip->num_regs : chip->num_type_reg;
		if (num_type_reg) {
			d->type_buf_def = alloc_regs(num_type_reg);
			d->type_buf = alloc_regs(num_type_reg);
			if (!d->type_buf_def || !d->type_buf)
				goto err_alloc;
		}
	}

	d->irq_chip = regmap_irq_chip_template;
	d->irq_chip.name = chip->name;
	d->irq = irq;
	d->map = map;
	d->chip = chip;
	d->irq_base = irq_base;
	d->irq_reg_stride = chip->irq_reg_stride ? chip->irq_reg_stride : 1;
	d->type_reg_stride = chip->type_reg_stride ? chip->type_reg_stride : 1;

	// A map that reads many registers per transfer fetches the whole status bank at once.
	if (!map->use_single_read && map->reg_stride == 1 && d->irq_reg_stride == 1) {
		// A bulk read covers consecutive addresses, which is why both strides have to be 1.
		d->status_reg_buf = kmalloc_array((size_t)chip->num_regs, map->format.val_bytes, GFP_KERNEL);
		if (!d->status_reg_buf)
			goto err_alloc;
	}

	mutex_init(&d->lock);

	// Events that share a register are merged: masks 0x01 and 0x04 in register 0 give 0x05.
	for (int i = 0; i < chip->num_irqs; i++)
		d->mask_buf_def[event_index(d, &chip->irqs[i])] |= chip->irqs[i].mask;

	// The device is masked before the domain and the handler exist, so events left enabled earlier
	// do not fire as soon as the line is requested.
	ret = regmap_irq_init_hw(d);
	if (ret)
		goto err_alloc;

	{
		// A legacy domain ties event i to irq_base + i at once; a linear one creates a mapping
		// when it is asked for.
		struct device_node *np = map->dev ? map->dev->of_node : nullptr;
		if (irq_base)
			d->domain = irq_domain_add_legacy(np, (unsigned int)chip->num_irqs, (unsigned int)irq_base, 0,
							  &regmap_domain_ops, d);
		else
			d->domain = irq_domain_add_linear(np, (unsigned int)chip->num_irqs, &regmap_domain_ops, d);
	}
	if (!d->domain) {
		dev_err(map->dev, "Failed to create IRQ domain\n");
		ret = -ENOMEM;
		goto err_alloc;
	}

	// Requested last, because the thread may run before this call returns and uses the domain and
	// the buffers. No hard handler is given, so IRQF_ONESHOT keeps the line masked until the
	// thread ends; a level line would otherwise fire again at once.
	ret = request_threaded_irq((unsigned int)irq, nullptr, regmap_irq_thread,
				   (unsigned long)irq_flags | IRQF_ONESHOT, chip->name, d);
	if (ret != 0) {
		dev_err(map->dev, "Failed to request IRQ %d for %s: %d\n", irq, chip->name, ret);
		// The domain goes before the instance, which it holds as host_data.
		irq_domain_remove(d->domain);
		goto err_alloc;
	}

	*data = d;
	return 0;

err_alloc:
	regmap_irq_free_data(d);
	return ret;
}

void regmap_del_irq_chip(int irq, struct regmap_irq_chip_data *d)
{
	if (!d)
		return;
	// free_irq waits for a running handler thread, so afterwards nothing dispatches through the
	// domain or touches the buffers being torn down.
	free_irq((unsigned int)irq, d);
	for (int hwirq = 0; hwirq < d->chip->num_irqs; hwirq++) {
		// An entry without mask bits is a hole in the list and has no interrupt to dispose of.
		if (!d->chip->irqs[hwirq].mask)
			continue;
		unsigned int virq = irq_find_mapping(d->domain, (unsigned long)hwirq);
		if (virq)
			irq_dispose_mapping(virq);
	}
	irq_domain_remove(d->domain);
	regmap_irq_free_data(d);
}

int devm_regmap_add_irq_chip(struct device *dev, struct regmap *map, int irq, int irq_flags, int irq_base,
			     const struct regmap_irq_chip *chip, struct regmap_irq_chip_data **data)
{
	// Allocated before the chip is added, so a failure here leaves nothing to undo.
	auto **ptr = (struct regmap_irq_chip_data **)devres_alloc(devm_regmap_irq_chip_release,
								   sizeof(struct regmap_irq_chip_data *), GFP_KERNEL);
	if (!ptr)
		return -ENOMEM;
	struct regmap_irq_chip_data *d;
	int ret = regmap_add_irq_chip(map, irq, irq_flags, irq_base, chip, &d);
	if (ret < 0) {
		devres_free(ptr);
		return ret;
	}
	*ptr = d;
	// Registered only once the slot holds a working chip, so the release callback does not meet an
	// empty one.
	devres_add(dev, ptr);
	*data = d;
	return 0;
}

void devm_regmap_del_irq_chip(struct device *dev, int irq, struct regmap_irq_chip_data *data)
{
	// Checked before the release, which frees data.
	WARN_ON(irq != data->irq);
	// Runs the release callback as well, which deletes the chip. A nonzero result means no
	// matching resource was found on this device.
	int rc = devres_release(dev, devm_regmap_irq_chip_release, devm_regmap_irq_chip_match, data);
	if (rc != 0)
		WARN_ON(rc);
}

int regmap_irq_chip_get_base(struct regmap_irq_chip_data *data)
{
	// A base of 0 means the numbers are assigned on demand, so there is no range to report.
	WARN_ON(!data->irq_base);
	return data->irq_base;
}

int regmap_irq_get_virq(struct regmap_irq_chip_data *data, int irq)
{
	// An event without a bit has no interrupt.
	if (!data->chip->irqs[irq].mask)
		return -EINVAL;
	// Returns the existing mapping or creates one; 0 means that no mapping could be made.
	return (int)irq_create_mapping(data->domain, (unsigned long)irq);
}

struct irq_domain *regmap_irq_get_domain(struct regmap_irq_chip_data *data)
{
	return data ? data->domain : nullptr;
}
