// The pipe iterator's steps, which the common iterator calls for ITER_PIPE.
#pragma once

#include <ombri/uio.h>

size_t pipe_iter_copy_to(const void *addr, size_t bytes, struct iov_iter *i);
size_t pipe_iter_zero(size_t bytes, struct iov_iter *i);
size_t pipe_iter_copy_page_to(struct page *page, size_t offset, size_t bytes, struct iov_iter *i);
void pipe_iter_revert(struct iov_iter *i, size_t unroll);
