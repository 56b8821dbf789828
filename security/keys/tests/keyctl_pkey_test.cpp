// The public-key commands on the host, through a key type of the tests' own with the three
// asymmetric operations: the info text's options, the limits each operation's lengths are
// held to (a case on each side), the reserved words, what reaches the type and what comes
// back, and the types that have no such operations.
#include <cstring>
#include <string>

#include "key_fixture.h"
#include "../../../kernel/tests/cred_fixture.h"
#include <ombri/keyctl.h>
#include <ombri/keys/user-type.h>
#include <uapi/ombri/keyctl.h>

using namespace key_test;

// Sends the public-key commands to a key type whose operations record their arguments in seen and
// give simple answers that can be predicted. A case makes a key of that type in its task's session
// keyring, places the arguments in a user_memory, where .k is the side the test writes and .u the
// side passed to the command, and checks the answers against a table. The sizes reported by
// pkey_query are the limits that the tables probe, so the two must change together. seen keeps
// only the latest call.
extern "C" long sys_keyctl(int, unsigned long, unsigned long, unsigned long, unsigned long);

namespace {

// What the type was last asked.
struct seen_params {
	std::string encoding, hash;
	u32 in_len, out_len;
	int op;
} seen;

int pkey_query(const struct kernel_pkey_params *params, struct kernel_pkey_query *info)
{
	// A null string is recorded as empty, which keeps a missing encoding apart from the "raw" that
	// is expected when the info text names none.
	seen.encoding = params->encoding ? params->encoding : "";
	seen.hash = params->hash_algo ? params->hash_algo : "";
	info->supported_ops = KEYCTL_SUPPORTS_ENCRYPT | KEYCTL_SUPPORTS_VERIFY;
	// The five sizes all differ, so a field copied to the wrong place would show.
	info->key_size = 2048;
	info->max_data_size = 32;
	info->max_sig_size = 256;
	info->max_enc_size = 200;
	info->max_dec_size = 100;
	return 0;
}

// "Encrypts" by reversing the input; its answer is the input's length.
int pkey_eds(struct kernel_pkey_params *params, const void *in, void *out)
{
	seen.in_len = params->in_len;
	seen.out_len = params->out_len;
	seen.op = params->op;
	const u8 *i = (const u8 *)in;
	u8 *o = (u8 *)out;
	// The smaller length bounds the copy, so out is not written past out_len: decrypting 200 bytes
	// into 100 answers 100.
	u32 n = params->in_len < params->out_len ? params->in_len : params->out_len;
	for (u32 k = 0; k < n; k++)
		o[k] = i[params->in_len - 1 - k];
	return (int)n;
}

// A signature is good when it starts with the data.
int pkey_verify(struct kernel_pkey_params *params, const void *in, const void *in2)
{
	seen.in_len = params->in_len;
	// Verification has no output, so out_len records the length of the signature here.
	seen.out_len = params->in2_len;
	seen.op = params->op;
	// The lengths are compared first, so memcmp does not read past a signature shorter than the
	// data.
	return params->in2_len >= params->in_len && memcmp(in, in2, params->in_len) == 0 ? 0 : -EKEYREJECTED;
}

struct key_type key_type_pkey = {
	.name = "pkeytest",
	.def_datalen = 0,
	.preparse = test_preparse,
	.free_preparse = test_free_preparse,
	.instantiate = generic_key_instantiate,
	.destroy = test_destroy,
	.asym_query = pkey_query,
	.asym_eds_op = pkey_eds,
	.asym_verify_signature = pkey_verify,
};

class Pkey : public ::testing::Test {
protected:
	void SetUp() override
	{
		keys_up();
		// The type stays registered between cases, and registering it a second time would answer
		// -EEXIST.
		static bool registered;
		if (!registered) {
			ASSERT_EQ(register_key_type(&key_type_pkey), 0);
			registered = true;
		}
	}
	void TearDown() override { collect_all(); }
};

// Both references are dropped before returning; the link in the session keyring is what keeps the
// key alive, so the serial is meant for use in the same task.
key_serial_t session_key(const char *type)
{
	key_ref_t ring = lookup_user_key(KEY_SPEC_SESSION_KEYRING, KEY_FIND_CREATE, KEY_NEED_WRITE);
	EXPECT_FALSE(IS_ERR(ring));
	key_ref_t k = key_create_or_update(ring, type, "k", "v", 1, KEY_PERM_UNDEF, KEY_ALLOC_IN_QUOTA);
	key_put(key_ref_to_ptr(ring));
	EXPECT_FALSE(IS_ERR(k));
	key_serial_t serial = key_ref_to_ptr(k)->serial;
	key_put(key_ref_to_ptr(k));
	return serial;
}

TEST_F(Pkey, QueryAndInfoOptions)
{
	run_in_task([] {
		cred_test::user_memory um;
		key_serial_t id = session_key("pkeytest");
		auto res = um.alloc<struct keyctl_pkey_query>();
		const struct {
			const char *info;
			long want;
			const char *encoding, *hash;
		} cases[] = {
			{"", 0, "raw", ""},
			{"enc=pkcs1", 0, "pkcs1", ""},
			{" \tenc=pkcs1\t hash=sha256  ", 0, "pkcs1", "sha256"},
			{"hash=sha1", 0, "raw", "sha1"},
			{"enc=pkcs1 enc=raw", -EINVAL, nullptr, nullptr},
			{"hash=a hash=b", -EINVAL, nullptr, nullptr},
			{"enc=", -EINVAL, nullptr, nullptr},
			{"hash=", -EINVAL, nullptr, nullptr},
			{"other=1", -EINVAL, nullptr, nullptr},
			{"enc", -EINVAL, nullptr, nullptr},
		};
		for (const auto &c : cases) {
			// Both records are reset for each case: seen so that an earlier answer cannot pass for
			// this one, and the result to 0xa5 so that zeros in the spare words prove the command
			// wrote them.
			seen = {};
			memset(res.k, 0xa5, sizeof(*res.k));
			EXPECT_EQ(keyctl_pkey_query(id, um.str(c.info).u, res.u), c.want) << c.info;
			// Must come before the comparisons, as the refused rows have null strings, which
			// cannot be compared with a std::string.
			if (c.want != 0)
				continue;
			EXPECT_EQ(seen.encoding, c.encoding) << c.info;
			EXPECT_EQ(seen.hash, c.hash) << c.info;
			// Encrypt is 0x01 and verify 0x08. The type reports only these two, yet the decrypt
			// and sign calls of the next case still reach it.
			EXPECT_EQ(res->supported_ops, 0x09u);
			EXPECT_EQ(res->key_size, 2048u);
			EXPECT_EQ(res->max_data_size, 32);
			EXPECT_EQ(res->max_sig_size, 256);
			EXPECT_EQ(res->max_enc_size, 200);
			EXPECT_EQ(res->max_dec_size, 100);
			for (u32 spare : res->__spare)
				EXPECT_EQ(spare, 0u);
		}
		// A type without the operations, and no key at all.
		EXPECT_EQ(keyctl_pkey_query(session_key("user"), um.str("").u, res.u), -EOPNOTSUPP);
		EXPECT_EQ(keyctl_pkey_query(0x7ffffffe, um.str("").u, res.u), -ENOKEY);
		// The fifth argument of the command must be zero.
		EXPECT_EQ(sys_keyctl(KEYCTL_PKEY_QUERY, id, 1, (unsigned long)um.str("").u,
					      (unsigned long)res.u),
			  -EINVAL);
	});
}

TEST_F(Pkey, LengthLimitsOfEachOperation)
{
	run_in_task([] {
		cred_test::user_memory um;
		key_serial_t id = session_key("pkeytest");
		auto params = um.alloc<struct keyctl_pkey_params>();
		// Larger than the longest length tried, 257, so a refusal comes from the limits and not
		// from the memory.
		auto in = um.alloc<u8>(512);
		auto out = um.alloc<u8>(512);
		for (int i = 0; i < 512; i++)
			in[i] = (u8)i;
		// The limits: encrypt in <= max_dec (100), out <= max_enc (200); decrypt the other
		// way round; sign in <= max_data (32), out <= max_sig (256).
		const struct {
			int op;
			u32 in_len, out_len;
			long want;
		} cases[] = {
			{KEYCTL_PKEY_ENCRYPT, 100, 200, 100},  {KEYCTL_PKEY_ENCRYPT, 101, 200, -EINVAL},
			{KEYCTL_PKEY_ENCRYPT, 100, 201, -EINVAL}, {KEYCTL_PKEY_DECRYPT, 200, 100, 100},
			{KEYCTL_PKEY_DECRYPT, 201, 100, -EINVAL}, {KEYCTL_PKEY_DECRYPT, 200, 101, -EINVAL},
			{KEYCTL_PKEY_SIGN, 32, 256, 32},	  {KEYCTL_PKEY_SIGN, 33, 256, -EINVAL},
			{KEYCTL_PKEY_SIGN, 32, 257, -EINVAL},
		};
		for (const auto &c : cases) {
			// Clears the reserved words too, which would otherwise get the call refused.
			memset(params.k, 0, sizeof(*params.k));
			params->key_id = id;
			params->in_len = c.in_len;
			params->out_len = c.out_len;
			memset(out.k, 0, 512);
			long r = keyctl_pkey_e_d_s(c.op, params.u, um.str("").u, in.u, out.u);
			EXPECT_EQ(r, c.want) << c.op << " " << c.in_len << " " << c.out_len;
			if (r > 0) {
				// The type reverses its input, so the first output byte is the last one read: 99
				// for 100 bytes in, 199 for 200.
				EXPECT_EQ(out[0], (u8)(c.in_len - 1));
				EXPECT_EQ(seen.op, c.op == KEYCTL_PKEY_ENCRYPT ? kernel_pkey_encrypt
						   : c.op == KEYCTL_PKEY_DECRYPT ? kernel_pkey_decrypt
										 : kernel_pkey_sign);
			}
		}
		// Reserved words must be zero.
		memset(params.k, 0, sizeof(*params.k));
		params->key_id = id;
		// Lengths of 1 are within the limits, which leaves the spare word as the reason for the
		// refusal.
		params->in_len = 1;
		params->out_len = 1;
		params->__spare[6] = 1;
		EXPECT_EQ(keyctl_pkey_e_d_s(KEYCTL_PKEY_SIGN, params.u, um.str("").u, in.u, out.u), -EINVAL);
	});
}

TEST_F(Pkey, Verify)
{
	run_in_task([] {
		cred_test::user_memory um;
		key_serial_t id = session_key("pkeytest");
		auto params = um.alloc<struct keyctl_pkey_params>();
		auto data = um.alloc<u8>(300);
		auto sig = um.alloc<u8>(300);
		// Data and signature hold the same bytes, so an unspoiled signature of at least the data's
		// length matches. The 33 and 257 byte rows would match too, and their -EINVAL therefore
		// comes from the length.
		for (int i = 0; i < 300; i++)
			data[i] = sig[i] = (u8)(i * 7);
		const struct {
			u32 data_len, sig_len;
			bool spoil;
			long want;
		} cases[] = {
			{32, 256, false, 0},   {33, 256, false, -EINVAL}, {32, 257, false, -EINVAL},
			{16, 16, false, 0},    {16, 16, true, -EKEYREJECTED},
		};
		for (const auto &c : cases) {
			memset(params.k, 0, sizeof(*params.k));
			params->key_id = id;
			params->in_len = c.data_len;
			params->in2_len = c.sig_len;
			// The buffer is shared by the rows, so the byte is set each time: data[0] is 0, which
			// 0 matches and 0xff does not.
			sig[0] = c.spoil ? 0xff : 0;
			EXPECT_EQ(keyctl_pkey_verify(params.u, um.str("").u, data.u, sig.u), c.want)
				<< c.data_len << " " << c.sig_len;
		}
	});
}

} // namespace
