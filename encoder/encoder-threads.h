// Thread contexts: which context codes, which ends a frame, the settings each frame is coded with,
// and the frame threads.
#ifndef OVIX_ENCODER_ENCODER_THREADS_H
#define OVIX_ENCODER_ENCODER_THREADS_H

#include <initializer_list>

#include "common/common.h"

// The comparison metrics of mode decision and integer-pel search that the context's settings ask
// for.
void ovix_select_metrics(ovix_encoder *h);
// The roles of one encode call: the context that codes this call's frame, the one used before it
// and the oldest, whose frame this call ends. With one context all three are thread[0].
void ovix_thread_roles(ovix_encoder *h, ovix_encoder **cur, ovix_encoder **prev, ovix_encoder **oldest);
// The settings in force for the frame the current context is about to code: the stream's
// configuration (or the zone's settings over it) and derived flags, and the comparison metrics
// that follow from them.
void ovix_thread_carry_settings(ovix_encoder *cur);
// A thread that lives until it is deleted and runs the jobs handed to it one at a time, so that
// nothing creates a thread per frame.
struct ovix_worker;
// nullptr when the thread cannot start.
ovix_worker *ovix_worker_new();
// Hands the idle worker fn(arg).
void ovix_worker_run(ovix_worker *w, int (*fn)(void *), void *arg);
// Waits until the job handed last has returned; its result.
int ovix_worker_wait(ovix_worker *w);
// Ends the thread once its job has returned, and frees it; nullptr is ignored.
void ovix_worker_delete(ovix_worker *w);

// Calls f on each frame that a thread context holds outside the stream's lists: its input, its
// reconstruction and its references (a frame may come more than once).
template <class F>
void ovix_thread_frames(ovix_encoder *t, F f) {
    f(t->fenc);
    f(t->fdec);
    for (ovix_frame **list : {t->fref0, t->fref1})
        for (; *list; list++)
            f(*list);
}

// Starts the context's frame thread (created with its first frame) on its slice; -1 after a
// message when it cannot start.
int ovix_frame_thread_start(ovix_encoder *h);
// Waits for the context's frame thread, if one is busy, keeping the failure it returns for the
// frame's end.
void ovix_frame_thread_join(ovix_encoder *h);

#endif
