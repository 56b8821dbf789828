/* Trace events of control groups, system "cgroup": hierarchies set up, remounted and
 * destroyed, groups made, removed, released, renamed, frozen and thawed, tasks attached and
 * transferred, and the populated and frozen notifications. Events that carry a group's path
 * take it from the caller (TRACE_CGROUP_PATH in kernel/cgroup/cgroup_trace.h), which prints
 * it only while the event is enabled. kernel/cgroup/cgroup_trace.cpp defines them. */
#ifndef TRACE_EVENTS_CGROUP_H
#define TRACE_EVENTS_CGROUP_H

#include <ombri/cgroup.h>
#include <ombri/string.h>

/* Copies identifying numbers and names of hierarchies, groups and tasks into trace records through
   four shared layouts. Each DECLARE_EVENT_CLASS fixes the fields, the copy step and the text; the
   DEFINE_EVENT lines after it add named events that reuse them, so changing a class changes the
   output of all its events. Group records hold the hierarchy id, group id and level, and copy the
   path string they are handed, so that string need only last until the event has fired. */
#define TRACE_SYSTEM cgroup
#include <ombri/trace_event_define.h>

/* The root is recorded by its hierarchy_id, not its address. subsys_mask is cut to 16 bits, so
   0x10003 would be stored as 0x3. A zero mask prints as plain 0, because %#x puts no prefix on
   zero. */
DECLARE_EVENT_CLASS(cgroup_root,
	TP_PROTO(struct cgroup_root *root),
	TP_ARGS(root),
	TP_STRUCT__entry(
		__field(int, root)
		__field(u16, ss_mask)
		__string(name, root->name)
	),
	TP_fast_assign(
		__entry->root = root->hierarchy_id;
		__entry->ss_mask = (u16)root->subsys_mask;
		__assign_str(name, root->name);
	),
	TP_printk("root=%d ss_mask=%#x name=%s", __entry->root, (unsigned int)__entry->ss_mask, __get_str(name)));

DEFINE_EVENT(cgroup_root, cgroup_setup_root, TP_PROTO(struct cgroup_root *root), TP_ARGS(root));
DEFINE_EVENT(cgroup_root, cgroup_destroy_root, TP_PROTO(struct cgroup_root *root), TP_ARGS(root));
DEFINE_EVENT(cgroup_root, cgroup_remount, TP_PROTO(struct cgroup_root *root), TP_ARGS(root));

/* The numbers are read from cgrp and cgrp->root as the event fires, so both must still be valid.
   path is stored as given and is not checked against cgrp. */
DECLARE_EVENT_CLASS(cgroup,
	TP_PROTO(struct cgroup *cgrp, const char *path),
	TP_ARGS(cgrp, path),
	TP_STRUCT__entry(
		__field(int, root)
		__field(int, id)
		__field(int, level)
		__string(path, path)
	),
	TP_fast_assign(
		__entry->root = cgrp->root->hierarchy_id;
		__entry->id = cgrp->id;
		__entry->level = cgrp->level;
		__assign_str(path, path);
	),
	TP_printk("root=%d id=%d level=%d path=%s", __entry->root, __entry->id, __entry->level, __get_str(path)));

DEFINE_EVENT(cgroup, cgroup_mkdir, TP_PROTO(struct cgroup *cgrp, const char *path), TP_ARGS(cgrp, path));
DEFINE_EVENT(cgroup, cgroup_rmdir, TP_PROTO(struct cgroup *cgrp, const char *path), TP_ARGS(cgrp, path));
DEFINE_EVENT(cgroup, cgroup_release, TP_PROTO(struct cgroup *cgrp, const char *path), TP_ARGS(cgrp, path));
DEFINE_EVENT(cgroup, cgroup_rename, TP_PROTO(struct cgroup *cgrp, const char *path), TP_ARGS(cgrp, path));
DEFINE_EVENT(cgroup, cgroup_freeze, TP_PROTO(struct cgroup *cgrp, const char *path), TP_ARGS(cgrp, path));
DEFINE_EVENT(cgroup, cgroup_unfreeze, TP_PROTO(struct cgroup *cgrp, const char *path), TP_ARGS(cgrp, path));

/* Only the destination group is recorded, not the one the task leaves. threadgroup is accepted but
   not stored, so the output is the same for true and false. comm is copied, so a later change of
   the task's name does not alter the record. */
DECLARE_EVENT_CLASS(cgroup_migrate,
	TP_PROTO(struct cgroup *dst_cgrp, const char *path, struct task_struct *task, bool threadgroup),
	TP_ARGS(dst_cgrp, path, task, threadgroup),
	TP_STRUCT__entry(
		__field(int, dst_root)
		__field(int, dst_id)
		__field(int, dst_level)
		__field(int, pid)
		__string(dst_path, path)
		__string(comm, task->comm)
	),
	TP_fast_assign(
		__entry->dst_root = dst_cgrp->root->hierarchy_id;
		__entry->dst_id = dst_cgrp->id;
		__entry->dst_level = dst_cgrp->level;
		__entry->pid = task->pid;
		__assign_str(dst_path, path);
		__assign_str(comm, task->comm);
	),
	TP_printk("dst_root=%d dst_id=%d dst_level=%d dst_path=%s pid=%d comm=%s", __entry->dst_root,
		  __entry->dst_id, __entry->dst_level, __get_str(dst_path), __entry->pid, __get_str(comm)));

DEFINE_EVENT(cgroup_migrate, cgroup_attach_task,
	TP_PROTO(struct cgroup *dst_cgrp, const char *path, struct task_struct *task, bool threadgroup),
	TP_ARGS(dst_cgrp, path, task, threadgroup));
DEFINE_EVENT(cgroup_migrate, cgroup_transfer_tasks,
	TP_PROTO(struct cgroup *dst_cgrp, const char *path, struct task_struct *task, bool threadgroup),
	TP_ARGS(dst_cgrp, path, task, threadgroup));

/* The cgroup layout plus val, which is stored and printed just as the caller passes it. */
DECLARE_EVENT_CLASS(cgroup_event,
	TP_PROTO(struct cgroup *cgrp, const char *path, int val),
	TP_ARGS(cgrp, path, val),
	TP_STRUCT__entry(
		__field(int, root)
		__field(int, id)
		__field(int, level)
		__string(path, path)
		__field(int, val)
	),
	TP_fast_assign(
		__entry->root = cgrp->root->hierarchy_id;
		__entry->id = cgrp->id;
		__entry->level = cgrp->level;
		__assign_str(path, path);
		__entry->val = val;
	),
	TP_printk("root=%d id=%d level=%d path=%s val=%d", __entry->root, __entry->id, __entry->level,
		  __get_str(path), __entry->val));

DEFINE_EVENT(cgroup_event, cgroup_notify_populated, TP_PROTO(struct cgroup *cgrp, const char *path, int val),
	TP_ARGS(cgrp, path, val));
DEFINE_EVENT(cgroup_event, cgroup_notify_frozen, TP_PROTO(struct cgroup *cgrp, const char *path, int val),
	TP_ARGS(cgrp, path, val));

#endif
