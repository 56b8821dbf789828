// PLACEHOLDER for program descriptors, until program loading lands (that work deletes this
// file): no program object can exist yet, so a descriptor names a program never, and the
// lookup answers as it answers for any file that is not a program: -EINVAL for an open
// descriptor of another kind, -EBADF otherwise.
#include <ombri/bpf.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/file.h>

struct bpf_prog *bpf_prog_get(u32 ufd)
{
	struct fd f = fdget(ufd);
	if (!f.file)
		return (struct bpf_prog *)ERR_PTR(-EBADF);
	fdput(f);
	return (struct bpf_prog *)ERR_PTR(-EINVAL);
}

// Never reached: no lookup above hands a program out.
void bpf_prog_put(struct bpf_prog *) { WARN_ON_ONCE(1); }

u32 bpf_prog_id(const struct bpf_prog *)
{
	WARN_ON_ONCE(1);
	return 0;
}
