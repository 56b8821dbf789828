// epoll_wait returning the one readable pipe of 1,000 registered, and an eventfd write and
// read, against the host's own calls on host pipes and a host eventfd, on one thread, over
// the uninstrumented kernel library on the tests' simulated machine. Run:
// build/host/bench_eventpoll. The ratio of the per-call times is the figure to read: a
// wait costs what is ready, not what is registered, on both sides.
#include "bench_table.h"
#include <mutex>

#include "../fs/tests/event_files_fixture.h"

#include <ombri/eventfd.h>
#include <ombri/eventpoll.h>

extern "C" {
long sys_epoll_create1(int);
long sys_epoll_ctl(int, int, int, struct epoll_event *);
long sys_epoll_wait(int, struct epoll_event *, int, int);
long sys_eventfd2(unsigned int, int);
}
void host_event_files_setup(int pipes, int ready);
int host_epoll_wait_once();
bool host_eventfd_round_trip();

namespace {

constexpr int kPipes = 1000;
std::once_flag booted;
cred_test::user_memory *um;
cred_test::uptr<struct epoll_event> out;
cred_test::uptr<unsigned long long> value;
int ep = -1, efd = -1;

void boot_once()
{
	std::call_once(booted, [] {
		sleepers::machine_env->SetUp();
		vfs_test::machine_up();
		um = new cred_test::user_memory;
		out = um->alloc<struct epoll_event>(8);
		value = um->alloc<unsigned long long>();
		// Made from a task, into the table the boot task shares with kernel threads, so
		// the benchmark's own thread reaches the descriptors.
		vfs_test::run_in_task([] {
			pipe_test::pipefs_up();
			anon_inode_init();
			eventpoll_init();
			current->signal->rlim[RLIMIT_NOFILE] = {4096, 4096};
			ep = (int)sys_epoll_create1(0);
			auto ev = um->alloc<struct epoll_event>();
			auto fds = um->alloc<int>(2);
			for (int i = 0; i < kPipes; i++) {
				if (sys_pipe2(fds, 0))
					return;
				ev->events = EPOLLIN;
				ev->data = (unsigned long long)i;
				sys_epoll_ctl(ep, EPOLL_CTL_ADD, fds[0], ev);
				if (i == kPipes / 2)
					pipe_test::pipe_pair::write_to(fget((unsigned int)fds[1]), "x");
			}
			efd = (int)sys_eventfd2(0, EFD_NONBLOCK);
		});
		host_event_files_setup(kPipes, kPipes / 2);
	});
}

void BM_epoll_wait_one_ready(benchmark::State &state)
{
	boot_once();
	for (auto _ : state)
		if (sys_epoll_wait(ep, out, 8, 0) != 1) {
			state.SkipWithError("not one ready");
			break;
		}
}
BENCHMARK(BM_epoll_wait_one_ready);

void BM_host_epoll_wait_one_ready(benchmark::State &state)
{
	boot_once();
	for (auto _ : state)
		if (host_epoll_wait_once() != 1) {
			state.SkipWithError("not one ready");
			break;
		}
}
BENCHMARK(BM_host_epoll_wait_one_ready);

void BM_eventfd_round_trip(benchmark::State &state)
{
	boot_once();
	*value = 1;
	for (auto _ : state)
		if (ksys_write((unsigned int)efd, (const char *)value.u, 8) != 8 ||
		    ksys_read((unsigned int)efd, (char *)value.u, 8) != 8) {
			state.SkipWithError("round trip failed");
			break;
		}
}
BENCHMARK(BM_eventfd_round_trip);

void BM_host_eventfd_round_trip(benchmark::State &state)
{
	boot_once();
	for (auto _ : state)
		if (!host_eventfd_round_trip()) {
			state.SkipWithError("round trip failed");
			break;
		}
}
BENCHMARK(BM_host_eventfd_round_trip);

} // namespace

namespace {
const std::vector<bench_table::row> rows = {
	{"epoll_wait, 1 ready of 1000 pipes (host epoll)", "BM_epoll_wait_one_ready", "BM_host_epoll_wait_one_ready"},
	{"eventfd write+read (host eventfd)", "BM_eventfd_round_trip", "BM_host_eventfd_round_trip"},
};
} // namespace

int main(int argc, char **argv)
{
	return bench_table::run(argc, argv, rows);
}
