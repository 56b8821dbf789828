// The NFC controller's node between a chip and an NFC service that both send what they like:
// the input is a script of steps, each a byte naming what happens next and the bytes it
// takes. The chip queues NCI frames of any length (its interrupt line high while one waits),
// raises interrupts with nothing behind them, or fails its bus; the service reads and writes
// frames of any size and makes the node's requests with arguments from the input (its own
// registration aside: the fuzzer's task is no service to signal).
//
// Every read returns -EAGAIN (nothing waiting, non-blocking), the bus's error, or at most 512
// bytes, those the chip sent, with nothing written to the reader's memory past them; the chip
// is never asked for more than 512 bytes and a write sends exactly the first 512 bytes or
// fewer of what the service gave; requests answer 0 or one of their errors; the read lock is
// free after every step; the state word keeps to its flags and is never 0; nothing the input
// allocated stays.
#include "../../drivers/nfc/tests/nfc_fixture.h"
#include "fuzz_kernel.h"

#include <libfdt.h>

#include <uapi/ombri/fcntl.h>
#include <uapi/ombri/pn553.h>

namespace {

using nfc_test::ioctl;

nfc_test::nfc_board *board;
struct file *blocking, *nonblocking;

constexpr u32 STATE_FLAGS = ESE_ST_SPI_FAILED | ESE_ST_IDLE | ESE_ST_WIRED | ESE_ST_SPI | ESE_ST_NFC_DWNLD |
			    ESE_ST_SPI_PRIO | ESE_ST_JCOP_DWNLD | ESE_ST_SECURE_MODE;

// The board's tree: the two GPIO chips and the controller's node.
std::vector<char> board_tree()
{
	std::vector<char> blob(4096);
	char *b = blob.data();
	auto cells = [&](const char *name, std::initializer_list<u32> v) {
		u32 be[4];
		int n = 0;
		for (u32 x : v)
			be[n++] = cpu_to_fdt32(x);
		FUZZ_CHECK(fdt_property(b, name, be, n * 4) == 0);
	};
	FUZZ_CHECK(fdt_create(b, (int)blob.size()) == 0);
	FUZZ_CHECK(fdt_finish_reservemap(b) == 0);
	FUZZ_CHECK(fdt_begin_node(b, "") == 0);
	cells("#address-cells", {1});
	cells("#size-cells", {1});
	const char *chips[] = {"chip-gpio", "soc-gpio"};
	for (u32 i = 0; i < 2; i++) {
		FUZZ_CHECK(fdt_begin_node(b, chips[i]) == 0);
		FUZZ_CHECK(fdt_property(b, "gpio-controller", nullptr, 0) == 0);
		cells("#gpio-cells", {2});
		cells("phandle", {i + 1});
		FUZZ_CHECK(fdt_end_node(b) == 0);
	}
	FUZZ_CHECK(fdt_begin_node(b, "nfc") == 0);
	FUZZ_CHECK(fdt_property_string(b, "compatible", "nxp,pn544") == 0);
	cells("nxp,pn544-irq", {1, 0, 0});
	cells("nxp,pn544-ven", {2, 1, 0});
	cells("nxp,pn544-fw-dwnld", {2, 2, 0});
	cells("nxp,pn544-ese-pwr", {2, 3, 0});
	FUZZ_CHECK(fdt_end_node(b) == 0);
	FUZZ_CHECK(fdt_end_node(b) == 0);
	FUZZ_CHECK(fdt_finish(b) == 0);
	return blob;
}

// The requests the service may make, with how their argument comes from the input.
struct request {
	unsigned int cmd;
	enum { BYTE, JCOP, ADDRESS } arg;
};
const request requests[] = {
	{NFCC_IOC_NFC_PWR, request::BYTE},	{PN61_SET_SPI_PWR, request::BYTE},
	{NFCC_IOC_GET_ESE_STATE, request::ADDRESS}, {NFCC_IOC_WIRED_ACCESS, request::BYTE},
	{NFCC_IOC_ESE_LOCK, request::BYTE},	{NFCC_IOC_PWR_SCHEME, request::BYTE},
	{NFCC_IOC_SVDD_DONE, request::BYTE},	{NFCC_IOC_JCOP_DWNLD, request::JCOP},
	{NFCC_IOC_DWP_DONE, request::BYTE},	{NFCC_IOC_SECURE_TIMER, request::BYTE},
	{0x4008E903, request::BYTE},		{0x4008E90C, request::BYTE},
};

bool allowed(long r)
{
	return r == 0 || r == -EINVAL || r == -EBUSY || r == -EPERM || r == -EBADRQC || r == -EFAULT;
}

// The state of the controller before every input, as after its probe.
void reset(struct nfc_dev *nfc)
{
	struct pn8xt_dev *p = nfc->platform;
	del_timer_sync(&p->secure_timer);
	flush_workqueue(p->secure_wq);
	p->ese_state = ESE_ST_IDLE;
	p->pwr_scheme = 2;
	p->nfc_ven_on = p->spi_ven_on = false;
	p->service_reply = 0;
	p->secure_timer_active = 0;
	sema_init(&p->ese_access_sema, 1);
	std::lock_guard<std::mutex> g(board->chip.lock);
	board->chip.frames.clear();
	board->chip.log.clear();
	board->chip.fail = 0;
	board->chip.irq_chip.level[0] = 0;
}

struct input {
	const uint8_t *data;
	size_t size, at = 0;
	bool more() const { return at < size; }
	u8 byte() { return at < size ? data[at++] : 0; }
	unsigned int count() { return (unsigned int)(byte() | byte() << 8) & 0x3ff; }
};

void one_step(input &in, cred_test::user_memory &um)
{
	struct nfc_dev *nfc = board->nfc();
	nfc_test::chip_model &chip = board->chip;
	constexpr unsigned int BUF = 1024;
	switch (in.byte() % 6) {
	case 0: { // the chip sends a frame
		unsigned int n = in.count();
		std::vector<u8> frame;
		for (unsigned int i = 0; i < n && in.more(); i++)
			frame.push_back(in.byte());
		chip.deliver(frame);
		break;
	}
	case 1: { // the service reads
		unsigned int n = in.count();
		auto buf = um.alloc<u8>(BUF);
		memset(buf.k, 0xee, BUF);
		std::vector<u8> expect;
		bool waiting;
		{
			std::lock_guard<std::mutex> g(chip.lock);
			waiting = !chip.frames.empty();
			if (waiting)
				expect = chip.frames.front();
		}
		int fail = chip.fail;
		struct file *f = waiting ? blocking : nonblocking;
		ssize_t r = nfc_test::read(f, (char __user *)buf.u, n);
		size_t want = n < PN553_MAX_FRAME ? n : PN553_MAX_FRAME;
		if (!waiting)
			FUZZ_CHECK_MSG(r == -EAGAIN, "read of %u with nothing waiting: %zd", n, r);
		else if (fail)
			FUZZ_CHECK_MSG(r == fail, "read of %u on a failing bus: %zd", n, r);
		else
			FUZZ_CHECK_MSG(r == (ssize_t)want, "read of %u: %zd", n, r);
		size_t got = r > 0 ? (size_t)r : 0;
		for (size_t i = 0; i < got; i++)
			FUZZ_CHECK_MSG(buf.k[i] == (i < expect.size() ? expect[i] : 0), "byte %zu of the frame", i);
		for (size_t i = got; i < BUF; i++)
			FUZZ_CHECK_MSG(buf.k[i] == 0xee, "byte %zu past a read of %zu", i, got);
		break;
	}
	case 2: { // the service writes
		unsigned int n = in.count();
		auto buf = um.alloc<u8>(BUF);
		for (unsigned int i = 0; i < BUF; i++)
			buf.k[i] = in.more() ? in.byte() : (u8)i;
		ssize_t r = nfc_test::write(blocking, (const char __user *)buf.u, n);
		size_t want = n < PN553_MAX_FRAME ? n : PN553_MAX_FRAME;
		if (chip.fail) {
			FUZZ_CHECK_MSG(r == -EIO, "write of %u on a failing bus: %zd", n, r);
		} else {
			FUZZ_CHECK_MSG(r == (ssize_t)want, "write of %u: %zd", n, r);
			FUZZ_CHECK(chip.written.size() == want && (!want || !memcmp(chip.written.data(), buf.k, want)));
		}
		break;
	}
	case 3: // an interrupt with nothing behind it
		chip.glitch();
		break;
	case 4:
		chip.fail = in.byte() & 1 ? -EIO : 0;
		break;
	case 5: { // a request
		const request &q = requests[in.byte() % (sizeof(requests) / sizeof(requests[0]))];
		unsigned long arg = in.byte();
		if (q.arg == request::JCOP) {
			static const unsigned long phases[] = {0x8010, 0x8020, 0x8040, 0x8080};
			arg = arg < 4 ? phases[arg] : arg;
		} else if (q.arg == request::ADDRESS) {
			arg = arg & 1 ? (unsigned long)um.alloc<u32>().u : (unsigned long)um.end<u32>();
		}
		long r = ioctl(blocking, q.cmd, arg);
		FUZZ_CHECK_MSG(allowed(r), "request %#x (%lu): %ld", q.cmd, arg, r);
		break;
	}
	}
	FUZZ_CHECK(!mutex_is_locked(&nfc->read_mutex));
	u32 state = nfc->platform->ese_state;
	FUZZ_CHECK_MSG(state && !(state & ~STATE_FLAGS), "state %#x", state);
	std::lock_guard<std::mutex> g(chip.lock);
	for (const std::string &line : chip.log)
		FUZZ_CHECK_MSG(line[0] != 'r' || atoi(line.c_str() + 2) <= PN553_MAX_FRAME, "%s", line.c_str());
	chip.log.clear();
}

// One kernel task runs every input, so that an input costs no task of its own: between
// inputs it naps by the tick, which only runs while an input is on.
std::atomic<const uint8_t *> next_data;
size_t next_size;
std::atomic<int> phase; // 0 idle, 1 an input is handed over, 2 it is done

void worker()
{
	cred_test::user_memory um;
	for (;;) {
		while (phase.load() != 1)
			schedule_timeout_uninterruptible(1);
		{
			fuzz::heap_watch watch;
			reset(board->nfc());
			input in{next_data.load(), next_size};
			for (int steps = 0; in.more() && steps < 64; steps++) {
				one_step(in, um);
				um.reset();
			}
			reset(board->nfc());
			watch.check();
		}
		phase = 2;
	}
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	fuzz::quiet_console();
	sleepers::machine_env->SetUp();
	nfc_test::run(
		[](cred_test::user_memory &) {
			board = new nfc_test::nfc_board();
			FUZZ_CHECK(board->nfc());
			blocking = board->open();
			nonblocking = board->open(O_RDWR | O_NONBLOCK);
		},
		board_tree);
	// Never stopped: the process ends with it.
	(new sim_task)->start(1, worker);
	fuzz::watch_allocations();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	next_data = data;
	next_size = size;
	phase = 1;
	FUZZ_CHECK(wait_until([] {
		jiffy_passes();
		return phase.load() == 2;
	}));
	phase = 0;
	return 0;
}
