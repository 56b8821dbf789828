// The shared blobs: each module's need becomes its offset, the totals size one allocation
// per object, and the blob's life follows the object's.
#include "../../fs/tests/vfs_fixture.h"
#include "lsm_fixture.h"

#include "../lsm_internal.h"
#include <ombri/cred.h>
#include <ombri/fs.h>
#include <ombri/rcupdate.h>

using lsm_test::boot;
using lsm_test::test_module;

namespace {

// This module becomes active without an lsm= option, whereas the tests name the two plain ones, a
// and b, in that option.
test_module blobby("seombri", LSM_ORDER_MUTABLE, LSM_FLAG_LEGACY_MAJOR | LSM_FLAG_EXCLUSIVE);
test_module first_inode("a", LSM_ORDER_MUTABLE, 0);
test_module second_inode("b", LSM_ORDER_MUTABLE, 0);
LSM_TEST_INIT(blobby)
LSM_TEST_INIT(first_inode)
LSM_TEST_INIT(second_inode)

bool blob_equal(const struct lsm_blob_sizes &b, const std::vector<int> &v)
{
	// The fields are listed in the order in which the tests brace their sizes for fresh(): cred,
	// file, inode, ipc, msg_msg, task.
	return std::vector<int>{b.lbs_cred, b.lbs_file, b.lbs_inode, b.lbs_ipc, b.lbs_msg_msg, b.lbs_task} == v;
}

// Turns the sizes into a vector so that gtest prints all six values when a comparison fails.
std::vector<int> as_vector(const struct lsm_blob_sizes &b)
{
	return {b.lbs_cred, b.lbs_file, b.lbs_inode, b.lbs_ipc, b.lbs_msg_msg, b.lbs_task};
}

class LsmBlobs : public testing::Test {
protected:
	// Leaves the capability module alone registered, so no test module's hooks act on later work.
	void TearDown() override { lsm_test::restore(); }
	void SetUp() override
	{
		// The machine with its memory and slab first: blob caches are made on it.
		vfs_test::machine_up();
		blobby.info.init = blobby_init;
		first_inode.info.init = first_inode_init;
		second_inode.info.init = second_inode_init;
		// One test attaches hooks to this shared record; clearing them here keeps the tests
		// independent of their order.
		blobby.hooks = nullptr;
		blobby.nhooks = 0;
	}
};

TEST_F(LsmBlobs, SizesBecomeOffsets)
{
	// Debug output is switched on because the size lines are compared below. The inode total is
	// 56: a 16-byte head plus the 40 bytes asked for.
	std::string log = boot({lsm_test::capability_module(), blobby.fresh({24, 16, 40, 8, 4, 0})}, {.debug = true});
	for (const char *line : {"LSM: cred blob size     = 24\n", "LSM: file blob size     = 16\n",
				 "LSM: inode blob size    = 56\n", "LSM: ipc blob size      = 8\n",
				 "LSM: msg_msg blob size  = 4\n", "LSM: task blob size     = 0\n"})
		EXPECT_NE(log.find(line), std::string::npos) << line << log;
	EXPECT_EQ(as_vector(lsm_blob_totals), (std::vector<int>{24, 16, 56, 8, 4, 0}));
	// The only module starts each blob, after the inode blob's grace-period head.
	EXPECT_EQ(as_vector(blobby.blobs), (std::vector<int>{0, 0, 16, 0, 0, 0}));
	// Both caches exist because the file and inode totals are not zero.
	EXPECT_NE(lsm_file_cache, nullptr);
	EXPECT_NE(lsm_inode_cache, nullptr);
}

TEST_F(LsmBlobs, TwoModulesShareTheInodeBlob)
{
	boot({lsm_test::capability_module(), first_inode.fresh({0, 0, 8, 0, 0, 0}), second_inode.fresh({4, 0, 8, 0, 0, 0})},
	     {.lsm = "a,b"});
	// Parts are laid out in module order after the 16-byte head: a has bytes 16 to 23, b has 24 to
	// 31, and the total is 32.
	EXPECT_EQ(first_inode.blobs.lbs_inode, 16);
	EXPECT_EQ(second_inode.blobs.lbs_inode, 24);
	EXPECT_EQ(lsm_blob_totals.lbs_inode, 32);
	// A need of 0 stays 0 (no part), the other module's cred part starts the cred blob.
	EXPECT_EQ(first_inode.blobs.lbs_cred, 0);
	EXPECT_EQ(second_inode.blobs.lbs_cred, 0);
	EXPECT_EQ(lsm_blob_totals.lbs_cred, 4);
	EXPECT_EQ(lsm_file_cache, nullptr) << "no file needs";
}

TEST_F(LsmBlobs, DisabledModuleNeedsNoBlob)
{
	// The option names no module of this table, so blobby stays off and its needs are not counted.
	boot({lsm_test::capability_module(), blobby.fresh({24, 16, 40, 8, 4, 0})}, {.lsm = "integrity"});
	EXPECT_TRUE(blob_equal(lsm_blob_totals, {0, 0, 0, 0, 0, 0}));
	EXPECT_EQ(lsm_inode_cache, nullptr);
	EXPECT_EQ(lsm_file_cache, nullptr);
	struct inode inode = {};
	// Starts as a non-null pointer, so the null seen after the allocation proves that the call
	// wrote it.
	inode.i_security = &inode;
	ASSERT_EQ(security_inode_alloc(&inode), 0);
	EXPECT_EQ(inode.i_security, nullptr);
	security_inode_free(&inode);
}

// What the prepare hook returns, and how often the free hook ran; the test sets and resets both.
int cred_prepare_result;
int cred_frees;
int failing_cred_prepare(struct cred *, const struct cred *, gfp_t) { return cred_prepare_result; }
void counting_cred_free(struct cred *) { cred_frees++; }
struct security_hook_list cred_hooks[] = {
	LSM_HOOK_INIT(cred_prepare, failing_cred_prepare),
	LSM_HOOK_INIT(cred_free, counting_cred_free),
};

TEST_F(LsmBlobs, FailedPrepareLeavesNoBlob)
{
	blobby.hooks = cred_hooks;
	blobby.nhooks = 2;
	boot({lsm_test::capability_module(), blobby.fresh({8, 0, 0, 0, 0, 0})});
	struct cred old = {}, fresh_cred = {};
	cred_frees = 0;
	cred_prepare_result = 0;
	ASSERT_EQ(security_prepare_creds(&fresh_cred, &old, GFP_KERNEL), 0);
	ASSERT_NE(fresh_cred.security, nullptr);
	// The module asked for 8 bytes, so one u64 covers its whole part of the blob.
	EXPECT_EQ(*static_cast<u64 *>(fresh_cred.security), 0u) << "zero-filled";
	security_cred_free(&fresh_cred);
	EXPECT_EQ(fresh_cred.security, nullptr);
	EXPECT_EQ(cred_frees, 1);

	cred_prepare_result = -ENOMEM;
	// The hook fails after the blob was allocated. The wrapper then has to run the free hook and
	// drop the blob itself, leaving a null pointer that makes a second release harmless.
	EXPECT_EQ(security_prepare_creds(&fresh_cred, &old, GFP_KERNEL), -ENOMEM);
	EXPECT_EQ(fresh_cred.security, nullptr);
	EXPECT_EQ(cred_frees, 2) << "the module frees what its failed preparation made";
	// Nothing more to free afterwards: the caller's release does nothing.
	security_cred_free(&fresh_cred);
	EXPECT_EQ(cred_frees, 2);
}

TEST_F(LsmBlobs, InodeBlobWaitsForGracePeriod)
{
	vfs_test::run_in_task([] {
		boot({lsm_test::capability_module(), blobby.fresh({0, 0, 40, 0, 0, 0})});
		struct inode inode = {};
		ASSERT_EQ(security_inode_alloc(&inode), 0);
		auto *blob = static_cast<unsigned char *>(inode.i_security);
		ASSERT_NE(blob, nullptr);
		// Bytes 0 to 15 belong to the grace-period head; the module's 40 bytes are 16 to 55 and
		// must start out zero.
		for (int i = 16; i < 56; i++)
			EXPECT_EQ(blob[i], 0) << i;
		// A pattern to look for after the free: if it is still there, the memory was not cleared
		// or reused early.
		memset(blob + 16, 0xab, 40);
		security_inode_free(&inode);
		// Queued behind a grace period through its own head, not given back yet.
		auto *head = reinterpret_cast<struct rcu_head *>(blob);
		// Reading the blob after security_inode_free is valid here because its release is still
		// pending.
		EXPECT_EQ(head->func, lsm_inode_free_rcu);
		EXPECT_EQ(blob[16], 0xab);
		EXPECT_EQ(blob[55], 0xab);
		// Waits for the queued callback, so the blob is really given back before the task ends.
		rcu_barrier();
	});
}

} // namespace
