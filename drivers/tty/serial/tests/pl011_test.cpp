// The PL011 driver on the host: PrimeCells of each vendor found in a tree made by dtc,
// probed by the real AMBA bus, each over a register model that traps its window (a receive
// FIFO behind the data register, flags and masked status computed from it, every write
// logged); lines opened through their device nodes as open(2) opens them, interrupts
// delivered through the interrupt core.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../../../of/tests/of_fixture.h"
#include "../../tests/tty_open_fixture.h"
#include "../amba-pl011.h"

#include <asm/io.h>
#include <asm/ioremap.h>
#include <ombri/amba/bus.h>
#include <ombri/amba/serial.h>
#include <ombri/clk.h>
#include <ombri/dmaengine.h>
#include <ombri/jiffies.h>
#include <ombri/hardirq.h>
#include <ombri/interrupt.h>
#include <ombri/irq.h>
#include <ombri/irqdesc.h>
#include <ombri/of_fdt.h>
#include <ombri/of_platform.h>
#include <ombri/platform_device.h>
#include <uapi/ombri/ioctls.h>

namespace {

using namespace tty_open_test;

// Where a vendor's model keeps the registers that behave.
struct layout {
	unsigned int dr, fr, imsc, mis;
};
constexpr layout std_layout = {0x00, 0x18, 0x38, 0x40};
constexpr layout zte_layout = {0x04, 0x14, 0x40, 0x48};

// A UART's window: every register starts as a pattern, so one the driver forgets to write
// shows; the data register pops a receive FIFO and records what is sent; the flag register
// says whether the FIFO is empty; the masked status is receive pending (with its timeout)
// and an always-ready transmitter, under the mask last written.
struct uart_model {
	host_mmio_trap trap = {};
	alignas(4096) u8 window[4096];
	layout at;
	u32 regs[1024];
	std::deque<u32> rx;
	bool rt_once = false; // a receive timeout, seen by one read of the status
	std::string tx;
	std::vector<std::pair<unsigned int, u32>> writes;

	uart_model(phys_addr_t phys, layout l) : at(l)
	{
		for (u32 &r : regs)
			r = 0xa5a5;
		host_ioremap_model(phys, sizeof(window), window);
		trap.base = window;
		trap.size = sizeof(window);
		trap.read = [](host_mmio_trap *t, unsigned long off, unsigned int) {
			return container_of(t, uart_model, trap)->read((unsigned int)off);
		};
		trap.write = [](host_mmio_trap *t, unsigned long off, u32 v, unsigned int) {
			container_of(t, uart_model, trap)->write((unsigned int)off, v);
		};
		host_mmio_trap_add(&trap);
	}
	u32 read(unsigned int off)
	{
		if (off == at.dr) {
			if (rx.empty())
				return 0;
			u32 v = rx.front();
			rx.pop_front();
			return v;
		}
		if (off == at.fr)
			return (rx.empty() ? UART01x_FR_RXFE : 0) | UART011_FR_TXFE;
		if (off == at.mis) {
			u32 raw = UART011_TXIS | (rx.empty() ? 0 : UART011_RXIS | UART011_RTIS);
			if (rt_once) {
				raw |= UART011_RTIS;
				rt_once = false;
			}
			return raw & regs[at.imsc / 4];
		}
		return regs[off / 4];
	}
	void write(unsigned int off, u32 v)
	{
		writes.emplace_back(off, v);
		if (off == at.dr)
			tx += (char)(v & 0xff);
		else
			regs[off / 4] = v;
	}
	u32 reg(unsigned int off) const { return regs[off / 4]; }
	bool written(unsigned int off) const
	{
		for (const auto &w : writes)
			if (w.first == off)
				return true;
		return false;
	}
};

// The models of the tree's four cells, live for the whole process as the devices are.
uart_model *models[4];
constexpr phys_addr_t cell_base = 0x9100000;

// An interrupt line of the test's own for each port, delivered as the exception entry does.
void fire(unsigned int irq)
{
	local_irq_disable();
	irq_enter();
	EXPECT_EQ(generic_handle_irq(irq), 0);
	irq_exit();
	local_irq_enable();
}

unsigned int test_irq()
{
	int n = irq_alloc_desc_from(1, 0);
	EXPECT_GT(n, 0);
	irq_set_chip_and_handler((unsigned int)n, &dummy_irq_chip, handle_simple_irq);
	return (unsigned int)n;
}

void *alias_alloc(u64 size, u64) { return kzalloc((size_t)size, GFP_KERNEL); }

std::string probe_log;

// The tree unflattened and populated once, as the start-up does, with the driver
// registered by its initcall first.
void cells_up()
{
	static bool up;
	if (up)
		return;
	up = true;
	tty_core_up();
	static std::vector<char> blob = of_test::load_dtb("pl011");
	struct device_node *root;
	ASSERT_NE(of_fdt_unflatten_tree((const unsigned long *)blob.data(), nullptr, &root), nullptr);
	of_root = root;
	of_alias_scan(alias_alloc);
	const layout layouts[4] = {std_layout, std_layout, std_layout, zte_layout};
	for (int i = 0; i < 4; i++)
		models[i] = new uart_model(cell_base + 0x1000 * (phys_addr_t)i, layouts[i]);
	of_clk_init(nullptr);
	// The DMA engine's start-up steps, as the architecture initcalls run them.
	ASSERT_EQ(dma_channel_table_init(), 0);
	ASSERT_EQ(dma_bus_init(), 0);
	probe_log = devmodel_test::captured([] {
		ASSERT_EQ(pl011_init(), 0);
		EXPECT_EQ(of_platform_default_populate_start(), 0);
	});
	for (struct pl011_port *uap : pl011_ports)
		if (uap)
			uap->port.irq = test_irq();
}

struct pl011_port *port_at(phys_addr_t base)
{
	for (struct pl011_port *uap : pl011_ports)
		if (uap && uap->port.mapbase == base)
			return uap;
	return nullptr;
}

struct file *open_line(nodes &fs, struct pl011_port *uap)
{
	std::string name = "ttyAMA" + std::to_string(uap->port.line);
	return fs.open(name.c_str(), MKDEV(SERIAL_AMBA_MAJOR, SERIAL_AMBA_MINOR + uap->port.line), O_RDWR | O_NONBLOCK);
}

// Raw input, so a read returns what arrived without waiting for a line.
void make_raw(struct file *f)
{
	struct tty_struct *t = file_tty(f);
	down_write(&t->termios_rwsem);
	t->termios.c_lflag &= ~(ICANON | ECHO);
	t->termios.c_oflag &= ~OPOST;
	up_write(&t->termios_rwsem);
	tty_set_termios(t, &t->termios);
}

TEST(Pl011, VendorsLayoutsFifosAndLines)
{
	devmodel_test::run([] {
		cells_up();
		static const struct {
			int cell;
			const char *type;
			unsigned int fifosize;
			unsigned int line;
		} cases[] = {
			// Revision 2 keeps the 16-entry FIFO; 32 entries come with revision 3.
			{0, "PL011 rev2", 16, 0},
			{1, "PL011 rev3", 32, 1},
			// The "serial3" alias places the ST cell; the others take free slots in order.
			{2, "PL011 rev3", 64, 3},
			{3, "PL011 rev1", 16, 2},
		};
		nodes fs;
		for (const auto &c : cases) {
			SCOPED_TRACE(c.type);
			uart_model &m = *models[c.cell];
			struct pl011_port *uap = port_at(cell_base + 0x1000 * (phys_addr_t)c.cell);
			ASSERT_NE(uap, nullptr);
			EXPECT_STREQ(uap->type, c.type);
			EXPECT_EQ(uap->fifosize, c.fifosize);
			EXPECT_EQ(uap->port.line, c.line);

			struct file *f = open_line(fs, uap);
			ASSERT_FALSE(IS_ERR(f)) << PTR_ERR(f);
			make_raw(f);
			// Line 0 is also the console, which has written the log so far.
			m.tx.clear();
			EXPECT_EQ(kernel_write(f, "hi", 2, &f->f_pos), 2);
			EXPECT_EQ(m.tx, "hi") << "sent through the vendor's data register";

			m.rx = {'o', 'k'};
			fire(uap->port.irq);
			settle_lines();
			flush_work(&uap->port.state->port.buf.work);
			char buf[8] = {};
			EXPECT_EQ(kernel_read(f, buf, sizeof(buf), &f->f_pos), 2);
			EXPECT_STREQ(buf, "ok") << "read through the vendor's data and flag registers";
			EXPECT_TRUE(m.rx.empty());
			fput(f);
			settle_lines();
			m.tx.clear();
		}
		EXPECT_NE(probe_log.find("Serial: AMBA PL011 UART driver"), std::string::npos) << probe_log;
	});
}

// The divisor is in 64ths of the bit clock: IBRD holds the whole part, FBRD six bits.
TEST(Pl011, DivisorsAndOversampling)
{
	devmodel_test::run([] {
		cells_up();
		static const struct {
			int cell;
			unsigned int baud;
			unsigned int ibrd, fbrd;
			bool ovsfact;
		} cases[] = {
			// ARM at 24 MHz: 24e6 * 4 / 115200 = 833.3 -> 833 = 13 * 64 + 1.
			{0, 115200, 13, 1, false},
			// ST at 48 MHz, 16 samples a bit up to 3 Mbaud: 64, one less at 3 Mbaud.
			{2, 2999999, 1, 0, false},
			{2, 3000000, 0, 63, false},
			// From 3.25 Mbaud it samples 8 times: 48e6 * 8 / 3.25e6 = 118.2, unchanged at
			// the edge, two less above it.
			{2, 3250000, 1, 54, true},
			{2, 4000000, 1, 30, true},
		};
		for (const auto &c : cases) {
			SCOPED_TRACE(c.baud);
			uart_model &m = *models[c.cell];
			struct pl011_port *uap = port_at(cell_base + 0x1000 * (phys_addr_t)c.cell);
			ASSERT_NE(uap, nullptr);
			uap->port.uartclk = c.cell == 2 ? 48000000 : 24000000;
			m.regs[0x24 / 4] = m.regs[0x28 / 4] = 0xa5a5;
			struct ktermios t = {};
			t.c_cflag = BOTHER | CS8 | CREAD | CLOCAL;
			t.c_ispeed = t.c_ospeed = c.baud;
			uap->port.ops->set_termios(&uap->port, &t, nullptr);
			EXPECT_EQ(m.reg(0x24), c.ibrd);
			EXPECT_EQ(m.reg(0x28), c.fbrd);
			EXPECT_EQ(!!(m.reg(0x30) & ST_UART011_CR_OVSFACT), c.ovsfact);
		}
	});
}

// A generic UART's line is the firmware's: whatever is asked, it reports 8N1 at its rate
// and writes no line register.
TEST(Pl011, SbsaReportsItsFixedLine)
{
	devmodel_test::run([] {
		cells_up();
		static uart_model m(0x9200000, std_layout);
		struct resource res[2] = {};
		res[0].start = 0x9200000;
		res[0].end = 0x9200fff;
		res[0].flags = IORESOURCE_MEM;
		res[1].start = res[1].end = test_irq();
		res[1].flags = IORESOURCE_IRQ;
		struct platform_device *pdev = platform_device_alloc("sbsa-uart", 0);
		ASSERT_NE(pdev, nullptr);
		ASSERT_EQ(platform_device_add_resources(pdev, res, 2), 0);
		ASSERT_EQ(platform_device_add(pdev), 0);
		struct pl011_port *uap = port_at(0x9200000);
		ASSERT_NE(uap, nullptr) << "bound by the generic UART's platform driver";
		EXPECT_STREQ(uap->type, "SBSA");
		EXPECT_EQ(uap->port.iotype, UPIO_MEM32);

		nodes fs;
		struct file *f = open_line(fs, uap);
		ASSERT_FALSE(IS_ERR(f)) << PTR_ERR(f);
		m.writes.clear();
		struct tty_struct *tty = file_tty(f);
		struct ktermios asked = tty->termios;
		asked.c_cflag = (asked.c_cflag & ~(CSIZE | CBAUD)) | CS7 | PARENB | CSTOPB | CRTSCTS | B9600;
		tty_set_termios(tty, &asked);
		EXPECT_EQ(tty->termios.c_cflag & (CSIZE | PARENB | CSTOPB | CRTSCTS | CLOCAL), (tcflag_t)(CS8 | CLOCAL));
		EXPECT_EQ(tty_termios_baud_rate(&tty->termios), 115200u);
		for (unsigned int reg : {0x24u, 0x28u, 0x2cu, 0x30u})
			EXPECT_FALSE(m.written(reg)) << std::hex << reg;
		EXPECT_EQ(kernel_write(f, "x", 1, &f->f_pos), 1);
		EXPECT_EQ(m.tx, "x");
		fput(f);
		settle_lines();
		platform_device_unregister(pdev);
		EXPECT_EQ(port_at(0x9200000), nullptr);
	});
}

// Throttling stops receive; letting go restores it and leaves a transmission in progress
// its interrupt.
TEST(Pl011, UnthrottleKeepsTheTransmitInterrupt)
{
	devmodel_test::run([] {
		cells_up();
		struct pl011_port *uap = port_at(cell_base);
		ASSERT_NE(uap, nullptr);
		uart_model &m = *models[0];
		uap->irq_mask = UART011_RTIM | UART011_RXIM | UART011_TXIM;
		uap->port.ops->throttle(&uap->port);
		EXPECT_EQ(m.reg(std_layout.imsc), (u32)UART011_TXIM);
		uap->port.ops->unthrottle(&uap->port);
		EXPECT_EQ(m.reg(std_layout.imsc), (u32)(UART011_RTIM | UART011_RXIM | UART011_TXIM));
		uap->irq_mask = 0;
		pl011_write(0, uap, REG_IMSC);
	});
}

// System sleep stops an open line's hardware and brings it back as it was.
TEST(Pl011, SuspendAndResumeAnOpenLine)
{
	devmodel_test::run([] {
		cells_up();
		struct pl011_port *uap = port_at(cell_base + 0x1000);
		ASSERT_NE(uap, nullptr);
		uart_model &m = *models[1];
		nodes fs;
		struct file *f = open_line(fs, uap);
		ASSERT_FALSE(IS_ERR(f)) << PTR_ERR(f);
		struct tty_port *port = &uap->port.state->port;
		EXPECT_EQ(m.reg(std_layout.imsc), (u32)(UART011_RTIM | UART011_RXIM));

		struct device *dev = uap->port.dev;
		ASSERT_EQ(dev->driver->pm->suspend(dev), 0);
		EXPECT_TRUE(tty_port_suspended(port));
		EXPECT_FALSE(tty_port_initialized(port));
		EXPECT_EQ(m.reg(std_layout.imsc), 0u) << "shut down";
		EXPECT_EQ(uap->port.suspended, 1);

		ASSERT_EQ(dev->driver->pm->resume(dev), 0);
		EXPECT_FALSE(tty_port_suspended(port));
		EXPECT_TRUE(tty_port_initialized(port));
		EXPECT_EQ(m.reg(std_layout.imsc), (u32)(UART011_RTIM | UART011_RXIM)) << "started again";
		make_raw(f);
		m.tx.clear();
		EXPECT_EQ(kernel_write(f, "up", 2, &f->f_pos), 2);
		EXPECT_EQ(m.tx, "up");
		fput(f);
		settle_lines();
	});
}

// Fourteen lines: the fifteenth cell finds no free slot.
TEST(Pl011, FifteenthCellIsRefused)
{
	devmodel_test::run([] {
		cells_up();
		struct device_node *np = of_find_node_by_path("/uart@9100000");
		ASSERT_NE(np, nullptr);
		std::vector<struct amba_device *> added;
		std::vector<uart_model *> extra;
		int free_slots = 0;
		for (struct pl011_port *uap : pl011_ports)
			free_slots += !uap;
		ASSERT_GT(free_slots, 0);
		std::string log;
		for (int i = 0; i <= free_slots; i++) {
			phys_addr_t base = 0x9300000 + 0x1000 * (phys_addr_t)i;
			extra.push_back(new uart_model(base, std_layout));
			std::string name = "uart" + std::to_string(i);
			struct amba_device *d = amba_device_alloc(name.c_str(), base, 0x1000);
			ASSERT_NE(d, nullptr);
			d->dev.of_node = np;
			d->periphid = 0x00141011;
			log = devmodel_test::captured([&] { ASSERT_EQ(amba_device_add(d, &iomem_resource), 0); });
			added.push_back(d);
		}
		for (int i = 0; i < free_slots; i++)
			EXPECT_NE(amba_get_drvdata(added[(size_t)i]), nullptr) << i;
		EXPECT_EQ(amba_get_drvdata(added.back()), nullptr);
		EXPECT_NE(log.find("failed with error -16"), std::string::npos) << log;
		// A device without a port has nothing to resume.
		struct device_driver *drv = added[0]->dev.driver;
		ASSERT_NE(drv, nullptr);
		EXPECT_EQ(drv->pm->resume(&added.back()->dev), -EINVAL);
		for (struct amba_device *d : added)
			amba_device_unregister(d);
		int now_free = 0;
		for (struct pl011_port *uap : pl011_ports)
			now_free += !uap;
		EXPECT_EQ(now_free, free_slots);
	});
}

// A DMA provider of the test: one transmit and one receive channel, whose transfers the
// test moves by hand (bytes into the running receive buffer, completions).
struct fake_chan {
	struct dma_chan chan = {};
	struct dma_async_tx_descriptor desc = {};
	struct scatterlist *sg = nullptr;
	bool active = false;
	u32 residue = 0;
	bool paused = false;
	std::vector<char *> buffers; // each transfer's memory, in order
	std::string sent;
	dma_cookie_t cookie = 0;

	char *buf() const { return (char *)sg_virt(sg); }
	void deliver(const std::string &bytes)
	{
		memcpy(buf() + (sg_dma_len(sg) - residue), bytes.data(), bytes.size());
		residue -= (u32)bytes.size();
	}
	// The transfer ends as the channel's interrupt would end it.
	void complete()
	{
		ASSERT_TRUE(active);
		if (desc.callback)
			desc.callback(desc.callback_param);
	}
};

struct fake_dma {
	struct dma_device dev = {};
	// The engine's own device, through which the port maps its buffers: it reaches all of
	// memory and snoops the caches.
	u64 provider_mask = ~0ULL;
	struct device provider = {};
	fake_chan tx, rx;
	static fake_chan *of(struct dma_chan *c) { return container_of(c, fake_chan, chan); }
	fake_dma()
	{
		provider.init_name = "fake-dma";
		provider.dma_mask = &provider_mask;
		provider.coherent_dma_mask = ~0ULL;
		provider.dma_coherent = true;
		INIT_LIST_HEAD(&dev.channels);
		dma_cap_set(DMA_SLAVE, &dev.cap_mask);
		dev.residue_granularity = DMA_RESIDUE_GRANULARITY_BURST;
		dev.device_config = [](struct dma_chan *, struct dma_slave_config *) { return 0; };
		dev.device_pause = [](struct dma_chan *c) {
			of(c)->paused = true;
			return 0;
		};
		dev.device_terminate_all = [](struct dma_chan *c) {
			of(c)->active = false;
			of(c)->paused = false;
			return 0;
		};
		dev.device_prep_slave_sg = [](struct dma_chan *c, struct scatterlist *sg, unsigned int, enum dma_transfer_direction,
					      unsigned long, void *) -> struct dma_async_tx_descriptor * {
			fake_chan *f = of(c);
			f->desc = {};
			f->desc.chan = c;
			f->desc.tx_submit = [](struct dma_async_tx_descriptor *d) {
				fake_chan *fc = of(d->chan);
				fc->active = true;
				fc->residue = sg_dma_len(fc->sg);
				fc->buffers.push_back(fc->buf());
				if (fc == &rig().tx)
					fc->sent.append(fc->buf(), sg_dma_len(fc->sg));
				return ++fc->cookie;
			};
			f->sg = sg;
			return &f->desc;
		};
		dev.device_tx_status = [](struct dma_chan *c, dma_cookie_t, struct dma_tx_state *st) {
			st->residue = of(c)->residue;
			return of(c)->paused ? DMA_PAUSED : DMA_IN_PROGRESS;
		};
		dev.device_issue_pending = [](struct dma_chan *) {};
		list_add_tail(&tx.chan.device_node, &dev.channels);
		list_add_tail(&rx.chan.device_node, &dev.channels);
	}
	static fake_dma &rig();
};

fake_dma &fake_dma::rig()
{
	static fake_dma d;
	return d;
}

bool is_chan(struct dma_chan *chan, void *param) { return chan == param; }

struct amba_pl011_data dma_board = {
	.dma_filter = is_chan,
	.dma_rx_param = &fake_dma::rig().rx.chan,
	.dma_tx_param = &fake_dma::rig().tx.chan,
	.dma_rx_poll_enable = true,
	.dma_rx_poll_rate = 10,
	.dma_rx_poll_timeout = 100,
};

constexpr phys_addr_t dma_cell = 0x9400000;
uart_model *dma_model;

// A PrimeCell with board data naming the fake channels.
struct pl011_port *dma_port()
{
	static struct pl011_port *uap;
	if (uap)
		return uap;
	fake_dma &d = fake_dma::rig();
	d.dev.dev = &d.provider;
	// The channels' class devices sit below the engine's own device.
	EXPECT_EQ(device_register(&d.provider), 0);
	EXPECT_EQ(dma_async_device_register(&d.dev), 0);
	dma_model = new uart_model(dma_cell, std_layout);
	struct amba_device *a = amba_device_alloc("dmauart", dma_cell, 0x1000);
	a->dev.of_node = of_find_node_by_path("/uart@9100000");
	a->periphid = 0x00141011;
	a->dev.platform_data = &dma_board;
	EXPECT_EQ(amba_device_add(a, &iomem_resource), 0);
	uap = port_at(dma_cell);
	if (uap)
		uap->port.irq = test_irq();
	return uap;
}

// The DMA cell's line, open and raw, with what its opening logged; closed at the end.
struct dma_line {
	struct pl011_port *uap = nullptr;
	nodes fs;
	struct file *f = nullptr;
	std::string log;
	dma_line()
	{
		cells_up();
		uap = dma_port();
		if (!uap)
			return;
		log = devmodel_test::captured([&] { f = open_line(fs, uap); });
		if (IS_ERR(f)) {
			f = nullptr;
			return;
		}
		make_raw(f);
	}
	~dma_line()
	{
		if (f)
			fput(f);
		settle_lines();
	}
};

std::string read_all(struct file *f, size_t want)
{
	std::string got;
	char buf[512];
	for (int tries = 0; got.size() < want && tries < 64; tries++) {
		flush_work(&file_tty(f)->port->buf.work);
		ssize_t n = kernel_read(f, buf, sizeof(buf), &f->f_pos);
		if (n > 0)
			got.append(buf, (size_t)n);
	}
	return got;
}

// Receive runs into buffer A, then B, then A: a full buffer completes into the next, and
// a receive timeout delivers what the running one holds by its residue.
TEST(Pl011Dma, ReceiveAlternatesBuffersByResidue)
{
	devmodel_test::run([] {
		dma_line l;
		ASSERT_TRUE(l.f);
		struct pl011_port *uap = l.uap;
		fake_dma &d = fake_dma::rig();
		struct file *f = l.f;
		EXPECT_NE(l.log.find("DMA channel TX dma0chan0"), std::string::npos) << l.log;
		EXPECT_NE(l.log.find("DMA channel RX dma0chan1"), std::string::npos) << l.log;
		ASSERT_TRUE(uap->rx_running);
		EXPECT_EQ(uap->irq_mask & UART011_RXIM, 0u) << "receive belongs to DMA";
		ASSERT_EQ(d.rx.buffers.size(), 1u);
		EXPECT_EQ(d.rx.buffers[0], uap->rx_a.buf);

		d.rx.deliver(std::string(4096, 'a'));
		d.rx.complete();
		EXPECT_EQ(read_all(f, 4096), std::string(4096, 'a'));
		ASSERT_EQ(d.rx.buffers.size(), 2u);
		EXPECT_EQ(d.rx.buffers[1], uap->rx_b.buf);

		d.rx.deliver("bbbbbbbbbb");
		dma_model->rt_once = true;
		fire(uap->port.irq);
		EXPECT_EQ(read_all(f, 10), "bbbbbbbbbb") << "the residue says ten bytes";
		ASSERT_EQ(d.rx.buffers.size(), 3u);
		EXPECT_EQ(d.rx.buffers[2], uap->rx_a.buf);
		EXPECT_TRUE(uap->rx_running);
		EXPECT_EQ(uap->port.icount.rx, 4106u);
		uap->port.icount.rx = 0;
	});
}

// The poll timer delivers from the running buffer, and a line quiet for longer than the
// timeout goes back to interrupt receive.
TEST(Pl011Dma, QuietLineReturnsToInterruptReceive)
{
	devmodel_test::run([] {
		dma_line l;
		ASSERT_TRUE(l.f);
		struct pl011_port *uap = l.uap;
		fake_dma &d = fake_dma::rig();
		struct file *f = l.f;
		EXPECT_EQ(uap->rx_poll_ms, 10u);
		EXPECT_EQ(uap->rx_poll_timeout_ms, 100u);
		auto poll = [&] { uap->rx_poll_timer.function(&uap->rx_poll_timer); };

		d.rx.deliver("ppppp");
		poll();
		EXPECT_EQ(read_all(f, 5), "ppppp");
		EXPECT_EQ(uap->rx_seen_residue, 4091u);

		// Exactly the timeout: still polling.
		uap->rx_last_data_time = jiffies - msecs_to_jiffies(100);
		poll();
		EXPECT_TRUE(uap->rx_running);
		EXPECT_EQ(uap->irq_mask & UART011_RXIM, 0u);
		// One jiffy more: receive is the interrupts' again.
		uap->rx_last_data_time = jiffies - msecs_to_jiffies(100) - 1;
		poll();
		EXPECT_FALSE(uap->rx_running);
		EXPECT_EQ(uap->irq_mask & UART011_RXIM, (u32)UART011_RXIM);
		EXPECT_EQ(dma_model->reg(0x48) & UART011_RXDMAE, 0u);
		EXPECT_FALSE(d.rx.active);
	});
}

// Transmit DMA takes what is pending less one byte, which the FIFO sends; below half a
// FIFO everything goes by hand.
TEST(Pl011Dma, TransmitLeavesTheLastByteToTheFifo)
{
	devmodel_test::run([] {
		dma_line l;
		ASSERT_TRUE(l.f);
		struct pl011_port *uap = l.uap;
		fake_dma &d = fake_dma::rig();
		struct file *f = l.f;
		ASSERT_EQ(uap->fifosize, 16u);
		static const struct {
			size_t n;
			size_t by_dma;
		} cases[] = {{7, 0}, {8, 7}, {100, 99}};
		for (const auto &c : cases) {
			SCOPED_TRACE(c.n);
			std::string text;
			for (size_t i = 0; i < c.n; i++)
				text += (char)('A' + i % 26);
			d.tx.sent.clear();
			dma_model->tx.clear();
			EXPECT_EQ(kernel_write(f, text.data(), text.size(), &f->f_pos), (ssize_t)text.size());
			EXPECT_EQ(d.tx.sent, text.substr(0, c.by_dma));
			if (c.by_dma) {
				EXPECT_TRUE(dma_model->tx.empty());
				EXPECT_EQ(dma_model->reg(0x48) & UART011_TXDMAE, (u32)UART011_TXDMAE);
				d.tx.complete();
				EXPECT_EQ(dma_model->reg(0x48) & UART011_TXDMAE, 0u);
			}
			EXPECT_EQ(dma_model->tx, text.substr(c.by_dma));
			EXPECT_TRUE(uart_circ_empty(&uap->port.state->xmit));
		}
	});
}

} // namespace
