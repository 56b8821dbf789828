// The host side of the ext4 benchmark: the written pages of a sparse image, found with the
// host's SEEK_DATA and SEEK_HOLE (the kernel's headers cannot sit beside the host's here).
#include <cstdint>
#include <fcntl.h>
#include <unistd.h>
#include <utility>
#include <vector>

std::vector<std::pair<uint64_t, std::vector<uint8_t>>> ext4_bench_written_pages(const char *path, unsigned page)
{
	std::vector<std::pair<uint64_t, std::vector<uint8_t>>> out;
	int fd = open(path, O_RDONLY);
	if (fd < 0)
		return out;
	off_t end = lseek(fd, 0, SEEK_END);
	std::vector<uint8_t> buf(page), zero(page, 0);
	for (off_t at = lseek(fd, 0, SEEK_DATA); at >= 0 && at < end;) {
		off_t hole = lseek(fd, at, SEEK_HOLE);
		for (off_t p = at & ~(off_t)(page - 1); p < hole; p += page) {
			if (pread(fd, buf.data(), page, p) != (ssize_t)page)
				break;
			if (buf != zero)
				out.push_back({(uint64_t)p / page, buf});
		}
		at = lseek(fd, hole, SEEK_DATA);
	}
	close(fd);
	return out;
}

#include <string>
#include <sys/xattr.h>
#include <time.h>

// Sets then reads one 32-byte "trusted." attribute on each of the files dir/x0..x<count-1>
// through the host's own calls; the seconds taken, or -1 on a failure.
double ext4_bench_host_xattrs(const char *dir, int count)
{
	char value[32], back[32];
	for (int i = 0; i < 32; i++)
		value[i] = (char)('a' + i % 26);
	struct timespec t0, t1;
	clock_gettime(CLOCK_MONOTONIC, &t0);
	for (int i = 0; i < count; i++) {
		std::string p = std::string(dir) + "/x" + std::to_string(i);
		if (setxattr(p.c_str(), "trusted.bench", value, sizeof(value), 0) ||
		    getxattr(p.c_str(), "trusted.bench", back, sizeof(back)) != (ssize_t)sizeof(back))
			return -1;
	}
	clock_gettime(CLOCK_MONOTONIC, &t1);
	return (double)(t1.tv_sec - t0.tv_sec) + (double)(t1.tv_nsec - t0.tv_nsec) / 1e9;
}

#include <vector>

namespace {
double seconds_since(const struct timespec &t0)
{
	struct timespec t1;
	clock_gettime(CLOCK_MONOTONIC, &t1);
	return (double)(t1.tv_sec - t0.tv_sec) + (double)(t1.tv_nsec - t0.tv_nsec) / 1e9;
}
} // namespace

// Creates and writes dir/f0..f<count-1> of size bytes each with one call, then syncfs of
// the directory's file system; the seconds taken, or -1 on a failure.
double ext4_bench_host_files(const char *dir, int count, unsigned size)
{
	std::vector<char> data(size, 'x');
	struct timespec t0;
	clock_gettime(CLOCK_MONOTONIC, &t0);
	for (int i = 0; i < count; i++) {
		std::string p = std::string(dir) + "/f" + std::to_string(i);
		int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
		if (fd < 0)
			return -1;
		bool ok = write(fd, data.data(), size) == (ssize_t)size;
		close(fd);
		if (!ok)
			return -1;
	}
	int dfd = open(dir, O_RDONLY | O_DIRECTORY);
	if (dfd < 0 || syncfs(dfd)) {
		if (dfd >= 0)
			close(dfd);
		return -1;
	}
	close(dfd);
	return seconds_since(t0);
}

// One file written with calls of size bytes each, then fsynced; the seconds taken, or -1.
double ext4_bench_host_sequential(const char *path, unsigned calls, unsigned size)
{
	std::vector<char> data(size, 'y');
	struct timespec t0;
	clock_gettime(CLOCK_MONOTONIC, &t0);
	int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
	if (fd < 0)
		return -1;
	bool ok = true;
	for (unsigned i = 0; i < calls && ok; i++)
		ok = write(fd, data.data(), size) == (ssize_t)size;
	ok = ok && fsync(fd) == 0;
	close(fd);
	return ok ? seconds_since(t0) : -1;
}
