// The kernel's LZO1X interface over the LZO library, and the only file that sees its headers.
// The library keeps to general registers, so no NEON section; it does use x18, which the
// image's trampolines save.
#include <ombri/lzo.h>
#include <ombri/spinlock.h>

#include <lzo/lzo1x.h>

#include "../libcall.h"

static_assert(LZO1X_1_MEM_COMPRESS == 131072);

namespace {

// The library checks once that it was built for this machine's type sizes; 1 until then.
int lzo_status = 1;
DEFINE_SPINLOCK(lzo_status_lock);

int lzo_ready(void)
{
	int ret;
	spin_lock(&lzo_status_lock);
	if (lzo_status == 1)
		lzo_status = LIBCALL(__lzo_init_v2)(LZO_VERSION, (int)sizeof(short), (int)sizeof(int), (int)sizeof(long),
						(int)sizeof(lzo_uint32_t), (int)sizeof(lzo_uint), (int)lzo_sizeof_dict_t,
						(int)sizeof(char *), (int)sizeof(lzo_voidp),
						(int)sizeof(lzo_callback_t));
	ret = lzo_status;
	spin_unlock(&lzo_status_lock);
	return ret;
}

} // namespace

int lzo1x_1_compress_into(const u8 *src, size_t src_len, u8 *dst, size_t *dst_len, void *wrkmem)
{
	int ret = lzo_ready();
	if (ret != LZO_E_OK)
		return ret;
	lzo_uint out = 0;
	ret = LIBCALL(lzo1x_1_compress)(src, src_len, dst, &out, wrkmem);
	*dst_len = out;
	return ret;
}

int lzo1x_decompress_bounded(const u8 *src, size_t src_len, u8 *dst, size_t *dst_len)
{
	int ret = lzo_ready();
	if (ret != LZO_E_OK)
		return ret;
	lzo_uint out = *dst_len;
	ret = LIBCALL(lzo1x_decompress_safe)(src, src_len, dst, &out, nullptr);
	*dst_len = out;
	return ret;
}
