// Uevents: the environment of variables an event carries, its assembly (ACTION, DEVPATH,
// SUBSYSTEM, the caller's and the set's variables, SEQNUM under the send mutex), the
// payload built from it, and the synthetic events user space asks for by writing to an
// object's "uevent" file.
#include <ombri/kobject_uevent.h>

#include <ombri/bug.h>
#include <ombri/ctype.h>
#include <ombri/kernel.h>
#include <ombri/mutex.h>
#include <ombri/printk.h>
#include <ombri/slab.h>
#include <ombri/sprintf.h>
#include <ombri/string.h>
#include <ombri/uuid.h>

u64 uevent_seqnum;

// Serialises sequence numbers with the send, so events leave in sequence order.
static DEFINE_MUTEX(uevent_sock_mutex);

// Indexed by enum kobject_action.
static const char *const kobject_actions[] = {
	"add", "remove", "change", "move", "online", "offline", "bind", "unbind",
};
static_assert(ARRAY_SIZE(kobject_actions) == KOBJ_UNBIND + 1, "one word per action");

const char *kobject_action_name(enum kobject_action action)
{
	if ((unsigned int)action >= ARRAY_SIZE(kobject_actions))
		return NULL;
	return kobject_actions[action];
}

#ifdef OMBRI_HOST
void (*uevent_payload_tap)(const char *payload, size_t len);
#endif

int add_uevent_var(struct kobj_uevent_env *env, const char *format, ...)
{
	if (env->envp_idx >= (int)ARRAY_SIZE(env->envp)) {
		WARN(1, "add_uevent_var: too many keys\n");
		return -ENOMEM;
	}

	va_list args;
	va_start(args, format);
	int len = vsnprintf(&env->buf[env->buflen], sizeof(env->buf) - (size_t)env->buflen, format, args);
	va_end(args);

	if (len >= (int)sizeof(env->buf) - env->buflen) {
		WARN(1, "add_uevent_var: buffer size too small\n");
		return -ENOMEM;
	}
	env->envp[env->envp_idx++] = &env->buf[env->buflen];
	env->buflen += len + 1;
	return 0;
}

size_t uevent_payload_size(const char *action_string, const char *devpath, const struct kobj_uevent_env *env)
{
	return strlen(action_string) + 1 + strlen(devpath) + 1 + (size_t)env->buflen;
}

size_t uevent_payload_build(char *buf, const char *action_string, const char *devpath,
			    const struct kobj_uevent_env *env)
{
	size_t size = uevent_payload_size(action_string, devpath, env);
	size_t head = (size_t)snprintf(buf, size, "%s@%s", action_string, devpath) + 1;
	memcpy(buf + head, env->buf, (size_t)env->buflen);
	return size;
}

// The untagged socket list gains one socket per network namespace of the initial user
// namespace once those namespaces make kernel netlink sockets; until then it is empty and
// nobody listens, which counts as sent. The tagged send ends the same way: a namespace
// without a socket has no listener.
static int uevent_net_broadcast(struct kobject *kobj, struct kobj_uevent_env *env,
				const char *action_string, const char *devpath)
{
	(void)kobj;
#ifdef OMBRI_HOST
	if (uevent_payload_tap) {
		size_t size = uevent_payload_size(action_string, devpath, env);
		char *payload = static_cast<char *>(kmalloc(size, GFP_KERNEL));
		if (!payload)
			return -ENOMEM;
		uevent_payload_tap(payload, uevent_payload_build(payload, action_string, devpath, env));
		kfree(payload);
	}
#else
	// The test image's suites keep every event from boot on; the plain image has no keeper.
	if (uevent_capture) {
		size_t size = uevent_payload_size(action_string, devpath, env);
		char *payload = static_cast<char *>(kmalloc(size, GFP_KERNEL));
		if (!payload)
			return -ENOMEM;
		uevent_capture(payload, uevent_payload_build(payload, action_string, devpath, env));
		kfree(payload);
	}
#endif
	return 0;
}

// An unbind never names a module to load: drop every MODALIAS= variable, moving the later
// ones down in the buffer.
static void zap_modalias_env(struct kobj_uevent_env *env)
{
	static const char modalias_prefix[] = "MODALIAS=";

	for (int i = 0; i < env->envp_idx;) {
		if (strncmp(env->envp[i], modalias_prefix, sizeof(modalias_prefix) - 1)) {
			i++;
			continue;
		}
		size_t len = strlen(env->envp[i]) + 1;
		if (i != env->envp_idx - 1) {
			char *end = env->buf + env->buflen;
			memmove(env->envp[i], env->envp[i + 1], (size_t)(end - env->envp[i + 1]));
			for (int j = i; j < env->envp_idx - 1; j++)
				env->envp[j] = env->envp[j + 1] - len;
		}
		env->envp_idx--;
		env->buflen -= (int)len;
	}
}

int kobject_uevent_env(struct kobject *kobj, enum kobject_action action, char *envp_ext[])
{
	const char *action_string = kobject_action_name(action);
	if (!action_string)
		return -EINVAL;

	// Set first, whatever happens below: automatic clean-up must not send a second one.
	if (action == KOBJ_REMOVE)
		kobj->state_remove_uevent_sent = 1;

	struct kobject *top_kobj = kobj;
	while (!top_kobj->kset && top_kobj->parent)
		top_kobj = top_kobj->parent;
	if (!top_kobj->kset)
		return -EINVAL;

	struct kset *kset = top_kobj->kset;
	const struct kset_uevent_ops *uevent_ops = kset->uevent_ops;

	if (kobj->uevent_suppress)
		return 0;
	if (uevent_ops && uevent_ops->filter && !uevent_ops->filter(kset, kobj))
		return 0;

	const char *subsystem = uevent_ops && uevent_ops->name ? uevent_ops->name(kset, kobj)
							       : kobject_name(&kset->kobj);
	if (!subsystem)
		return 0;

	struct kobj_uevent_env *env = static_cast<struct kobj_uevent_env *>(kzalloc(sizeof(*env), GFP_KERNEL));
	if (!env)
		return -ENOMEM;

	int retval;
	char *devpath = kobject_get_path(kobj, GFP_KERNEL);
	if (!devpath) {
		retval = -ENOENT;
		goto exit;
	}

	retval = add_uevent_var(env, "ACTION=%s", action_string);
	if (retval)
		goto exit;
	retval = add_uevent_var(env, "DEVPATH=%s", devpath);
	if (retval)
		goto exit;
	retval = add_uevent_var(env, "SUBSYSTEM=%s", subsystem);
	if (retval)
		goto exit;
	for (int i = 0; envp_ext && envp_ext[i]; i++) {
		retval = add_uevent_var(env, "%s", envp_ext[i]);
		if (retval)
			goto exit;
	}
	if (uevent_ops && uevent_ops->uevent) {
		retval = uevent_ops->uevent(kset, kobj, env);
		if (retval)
			goto exit;
	}

	if (action == KOBJ_ADD)
		kobj->state_add_uevent_sent = 1;
	else if (action == KOBJ_UNBIND)
		zap_modalias_env(env);

	{
		mutex_guard guard(&uevent_sock_mutex);
		retval = add_uevent_var(env, "SEQNUM=%llu", (unsigned long long)++uevent_seqnum);
		if (!retval)
			retval = uevent_net_broadcast(kobj, env, action_string, devpath);
	}

exit:
	kfree(devpath);
	kfree(env);
	return retval;
}

int kobject_uevent(struct kobject *kobj, enum kobject_action action)
{
	return kobject_uevent_env(kobj, action, NULL);
}

// The first word names the action exactly; *args points past its space, or is NULL when
// nothing follows.
static int kobject_action_type(const char *buf, size_t count, enum kobject_action *type, const char **args)
{
	if (count && (buf[count - 1] == '\n' || buf[count - 1] == '\0'))
		count--;
	if (!count)
		return -EINVAL;

	size_t count_first = count;
	const char *space = static_cast<const char *>(memchr(buf, ' ', count));
	if (space)
		count_first = (size_t)(space - buf);

	for (unsigned int action = 0; action < ARRAY_SIZE(kobject_actions); action++) {
		const char *word = kobject_actions[action];
		if (strlen(word) == count_first && !strncmp(word, buf, count_first)) {
			*type = (enum kobject_action)action;
			*args = space ? space + 1 : NULL;
			return 0;
		}
	}
	return -EINVAL;
}

// Walks one run of letters and digits; its length, 0 when there is none.
static size_t alnum_run(const char *s, size_t remaining)
{
	size_t n = 0;
	while (n < remaining && isalnum((unsigned char)s[n]))
		n++;
	return n;
}

// "<uuid>[ KEY=VALUE]...": builds SYNTH_UUID and one SYNTH_ARG_ variable per pair.
static int kobject_action_args(const char *buf, size_t count, struct kobj_uevent_env **ret_env)
{
	if (count && (buf[count - 1] == '\n' || buf[count - 1] == '\0'))
		count--;
	if (!count)
		return -EINVAL;

	struct kobj_uevent_env *env = static_cast<struct kobj_uevent_env *>(kzalloc(sizeof(*env), GFP_KERNEL));
	if (!env)
		return -ENOMEM;

	char uuid[UUID_STRING_LEN + 1];
	if (count < UUID_STRING_LEN)
		goto bad;
	memcpy(uuid, buf, UUID_STRING_LEN);
	uuid[UUID_STRING_LEN] = '\0';
	if (!uuid_is_valid(uuid) || add_uevent_var(env, "SYNTH_UUID=%s", uuid))
		goto bad;

	{
		const char *next = buf + UUID_STRING_LEN;
		size_t remaining = count - UUID_STRING_LEN;
		while (remaining) {
			if (*next != ' ')
				goto bad;
			next++;
			remaining--;
			const char *key = next;
			size_t key_len = alnum_run(key, remaining);
			if (!key_len || key_len == remaining || key[key_len] != '=')
				goto bad;
			const char *val = key + key_len + 1;
			remaining -= key_len + 1;
			size_t val_len = alnum_run(val, remaining);
			if (!val_len)
				goto bad;
			if (add_uevent_var(env, "SYNTH_ARG_%.*s=%.*s", (int)key_len, key, (int)val_len, val))
				goto bad;
			next = val + val_len;
			remaining -= val_len;
		}
	}
	*ret_env = env;
	return 0;

bad:
	kfree(env);
	return -EINVAL;
}

int kobject_synth_uevent(struct kobject *kobj, const char *buf, size_t count)
{
	static char no_uuid[] = "SYNTH_UUID=0";
	char *no_uuid_envp[] = { no_uuid, NULL };
	enum kobject_action action;
	const char *action_args;
	const char *msg = NULL;
	struct kobj_uevent_env *env;

	int r = kobject_action_type(buf, count, &action, &action_args);
	if (r) {
		msg = "unknown uevent action string";
		goto out;
	}
	if (!action_args) {
		r = kobject_uevent_env(kobj, action, no_uuid_envp);
		goto out;
	}
	r = kobject_action_args(action_args, count - (size_t)(action_args - buf), &env);
	if (r == -EINVAL) {
		msg = "incorrect uevent action arguments";
		goto out;
	}
	if (r)
		goto out;
	r = kobject_uevent_env(kobj, action, env->envp);
	kfree(env);

out:
	if (r) {
		char *devpath = kobject_get_path(kobj, GFP_KERNEL);
		pr_warn("synth uevent: %s: %s\n", devpath ? devpath : "unknown device",
			msg ? msg : "failed to send uevent");
		kfree(devpath);
	}
	return r;
}
