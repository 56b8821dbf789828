// The public-key commands: a key whose type has asymmetric operations is asked to tell its
// limits, encrypt, decrypt, sign or verify, with user buffers checked against those limits.
#include "internal.h"

#include <ombri/keyctl.h>

#include <ombri/cred.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/mm.h>
#include <ombri/slab.h>
#include <ombri/string.h>
#include <ombri/uaccess.h>
#include <uapi/ombri/keyctl.h>

// Three words and seven reserved ones.
static_assert(sizeof(struct keyctl_pkey_params) == 40, "keyctl_pkey_params layout");
static_assert(sizeof(struct keyctl_pkey_query) == 56, "keyctl_pkey_query layout");

namespace {

void keyctl_pkey_params_free(struct kernel_pkey_params *params)
{
	kfree(params->info);
	key_put(params->key);
}

// The options of the info text, "enc=" and "hash=", each at most once and never empty.
int keyctl_pkey_params_parse(struct kernel_pkey_params *params)
{
	char *p = params->info;
	bool have_enc = false, have_hash = false;

	params->encoding = "raw";
	while (p && *p) {
		while (*p == ' ' || *p == '\t')
			p++;
		if (!*p)
			break;
		char *token = p;
		while (*p && *p != ' ' && *p != '\t')
			p++;
		if (*p)
			*p++ = '\0';
		if (strncmp(token, "enc=", 4) == 0) {
			if (have_enc || !token[4])
				return -EINVAL;
			params->encoding = token + 4;
			have_enc = true;
		} else if (strncmp(token, "hash=", 5) == 0) {
			if (have_hash || !token[5])
				return -EINVAL;
			params->hash_algo = token + 5;
			have_hash = true;
		} else {
			return -EINVAL;
		}
	}
	return 0;
}

int keyctl_pkey_params_get(key_serial_t id, const char __user *_info, struct kernel_pkey_params *params)
{
	memset(params, 0, sizeof(*params));
	params->encoding = "raw";
	char *info = strndup_user(_info, PAGE_SIZE);
	if (IS_ERR(info))
		return (int)PTR_ERR(info);
	params->info = info;
	int ret = keyctl_pkey_params_parse(params);
	if (ret < 0)
		return ret;
	key_ref_t key_ref = lookup_user_key(id, 0, KEY_NEED_SEARCH);
	if (IS_ERR(key_ref))
		return -ENOKEY;
	params->key = key_ref_to_ptr(key_ref);
	if (!params->key->type->asym_query)
		return -EOPNOTSUPP;
	return 0;
}

int keyctl_pkey_params_get_2(const struct keyctl_pkey_params __user *_params, const char __user *_info,
			     int op, struct kernel_pkey_params *params)
{
	struct keyctl_pkey_params uparams;
	struct kernel_pkey_query info;
	int ret;

	memset(params, 0, sizeof(*params));
	params->encoding = "raw";
	if (copy_from_user(&uparams, _params, sizeof(uparams)) != 0)
		return -EFAULT;
	for (u32 spare : uparams.__spare)
		if (spare)
			return -EINVAL;
	ret = keyctl_pkey_params_get(uparams.key_id, _info, params);
	if (ret < 0)
		return ret;
	ret = params->key->type->asym_query(params, &info);
	if (ret < 0)
		return ret;
	switch (op) {
	case KEYCTL_PKEY_ENCRYPT:
		if (uparams.in_len > info.max_dec_size || uparams.out_len > info.max_enc_size)
			return -EINVAL;
		break;
	case KEYCTL_PKEY_DECRYPT:
		if (uparams.in_len > info.max_enc_size || uparams.out_len > info.max_dec_size)
			return -EINVAL;
		break;
	case KEYCTL_PKEY_SIGN:
		if (uparams.in_len > info.max_data_size || uparams.out_len > info.max_sig_size)
			return -EINVAL;
		break;
	case KEYCTL_PKEY_VERIFY:
		if (uparams.in_len > info.max_data_size || uparams.in2_len > info.max_sig_size)
			return -EINVAL;
		break;
	default:
		return -EINVAL;
	}
	params->in_len = uparams.in_len;
	params->out_len = uparams.out_len;
	return 0;
}

} // namespace

long keyctl_pkey_query(key_serial_t id, const char __user *_info, struct keyctl_pkey_query __user *_res)
{
	struct kernel_pkey_params params;
	struct kernel_pkey_query res;
	struct keyctl_pkey_query out;

	long ret = keyctl_pkey_params_get(id, _info, &params);
	if (ret == 0)
		ret = params.key->type->asym_query(&params, &res);
	if (ret == 0) {
		memset(&out, 0, sizeof(out));
		out.supported_ops = res.supported_ops;
		out.key_size = res.key_size;
		out.max_data_size = res.max_data_size;
		out.max_sig_size = res.max_sig_size;
		out.max_enc_size = res.max_enc_size;
		out.max_dec_size = res.max_dec_size;
		if (copy_to_user(_res, &out, sizeof(out)) != 0)
			ret = -EFAULT;
	}
	keyctl_pkey_params_free(&params);
	return ret;
}

long keyctl_pkey_e_d_s(int op, const struct keyctl_pkey_params __user *_params, const char __user *_info,
		       const void __user *_in, void __user *_out)
{
	struct kernel_pkey_params params;
	void *in = nullptr, *out = nullptr;
	long ret = keyctl_pkey_params_get_2(_params, _info, op, &params);
	if (ret < 0)
		goto out_params;
	ret = -EOPNOTSUPP;
	if (!params.key->type->asym_eds_op)
		goto out_params;
	params.op = op == KEYCTL_PKEY_ENCRYPT ? kernel_pkey_encrypt
		    : op == KEYCTL_PKEY_DECRYPT ? kernel_pkey_decrypt
						: kernel_pkey_sign;
	in = memdup_user(_in, params.in_len);
	if (IS_ERR(in)) {
		ret = PTR_ERR(in);
		in = nullptr;
		goto out_params;
	}
	ret = -ENOMEM;
	out = kmalloc(params.out_len ? params.out_len : 1, GFP_KERNEL);
	if (!out)
		goto out_in;
	ret = params.key->type->asym_eds_op(&params, in, out);
	if (ret >= 0 && copy_to_user(_out, out, (size_t)ret) != 0)
		ret = -EFAULT;
	kzfree(out);
out_in:
	kzfree(in);
out_params:
	keyctl_pkey_params_free(&params);
	return ret;
}

long keyctl_pkey_verify(const struct keyctl_pkey_params __user *_params, const char __user *_info,
			const void __user *_in, const void __user *_in2)
{
	struct kernel_pkey_params params;
	void *in = nullptr, *in2 = nullptr;
	long ret = keyctl_pkey_params_get_2(_params, _info, KEYCTL_PKEY_VERIFY, &params);
	if (ret < 0)
		goto out_params;
	ret = -EOPNOTSUPP;
	if (!params.key->type->asym_verify_signature)
		goto out_params;
	params.op = kernel_pkey_verify;
	in = memdup_user(_in, params.in_len);
	if (IS_ERR(in)) {
		ret = PTR_ERR(in);
		in = nullptr;
		goto out_params;
	}
	in2 = memdup_user(_in2, params.in2_len);
	if (IS_ERR(in2)) {
		ret = PTR_ERR(in2);
		in2 = nullptr;
		goto out_in;
	}
	ret = params.key->type->asym_verify_signature(&params, in, in2);
	kfree(in2);
out_in:
	kfree(in);
out_params:
	keyctl_pkey_params_free(&params);
	return ret;
}
