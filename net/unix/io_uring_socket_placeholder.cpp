// PLACEHOLDER for the I/O ring's own Unix socket, until the ring lands (that work deletes
// this file): no ring exists, so no file that is not a socket has a Unix socket behind it.
#include <ombri/af_unix.h>

struct sock *io_uring_get_socket(struct file *file) { return nullptr; }
