// What the type-information parser and the object code share: the free of an object that
// never became public.
#ifndef KERNEL_BPF_BTF_INTERNAL_H
#define KERNEL_BPF_BTF_INTERNAL_H

#include <ombri/btf.h>

namespace btf_impl {

void btf_free(struct btf *btf);

} // namespace btf_impl

#endif
