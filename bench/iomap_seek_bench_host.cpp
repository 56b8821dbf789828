// The host's side of the seek benchmark: a sparse file in the host's shared-memory file
// system with the same holes, walked with lseek(2). Kept apart from the kernel's headers.
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {
std::string path;
int fd = -1;
} // namespace

void host_sparse_create(long size, long period, long data, long holes)
{
	path = "/dev/shm/ombri-seek-bench-" + std::to_string(getpid());
	fd = open(path.c_str(), O_CREAT | O_TRUNC | O_RDWR, 0600);
	if (fd < 0 || ftruncate(fd, size))
		std::abort();
	std::string bytes((size_t)period, 'x');
	for (long p = 0; p * period < size; p++) {
		long len = p < holes ? data : period;
		if (p * period + len > size)
			len = size - p * period;
		if (pwrite(fd, bytes.data(), (size_t)len, p * period) != len)
			std::abort();
	}
}

// Data runs found by one walk of the whole file.
long host_sparse_walk()
{
	long runs = 0;
	off_t pos = 0;
	for (;;) {
		off_t data = lseek(fd, pos, SEEK_DATA);
		if (data < 0)
			break;
		runs++;
		pos = lseek(fd, data, SEEK_HOLE);
	}
	return runs;
}

void host_sparse_close()
{
	close(fd);
	unlink(path.c_str());
}
