// Register-map interrupt chips over a register model behind a map: the status, mask,
// acknowledge, wake and type registers are patterned before each case and every access is
// logged in order; the chip's parent line sits on an interrupt chip of the test, fired as
// the exception entry would, and the events' handlers log themselves into the same record.
#include "../../power/tests/pm_fixture.h"
#include "regmap_fixture.h"

#include <functional>
#include <set>

#include <ombri/interrupt.h>
#include <ombri/irq.h>
#include <ombri/irqdesc.h>
#include <ombri/irqdomain.h>

namespace {

using strings = std::vector<std::string>;
using devmodel_test::captured;

constexpr unsigned int MAIN = 0x08, STATUS = 0x10, MASK = 0x20, UNMASK = 0x28, ACK = 0x30, WAKE = 0x40,
		       TYPE = 0x50;

// Eight-bit registers, 0xa5 until set. Writes to the acknowledge bank clear the status
// bits written, as a write-one-to-clear device does.
struct reg_model {
	std::map<unsigned int, unsigned int> regs;
	std::vector<std::string> log;
	std::map<unsigned int, int> fail_read;
	bool to_journal = false;
	bool ack_clears = true;

	unsigned int get(unsigned int r) const
	{
		auto it = regs.find(r);
		return it == regs.end() ? 0xa5 : it->second;
	}
	void note(const char *fmt, unsigned int r, unsigned int v = 0)
	{
		char line[32];
		snprintf(line, sizeof(line), fmt, r, v);
		log.push_back(line);
		if (to_journal)
			pm_test::journal.push_back(line);
	}
	static int read(void *ctx, unsigned int reg, unsigned int *val)
	{
		auto *m = (reg_model *)ctx;
		m->note("r%02x", reg);
		auto f = m->fail_read.find(reg);
		if (f != m->fail_read.end())
			return f->second;
		*val = m->get(reg);
		return 0;
	}
	static int write(void *ctx, unsigned int reg, unsigned int val)
	{
		auto *m = (reg_model *)ctx;
		val &= 0xff;
		m->note("w%02x=%02x", reg, val);
		if (m->ack_clears && reg >= ACK && reg < ACK + 8)
			m->regs[STATUS + reg - ACK] = m->get(STATUS + reg - ACK) & ~val;
		m->regs[reg] = val;
		return 0;
	}
	strings take()
	{
		strings out = std::move(log);
		log.clear();
		return out;
	}
};

reg_model *handler_log;

irqreturn_t event_handler(int, void *cookie)
{
	handler_log->log.push_back("h" + std::to_string((long)cookie));
	return IRQ_HANDLED;
}

// The parent line's controller.
std::string parent_log;
void p_mask(struct irq_data *) { parent_log += "mask "; }
void p_unmask(struct irq_data *) { parent_log += "unmask "; }
int p_wake(struct irq_data *, unsigned int on)
{
	parent_log += on ? "wake-on " : "wake-off ";
	return 0;
}
struct irq_chip parent_chip = { .name = "PARENT", .irq_mask = p_mask, .irq_unmask = p_unmask, .irq_set_wake = p_wake };

// Events 0-2 in register 0 (bits 0, 1, 2), 3 and 4 in register 1 (bits 0 and 4), 5 has no
// bit; event 0 and 1 have trigger types in type register 0.
const struct regmap_irq events[] = {
	{ 0, 0x01, { 0, 0x03, 0x01, 0x02, 0, 0, IRQ_TYPE_EDGE_BOTH } },
	{ 0, 0x02, { 0, 0x0c, 0x04, 0x08, 0x0c, 0x00, IRQ_TYPE_EDGE_BOTH | IRQ_TYPE_LEVEL_MASK | IRQ_TYPE_PROBE } },
	{ 0, 0x04, {} },
	{ 1, 0x01, {} },
	{ 1, 0x10, {} },
	{ 1, 0x00, {} },
};

struct regmap_irq_chip base_chip()
{
	struct regmap_irq_chip c = {};
	c.name = "rmirq";
	c.status_base = STATUS;
	c.mask_base = MASK;
	c.num_regs = 2;
	c.irqs = events;
	c.num_irqs = 6;
	return c;
}

// The parent line as the exception entry delivers it, then its thread run to the end.
void fire_line(unsigned int parent)
{
	local_irq_disable();
	irq_enter();
	EXPECT_EQ(generic_handle_irq(parent), 0);
	irq_exit();
	local_irq_enable();
	synchronize_irq(parent);
}

// A device with runtime PM, its map over the model, and a parent line.
struct irq_rig {
	devmodel_test::test_bus bus{ "rmirqbus" };
	pm_test::pm_device pdev{ &bus.bus, "rmirq-dev" };
	reg_model model;
	struct regmap *map = nullptr;
	unsigned int parent = 0;
	struct regmap_irq_chip chip = base_chip();
	struct regmap_irq_chip_data *data = nullptr;
	std::vector<unsigned int> requested;

	explicit irq_rig(int reg_stride = 1)
	{
		handler_log = &model;
		struct regmap_config c = {};
		c.reg_bits = 8;
		c.val_bits = 8;
		c.reg_stride = reg_stride;
		c.reg_read = reg_model::read;
		c.reg_write = reg_model::write;
		map = regmap_init(pdev.dev, nullptr, &model, &c);
		EXPECT_FALSE(IS_ERR(map));
		int n = irq_alloc_desc_from(1, 0);
		EXPECT_GT(n, 0);
		parent = (unsigned int)n;
		irq_set_chip_and_handler(parent, &parent_chip, handle_level_irq);
		parent_log.clear();
	}
	~irq_rig()
	{
		for (unsigned int v : requested)
			free_irq(v, (void *)(long)hwirq_of(v));
		if (data)
			regmap_del_irq_chip((int)parent, data);
		irq_free_desc(parent);
		if (map)
			regmap_exit(map);
	}
	int add() { return regmap_add_irq_chip(map, (int)parent, 0, 0, &chip, &data); }
	long hwirq_of(unsigned int virq) { return (long)irq_get_irq_data(virq)->hwirq; }
	unsigned int request(int hwirq)
	{
		int virq = regmap_irq_get_virq(data, hwirq);
		EXPECT_GT(virq, 0);
		EXPECT_EQ(request_threaded_irq((unsigned int)virq, nullptr, event_handler, IRQF_ONESHOT, "ev",
					       (void *)(long)hwirq),
			  0);
		requested.push_back((unsigned int)virq);
		return (unsigned int)virq;
	}
	void fire() { fire_line(parent); }
	struct irq_data *event(int hwirq) { return irq_get_irq_data((unsigned int)regmap_irq_get_virq(data, hwirq)); }
};

TEST(RegmapIrq, RefusedDescriptions)
{
	struct row {
		const char *what;
		int stride;
		std::function<void(struct regmap_irq_chip &)> change;
	} rows[] = {
		{ "no registers", 1, [](struct regmap_irq_chip &c) { c.num_regs = 0; } },
		{ "negative registers", 1, [](struct regmap_irq_chip &c) { c.num_regs = -1; } },
		{ "clear on unmask with an ack bank", 1,
		  [](struct regmap_irq_chip &c) {
			  c.clear_on_unmask = true;
			  c.ack_base = ACK;
		  } },
		{ "clear on unmask with use_ack", 1,
		  [](struct regmap_irq_chip &c) {
			  c.clear_on_unmask = true;
			  c.use_ack = true;
		  } },
		{ "offset past the bank", 1, [](struct regmap_irq_chip &c) { c.num_regs = 1; } },
		{ "offset off the stride", 2, [](struct regmap_irq_chip &) {} },
		{ "sub-register past the bank", 1,
		  [](struct regmap_irq_chip &c) {
			  static unsigned int past[] = { 2 };
			  static struct regmap_irq_sub_irq_map subs[] = { { 1, past } };
			  c.main_status = MAIN;
			  c.num_main_regs = 1;
			  c.num_main_status_bits = 1;
			  c.sub_reg_offsets = subs;
		  } },
	};
	pm_test::run([&] {
		for (const row &r : rows) {
			SCOPED_TRACE(r.what);
			irq_rig rig(r.stride);
			r.change(rig.chip);
			EXPECT_EQ(rig.add(), -EINVAL);
			EXPECT_EQ(rig.data, nullptr);
			EXPECT_TRUE(rig.model.take().empty());
			EXPECT_EQ(irq_to_desc(rig.parent)->action, nullptr);
		}
		// The same description on stride 2 with even offsets is taken.
		static const struct regmap_irq even[] = { { 0, 0x01, {} }, { 2, 0x01, {} } };
		irq_rig rig(2);
		rig.chip.irqs = even;
		rig.chip.num_irqs = 2;
		rig.model.regs[MASK] = 0;
		rig.model.regs[MASK + 2] = 0;
		EXPECT_EQ(rig.add(), 0);
		EXPECT_EQ(rig.model.take(), (strings{ "r20", "w20=01", "r22", "w22=01" }));
	});
}

// Registration masks every used bit (and only those), with the bank's sense, and disables
// wake-up; the mask pattern 0xa5 shows which bits were written.
TEST(RegmapIrq, RegistrationMasksAndDisablesWake)
{
	struct row {
		const char *what;
		std::function<void(struct regmap_irq_chip &)> change;
		unsigned int pattern;
		strings log;
	} rows[] = {
		{ "mask bank", [](struct regmap_irq_chip &) {}, 0xa5, { "r20", "w20=a7", "r21", "w21=b5" } },
		{ "inverted mask bank", [](struct regmap_irq_chip &c) { c.mask_invert = true; }, 0xa5,
		  { "r20", "w20=a0", "r21", "w21=a4" } },
		{ "unmask bank", [](struct regmap_irq_chip &c) { c.unmask_base = UNMASK; }, 0xa5,
		  { "r28", "w28=a7", "r29", "w29=b5" } },
		{ "unchanged bits are not written", [](struct regmap_irq_chip &) {}, 0xff, { "r20", "r21" } },
		{ "write-only bank", [](struct regmap_irq_chip &c) { c.mask_writeonly = true; }, 0xff,
		  { "r20", "w20=ff", "r21", "w21=ff" } },
		{ "wake bank",
		  [](struct regmap_irq_chip &c) {
			  c.mask_base = 0;
			  c.wake_base = WAKE;
		  },
		  0xa5, { "r40", "w40=a7", "r41", "w41=b5" } },
		{ "inverted wake bank",
		  [](struct regmap_irq_chip &c) {
			  c.mask_base = 0;
			  c.wake_base = WAKE;
			  c.wake_invert = true;
		  },
		  0xa5, { "r40", "w40=a0", "r41", "w41=a4" } },
	};
	pm_test::run([&] {
		for (const row &r : rows) {
			SCOPED_TRACE(r.what);
			irq_rig rig;
			for (unsigned int reg : { MASK, MASK + 1, UNMASK, UNMASK + 1, WAKE, WAKE + 1 })
				rig.model.regs[reg] = r.pattern;
			r.change(rig.chip);
			ASSERT_EQ(rig.add(), 0);
			EXPECT_EQ(rig.model.take(), r.log);
			EXPECT_NE(irq_to_desc(rig.parent)->action, nullptr);
			EXPECT_STREQ(irq_to_desc(rig.parent)->action->name, "rmirq");
		}
	});
}

// Pending events are acknowledged at registration when masked ones must not stay pending:
// status 0x0d of which 0x07 are events' bits is acknowledged with 0x05.
TEST(RegmapIrq, RegistrationAcknowledgesMaskedPendingEvents)
{
	struct row {
		const char *what;
		bool ack_invert, clear_ack;
		strings log;
	} rows[] = {
		{ "ack", false, false, { "r20", "w20=a7", "r10", "w30=05", "r21", "w21=b5", "r11" } },
		{ "inverted ack", true, false, { "r20", "w20=a7", "r10", "w30=fa", "r21", "w21=b5", "r11" } },
		{ "ack then clear", false, true, { "r20", "w20=a7", "r10", "w30=05", "w30=00", "r21", "w21=b5", "r11" } },
	};
	pm_test::run([&] {
		for (const row &r : rows) {
			SCOPED_TRACE(r.what);
			irq_rig rig;
			rig.model.ack_clears = false;
			rig.model.regs[STATUS] = 0x0d;
			rig.model.regs[STATUS + 1] = 0x00;
			rig.chip.init_ack_masked = true;
			rig.chip.ack_base = ACK;
			rig.chip.ack_invert = r.ack_invert;
			rig.chip.clear_ack = r.clear_ack;
			ASSERT_EQ(rig.add(), 0);
			EXPECT_EQ(rig.model.take(), r.log);
		}
	});
}

// What the sync-unlock after unmasking event 0 writes, bank by bank, for each way a chip
// describes its banks.
TEST(RegmapIrq, SyncUnlockWritesEachBank)
{
	struct row {
		const char *what;
		std::function<void(struct regmap_irq_chip &)> change;
		strings log;
	} rows[] = {
		{ "mask bank", [](struct regmap_irq_chip &) {}, { "r20", "w20=a6", "r21", "w21=b5" } },
		{ "inverted mask bank", [](struct regmap_irq_chip &c) { c.mask_invert = true; }, { "r20", "w20=a1", "r21", "w21=a4" } },
		{ "mask and unmask banks", [](struct regmap_irq_chip &c) { c.unmask_base = UNMASK; },
		  { "r20", "w20=a1", "r28", "w28=a6", "r21", "w21=a4", "r29" } },
		{ "clear on unmask", [](struct regmap_irq_chip &c) { c.clear_on_unmask = true; },
		  { "r10", "r11", "r20", "w20=a6", "r21", "w21=b5" } },
		{ "masked events acknowledged",
		  [](struct regmap_irq_chip &c) {
			  c.init_ack_masked = true;
			  c.ack_base = ACK;
			  c.clear_ack = true;
		  },
		  { "r20", "w20=a6", "w30=06", "w30=00", "r21", "w21=b5", "w31=11", "w31=00" } },
		{ "wake bank follows", [](struct regmap_irq_chip &c) { c.wake_base = WAKE; },
		  { "r20", "w20=a6", "r40", "r21", "w21=b5", "r41" } },
	};
	pm_test::run([&] {
		for (const row &r : rows) {
			SCOPED_TRACE(r.what);
			irq_rig rig;
			rig.model.ack_clears = false;
			r.change(rig.chip);
			ASSERT_EQ(rig.add(), 0);
			// The mask bank patterned again after registration, so that the sync shows.
			for (unsigned int reg : { MASK, MASK + 1 })
				rig.model.regs[reg] = 0xa5;
			if (rig.chip.init_ack_masked)
				rig.model.regs[STATUS] = rig.model.regs[STATUS + 1] = 0;
			rig.model.take();
			rig.request(0);
			EXPECT_EQ(rig.model.take(), r.log);
		}
	});
}

// Chips that keep the trigger in the mask bank unmask the edge their event was set to.
TEST(RegmapIrq, TypeInMaskUnmasksTheChosenEdge)
{
	static const struct regmap_irq edges[] = {
		{ 0, 0x03, { 0, 0x03, 0x01, 0x02, 0, 0, IRQ_TYPE_EDGE_BOTH } },
	};
	pm_test::run([] {
		irq_rig rig;
		rig.chip.irqs = edges;
		rig.chip.num_irqs = 1;
		rig.chip.num_regs = 1;
		rig.chip.type_in_mask = true;
		rig.model.regs[MASK] = 0x00;
		ASSERT_EQ(rig.add(), 0);
		EXPECT_EQ(rig.model.get(MASK), 0x03u);
		unsigned int v = (unsigned int)regmap_irq_get_virq(rig.data, 0);
		EXPECT_EQ(irq_set_irq_type(v, IRQ_TYPE_EDGE_FALLING), 0);
		rig.request(0);
		EXPECT_EQ(rig.model.get(MASK), 0x01u) << "the falling edge's bit unmasked";
	});
}

int pre_irq(void *data)
{
	((reg_model *)data)->log.push_back("pre");
	return 0;
}
int post_irq(void *data)
{
	((reg_model *)data)->log.push_back("post");
	return 0;
}

// The thread reads the status, drops masked bits, acknowledges what is left and only then
// runs the handlers; a masked event's bit is neither acknowledged nor dispatched.
TEST(RegmapIrq, ThreadAcknowledgesThenDispatches)
{
	pm_test::run([] {
		irq_rig rig;
		rig.chip.ack_base = ACK;
		rig.chip.clear_ack = true;
		rig.chip.handle_pre_irq = pre_irq;
		rig.chip.handle_post_irq = post_irq;
		rig.chip.irq_drv_data = &rig.model;
		ASSERT_EQ(rig.add(), 0);
		unsigned int v0 = rig.request(0);
		rig.request(1);
		rig.request(3);
		rig.model.take();
		EXPECT_EQ(rig.model.get(MASK), 0xa4u) << "events 0 and 1 unmasked";
		EXPECT_EQ(rig.model.get(MASK + 1), 0xb4u);

		rig.model.regs[STATUS] = 0x07;
		rig.model.regs[STATUS + 1] = 0x11;
		parent_log.clear();
		rig.fire();
		EXPECT_EQ(rig.model.take(), (strings{ "pre", "r10", "r11", "w30=03", "w30=00", "w31=01", "w31=00", "h0", "h1",
						      "h3", "post" }));
		EXPECT_EQ(parent_log, "mask unmask ");

		disable_irq(v0);
		rig.model.take();
		rig.model.regs[STATUS] = 0x07;
		rig.fire();
		EXPECT_EQ(rig.model.take(), (strings{ "pre", "r10", "r11", "w30=02", "w30=00", "h1", "post" }));
		enable_irq(v0);
	});
}

// With main status registers only the status registers behind set main bits are read.
TEST(RegmapIrq, MainStatusSelectsTheBanks)
{
	static const struct regmap_irq four[] = { { 0, 0x01, {} }, { 1, 0x01, {} }, { 2, 0x01, {} }, { 3, 0x01, {} } };
	static unsigned int bit0[] = { 0, 1 }, bit1[] = { 3 };
	static struct regmap_irq_sub_irq_map subs[] = { { 2, bit0 }, { 1, bit1 } };
	struct row {
		const char *what;
		unsigned int main;
		struct regmap_irq_sub_irq_map *sub;
		unsigned int main_bits;
		strings log;
	} rows[] = {
		{ "bit k is register k", 0x05, nullptr, 0, { "r08", "r10", "r12", "h0", "h2" } },
		{ "bits past the banks are ignored", 0xff, nullptr, 0, { "r08", "r10", "r11", "r12", "r13", "h0", "h1", "h2", "h3" } },
		{ "as many bits as the chip has", 0xff, nullptr, 2, { "r08", "r10", "r11", "h0", "h1" } },
		{ "sub-register lists", 0x02, subs, 2, { "r08", "r13", "h3" } },
		{ "both lists", 0x03, subs, 2, { "r08", "r10", "r11", "r13", "h0", "h1", "h3" } },
	};
	pm_test::run([&] {
		for (const row &r : rows) {
			SCOPED_TRACE(r.what);
			irq_rig rig;
			rig.chip.irqs = four;
			rig.chip.num_irqs = 4;
			rig.chip.num_regs = 4;
			rig.chip.mask_base = 0;
			rig.chip.main_status = MAIN;
			rig.chip.num_main_regs = 1;
			rig.chip.sub_reg_offsets = r.sub;
			rig.chip.num_main_status_bits = r.main_bits;
			ASSERT_EQ(rig.add(), 0);
			for (int i = 0; i < 4; i++)
				rig.request(i);
			rig.model.regs[MAIN] = r.main;
			for (unsigned int i = 0; i < 4; i++)
				rig.model.regs[STATUS + i] = 0x01;
			rig.model.take();
			rig.fire();
			EXPECT_EQ(rig.model.take(), r.log);
		}
	});
}

// A map that reads many registers per transfer fetches the status bank in one read; one
// limited to single reads asks for each register.
TEST(RegmapIrq, StatusBankInOneBulkRead)
{
	pm_test::run([] {
		for (bool single : { false, true }) {
			SCOPED_TRACE(single ? "single reads" : "bulk");
			reg_model unused;
			handler_log = &unused;
			regmap_test::rec_bus bus(1, 1);
			struct regmap_config c = {};
			c.reg_bits = 8;
			c.val_bits = 8;
			c.use_single_read = single;
			struct regmap *map = regmap_init(nullptr, &bus.bus, &bus, &c);
			ASSERT_FALSE(IS_ERR(map));
			int parent = irq_alloc_desc_from(1, 0);
			ASSERT_GT(parent, 0);
			irq_set_chip_and_handler((unsigned int)parent, &parent_chip, handle_level_irq);
			static const struct regmap_irq three[] = { { 0, 0x01, {} }, { 1, 0x01, {} }, { 2, 0x80, {} } };
			struct regmap_irq_chip chip = base_chip();
			chip.irqs = three;
			chip.num_irqs = 3;
			chip.num_regs = 3;
			chip.mask_base = 0;
			struct regmap_irq_chip_data *data;
			ASSERT_EQ(regmap_add_irq_chip(map, parent, 0, 0, &chip, &data), 0);
			unsigned int v2 = (unsigned int)regmap_irq_get_virq(data, 2);
			ASSERT_EQ(request_threaded_irq(v2, nullptr, event_handler, IRQF_ONESHOT, "ev", (void *)2L), 0);
			bus.set(0x12, 0x80);
			bus.take();
			fire_line((unsigned int)parent);
			EXPECT_EQ(bus.take(), single ? (strings{ "r:10/1", "r:11/1", "r:12/1" }) : strings{ "r:10/3" });
			EXPECT_EQ(unused.take(), strings{ "h2" });
			free_irq(v2, (void *)2L);
			regmap_del_irq_chip(parent, data);
			irq_free_desc((unsigned int)parent);
			regmap_exit(map);
		}
	});
}

// Trigger types change the type bank at the sync-unlock; a type the event does not support
// changes nothing and is no error, one it supports but no value names is -EINVAL.
TEST(RegmapIrq, TriggerTypes)
{
	struct row {
		const char *what;
		int hwirq;
		unsigned int type;
		int ret;
		unsigned int reg;
	} rows[] = {
		{ "rising", 0, IRQ_TYPE_EDGE_RISING, 0, 0x01 },
		{ "falling", 0, IRQ_TYPE_EDGE_FALLING, 0, 0x02 },
		{ "both edges", 0, IRQ_TYPE_EDGE_BOTH, 0, 0x03 },
		{ "level on an edge-only event", 0, IRQ_TYPE_LEVEL_HIGH, 0, 0x03 },
		{ "level low", 1, IRQ_TYPE_LEVEL_LOW, 0, 0x0f },
		{ "level high, value 0", 1, IRQ_TYPE_LEVEL_HIGH, 0, 0x03 },
		{ "rising on the second", 1, IRQ_TYPE_EDGE_RISING, 0, 0x07 },
		{ "supported, unhandled", 1, IRQ_TYPE_PROBE, -EINVAL, 0x03 },
	};
	pm_test::run([&] {
		irq_rig rig;
		rig.model.regs[TYPE] = 0xff;
		rig.chip.type_base = TYPE;
		rig.chip.num_type_reg = 1;
		ASSERT_EQ(rig.add(), 0);
		EXPECT_EQ(rig.model.take(), (strings{ "r20", "w20=a7", "r21", "w21=b5", "r50" }));
		for (const row &r : rows) {
			SCOPED_TRACE(r.what);
			struct irq_data *d = rig.event(r.hwirq);
			d->chip->irq_bus_lock(d);
			EXPECT_EQ(d->chip->irq_set_type(d, r.type), r.ret);
			d->chip->irq_bus_sync_unlock(d);
			EXPECT_EQ(rig.model.get(TYPE), r.reg);
		}
		// Through the interrupt core.
		EXPECT_EQ(irq_set_irq_type((unsigned int)regmap_irq_get_virq(rig.data, 0), IRQ_TYPE_EDGE_FALLING), 0);
		EXPECT_EQ(rig.model.get(TYPE), 0x02u);
	});
}

// Wake changes are counted under the bus lock and reach the parent line once at the unlock.
TEST(RegmapIrq, WakeBatchedAtTheUnlock)
{
	pm_test::run([] {
		irq_rig rig;
		rig.chip.wake_base = WAKE;
		ASSERT_EQ(rig.add(), 0);
		rig.request(0);
		rig.request(1);
		rig.model.take();
		parent_log.clear();
		struct irq_data *d0 = rig.event(0), *d1 = rig.event(1);
		d0->chip->irq_bus_lock(d0);
		d0->chip->irq_set_wake(d0, 1);
		d1->chip->irq_set_wake(d1, 1);
		d0->chip->irq_set_wake(d0, 0);
		d0->chip->irq_bus_sync_unlock(d0);
		EXPECT_EQ(parent_log, "wake-on ");
		EXPECT_EQ(rig.model.get(WAKE), 0xa5u) << "event 1's wake bit cleared (enabled), 0 and 2 set";
		parent_log.clear();
		d1->chip->irq_bus_lock(d1);
		d1->chip->irq_set_wake(d1, 0);
		d1->chip->irq_bus_sync_unlock(d1);
		EXPECT_EQ(parent_log, "wake-off ");
		EXPECT_EQ(rig.model.get(WAKE), 0xa7u);
	});
}

TEST(RegmapIrq, EventNumbersAndDomains)
{
	pm_test::run([] {
		{
			irq_rig rig;
			ASSERT_EQ(rig.add(), 0);
			EXPECT_EQ(regmap_irq_get_virq(rig.data, 5), -EINVAL) << "no bit";
			int v = regmap_irq_get_virq(rig.data, 4);
			EXPECT_GT(v, 0);
			EXPECT_EQ((unsigned int)v, irq_find_mapping(regmap_irq_get_domain(rig.data), 4));
			EXPECT_EQ(regmap_irq_get_virq(rig.data, 4), v) << "the same mapping again";
			EXPECT_EQ(regmap_irq_get_domain(nullptr), nullptr);
		}
		{
			irq_rig rig;
			// Fixed numbers: a legacy domain from the base on.
			ASSERT_EQ(regmap_add_irq_chip(rig.map, (int)rig.parent, 0, 56, &rig.chip, &rig.data), 0);
			EXPECT_EQ(regmap_irq_chip_get_base(rig.data), 56);
			EXPECT_EQ(regmap_irq_get_virq(rig.data, 3), 59);
			regmap_del_irq_chip((int)rig.parent, rig.data);
			rig.data = nullptr;
			irq_free_descs(56, 6);
		}
		{
			// Managed: removed on request, or with the device's resources.
			irq_rig rig;
			struct regmap_irq_chip_data *d = nullptr;
			ASSERT_EQ(devm_regmap_add_irq_chip(rig.pdev.dev, rig.map, (int)rig.parent, 0, 0, &rig.chip, &d), 0);
			EXPECT_NE(irq_to_desc(rig.parent)->action, nullptr);
			devm_regmap_del_irq_chip(rig.pdev.dev, (int)rig.parent, d);
			EXPECT_EQ(irq_to_desc(rig.parent)->action, nullptr);
			ASSERT_EQ(devm_regmap_add_irq_chip(rig.pdev.dev, rig.map, (int)rig.parent, 0, 0, &rig.chip, &d), 0);
			regmap_exit(rig.map);
			rig.map = nullptr;
			devres_drain_device(rig.pdev.dev);
			EXPECT_EQ(irq_to_desc(rig.parent)->action, nullptr);
		}
	});
}

// A chip under runtime PM resumes the map's device before the handler's reads and lets it
// idle afterwards.
TEST(RegmapIrq, RuntimePmAroundTheThread)
{
	pm_test::run([] {
		irq_rig rig;
		rig.chip.runtime_pm = true;
		rig.pdev.suspended_enabled();
		ASSERT_EQ(rig.add(), 0);
		rig.request(0);
		pm_test::pass_ms(1);
		pm_test::journal.clear();
		rig.model.to_journal = true;
		rig.model.regs[STATUS] = 0x01;
		rig.model.regs[STATUS + 1] = 0x00;
		rig.fire();
		pm_test::pass_ms(1);
		EXPECT_EQ(pm_test::joined(), "resume rmirq-dev, r10, r11, suspend rmirq-dev");
		EXPECT_EQ(rig.model.log.back(), "h0");
		rig.model.to_journal = false;
	});
}

// A failed status read dispatches nothing and acknowledges nothing: the events stay
// pending and the next run of the parent line handles them.
TEST(RegmapIrq, FailedStatusReadLeavesEventsPending)
{
	pm_test::run([] {
		irq_rig rig;
		rig.chip.ack_base = ACK;
		ASSERT_EQ(rig.add(), 0);
		rig.request(0);
		rig.request(3);
		rig.model.regs[STATUS] = 0x01;
		rig.model.regs[STATUS + 1] = 0x01;
		rig.model.fail_read[STATUS + 1] = -EIO;
		rig.model.take();
		std::string log = captured([&] { rig.fire(); });
		EXPECT_NE(log.find("Failed to read IRQ status: -5\n"), std::string::npos) << log;
		EXPECT_EQ(rig.model.take(), (strings{ "r10", "r11" }));
		EXPECT_EQ(rig.model.get(STATUS), 0x01u);
		rig.model.fail_read.clear();
		rig.fire();
		EXPECT_EQ(rig.model.take(), (strings{ "r10", "r11", "w30=01", "w31=01", "h0", "h3" }));
		EXPECT_EQ(rig.model.get(STATUS), 0x00u);
	});
}

} // namespace
