// The host's side of the cached-read benchmark: a file in the host's shared-memory file
// system, read with pread(2). Kept apart from the kernel's headers, whose file types and
// open flags are this system's own.
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {
std::string path;
int fd = -1;
} // namespace

void host_file_create(size_t size, size_t chunk)
{
	path = "/dev/shm/ombri-filemap-bench-" + std::to_string(getpid());
	fd = open(path.c_str(), O_CREAT | O_TRUNC | O_RDWR, 0600);
	std::string zeros(chunk, '\0');
	for (size_t done = 0; done < size; done += chunk)
		if (write(fd, zeros.data(), chunk) != (ssize_t)chunk)
			std::abort();
}

bool host_file_pread(void *buf, size_t len, long pos) { return pread(fd, buf, len, pos) == (ssize_t)len; }

bool host_file_pwrite(const void *buf, size_t len, long pos) { return pwrite(fd, buf, len, pos) == (ssize_t)len; }

void host_file_close()
{
	close(fd);
	unlink(path.c_str());
}
