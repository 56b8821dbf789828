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
