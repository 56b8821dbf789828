// Host calls on the host port: the test image's file operations over the host's files, with
// the semantics the emulator gives them (bytes not moved, -1 for failure).
#include <asm/semihost.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace {
constexpr unsigned long kOpen = 0x01, kClose = 0x02, kWrite = 0x05, kRead = 0x06, kSeek = 0x0a, kFlen = 0x0c;
}

long semihost_call(unsigned long op, unsigned long *b)
{
	switch (op) {
	case kOpen: {
		std::string name((const char *)b[0], b[2]);
		// Modes 0-3 are "r", "rb", "r+", "r+b"; the tests ask for nothing else.
		if (b[1] > 3)
			return -1;
		return open(name.c_str(), (b[1] >= 2 ? O_RDWR : O_RDONLY) | O_CLOEXEC);
	}
	case kClose:
		return close((int)b[0]) ? -1 : 0;
	case kWrite:
	case kRead: {
		size_t done = 0, len = b[2];
		char *buf = (char *)b[1];
		while (done < len) {
			ssize_t n = op == kWrite ? write((int)b[0], buf + done, len - done) : read((int)b[0], buf + done, len - done);
			if (n <= 0)
				break;
			done += (size_t)n;
		}
		return (long)(len - done);
	}
	case kSeek:
		return lseek((int)b[0], (off_t)b[1], SEEK_SET) < 0 ? -1 : 0;
	case kFlen: {
		struct stat st;
		return fstat((int)b[0], &st) ? -1 : (long)st.st_size;
	}
	}
	return -1;
}
