// PLACEHOLDER for type-information descriptors, until BPF type information lands (that work
// deletes this file): no such object can exist yet, so the lookup answers as for any file
// of another kind (-EINVAL) or a closed descriptor (-EBADF), and a map created with type ids
// fails with that answer.
#include <ombri/bpf.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/file.h>

struct btf *btf_get_by_fd(int fd)
{
	struct fd f = fdget((unsigned int)fd);
	if (!f.file)
		return (struct btf *)ERR_PTR(-EBADF);
	fdput(f);
	return (struct btf *)ERR_PTR(-EINVAL);
}

// Maps hold no type information until then; a null reference is nothing to drop.
void btf_put(struct btf *btf) { WARN_ON_ONCE(btf); }
