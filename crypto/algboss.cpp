// The crypto manager: builds a missing "template(params)" algorithm in a thread of its own
// while the lookup waits on its larval, and answers every registration's test request.
// Self-tests are off in this kernel, so every verdict is a pass given without a test.
#include "cryptomgr_internal.h"
#include "internal.h"

#include <ombri/ctype.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/export.h>
#include <ombri/kstrtox.h>
#include <ombri/kthread.h>
#include <ombri/module.h>
#include <ombri/sched.h>
#include <ombri/sched/signal.h>
#include <ombri/slab.h>
#include <ombri/string.h>

namespace {

bool cryptomgr_name_char(char c)
{
	return isalnum((unsigned char)c) || c == '-' || c == '_';
}

// Decimal digits, or "0x" and hexadecimal digits: a number parameter such as "8" or "0x10";
// anything else ("1a") names an algorithm.
bool cryptomgr_is_number(const char *p, const char *end)
{
	bool hex = end - p > 2 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X');
	if (hex)
		p += 2;
	for (; p < end; p++)
		if (hex ? !isxdigit((unsigned char)*p) : !isdigit((unsigned char)*p))
			return false;
	return true;
}

} // namespace

int cryptomgr_parse_name(const char *name, struct cryptomgr_build_request *param)
{
	const char *s = name;
	while (cryptomgr_name_char(*s))
		s++;
	size_t len = (size_t)(s - name);
	// Larval names are at most 127 characters; anything longer is no name of ours.
	if (!len || *s != '(' || len >= CRYPTO_MAX_ALG_NAME)
		return -EINVAL;
	memcpy(param->tmpl_name, name, len);
	param->tmpl_name[len] = 0;

	int i = 0;
	for (;;) {
		name = ++s;
		while (cryptomgr_name_char(*s))
			s++;
		bool notnum = !cryptomgr_is_number(name, s);
		bool nested = *s == '(';
		if (nested) {
			int depth = 0;
			// From this '(' to its matching ')'.
			for (;;) {
				if (!*s)
					return -EINVAL;
				if (*s == '(')
					depth++;
				else if (*s == ')' && !--depth)
					break;
				s++;
			}
			s++;
		}
		len = (size_t)(s - name);
		if (!len || len >= CRYPTO_MAX_ALG_NAME)
			return -EINVAL;

		struct cryptomgr_param_attr *attr = &param->param_attrs[i];
		if (notnum || nested) {
			attr->attr.rta_len = sizeof(*attr);
			attr->attr.rta_type = CRYPTOA_ALG;
			memcpy(attr->alg.name, name, len);
			attr->alg.name[len] = 0;
		} else {
			// The digits run is its own text: no terminator needed past it.
			char digits[CRYPTO_MAX_ALG_NAME];
			memcpy(digits, name, len);
			digits[len] = 0;
			attr->attr.rta_len = RTA_LENGTH(sizeof(struct crypto_attr_u32));
			attr->attr.rta_type = CRYPTOA_U32;
			attr->nu32.num = (u32)simple_strtol(digits, nullptr, 0);
		}
		param->tb[i + 1] = &attr->attr;
		i++;
		if (i >= CRYPTO_MAX_ATTRS)
			return -EINVAL;
		if (*s == ')')
			break;
		if (*s != ',')
			return -EINVAL;
	}
	param->tb[i + 1] = nullptr;
	return 0;
}

int cryptomgr_probe(void *data)
{
	struct cryptomgr_build_request *param = (struct cryptomgr_build_request *)data;
	struct crypto_template *tmpl = crypto_lookup_template(param->tmpl_name);
	if (tmpl) {
		int err;
		do {
			if (tmpl->create) {
				err = tmpl->create(tmpl, param->tb);
				continue;
			}
			struct crypto_instance *inst = tmpl->alloc(param->tb);
			if (IS_ERR(inst)) {
				err = (int)PTR_ERR(inst);
				continue;
			}
			err = crypto_register_instance(tmpl, inst);
			if (err)
				tmpl->free(inst);
		} while (err == -EAGAIN && !signal_pending(current));
		module_put(tmpl->module);
	}
	// The result, if any, reached the larval through the registration.
	complete_all(&param->larval->completion);
	crypto_mod_put(&param->larval->alg);
	kfree(param);
	module_put(THIS_MODULE);
	return 0;
}

int cryptomgr_test(void *data)
{
	struct cryptomgr_test_request *param = (struct cryptomgr_test_request *)data;
	// Self-tests are configured off: the verdict is a pass.
	crypto_alg_tested(param->driver_name, 0);
	kfree(param);
	module_put(THIS_MODULE);
	return 0;
}

namespace {

int cryptomgr_schedule_probe(struct crypto_larval *larval)
{
	if (!try_module_get(THIS_MODULE))
		return NOTIFY_OK;
	struct cryptomgr_build_request *param =
		(struct cryptomgr_build_request *)kzalloc(sizeof(*param), GFP_KERNEL);
	if (!param)
		goto err_put_module;
	if (cryptomgr_parse_name(larval->alg.cra_name, param))
		goto err_free_param;

	param->type_attr.attr.rta_len = sizeof(param->type_attr);
	param->type_attr.attr.rta_type = CRYPTOA_TYPE;
	param->type_attr.data.type = larval->alg.cra_flags & ~CRYPTO_ALG_TESTED;
	param->type_attr.data.mask = larval->mask & ~CRYPTO_ALG_TESTED;
	param->tb[0] = &param->type_attr.attr;

	refcount_inc(&larval->alg.cra_refcnt);
	param->larval = larval;
	{
		struct task_struct *thread = kthread_create(cryptomgr_probe, param, "cryptomgr_probe");
		if (IS_ERR(thread)) {
			crypto_mod_put(&larval->alg);
			goto err_free_param;
		}
		wake_up_process(thread);
	}
	return NOTIFY_STOP;

err_free_param:
	kfree(param);
err_put_module:
	module_put(THIS_MODULE);
	return NOTIFY_OK;
}

int cryptomgr_schedule_test(struct crypto_alg *alg)
{
	if (!try_module_get(THIS_MODULE))
		return NOTIFY_OK;
	struct cryptomgr_test_request *param = (struct cryptomgr_test_request *)kzalloc(sizeof(*param), GFP_KERNEL);
	if (!param)
		goto err_put_module;
	memcpy(param->driver_name, alg->cra_driver_name, sizeof(param->driver_name));
	{
		struct task_struct *thread = kthread_create(cryptomgr_test, param, "cryptomgr_test");
		if (IS_ERR(thread))
			goto err_free_param;
		wake_up_process(thread);
	}
	return NOTIFY_STOP;

err_free_param:
	kfree(param);
err_put_module:
	module_put(THIS_MODULE);
	return NOTIFY_OK;
}

} // namespace

int cryptomgr_on_event(struct notifier_block *nb, unsigned long msg, void *data)
{
	switch (msg) {
	case CRYPTO_MSG_ALG_REQUEST:
		return cryptomgr_schedule_probe((struct crypto_larval *)data);
	case CRYPTO_MSG_ALG_REGISTER:
		return cryptomgr_schedule_test((struct crypto_alg *)data);
	case CRYPTO_MSG_ALG_LOADED:
		break;
	}
	return NOTIFY_DONE;
}

struct notifier_block cryptomgr_listener = {
	.notifier_call = cryptomgr_on_event,
};

int cryptomgr_init(void) { return crypto_register_notifier(&cryptomgr_listener); }

int alg_test(const char *driver, const char *alg, u32 type, u32 mask) { return 0; }
EXPORT_SYMBOL_GPL(alg_test);
