// What fs-verity's files share: the hash table entries, the tree parameters, the per-inode
// state, the on-disk descriptor and the message helper.
#pragma once

#include <ombri/byteorder.h>
#include <ombri/fsverity.h>
#include <ombri/mm.h>
#include <ombri/mempool.h>
#include <ombri/printk.h>
#include <ombri/types.h>

struct crypto_ahash;
struct ratelimit_state;
struct ahash_request;

#define FS_VERITY_MAX_LEVELS 8

struct fsverity_hash_desc {
	const char *name;
	unsigned digest_size;
	unsigned block_size;
	struct crypto_ahash *tfm; // made on first use, then read without the lock
	mempool_t req_pool;
};

struct fsverity_tree_params {
	struct fsverity_hash_desc *hash_alg;
	u8 *hashstate; // the hash state after the padded salt, or null without salt
	unsigned digest_size;
	unsigned block_size;
	unsigned hashes_per_block;
	u8 log_blocksize;
	u8 log_arity;
	unsigned num_levels;
	u64 tree_size;
	unsigned long level0_blocks;
	u64 level_start[FS_VERITY_MAX_LEVELS];
};

struct fsverity_info {
	struct fsverity_tree_params tree_params;
	u8 root_hash[FS_VERITY_MAX_DIGEST_SIZE];
	u8 file_digest[FS_VERITY_MAX_DIGEST_SIZE];
	const struct inode *inode;
};

// The descriptor as the file system keeps it; the signature follows it.
struct fsverity_desc_record {
	u8 version;
	u8 hash_algorithm;
	u8 log_blocksize;
	u8 salt_size;
	__le32 sig_size;
	__le64 data_size;
	u8 root_hash[64];
	u8 salt[32];
	u8 __reserved[144];
	u8 signature[];
};
static_assert(sizeof(struct fsverity_desc_record) == 256, "fs-verity descriptor");
static_assert(__builtin_offsetof(struct fsverity_desc_record, data_size) == 8 &&
		      __builtin_offsetof(struct fsverity_desc_record, root_hash) == 16 &&
		      __builtin_offsetof(struct fsverity_desc_record, salt) == 80 &&
		      __builtin_offsetof(struct fsverity_desc_record, __reserved) == 112,
	      "fs-verity descriptor fields");

// What a signature signs: the measurement with its algorithm and size.
struct fsverity_formatted_digest {
	char magic[8]; // "FSVerity"
	__le16 digest_algorithm;
	__le16 digest_size;
	u8 digest[];
};
static_assert(sizeof(struct fsverity_formatted_digest) == 12, "fs-verity signed digest");

extern "C" {
extern struct fsverity_hash_desc fsverity_hash_algs[];
extern struct workqueue_struct *fsverity_read_workqueue;
// Shared by every fs-verity message (host suites reset it per case).
extern struct ratelimit_state fsverity_msg_ratelimit;

__printf(3, 4) void fsverity_msg(const struct inode *inode, const char *level, const char *fmt, ...);

// hash_algs.cpp
struct fsverity_hash_desc *fsverity_get_hash_alg(const struct inode *inode, unsigned num);
u8 *fsverity_prepare_hash_state(struct fsverity_hash_desc *alg, const u8 *salt, size_t salt_size);
struct ahash_request *fsverity_alloc_hash_request(struct fsverity_hash_desc *alg, gfp_t gfp_flags);
void fsverity_free_hash_request(struct fsverity_hash_desc *alg, struct ahash_request *req);
int fsverity_hash_page(const struct fsverity_tree_params *params, const struct inode *inode,
		       struct ahash_request *req, struct page *page, u8 *out);
int fsverity_hash_buffer(struct fsverity_hash_desc *alg, const void *data, size_t size, u8 *out);
int fsverity_check_hash_algs(void);

// open.cpp
int fsverity_init_tree_params(struct fsverity_tree_params *params, const struct inode *inode,
			      unsigned hash_algorithm, unsigned log_blocksize, const u8 *salt, size_t salt_size);
struct fsverity_info *fsverity_create_info(const struct inode *inode, struct fsverity_desc_record *desc,
					   size_t desc_size);
void fsverity_set_info(struct inode *inode, struct fsverity_info *vi);
void fsverity_free_info(struct fsverity_info *vi);
int fsverity_init_info_cache(void);
void fsverity_exit_info_cache(void);

// signature.cpp
int fsverity_verify_signature(const struct fsverity_info *vi, const struct fsverity_desc_record *desc,
			      size_t desc_size);
int fsverity_init_signature(void);
void fsverity_exit_signature(void);

// verify.cpp
int fsverity_init_workqueue(void);
void fsverity_exit_workqueue(void);
bool fsverity_verify_page_with(struct fsverity_info *vi, struct ahash_request *req, struct page *data_page,
			       unsigned long level0_ra_pages);
}

#define fsverity_warn(inode, fmt, ...) fsverity_msg((inode), KERN_WARNING, fmt, ##__VA_ARGS__)
#define fsverity_err(inode, fmt, ...) fsverity_msg((inode), KERN_ERR, fmt, ##__VA_ARGS__)
