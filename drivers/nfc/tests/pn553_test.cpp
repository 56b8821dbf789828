// The NFC controller "pn544" (node "pn553") and the eSE driver "p61" (node "p73") over models
// of what they talk to: the chip on an I2C adapter (frames queued for reads, writes recorded,
// its interrupt a GPIO line of a chip of its own that the model raises and lowers), the SoC's
// GPIO chip with the power, download, eSE-supply and reset lines, the eSE on an SPI
// controller, and the NFC service as a process that registers itself and answers the
// driver's signals with the reply ioctls, or never answers.
#include "nfc_fixture.h"

using namespace nfc_test;
using vfs_test::captured;

namespace {

// The NFC service: a process that registers its own id on the node and takes signal 44 with a
// handler of its own; it answers each request with the reply ioctl the request's kind wants
// (the supply ones SVDD_DONE, the others DWP_DONE) unless told never to answer.
struct service {
	// A bare pointer with no reference taken here, so the service has to end before the test drops
	// the file. The tests close the service's scope or call end() ahead of fput().
	struct file *f;
	bool answers;
	// The argument of each reply ioctl. Zero grants the request; the tests set 1 to refuse it,
	// which the requester sees as -EPERM.
	std::atomic<long> reply{0};
	// These two flags are the handshake between the tasks: the process raises registered once its
	// id is on the node, and end() raises stop to let its loop finish.
	std::atomic<bool> registered{false}, stop{false};
	std::mutex lock;
	std::vector<std::pair<int, int>> got; // (code, value) of each signal 44
	// Kept as a member because fork_process() is given its address and the process runs it after
	// the constructor has returned.
	std::function<void()> body;
	// Zero means there is no process left to reap, which lets end() run twice.
	pid_t pid = 0;

	// Returns once the process has registered, so a request made right after construction already
	// finds a service to signal.
	service(struct file *file, bool answer = true) : f(file), answers(answer)
	{
		body = [this] {
			// The address just has to differ from SIG_DFL and SIG_IGN. With the default action
			// signal 44 would kill the process, and an ignored signal would be dropped before
			// take() could see it.
			current->sighand->action[NFC_SERVICE_SIGNAL - 1].sa.sa_handler = (__sighandler_t)0x1000;
			// Runs inside the forked process, so current is the service itself. The driver refuses
			// an id that is not the caller's own with -EPERM.
			EXPECT_EQ(ioctl(f, NFCC_IOC_SERVICE_PID, (unsigned long)task_tgid_vnr(current)), 0);
			registered = true;
			while (!stop) {
				kernel_siginfo_t info;
				int sig = user_process::take(&info);
				if (sig == NFC_SERVICE_SIGNAL) {
					{
						// Recording comes before the reply, so when a requester's ioctl returns,
						// the signals it caused are already in the list. The lock is dropped
						// before the ioctl, which keeps signals() from waiting on the driver.
						std::lock_guard<std::mutex> g(lock);
						got.emplace_back(info.si_code, info.si_int);
					}
					// A silent service still records the signal; the requester is then left to run
					// into its timeout.
					if (answers)
						ioctl(f, info.si_int & (ESE_ST_SVDD_SYNC_START | ESE_ST_SVDD_SYNC_END) ?
								 NFCC_IOC_SVDD_DONE : NFCC_IOC_DWP_DONE,
						      (unsigned long)reply.load());
				} else if (!sig) {
					// Nothing pending: sleep for one tick so that the virtual clock can move. The
					// sleep is interruptible, so a new signal ends it early.
					schedule_timeout_interruptible(1);
				}
			}
		};
		pid = user_process::fork_process(&body);
		EXPECT_GT(pid, 0);
		EXPECT_TRUE(wait_until([&] { return registered.load(); }));
	}
	void end()
	{
		// A test may call end() itself and the destructor calls it again; the second call must not
		// wait for a process that is already reaped.
		if (!pid)
			return;
		stop = true;
		// Waits until the process is gone, since its body uses this object and the file. It also
		// frees the process number, which the test of reused ids depends on.
		EXPECT_EQ(kernel_wait4(pid, nullptr, 0, nullptr), pid);
		pid = 0;
	}
	~service() { end(); }
	std::vector<std::pair<int, int>> signals()
	{
		// The process may be appending at this moment, so the caller gets a copy made under the
		// lock.
		std::lock_guard<std::mutex> g(lock);
		return got;
	}
};

bool has(const std::string &log, const std::string &what) { return log.find(what) != std::string::npos; }

// The misc devices as /proc/misc lists them.
std::string proc_misc()
{
	proc_test::proc_mount pm;
	return pm.read("misc");
}

// The GPIO lines the drivers stand on: chips take the highest free numbers below 512, a
// range never overlaps another, and references resolve to registered chips only.
TEST(GpioLines, NumbersRequestsAndTreeReferences)
{
	run([](user_memory &) {
		gpio_model a("a", "/soc-gpio");
		// Eight lines below 512 give 512 - 8 = 504, so a covers 504 to 511.
		EXPECT_EQ(a.gc.base, 504);
		{
			// The next free block is 504 - 8 = 496. The scope removes b again, so the overlap
			// checked below is with a alone.
			gpio_model b("b", "/chip-gpio");
			EXPECT_EQ(b.gc.base, 496);
		}
		struct gpio_chip fixed = {};
		fixed.label = "fixed";
		fixed.ngpio = 4;
		// Four lines from 502 are 502 to 505, and the last two of them belong to a.
		fixed.base = 502;
		EXPECT_EQ(gpiochip_add_data(&fixed, nullptr), -EBUSY) << "overlaps a's range";
		fixed.base = 509;
		EXPECT_EQ(gpiochip_add_data(&fixed, nullptr), -EBUSY) << "past 511";
		// This range, 100 to 103, is free. Number 103 is therefore the chip's last line and 104
		// belongs to no chip.
		fixed.base = 100;
		ASSERT_EQ(gpiochip_add_data(&fixed, nullptr), 0);
		EXPECT_EQ(gpio_request(103, "last"), 0);
		EXPECT_EQ(gpio_request(103, "again"), -EBUSY);
		gpio_free(103);
		// A valid number without a chip may still get one later, hence the deferral; 512 is out of
		// range for good and is an invalid argument.
		EXPECT_EQ(gpio_request(104, "past the chip"), -EPROBE_DEFER);
		EXPECT_EQ(gpio_request(512, "no such number"), -EINVAL);
		EXPECT_EQ(gpiod_to_irq(gpio_to_desc(100)), -ENXIO) << "a chip without interrupts";
		// The chip lives on this stack frame, so it must be unregistered before the body returns.
		gpiochip_remove(&fixed);

		struct device_node *np = node("/bad-lines");
		enum of_gpio_flags flags;
		EXPECT_EQ(of_get_named_gpio_flags(np, "flagged", 0, &flags), 509);
		EXPECT_EQ(flags, OF_GPIO_ACTIVE_LOW);
		EXPECT_EQ(of_get_named_gpio_flags(np, "past-end", 0, nullptr), -EINVAL);
		EXPECT_EQ(of_get_named_gpio_flags(np, "no-chip", 0, nullptr), -EPROBE_DEFER);
		EXPECT_LT(of_get_named_gpio_flags(np, "absent", 0, nullptr), 0);
		// Raw levels, read back through the chip.
		int n = a.number(6);
		ASSERT_EQ(gpio_request((unsigned int)n, "t"), 0);
		ASSERT_EQ(gpio_direction_input((unsigned int)n), 0);
		// The line is an input here, so the model ignores the set and the level stays 0. After the
		// switch to output the same call does change it.
		gpio_set_value((unsigned int)n, 1);
		EXPECT_EQ(a.level[6], 0);
		ASSERT_EQ(gpio_direction_output((unsigned int)n, 1), 0);
		EXPECT_EQ(a.level[6], 1);
		gpio_set_value((unsigned int)n, 0);
		EXPECT_EQ(gpio_get_value((unsigned int)n), 0);
		gpio_free((unsigned int)n);
	});
}

TEST(NfcController, ProbesItsLinesAndNodeAndFailsWithoutARequiredLine)
{
	run([](user_memory &) {
		// The first run() in the process captured this text, so the check works whichever test
		// comes first.
		EXPECT_TRUE(has(init_log, "Loading NXP NFC driver")) << init_log;
		EXPECT_TRUE(has(init_log, "Loading NXP ESE driver")) << init_log;
		{
			std::string log;
			// The board is built inside the capture but must outlive it, because its lines and
			// state are examined afterwards.
			std::unique_ptr<nfc_board> b;
			log = captured([&] { b = std::make_unique<nfc_board>(); });
			ASSERT_NE(b->nfc(), nullptr) << log;
			EXPECT_TRUE(has(log, "nfc_probe: probing NXP NFC exited successfully")) << log;
			char parsed[96];
			// The order is interrupt, VEN, download, eSE supply. The board registers the SoC chip
			// first (504) and the interrupt chip second (496), so the text reads "496, 505, 506,
			// 507" when no other chip is present.
			snprintf(parsed, sizeof(parsed), "nfc_parse_dt: %d, %d, %d, %d, error:0", b->chip.irq_chip.number(0),
				 b->soc.number(VEN), b->soc.number(FIRM), b->soc.number(ESE_PWR));
			EXPECT_TRUE(has(log, parsed)) << log;
			// VEN, download and eSE supply start as outputs driven low; the interrupt line is an input.
			for (unsigned int line : {VEN, FIRM, ESE_PWR}) {
				EXPECT_TRUE(b->soc.out[line]) << line;
				// The board raised these levels to 1 before the probe, so a zero here is the
				// driver's doing and not the model's initial value.
				EXPECT_EQ(b->soc.level[line], 0) << line;
			}
			EXPECT_FALSE(b->chip.irq_chip.out[0]);
			EXPECT_EQ(b->client->irq, (int)b->chip.irq_chip.irq[0]);
			EXPECT_EQ(b->state(), (u32)ESE_ST_IDLE);
			EXPECT_EQ(b->nfc()->platform->pwr_scheme, 2u);
			EXPECT_STREQ(b->nfc()->nfc_device.name, "pn553");
			EXPECT_TRUE(has(proc_misc(), " pn553\n"));
			// The number is valid and has a chip, so -EBUSY can come only from the driver still
			// holding the line.
			EXPECT_EQ(gpio_request((unsigned int)b->soc.number(VEN), "again"), -EBUSY) << "VEN is the driver's";
		}
		// Remove gave every line back.
		{
			nfc_board b("/nfc-no-ese");
			ASSERT_NE(b.nfc(), nullptr);
			// The eSE supply is optional: a missing reference leaves the error code in the field
			// and the probe still succeeds. VEN, tried next, is required.
			EXPECT_EQ(b.nfc()->ese_pwr_gpio, -EINVAL);
			EXPECT_FALSE(b.soc.out[ESE_PWR]) << "no eSE supply on this board";
		}
		std::string log;
		{
			std::unique_ptr<nfc_board> b;
			log = captured([&] { b = std::make_unique<nfc_board>("/nfc-no-ven"); });
			// A failed probe does not fail the creation of the I2C client, so the board constructs
			// normally and the missing client data is what tells.
			EXPECT_EQ(b->nfc(), nullptr);
		}
		EXPECT_TRUE(has(log, "nfc_probe : failed to parse")) << log;
		EXPECT_TRUE(has(log, "nfc_probe: probing NXP NFC driver failed, check hardware")) << log;
		{
			std::unique_ptr<nfc_board> b;
			// The adapter claims SMBus byte transfers but no plain I2C. The check comes before any
			// line is requested, so VEN keeps its initial direction.
			log = captured([&] { b = std::make_unique<nfc_board>("/nfc", I2C_FUNC_SMBUS_BYTE_DATA); });
			EXPECT_EQ(b->nfc(), nullptr);
			EXPECT_FALSE(b->soc.out[VEN]) << "nothing was requested";
		}
		EXPECT_TRUE(has(log, "nfc_probe : need I2C_FUNC_I2C")) << log;
	});
}

TEST(NfcController, ReadsAndWritesFramesOfAtMost512Bytes)
{
	run([](user_memory &um) {
		nfc_board b;
		struct file *f = b.open();
		auto buf = um.alloc<char>(600);
		b.chip.deliver({0x60, 0x00, 0x02, 0xab, 0xcd});
		// The count is the length asked for, cut to 512, and not the five bytes of the frame. The
		// model fills the rest of the transfer with zeros, which is why byte 5 reads 0.
		EXPECT_EQ(read(f, buf, 600), 512);
		EXPECT_EQ(b.chip.log.back(), "r 512");
		EXPECT_EQ((u8)buf[0], 0x60);
		EXPECT_EQ((u8)buf[4], 0xcd);
		EXPECT_EQ(buf[5], 0);
		b.chip.deliver({0x40, 0x01});
		EXPECT_EQ(read(f, buf, 3), 3);
		EXPECT_EQ(b.chip.log.back(), "r 3");

		for (int i = 0; i < 600; i++)
			buf[i] = (char)i;
		EXPECT_EQ(write(f, buf, 600), 512);
		EXPECT_EQ(b.chip.log.back(), "w 512");
		ASSERT_EQ(b.chip.written.size(), 512u);
		// The pattern wraps every 256 bytes, so the last byte sent, number 511, is 0xff.
		EXPECT_EQ(b.chip.written[511], (u8)511);
		EXPECT_EQ(write(f, um.end<char>(), 4), -EFAULT);
		// A failing bus fails the transfer either way.
		b.chip.fail = -EIO;
		std::string log = captured([&] { EXPECT_EQ(write(f, buf, 8), -EIO); });
		EXPECT_TRUE(has(log, "nfc_dev_write: i2c_master_send returned -5")) << log;
		// Delivery still works while the bus fails, as it touches just the queue and the line. The
		// line has to be high, or the read would sleep instead of reaching the bus.
		b.chip.deliver({0x60});
		log = captured([&] { EXPECT_EQ(read(f, buf, 8), -EIO); });
		EXPECT_TRUE(has(log, "nfc_dev_read: i2c_master_recv returned -5")) << log;
		b.chip.fail = 0;
		// The model returns its error before it pops a frame, so the line stayed high and this
		// read needs no new interrupt.
		EXPECT_EQ(read(f, buf, 8), 8) << "the frame is still there";
		// A frame to a bad address is consumed and reported.
		b.chip.deliver({0x60});
		EXPECT_EQ(read(f, um.end<char>(), 4), -EFAULT);
		fput(f);
	});
}

TEST(NfcController, NonBlockingReadWithoutDataIsEagainAndABlockedReaderSurvivesASpuriousInterrupt)
{
	run([](user_memory &um) {
		nfc_board b;
		struct file *nb = b.open(O_RDWR | O_NONBLOCK);
		auto buf = um.alloc<char>(16);
		std::string log = captured([&] { EXPECT_EQ(read(nb, buf, 16), -EAGAIN); });
		EXPECT_TRUE(has(log, ":f_flags has O_NONBLOCK. EAGAIN")) << log;
		EXPECT_TRUE(b.chip.log.empty()) << "the chip was not asked";
		fput(nb);

		struct file *f = b.open();
		// Starts at a value that is neither the expected count nor an error, so a result that was
		// never stored shows up.
		std::atomic<ssize_t> got{1};
		sim_task reader;
		// Captured by hand because the output is spread over several steps of two tasks, not over
		// one call.
		testing::internal::CaptureStderr();
		reader.start(2, [&] { got = read(f, buf, 16); });
		// The reader must be in its wait before the interrupt comes; otherwise the glitch would
		// not test a sleeping reader.
		ASSERT_TRUE(wait_until([&] { return reader.asleep(); }));
		b.chip.glitch();
		settle();
		EXPECT_FALSE(reader.done()) << "a spurious interrupt ends no read";
		// Waits for the reader to look at the low line and go back to sleep, so that the real
		// frame has to wake it a second time.
		ASSERT_TRUE(wait_until([&] { return reader.asleep(); }));
		b.chip.deliver({0x61, 0x02});
		ASSERT_TRUE(reader.finish());
		log = console_text::without_prefixes(testing::internal::GetCapturedStderr());
		EXPECT_TRUE(has(log, "nfc_dev_read: spurious interrupt detected")) << log;
		EXPECT_EQ(got.load(), 16);
		EXPECT_EQ((u8)buf[0], 0x61);
		// One transfer in all: neither the non-blocking read nor the spurious interrupt reached
		// the bus.
		EXPECT_EQ(b.chip.log, std::vector<std::string>{"r 16"});
		fput(f);
	});
}

TEST(NfcController, ServiceRegistersItsOwnIdAndReceivesTheRequests)
{
	run([](user_memory &) {
		nfc_board b;
		struct file *f = b.open();
		// An id one above the caller's own is refused, and the field checked next shows that
		// nothing was stored.
		EXPECT_EQ(ioctl(f, NFCC_IOC_SERVICE_PID, (unsigned long)task_tgid_vnr(current) + 1), -EPERM);
		EXPECT_EQ(b.nfc()->platform->service_pid, nullptr);
		{
			service s(f);
			// The call returns after the service has answered, so state and levels can be checked
			// at once.
			EXPECT_EQ(ioctl(f, PN61_SET_SPI_PWR, ESE_SPI_ON), 0);
			EXPECT_EQ(b.state(), (u32)ESE_ST_SPI);
			EXPECT_EQ(b.soc.level[ESE_PWR], 1);
			EXPECT_EQ(b.soc.level[VEN], 1);
			// Off: the end of the SPI session, then the supply's end.
			EXPECT_EQ(ioctl(f, PN61_SET_SPI_PWR, ESE_SPI_OFF), 0);
			EXPECT_EQ(b.state(), (u32)ESE_ST_IDLE);
			EXPECT_EQ(b.soc.level[ESE_PWR], 0);
			EXPECT_EQ(b.soc.level[VEN], 0);
			using sig = std::pair<int, int>;
			// Switching on sent the first request and switching off the other two, in this order.
			// The code -1 is SI_QUEUE.
			EXPECT_EQ(s.signals(), (std::vector<sig>{{-1, 0x400}, {-1, 0x4001}, {-1, 0x2}}));
			// A refusal fails the transition and leaves SPI_FAILED.
			s.reply = 1;
			EXPECT_EQ(ioctl(f, PN61_SET_SPI_PWR, ESE_SPI_ON), -EPERM);
			EXPECT_EQ(b.state(), (u32)ESE_ST_SPI_FAILED);
		}
		// The scope above has ended the service, so no process still uses the file.
		fput(f);
	});
}

TEST(NfcController, SpiPowerWithoutServiceAndWithOneThatNeverAnswers)
{
	run([](user_memory &) {
		nfc_board b;
		struct file *f = b.open();
		// Without a registered service there is nobody to wait for: the driver logs this and
		// powers the eSE at once.
		std::string log = captured([&] { EXPECT_EQ(ioctl(f, PN61_SET_SPI_PWR, ESE_SPI_ON), 0); });
		EXPECT_TRUE(has(log, "trigger_onoff:Invalid nfc service_pid 0")) << log;
		EXPECT_EQ(b.state(), 0x400u);
		EXPECT_EQ(b.soc.level[ESE_PWR], 1);
		EXPECT_EQ(b.soc.level[VEN], 1);
		// On again while on and powered: nothing to do.
		EXPECT_EQ(ioctl(f, PN61_SET_SPI_PWR, ESE_SPI_ON), 0);
		// The NFC side may not reset the controller under an SPI session.
		EXPECT_EQ(ioctl(f, NFCC_IOC_NFC_PWR, NFC_PWR_FW_DWNLD), -EBUSY);
		EXPECT_EQ(b.soc.level[FIRM], 0);
		EXPECT_EQ(ioctl(f, PN61_SET_SPI_PWR, ESE_SPI_OFF), 0);
		EXPECT_EQ(b.state(), (u32)ESE_ST_IDLE);
		EXPECT_EQ(b.soc.level[ESE_PWR], 0);

		service s(f, false);
		unsigned long before = jiffies;
		log = captured([&] { EXPECT_EQ(ioctl(f, PN61_SET_SPI_PWR, ESE_SPI_ON), -EPERM); });
		// The clock runs at 250 ticks a second, so 4.5 s are 4.5 * 250 = 1125 ticks.
		EXPECT_GE(jiffies - before, 1125ul) << "4.5 s of waiting";
		EXPECT_TRUE(has(log, "trigger_onoff: protection: Timeout")) << log;
		EXPECT_EQ(b.state(), (u32)ESE_ST_SPI_FAILED);
		EXPECT_EQ(b.soc.level[ESE_PWR], 0);
		// Off with the synchronisation waits on the silent service too and keeps the failure;
		// off without it powers down and clears it.
		EXPECT_EQ(ioctl(f, PN61_SET_SPI_PWR, ESE_SPI_OFF), -EPERM);
		EXPECT_EQ(b.state(), (u32)ESE_ST_SPI_FAILED);
		EXPECT_EQ(ioctl(f, PN61_SET_SPI_PWR, ESE_SPI_OFF | ESE_SPI_NO_SYNC), 0);
		EXPECT_EQ(b.state(), (u32)ESE_ST_IDLE);
		EXPECT_EQ(b.soc.level[VEN], 0);
		// One request for the failed on and one for the synchronised off. Each stopped at its
		// first unanswered request, and the off without synchronisation sent none.
		EXPECT_EQ(s.signals().size(), 2u);
		// Ended by hand because the service shares the scope with the file; its destructor would
		// otherwise run after fput().
		s.end();
		fput(f);
	});
}

TEST(NfcController, RequestTable)
{
	run([](user_memory &um) {
		nfc_board b;
		struct file *f = b.open();
		struct pn8xt_dev *p = b.nfc()->platform;
		// An unknown scheme is not an error to the caller: the driver logs it, returns 0 and keeps
		// the old scheme.
		std::string log = captured([&] { EXPECT_EQ(ioctl(f, NFCC_IOC_PWR_SCHEME, 5), 0); });
		EXPECT_TRUE(has(log, "pn8xt_nfc_ese_ioctl : The power scheme is invalid,")) << log;
		EXPECT_EQ(p->pwr_scheme, 2u);
		EXPECT_EQ(ioctl(f, NFCC_IOC_PWR_SCHEME, 3), 0);
		EXPECT_EQ(p->pwr_scheme, 3u);
		EXPECT_EQ(ioctl(f, NFCC_IOC_SECURE_TIMER, 100), -EINVAL) << "scheme 3 has no secure timer";
		// Back to scheme 2, since the secure timer is refused under scheme 3 whatever its duration
		// and the next check is about a zero duration.
		EXPECT_EQ(ioctl(f, NFCC_IOC_PWR_SCHEME, 2), 0);

		EXPECT_EQ(ioctl(f, NFCC_IOC_SECURE_TIMER, 0), -EINVAL);
		EXPECT_EQ(b.state() & ESE_ST_SECURE_MODE, 0u);
		// Completing a download that was never started is accepted and leaves the state idle.
		EXPECT_EQ(ioctl(f, NFCC_IOC_JCOP_DWNLD, JCOP_DWP_DWNLD_COMPLETE), 0);
		EXPECT_EQ(b.state(), (u32)ESE_ST_IDLE);
		EXPECT_EQ(ioctl(f, NFCC_IOC_JCOP_DWNLD, JCOP_DWNLD_START), 0);
		EXPECT_EQ(b.state(), (u32)ESE_ST_JCOP_DWNLD);
		EXPECT_EQ(ioctl(f, NFCC_IOC_JCOP_DWNLD, JCOP_DWNLD_START), -EINVAL) << "one download at a time";
		EXPECT_EQ(ioctl(f, NFCC_IOC_JCOP_DWNLD, JCOP_DWP_DWNLD_COMPLETE), 0);
		EXPECT_EQ(b.state(), (u32)ESE_ST_IDLE);
		// An unknown argument of a known request gives -EBADRQC here, while an unknown request, as
		// below, gives -EINVAL.
		EXPECT_EQ(ioctl(f, NFCC_IOC_JCOP_DWNLD, 0x8011), -EBADRQC);

		// The request is 1074325763 in decimal, the form the log uses. Both request tables turn it
		// down, each with a line of its own, and the device's ioctl logs it too.
		log = captured([&] { EXPECT_EQ(ioctl(f, 0x4008E903, 0), -EINVAL); });
		EXPECT_TRUE(has(log, "pn8xt_nfc_ese_ioctl bad ioctl 1074325763")) << log;
		EXPECT_TRUE(has(log, "pn8xt_nfc_ioctl bad ioctl 1074325763")) << log;
		EXPECT_TRUE(has(log, "nfc_dev_ioctl: ioctl: cmd = 1074325763, arg = 0")) << log;

		auto word = um.alloc<u32>();
		EXPECT_EQ(ioctl(f, NFCC_IOC_GET_ESE_STATE, (unsigned long)word.u), 0);
		// The idle state is 0x100, the same value the lock timeout further down prints as 256.
		EXPECT_EQ(*word, 0x100u);
		EXPECT_EQ(ioctl(f, NFCC_IOC_GET_ESE_STATE, (unsigned long)um.end<u32>()), -EFAULT);

		// The wired link: on, refused off twice, and the controller's eSE reset under it.
		EXPECT_EQ(ioctl(f, NFCC_IOC_WIRED_ACCESS, WIRED_ACCESS_ENABLE), 0);
		EXPECT_EQ(b.state(), (u32)ESE_ST_WIRED);
		EXPECT_EQ(ioctl(f, NFCC_IOC_NFC_PWR, NFC_PWR_ESE_RESET), 0);
		EXPECT_EQ(b.state(), (u32)ESE_ST_IDLE);
		// The reset has already ended the wired state, so there is no link left to disable.
		EXPECT_EQ(ioctl(f, NFCC_IOC_WIRED_ACCESS, WIRED_ACCESS_DISABLE), -EPERM);
		EXPECT_EQ(ioctl(f, NFCC_IOC_WIRED_ACCESS, 7), -EBADRQC);
		EXPECT_EQ(ioctl(f, NFCC_IOC_NFC_PWR, 5), -EINVAL);

		// The eSE lock: taken, then timed out, then released by the wired side.
		EXPECT_EQ(ioctl(f, NFCC_IOC_ESE_LOCK, 100), 0);
		// The lock does not nest: the same task asking again waits out its timeout and gets
		// -EBUSY.
		log = captured([&] { EXPECT_EQ(ioctl(f, NFCC_IOC_ESE_LOCK, 100), -EBUSY); });
		EXPECT_TRUE(has(log, "get_ese_lock: timeout cur_state = 256")) << log;
		EXPECT_EQ(ioctl(f, NFCC_IOC_WIRED_ACCESS, WIRED_ACCESS_RELEASE_LOCK), 0);
		// Succeeds only because the wired side's release worked. The SPI side then releases it, so
		// both ways out are covered.
		EXPECT_EQ(ioctl(f, NFCC_IOC_ESE_LOCK, 100), 0);
		EXPECT_EQ(ioctl(f, PN61_SET_SPI_PWR, ESE_SPI_RELEASE_LOCK), 0);

		// Download mode and back.
		EXPECT_EQ(ioctl(f, NFCC_IOC_NFC_PWR, NFC_PWR_FW_DWNLD), 0);
		EXPECT_EQ(b.state(), (u32)ESE_ST_NFC_DWNLD);
		EXPECT_EQ(b.soc.level[FIRM], 1);
		EXPECT_EQ(b.soc.level[VEN], 1);
		EXPECT_EQ(ioctl(f, NFCC_IOC_NFC_PWR, NFC_PWR_ON), 0);
		EXPECT_EQ(b.state(), (u32)ESE_ST_IDLE);
		EXPECT_EQ(b.soc.level[FIRM], 0);
		fput(f);
	});
}

TEST(NfcController, SecureTimerSessionHoldsTheSuppliesUntilItEnds)
{
	run([](user_memory &) {
		nfc_board b;
		struct file *f = b.open();
		EXPECT_EQ(ioctl(f, NFCC_IOC_NFC_PWR, NFC_PWR_ON), 0);
		EXPECT_EQ(ioctl(f, NFCC_IOC_WIRED_ACCESS, WIRED_ACCESS_ESE_PWR_HIGH), 0);
		EXPECT_EQ(b.soc.level[ESE_PWR], 1);
		EXPECT_EQ(ioctl(f, NFCC_IOC_SECURE_TIMER, 200), 0);
		EXPECT_EQ(b.state(), (u32)ESE_ST_SECURE_MODE);
		EXPECT_EQ(b.nfc()->platform->secure_timer_active, 1u);
		// NFC off during the session keeps VEN.
		unsigned long start = jiffies;
		// The request succeeds at once, but VEN falls only when the session ends, as the checks
		// after the wait show.
		EXPECT_EQ(ioctl(f, NFCC_IOC_NFC_PWR, NFC_PWR_OFF), 0);
		EXPECT_EQ(b.soc.level[VEN], 1);
		ASSERT_TRUE(wait_until([&] { return !b.nfc()->platform->secure_timer_active; }));
		// A tick is 4 ms, so 200 ms are 50 ticks. The bound is 40 because start was read after the
		// timer had been armed.
		EXPECT_GE(jiffies - start, 40ul) << "the session's 200 ms";
		EXPECT_EQ(b.state(), (u32)ESE_ST_IDLE);
		EXPECT_EQ(b.soc.level[ESE_PWR], 0);
		EXPECT_EQ(b.soc.level[VEN], 0) << "no service holds it";
		// A session stopped by a zero duration leaves nothing to end.
		EXPECT_EQ(ioctl(f, NFCC_IOC_SECURE_TIMER, 200), 0);
		// Zero cancels the running session although the call itself reports -EINVAL, the same
		// answer as when no session is running.
		EXPECT_EQ(ioctl(f, NFCC_IOC_SECURE_TIMER, 0), -EINVAL);
		EXPECT_EQ(b.state(), (u32)ESE_ST_IDLE);
		EXPECT_EQ(b.nfc()->platform->secure_timer_active, 0u);
		fput(f);
	});
}

TEST(NfcController, ExitedServiceIsNeverConfusedWithALaterProcessOfItsNumber)
{
	run([](user_memory &) {
		nfc_board b;
		struct file *f = b.open();
		pid_t old;
		{
			service s(f);
			// Remembered before the scope ends, since end() sets the service's pid to 0. The node
			// keeps its registration of the exited process.
			old = s.pid;
		}
		// The next process gets the number the service had.
		idr_set_cursor(&init_pid_ns.idr, (unsigned int)old);
		std::atomic<bool> stop{false}, hit{false}, ended{false};
		std::function<void()> bystander = [&] {
			while (!stop) {
				// This process has no handler for signal 44, so a stray one would be fatal. It is
				// caught either while pending or as the kill it turns into.
				if (sigismember(&current->pending.signal, NFC_SERVICE_SIGNAL) || fatal_signal_pending(current))
					hit = true;
				schedule_timeout_interruptible(1);
			}
			// Reached only when the loop ends through stop, so it tells a normal exit from a
			// killed process.
			ended = true;
		};
		pid_t pid = user_process::fork_process(&bystander);
		// The premise of the test: without the same number the checks below would prove nothing.
		ASSERT_EQ(pid, old);
		// The exited service counts as none: the lookup fails, a line is logged and the power
		// still goes on.
		std::string log = captured([&] { EXPECT_EQ(ioctl(f, PN61_SET_SPI_PWR, ESE_SPI_ON), 0); });
		EXPECT_TRUE(has(log, "signal_handler: finding task from PID failed")) << log;
		// Gives the bystander time to notice a signal before it is told to stop.
		settle();
		stop = true;
		EXPECT_EQ(kernel_wait4(pid, nullptr, 0, nullptr), pid);
		EXPECT_FALSE(hit.load());
		EXPECT_TRUE(ended.load()) << "the process ended by itself";
		fput(f);
	});
}

TEST(NfcController, RemoveWithoutClientDataIsEnodev)
{
	run([](user_memory &) {
		nfc_board b;
		struct nfc_dev *nfc = b.nfc();
		ASSERT_NE(nfc, nullptr);
		// Remove is called directly on a client that looks unprobed. The pointer is put back
		// afterwards so that the board's destructor can remove the device properly.
		i2c_set_clientdata(b.client, nullptr);
		std::string log;
		log = captured([&] { EXPECT_EQ(to_i2c_driver(b.client->dev.driver)->remove(b.client), -ENODEV); });
		EXPECT_TRUE(has(log, "nfc_remove: device doesn't exist anymore")) << log;
		i2c_set_clientdata(b.client, nfc);
	});
}

TEST(NfcController, UnloadingRemovesTheControllerAndLoadingBindsItAgain)
{
	run([](user_memory &) {
		nfc_board b;
		ASSERT_NE(b.nfc(), nullptr);
		// Takes away the driver but not the client, which stays on the bus and is bound again when
		// the driver is loaded.
		std::string log = captured([] { nfc_dev_exit(); });
		EXPECT_TRUE(has(log, "Unloading NXP NFC driver")) << log;
		EXPECT_TRUE(has(log, "nfc_remove: remove device")) << log;
		EXPECT_EQ(b.nfc(), nullptr);
		EXPECT_FALSE(has(proc_misc(), " pn553\n"));
		EXPECT_EQ(gpio_request((unsigned int)b.soc.number(VEN), "t"), 0) << "the lines went back";
		// Must come before the reload, or the probe would find VEN taken.
		gpio_free((unsigned int)b.soc.number(VEN));
		// Also restores what later tests need, since run() loads the drivers just once per
		// process.
		log = captured([] { EXPECT_EQ(nfc_dev_init(), 0); });
		EXPECT_TRUE(has(log, "Loading NXP NFC driver")) << log;
		EXPECT_NE(b.nfc(), nullptr);
	});
}

// ---- The eSE driver. ----

// An SPI controller playing the eSE: transmitted bytes are recorded, received ones count up
// from 0x30.
struct ese_model {
	struct device parent = {};
	struct spi_controller *ctlr = nullptr;
	// Holds the bytes of the latest transmission, as each one replaces the last; reads below
	// collects the length of every receive.
	std::vector<u8> sent;
	std::vector<unsigned int> reads;

	static int transfer(struct spi_device *spi, struct spi_message *m)
	{
		// The controller's private data is one pointer, back to the model.
		ese_model *self = *(ese_model **)spi_controller_get_devdata(spi->controller);
		struct spi_transfer *t;
		list_for_each_entry(t, &m->transfers, transfer_list) {
			if (t->tx_buf)
				self->sent.assign((const u8 *)t->tx_buf, (const u8 *)t->tx_buf + t->len);
			if (t->rx_buf) {
				self->reads.push_back(t->len);
				for (unsigned int k = 0; k < t->len; k++)
					((u8 *)t->rx_buf)[k] = (u8)(0x30 + k);
			}
			// The SPI core reports the bytes moved through this sum, so it has to cover each
			// transfer of the message.
			m->actual_length += t->len;
		}
		// Status and length must be set before complete(), which may wake the sender; from then on
		// the message is the sender's again.
		m->status = 0;
		m->complete(m->context);
		return 0;
	}
	ese_model()
	{
		device_initialize(&parent);
		// The device is a member of the model, so there is nothing to free when its last reference
		// goes.
		parent.release = [](struct device *) {};
		EXPECT_EQ(dev_set_name(&parent, "ese-host"), 0);
		EXPECT_EQ(device_add(&parent), 0);
		// The private area has room for the back pointer. It is filled before the controller is
		// registered, because transfers may arrive from then on.
		ctlr = spi_alloc_master(&parent, sizeof(ese_model *));
		*(ese_model **)spi_controller_get_devdata(ctlr) = this;
		ctlr->transfer = transfer;
		EXPECT_EQ(spi_register_controller(ctlr), 0);
	}
	~ese_model()
	{
		// Reverse order of the constructor: the controller goes before the parent device it hangs
		// under.
		spi_unregister_controller(ctlr);
		device_del(&parent);
		put_device(&parent);
	}
	// The caller unregisters the device. A failed probe does not fail the add, so tests look at
	// ese_of() to learn whether the driver bound.
	struct spi_device *add(const char *path)
	{
		struct spi_device *spi = spi_alloc_device(ctlr);
		EXPECT_NE(spi, nullptr);
		snprintf(spi->modalias, sizeof(spi->modalias), "p61");
		spi->dev.of_node = node(path);
		spi->dev.fwnode = of_fwnode_handle(spi->dev.of_node);
		EXPECT_EQ(spi_add_device(spi), 0);
		return spi;
	}
};

// While set, the allocator refuses DMA-capable memory (what the eSE's bounce buffers are).
std::atomic<bool> refuse_dma{false};

} // namespace

// The linker's wrap option sends calls of __kmalloc to the __wrap_ function and lets it reach the
// real allocator under the __real_ name.
extern "C" void *__real___kmalloc(size_t size, gfp_t flags);
extern "C" void *__wrap___kmalloc(size_t size, gfp_t flags)
{
	// Both conditions are needed: other allocations go on working while the flag is set, so just
	// the bounce buffers fail.
	if (refuse_dma && (flags & __GFP_DMA))
		return nullptr;
	return __real___kmalloc(size, flags);
}

namespace {

// Null while no driver is bound, that is after a failed probe or an unload.
struct ese_dev *ese_of(struct spi_device *spi) { return (struct ese_dev *)spi_get_drvdata(spi); }

TEST(EseDriver, ProbeNeedsTheClockAndTakesTheResetWhenThereIsOne)
{
	run([](user_memory &) {
		gpio_model soc("soc", "/soc-gpio");
		ese_model m;
		std::string log = captured([&] {
			struct spi_device *spi = m.add("/ese-no-freq");
			EXPECT_EQ(ese_of(spi), nullptr);
			spi_unregister_device(spi);
		});
		EXPECT_TRUE(has(log, "ese_probe: There's no spi-max-frequency property")) << log;
		EXPECT_FALSE(has(log, "eSE is configured")) << log;
		EXPECT_FALSE(soc.out[P61_RST]) << "the reset line was not taken";
		EXPECT_FALSE(has(proc_misc(), " p73\n"));

		log = captured([&] {
			struct spi_device *spi = m.add("/ese");
			ASSERT_NE(ese_of(spi), nullptr);
			EXPECT_EQ(spi->max_speed_hz, 8000000u);
			EXPECT_EQ(spi->bits_per_word, 8);
			EXPECT_EQ(spi->mode, 0u);
			EXPECT_STREQ(ese_of(spi)->ese_device.name, "p73");
			EXPECT_TRUE(soc.out[P61_RST]);
			// The model starts its levels at 0, so the 1 was driven by the driver.
			EXPECT_EQ(soc.level[P61_RST], 1);
			EXPECT_TRUE(has(proc_misc(), " p73\n"));
			spi_unregister_device(spi);
		});
		EXPECT_TRUE(has(log, "ese_probe: device tree set SPI clock Frequency 8000000")) << log;
		EXPECT_TRUE(has(log, "ese_probe: eSE is configured")) << log;
		// Remove gave the reset line back: the element binds again.
		log = captured([&] {
			struct spi_device *spi = m.add("/ese");
			EXPECT_NE(ese_of(spi), nullptr);
			spi_unregister_device(spi);
			spi = m.add("/ese-no-rst");
			EXPECT_NE(ese_of(spi), nullptr);
			spi_unregister_device(spi);
		});
		EXPECT_FALSE(has(log, "unable to request rst gpio")) << log;
		EXPECT_TRUE(has(log, "ese_probe: rst gpio not provided")) << log;
		// Unloading the driver removes its devices; loading it binds them again.
		struct spi_device *spi = m.add("/ese-no-rst");
		ASSERT_NE(ese_of(spi), nullptr);
		log = captured([] { ese_dev_exit(); });
		EXPECT_TRUE(has(log, "Unloading NXP ESE driver")) << log;
		EXPECT_EQ(ese_of(spi), nullptr);
		// Binds the device that stayed on the bus, and leaves the driver loaded for the tests that
		// follow.
		EXPECT_EQ(ese_dev_init(), 0);
		EXPECT_NE(ese_of(spi), nullptr);
		spi_unregister_device(spi);
	});
}

TEST(EseDriver, ReadsAndWritesAreBoundedAndReadsReturnTheirCount)
{
	run([](user_memory &um) {
		gpio_model soc("soc", "/soc-gpio");
		ese_model m;
		struct spi_device *spi = m.add("/ese");
		ASSERT_NE(ese_of(spi), nullptr);
		chardev_test::nodes nodes;
		struct file *f = nodes.open(MKDEV(MISC_MAJOR, ese_of(spi)->ese_device.minor));
		ASSERT_FALSE(IS_ERR(f));
		auto buf = um.alloc<char>(1000);
		for (int i = 0; i < 1000; i++)
			buf[i] = (char)(i * 7);
		EXPECT_EQ(write(f, buf, 1000), 258);
		ASSERT_EQ(m.sent.size(), 258u);
		// Byte 257 holds 257 * 7 = 1799, which is 7 modulo 256.
		EXPECT_EQ(m.sent[257], (u8)(257 * 7));
		EXPECT_EQ(write(f, buf, 258), 258);
		EXPECT_EQ(write(f, buf, 257), 257);

		// Cleared so that a zero at index 258 shows that the read stopped at its bound.
		memset(buf.k, 0, 1000);
		EXPECT_EQ(read(f, buf, 300), 258);
		EXPECT_EQ(m.reads.back(), 258u);
		EXPECT_EQ((u8)buf[0], 0x30);
		// The counting wraps: 0x30 + 257 is 305, which leaves 0x31 in a byte.
		EXPECT_EQ((u8)buf[257], (u8)(0x30 + 257));
		EXPECT_EQ(buf[258], 0) << "nothing past the bound";
		EXPECT_EQ(read(f, buf, 5), 5);
		EXPECT_EQ(read(f, um.end<char>(), 5), -EFAULT);
		EXPECT_EQ(write(f, um.end<char>(), 5), -EFAULT);
		// Without a bounce buffer neither moves a byte.
		refuse_dma = true;
		size_t transfers = m.reads.size();
		EXPECT_EQ(read(f, buf, 5), -ENOMEM);
		EXPECT_EQ(write(f, buf, 5), -ENOMEM);
		// Switched off at once, so that later allocations, in this test and the next, are not
		// refused.
		refuse_dma = false;
		EXPECT_EQ(m.reads.size(), transfers);
		// Every exit gave its lock back.
		EXPECT_FALSE(mutex_is_locked(&ese_of(spi)->mutex));
		EXPECT_FALSE(mutex_is_locked(&ese_of(spi)->write_mutex));
		fput(f);
		spi_unregister_device(spi);
	});
}

TEST(EseDriver, IoctlsRunOnTheControllersStateAndNeedOne)
{
	run([](user_memory &um) {
		ese_model m;
		chardev_test::nodes nodes;
		{
			// The scope removes this chip again, because the board below registers its own on the
			// same tree node.
			gpio_model soc("soc", "/soc-gpio");
			struct spi_device *spi = m.add("/ese");
			struct file *f = nodes.open(MKDEV(MISC_MAJOR, ese_of(spi)->ese_device.minor));
			ASSERT_FALSE(IS_ERR(f));
			EXPECT_EQ(ioctl(f, ESE_IOC_SET_SPI_PWR, ESE_SPI_ON), -ENODEV) << "no NFC controller";
			fput(f);
			spi_unregister_device(spi);
		}
		nfc_board b;
		struct spi_device *spi = m.add("/ese-no-rst");
		struct file *f = nodes.open(MKDEV(MISC_MAJOR, ese_of(spi)->ese_device.minor));
		ASSERT_FALSE(IS_ERR(f));
		// The eSE device points at the controller's own data, which is why its power requests show
		// up in the board's state.
		EXPECT_EQ(ese_of(spi)->nfcc_data, b.nfc());
		std::string log = captured([&] { EXPECT_EQ(ioctl(f, 0x4008EA05, 0), -ENOIOCTLCMD); });
		EXPECT_TRUE(has(log, "pn8xt_ese_dev_ioctl: bad ioctl: cmd = 1074326021, arg = 0")) << log;
		EXPECT_EQ(ioctl(f, 0x4008EA06, 0), -ENOIOCTLCMD);
		EXPECT_EQ(ioctl(f, ESE_IOC_SET_SPI_PWR, ESE_SPI_ON), 0);
		EXPECT_EQ(b.state(), (u32)ESE_ST_SPI);
		EXPECT_EQ(b.soc.level[ESE_PWR], 1);
		auto word = um.alloc<u32>();
		EXPECT_EQ(ioctl(f, ESE_IOC_GET_ESE_STATE, (unsigned long)word.u), 0);
		EXPECT_EQ(*word, 0x400u);
		log = captured([&] { EXPECT_EQ(ioctl(f, ESE_IOC_SET_SPI_PWR, 7), -EBADRQC); });
		EXPECT_TRUE(has(log, "ese_dev_ioctl: ioctl: cmd = 1074326020, arg = 7")) << log;
		EXPECT_EQ(ioctl(f, ESE_IOC_SET_SPI_PWR, ESE_SPI_OFF), 0);
		EXPECT_EQ(b.state(), (u32)ESE_ST_IDLE);
		fput(f);
		// The device goes first, while the controller it refers to and the SPI host are still
		// there.
		spi_unregister_device(spi);
	});
}

} // namespace
