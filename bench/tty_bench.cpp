// Input through a terminal line: bytes a driver hands to the flip buffers, through N_TTY,
// to a reader, in bulk-raw and canonical mode, against memcpy of the same bytes in and out
// (the least any path that stores the input and copies it out must do). Uninstrumented
// kernel library; run by hand: build/host/bench_tty.
#include "bench_table.h"
#include <cstring>
#include <string>
#include <vector>

#include <asm/host.h>
#include <asm/host_mm.h>
#include <asm/uaccess.h>
#include <ombri/init.h>
#include <ombri/slab.h>
#include <ombri/tty.h>
#include <ombri/tty_flip.h>
#include <ombri/workqueue.h>
#include <uapi/ombri/fcntl.h>

#include "../kernel/workqueue_internal.h"

namespace {

// Half the discipline's ring: a batch is always taken whole, so no flip work is left queued.
constexpr size_t kChunk = 2048;
constexpr unsigned long kUserBase = 0x100000;

int null_write(struct tty_struct *, const unsigned char *, int count) { return count; }
int null_room(struct tty_struct *) { return 4096; }
const struct tty_operations null_ops = {.write = null_write, .write_room = null_room};
const struct file_operations file_ops = {.read = tty_read, .write = tty_write};

struct line {
	struct tty_driver *driver;
	struct tty_struct *tty;
	struct tty_port port;
	struct inode inode = {};
	struct file file = {};
	struct tty_file_private priv = {};
	std::vector<char> user = std::vector<char>(1 << 16);

	explicit line(bool canonical)
	{
		static bool booted;
		if (!booted) {
			host_workqueue_early();
			host_mm_init(0x80000000, 64 << 20);
			kmem_cache_init();
			// Readers wait for an idle flip worker, which runs here by hand.
			wq_online = true;
			console_init();
			booted = true;
		}
		driver = __tty_alloc_driver(1, nullptr, TTY_DRIVER_REAL_RAW);
		driver->name = "ttyB";
		driver->init_termios = tty_std_termios;
		tty_set_operations(driver, &null_ops);
		tty_port_init(&port);
		driver->ports[0] = &port;
		tty = alloc_tty_struct(driver, 0);
		tty_standard_install(driver, tty);
		tty->port = &port;
		port.itty = tty;
		tty->termios.c_iflag = 0;
		tty->termios.c_oflag = 0;
		tty->termios.c_lflag = canonical ? ICANON : 0;
		tty_ldisc_setup(tty, nullptr);
		file.f_inode = &inode;
		file.f_op = &file_ops;
		file.private_data = &priv;
		// Never sleep: nothing else runs here to wake a reader.
		file.f_flags = O_NONBLOCK;
		priv.tty = tty;
		host_user_window(kUserBase, user.data(), user.size());
	}

	void feed(const char *data, size_t n)
	{
		tty_insert_flip_string(&port, (const unsigned char *)data, n);
		tty_flip_buffer_push(&port);
		cancel_work_sync(&port.buf.work);
		tty_flip_work_fn(&port.buf.work);
	}
	size_t drain(size_t n)
	{
		size_t got = 0;
		while (got < n) {
			ssize_t r = tty_read(&file, (char *)kUserBase, kChunk, nullptr);
			if (r <= 0)
				break;
			got += (size_t)r;
		}
		return got;
	}
};

void BM_tty_bulk_raw(benchmark::State &state)
{
	static line l(false);
	std::string data(kChunk, 'r');
	for (auto _ : state) {
		l.feed(data.data(), data.size());
		benchmark::DoNotOptimize(l.drain(data.size()));
	}
	state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)kChunk);
}
BENCHMARK(BM_tty_bulk_raw);

void BM_tty_canonical(benchmark::State &state)
{
	static line l(true);
	// 32 lines of 64 bytes: each read returns one line.
	std::string data;
	for (int i = 0; i < 32; i++)
		data += std::string(63, 'c') + "\n";
	for (auto _ : state) {
		l.feed(data.data(), data.size());
		benchmark::DoNotOptimize(l.drain(data.size()));
	}
	state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)kChunk);
}
BENCHMARK(BM_tty_canonical);

void BM_memcpy_in_and_out(benchmark::State &state)
{
	std::vector<char> src(kChunk, 'm'), ring(kChunk), dst(kChunk);
	for (auto _ : state) {
		memcpy(ring.data(), src.data(), kChunk);
		memcpy(dst.data(), ring.data(), kChunk);
		benchmark::DoNotOptimize(dst.data());
		benchmark::ClobberMemory();
	}
	state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)kChunk);
}
BENCHMARK(BM_memcpy_in_and_out);

} // namespace

namespace {
const std::vector<bench_table::row> rows = {
	{"tty raw bulk input (memcpy in and out)", "BM_tty_bulk_raw", "BM_memcpy_in_and_out", bench_table::clock_kind::cpu},
	{"tty canonical input (memcpy in and out)", "BM_tty_canonical", "BM_memcpy_in_and_out", bench_table::clock_kind::cpu},
};
} // namespace

int main(int argc, char **argv)
{
	return bench_table::run(argc, argv, rows);
}
