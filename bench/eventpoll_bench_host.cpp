// The host's side of the event-file benchmark: 1,000 host pipes under one host epoll
// instance with one of them readable, and a host eventfd. Kept apart from the kernel's
// headers, whose event bits and flags are this system's own.
#include <cstdlib>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace {
int ep = -1, efd = -1;
} // namespace

void host_event_files_setup(int pipes, int ready)
{
	ep = epoll_create1(0);
	for (int i = 0; i < pipes; i++) {
		int fds[2];
		if (pipe(fds))
			std::abort();
		struct epoll_event ev = {};
		ev.events = EPOLLIN;
		ev.data.u64 = (unsigned long long)i;
		if (epoll_ctl(ep, EPOLL_CTL_ADD, fds[0], &ev))
			std::abort();
		if (i == ready && write(fds[1], "x", 1) != 1)
			std::abort();
	}
	efd = eventfd(0, EFD_NONBLOCK);
}

int host_epoll_wait_once()
{
	struct epoll_event out[8];
	return epoll_wait(ep, out, 8, 0);
}

bool host_eventfd_round_trip()
{
	unsigned long long v = 1;
	return write(efd, &v, 8) == 8 && read(efd, &v, 8) == 8;
}
