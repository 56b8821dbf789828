// A verity descriptor as a file system hands it to fs-verity at open. The first byte
// chooses whether the inode's size is the descriptor's data size (so that the search gets
// past that check), the next two give the data page's index, the next two how many bytes
// of descriptor follow (at most 16 KiB, with any PKCS#7 signature it announces); the rest
// fills the tree pages and the data page. Open answers 0 or one of the descriptor's errors;
// an accepted descriptor checks one page, which passes or fails without a crash; nothing
// stays allocated.
#include <cstring>

#include "../../crypto/tests/crypto_fixture.h"
#include "../../fs/verity/fsverity_private.h"
#include "fuzz_kernel.h"

#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/key.h>
#include <ombri/page_alloc.h>
#include <ombri/pagemap.h>
#include <ombri/ratelimit.h>

namespace {

struct input {
	const uint8_t *desc;
	size_t desc_size;
	const uint8_t *fill;
	size_t fill_size;
} in;

int get_descriptor(struct inode *, void *buf, size_t size)
{
	if (size == 0)
		return (int)in.desc_size;
	if (size < in.desc_size)
		return -ERANGE;
	memcpy(buf, in.desc, in.desc_size);
	return (int)in.desc_size;
}

// Tree pages repeat the input's tail from an offset that depends on the index.
void fill_page(struct page *p, unsigned long index)
{
	u8 *k = (u8 *)page_address(p);
	if (!in.fill_size) {
		memset(k, 0, PAGE_SIZE);
		return;
	}
	for (size_t i = 0; i < PAGE_SIZE; i++)
		k[i] = in.fill[(i + index * 131) % in.fill_size];
}

struct page *read_tree_page(struct inode *, pgoff_t index, unsigned long)
{
	struct page *p = alloc_page(GFP_KERNEL);
	if (!p)
		return (struct page *)ERR_PTR(-ENOMEM);
	fill_page(p, index);
	return p;
}

int no_begin(struct file *) { return -EOPNOTSUPP; }
int no_end(struct file *, const void *, size_t, u64) { return -EOPNOTSUPP; }
int no_write(struct inode *, const void *, u64, int) { return -EOPNOTSUPP; }

const struct fsverity_operations fuzz_vops = {
	.begin_enable_verity = no_begin,
	.end_enable_verity = no_end,
	.get_verity_descriptor = get_descriptor,
	.read_merkle_tree_page = read_tree_page,
	.write_merkle_tree_block = no_write,
};

struct super_block fuzz_sb;
struct inode fuzz_inode;

bool open_error_allowed(int err)
{
	return err == 0 || err == -EINVAL || err == -EBADMSG || err == -EMSGSIZE || err == -ENOKEY || err == -EKEYREJECTED ||
	       err == -ENOPKG || err == -ENOMEM || err == -EPERM || err == -ERANGE || err == -EOPNOTSUPP;
}

void one_input(const uint8_t *data, size_t size)
{
	const bool size_matches = data[0] & 1;
	const unsigned long index = (unsigned long)(data[1] | data[2] << 8);
	size_t desc_size = (size_t)(data[3] | data[4] << 8);
	data += 5;
	size -= 5;
	if (desc_size > size)
		desc_size = size;
	in = {data, desc_size, data + desc_size, size - desc_size};

	memset(&fuzz_inode, 0, sizeof(fuzz_inode));
	fuzz_inode.i_sb = &fuzz_sb;
	fuzz_inode.i_ino = 12;
	fuzz_inode.i_flags = S_VERITY;
	fuzz_inode.i_mapping = &fuzz_inode.i_data;
	fuzz_inode.i_data.host = &fuzz_inode;
	u64 data_size = 0;
	if (desc_size >= 16)
		memcpy(&data_size, data + 8, 8);
	// Sizes up to a tebibyte: deep trees, no more.
	fuzz_inode.i_size = size_matches ? (loff_t)(le64_to_cpu(data_size) & ((1ull << 40) - 1)) : 4096;

	struct file filp = {};
	filp.f_mode = FMODE_READ;
	fuzz::heap_watch watch;
	int err = fsverity_file_open(&fuzz_inode, &filp);
	FUZZ_CHECK_MSG(open_error_allowed(err), "open answered %d", err);
	FUZZ_CHECK(err != 0 || fsverity_get_info(&fuzz_inode));
	if (!err) {
		struct fsverity_info *vi = fsverity_get_info(&fuzz_inode);
		FUZZ_CHECK(vi->tree_params.num_levels <= FS_VERITY_MAX_LEVELS);
		FUZZ_CHECK(vi->tree_params.tree_size % PAGE_SIZE == 0);
		struct page *p = alloc_page(GFP_KERNEL);
		fill_page(p, index * 7);
		p->mapping = &fuzz_inode.i_data;
		// Only pages inside the file are ever checked.
		const u64 pages = ((u64)fuzz_inode.i_size + PAGE_SIZE - 1) / PAGE_SIZE;
		p->index = pages ? index % pages : 0;
		__SetPageLocked(p);
		(void)fsverity_verify_page(p);
		__ClearPageLocked(p);
		p->mapping = nullptr;
		__free_page(p);
	}
	fsverity_cleanup_inode(&fuzz_inode);
	watch.check();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	fuzz::quiet_console();
	sleepers::machine_env->SetUp();
	crypto_test::machine_up();
	key_init();
	fuzz_sb.s_vop = &fuzz_vops;
	memcpy(fuzz_sb.s_id, "fuzz", 5);
	crypto_test::run_task([] {
		FUZZ_CHECK(fsverity_init() == 0);
		// Both transforms and their pools are made once, before any input is watched.
		FUZZ_CHECK(!IS_ERR(fsverity_get_hash_alg(nullptr, FS_VERITY_HASH_ALG_SHA256)));
		FUZZ_CHECK(!IS_ERR(fsverity_get_hash_alg(nullptr, FS_VERITY_HASH_ALG_SHA512)));
	});
	fuzz::watch_allocations();
	fuzz::quiet_console();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 5 || size > 5 + FS_VERITY_MAX_DESCRIPTOR_SIZE + 2 * PAGE_SIZE)
		return -1;
	// Messages are rate-limited by a clock that does not run here: reset per input.
	ratelimit_state_init(&fsverity_msg_ratelimit, 5 * HZ, 10);
	crypto_test::run_task([&] { one_input(data, size); });
	return 0;
}
