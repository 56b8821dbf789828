// Host models of what the NFC controller and its eSE talk to: the chip on an I2C adapter
// (frames queued for reads, writes recorded, its interrupt a GPIO line of a chip of its own
// that the model raises and lowers), the SoC's GPIO chip with the power, download,
// eSE-supply and reset lines, and a board with the controller probed from a tree node. The
// bodies run in a kernel task while the caller's thread keeps the virtual clock going.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <fstream>
#include <functional>
#include <mutex>
#include <regex>

#include "../../char/tests/chardev_fixture.h"
#include "../../of/tests/of_fixture.h"
#include "../../../kernel/tests/user_process.h"

#include <ombri/gpio.h>
#include <ombri/gpio/driver.h>
#include <ombri/of_gpio.h>
#include <ombri/interrupt.h>
#include <ombri/hardirq.h>
#include <ombri/i2c.h>
#include <ombri/idr.h>
#include <ombri/irq.h>
#include <ombri/irqdesc.h>
#include <ombri/nfc/pn8xt.h>
#include <ombri/pid_namespace.h>
#include <ombri/spi/spi.h>
#include <uapi/ombri/fcntl.h>
#include <uapi/ombri/pn553.h>

namespace nfc_test {

using cred_test::user_memory;

inline struct device_node *node(const char *path)
{
	struct device_node *np = of_find_node_by_path(path);
	EXPECT_NE(np, nullptr) << path;
	return np;
}

// The test body runs in a kernel task while this thread keeps the clock going, so that the
// drivers' sleeps and timed waits end by virtual time.
// What the drivers' registration printed, once per process.
inline std::string init_log;

inline void run(std::function<void(user_memory &)> fn, std::function<std::vector<char>()> tree = [] {
	return of_test::load_dtb("nfc");
})
{
	proc_test::machine_up();
	sim_task t;
	t.start(1, [&] {
		static bool up;
		if (!up) {
			up = true;
			driver_init();
			ASSERT_EQ(misc_init(), 0);
			ASSERT_EQ(i2c_init(), 0);
			ASSERT_EQ(spi_init(), 0);
			static std::vector<char> blob = tree();
			struct device_node *root;
			ASSERT_NE(of_fdt_unflatten_tree((const unsigned long *)blob.data(), nullptr, &root), nullptr);
			of_root = root;
			init_log = vfs_test::captured([] {
				ASSERT_EQ(nfc_dev_init(), 0);
				ASSERT_EQ(ese_dev_init(), 0);
			});
		}
		// The body forks the service's processes and reaps them itself.
		current->sighand->action[SIGCHLD - 1].sa.sa_handler = SIG_DFL;
		file_test::own_files files;
		user_memory um;
		fn(um);
	});
	ASSERT_TRUE(t.finish_ticking());
}

inline void fire(unsigned int irq)
{
	local_irq_disable();
	irq_enter();
	EXPECT_EQ(generic_handle_irq(irq), 0);
	irq_exit();
	local_irq_enable();
}

// A GPIO chip of eight lines over a level table: inputs read what the outside world drives
// (set by the test), outputs what the driver drives. Each line has an interrupt of its own.
struct gpio_model {
	struct gpio_chip gc = {};
	std::atomic<int> level[8] = {};
	bool out[8] = {};
	unsigned int irq[8] = {};

	static gpio_model *of(struct gpio_chip *gc) { return reinterpret_cast<gpio_model *>(gc); }
	gpio_model(const char *label, const char *path)
	{
		gc.label = label;
		gc.of_node = node(path);
		gc.base = -1;
		gc.ngpio = 8;
		gc.direction_input = [](struct gpio_chip *c, unsigned int o) {
			of(c)->out[o] = false;
			return 0;
		};
		gc.direction_output = [](struct gpio_chip *c, unsigned int o, int v) {
			of(c)->out[o] = true;
			of(c)->level[o] = v;
			return 0;
		};
		gc.get = [](struct gpio_chip *c, unsigned int o) { return of(c)->level[o].load(); };
		// An input's level is the outside world's: a set only reaches the output latch.
		gc.set = [](struct gpio_chip *c, unsigned int o, int v) {
			if (of(c)->out[o])
				of(c)->level[o] = v;
		};
		gc.to_irq = [](struct gpio_chip *c, unsigned int o) { return (int)of(c)->irq[o]; };
		for (unsigned int &n : irq) {
			int r = irq_alloc_desc_from(1, 0);
			EXPECT_GT(r, 0);
			n = (unsigned int)r;
			irq_set_chip_and_handler(n, &dummy_irq_chip, handle_simple_irq);
		}
		EXPECT_EQ(gpiochip_add_data(&gc, this), 0);
	}
	~gpio_model()
	{
		gpiochip_remove(&gc);
		for (unsigned int n : irq)
			irq_free_desc(n);
	}
	int number(unsigned int offset) const { return gc.base + (int)offset; }
};

// Lines of the SoC chip.
constexpr unsigned int VEN = 1, FIRM = 2, ESE_PWR = 3, P61_RST = 4;

// The NFC chip on I2C: reads return the queued frames in turn (zeros when none is queued)
// and the interrupt line stays high while one is queued; writes are recorded.
struct chip_model {
	struct i2c_adapter adap = {};
	struct i2c_algorithm algo = {};
	u32 func = I2C_FUNC_I2C;
	gpio_model irq_chip{"nfc-chip", "/chip-gpio"};
	std::mutex lock;
	std::deque<std::vector<u8>> frames;
	std::vector<std::string> log; // "r <len>", "w <len>"
	std::vector<u8> written;
	int fail = 0; // an error the bus answers every transfer with

	static chip_model *of(struct i2c_adapter *a) { return reinterpret_cast<chip_model *>(a); }
	chip_model()
	{
		algo.master_xfer = [](struct i2c_adapter *a, struct i2c_msg *msgs, int num) {
			return of(a)->xfer(msgs, num);
		};
		algo.functionality = [](struct i2c_adapter *a) { return of(a)->func; };
		adap.algo = &algo;
		snprintf(adap.name, sizeof(adap.name), "nfc-bus");
		EXPECT_EQ(i2c_add_adapter(&adap), 0);
	}
	~chip_model() { i2c_del_adapter(&adap); }
	int xfer(struct i2c_msg *msgs, int num)
	{
		std::lock_guard<std::mutex> g(lock);
		if (fail)
			return fail;
		for (int i = 0; i < num; i++) {
			struct i2c_msg &m = msgs[i];
			if (m.flags & I2C_M_RD) {
				log.push_back("r " + std::to_string(m.len));
				memset(m.buf, 0, m.len);
				if (!frames.empty()) {
					const std::vector<u8> &fr = frames.front();
					for (size_t k = 0; k < m.len && k < fr.size(); k++)
						m.buf[k] = fr[k];
					frames.pop_front();
				}
				irq_chip.level[0] = !frames.empty();
			} else {
				log.push_back("w " + std::to_string(m.len));
				written.assign(m.buf, m.buf + m.len);
			}
		}
		return num;
	}
	// A frame arrives: the line goes high and interrupts.
	void deliver(std::vector<u8> frame)
	{
		{
			std::lock_guard<std::mutex> g(lock);
			frames.push_back(std::move(frame));
			irq_chip.level[0] = 1;
		}
		fire(irq_chip.irq[0]);
	}
	// An interrupt with nothing behind it: the line is low when the driver looks.
	void glitch() { fire(irq_chip.irq[0]); }
};

// A board with the controller of a tree node probed on the chip model.
struct nfc_board {
	gpio_model soc{"soc", "/soc-gpio"};
	chip_model chip;
	struct i2c_client *client = nullptr;
	chardev_test::nodes nodes;

	explicit nfc_board(const char *path = "/nfc", u32 func = I2C_FUNC_I2C)
	{
		soc.level[VEN] = soc.level[FIRM] = soc.level[ESE_PWR] = 1; // the reset state is not low
		chip.func = func;
		struct i2c_board_info info = {};
		snprintf(info.type, sizeof(info.type), "pn544");
		info.addr = 0x28;
		info.of_node = node(path);
		client = i2c_new_client_device(&chip.adap, &info);
		EXPECT_FALSE(IS_ERR(client));
	}
	~nfc_board() { i2c_unregister_device(client); }
	struct nfc_dev *nfc() const { return (struct nfc_dev *)i2c_get_clientdata(client); }
	u32 state() const { return nfc()->platform->ese_state; }
	struct file *open(int flags = O_RDWR)
	{
		struct file *f = nodes.open(MKDEV(MISC_MAJOR, nfc()->nfc_device.minor), flags);
		EXPECT_FALSE(IS_ERR(f));
		return f;
	}
};

inline long ioctl(struct file *f, unsigned int cmd, unsigned long arg) { return f->f_op->unlocked_ioctl(f, cmd, arg); }

inline ssize_t read(struct file *f, char __user *buf, size_t n) { return f->f_op->read(f, buf, n, &f->f_pos); }
inline ssize_t write(struct file *f, const char __user *buf, size_t n) { return f->f_op->write(f, buf, n, &f->f_pos); }

} // namespace nfc_test
