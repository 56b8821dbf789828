/* The cursor the policy reader and writer move over an image: a data pointer and the
 * bytes left. A read or write that does not fit fails with -EINVAL and leaves it alone. */
#ifndef SEOMBRI_SS_POLICY_FILE_H
#define SEOMBRI_SS_POLICY_FILE_H

#include <ombri/errno.h>
#include <ombri/string.h>
#include <ombri/types.h>

struct policy_file {
	char *data;
	size_t len;
};

static inline int next_entry(void *buf, struct policy_file *fp, size_t bytes)
{
	if (bytes > fp->len)
		return -EINVAL;
	memcpy(buf, fp->data, bytes);
	fp->data += bytes;
	fp->len -= bytes;
	return 0;
}

static inline int put_entry(const void *buf, size_t bytes, size_t num, struct policy_file *fp)
{
	size_t len = bytes * num;
	if (len > fp->len)
		return -EINVAL;
	memcpy(fp->data, buf, len);
	fp->data += len;
	fp->len -= len;
	return 0;
}

/* Little-endian words, the image's byte order on every host. */
static inline u32 le32_at(const void *p)
{
	const u8 *b = (const u8 *)p;
	return (u32)b[0] | (u32)b[1] << 8 | (u32)b[2] << 16 | (u32)b[3] << 24;
}

static inline int read_u32s(struct policy_file *fp, u32 *out, size_t n)
{
	u8 raw[4 * 16];
	if (n > 16)
		return -EINVAL;
	int rc = next_entry(raw, fp, 4 * n);
	if (rc)
		return rc;
	for (size_t i = 0; i < n; i++)
		out[i] = le32_at(raw + 4 * i);
	return 0;
}

static inline int put_u32(u32 v, struct policy_file *fp)
{
	u8 raw[4] = {(u8)v, (u8)(v >> 8), (u8)(v >> 16), (u8)(v >> 24)};
	return put_entry(raw, 4, 1, fp);
}

static inline int put_u64(u64 v, struct policy_file *fp)
{
	u8 raw[8];
	for (int i = 0; i < 8; i++)
		raw[i] = (u8)(v >> (8 * i));
	return put_entry(raw, 8, 1, fp);
}

/* A string of len bytes, with the terminator the image does not hold. */
__BEGIN_DECLS
int str_read(char **strp, gfp_t flags, struct policy_file *fp, u32 len);
__END_DECLS

#endif
