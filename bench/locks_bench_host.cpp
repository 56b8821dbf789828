// The host's side of the lock benchmark: a /dev/shm file on which 100 open files hold OFD
// locks of one byte each, and one POSIX lock/unlock pair through fcntl(2). Kept apart from
// the kernel's headers, whose lock record and constants are this system's own.
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {
int fd = -1;
} // namespace

bool host_locks_setup(int others)
{
	std::string path = "/dev/shm/ombri-locks-bench-" + std::to_string(getpid());
	fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
	bool ok = fd >= 0;
	for (int i = 0; ok && i < others; i++) {
		int other = open(path.c_str(), O_RDWR);
		struct flock fl = {};
		fl.l_type = F_WRLCK;
		fl.l_whence = SEEK_SET;
		fl.l_start = 2 * i;
		fl.l_len = 1;
		ok = other >= 0 && fcntl(other, F_OFD_SETLK, &fl) == 0; // the open file stays, holding it
	}
	unlink(path.c_str());
	return ok;
}

bool host_locks_pair(long at)
{
	struct flock fl = {};
	fl.l_type = F_WRLCK;
	fl.l_whence = SEEK_SET;
	fl.l_start = at;
	fl.l_len = 1;
	if (fcntl(fd, F_SETLK, &fl))
		return false;
	fl.l_type = F_UNLCK;
	return fcntl(fd, F_SETLK, &fl) == 0;
}
