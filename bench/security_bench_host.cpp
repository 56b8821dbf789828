// The host side of bench/security_bench.cpp: its file in the host's shared-memory file
// system and the fstatat(2) it is measured with (the host's headers stay out of the kernel's).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

int security_bench_host_make(const char *path)
{
	int fd = open(path, O_CREAT | O_WRONLY, 0644);
	if (fd < 0)
		return -1;
	close(fd);
	return 0;
}

int security_bench_host_fstatat(const char *path)
{
	struct stat st;
	return fstatat(AT_FDCWD, path, &st, 0) ? -1 : (int)st.st_mode;
}

void security_bench_host_remove(const char *path) { unlink(path); }
