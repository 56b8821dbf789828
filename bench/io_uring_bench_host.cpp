// The host's side of the ring benchmark: the host's own I/O ring reading a file in its
// shared-memory file system, driven through raw system calls with this tree's record
// layouts (the numbers and layouts are the same on the host). Kept apart from the kernel's
// headers, whose types and flags are this system's own.
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <sys/uio.h>
#include <unistd.h>

#include <uapi/ombri/io_uring.h>

namespace {
int file_fd = -1, ring_fd = -1;
struct io_uring_params params;
char *rings;
struct io_uring_sqe *sqes;
struct iovec *iovs;
unsigned batch_size;
size_t block_size, file_size;
unsigned long batches_done;

unsigned *word(unsigned off) { return (unsigned *)(rings + off); }
} // namespace

void host_ring_setup(size_t file_bytes, unsigned batch, size_t block)
{
	std::string path = "/dev/shm/ombri-ring-bench-" + std::to_string(getpid());
	file_fd = open(path.c_str(), O_CREAT | O_TRUNC | O_RDWR, 0600);
	std::string zeros(file_bytes, '\0');
	if (file_fd < 0 || write(file_fd, zeros.data(), zeros.size()) != (ssize_t)zeros.size())
		std::abort();
	unlink(path.c_str());
	memset(&params, 0, sizeof(params));
	ring_fd = (int)syscall(425, batch, &params);
	if (ring_fd < 0)
		std::abort();
	rings = (char *)mmap(nullptr, params.sq_off.array + 4 * batch, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE,
			     ring_fd, 0);
	sqes = (struct io_uring_sqe *)mmap(nullptr, 64 * batch, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE,
					   ring_fd, IORING_OFF_SQES);
	if (rings == MAP_FAILED || sqes == MAP_FAILED)
		std::abort();
	iovs = new struct iovec[batch];
	for (unsigned i = 0; i < batch; i++)
		iovs[i] = {std::aligned_alloc(4096, block), block};
	batch_size = batch;
	block_size = block;
	file_size = file_bytes;
}

bool host_ring_batch()
{
	unsigned tail = __atomic_load_n(word(params.sq_off.tail), __ATOMIC_RELAXED);
	for (unsigned i = 0; i < batch_size; i++) {
		unsigned slot = (tail + i) & (batch_size - 1);
		struct io_uring_sqe *s = &sqes[slot];
		memset(s, 0, sizeof(*s));
		s->opcode = IORING_OP_READV;
		s->fd = file_fd;
		s->off = ((batches_done * batch_size + i) * block_size) % file_size;
		s->addr = (unsigned long)&iovs[i];
		s->len = 1;
		s->user_data = i;
		((unsigned *)(rings + params.sq_off.array))[slot] = slot;
	}
	__atomic_store_n(word(params.sq_off.tail), tail + batch_size, __ATOMIC_RELEASE);
	if (syscall(426, ring_fd, batch_size, batch_size, IORING_ENTER_GETEVENTS, nullptr, 0) != (long)batch_size)
		return false;
	unsigned head = *word(params.cq_off.head);
	unsigned cq_tail = __atomic_load_n(word(params.cq_off.tail), __ATOMIC_ACQUIRE);
	bool ok = cq_tail - head == batch_size;
	auto *cqes = (struct io_uring_cqe *)(rings + params.cq_off.cqes);
	for (; head != cq_tail; head++)
		ok &= cqes[head & (params.cq_entries - 1)].res == (int)block_size;
	__atomic_store_n(word(params.cq_off.head), head, __ATOMIC_RELEASE);
	batches_done++;
	return ok;
}
