/*
 * A stand-in for FreeBSD 14's <sys/event.h>, written for this project from
 * the kqueue(2) manual (Debian's freebsd-manpages has it): the record's
 * layout, the two calls, and the filters, flags and notes that the Maildir
 * watcher's back end (src/watcher/backend.cc) may use, with FreeBSD's values.
 * CI compiles the back end's branch for systems with a kernel queue against
 * it, so that the branch keeps compiling on Linux; nothing runs with it.
 */
#ifndef VELLMOOR_CI_FREEBSD_SYS_EVENT_H
#define VELLMOOR_CI_FREEBSD_SYS_EVENT_H

#include <stdint.h>

#define EVFILT_READ (-1)
#define EVFILT_WRITE (-2)
#define EVFILT_VNODE (-4)
#define EVFILT_USER (-11)

/* Actions and state in `flags`. */
#define EV_ADD 0x0001
#define EV_DELETE 0x0002
#define EV_ENABLE 0x0004
#define EV_DISABLE 0x0008
#define EV_ONESHOT 0x0010
#define EV_CLEAR 0x0020
#define EV_RECEIPT 0x0040
#define EV_DISPATCH 0x0080
#define EV_ERROR 0x4000
#define EV_EOF 0x8000

/* EVFILT_VNODE's notes in `fflags`. */
#define NOTE_DELETE 0x0001
#define NOTE_WRITE 0x0002
#define NOTE_EXTEND 0x0004
#define NOTE_ATTRIB 0x0008
#define NOTE_LINK 0x0010
#define NOTE_RENAME 0x0020
#define NOTE_REVOKE 0x0040

/* EVFILT_USER's control in `fflags`. */
#define NOTE_FFNOP 0x00000000
#define NOTE_FFAND 0x40000000
#define NOTE_FFOR 0x80000000
#define NOTE_FFCOPY 0xc0000000
#define NOTE_FFCTRLMASK 0xc0000000
#define NOTE_FFLAGSMASK 0x00ffffff
#define NOTE_TRIGGER 0x01000000

struct kevent {
  uintptr_t ident;      /* what the filter watches: here a descriptor */
  short filter;         /* EVFILT_* */
  unsigned short flags; /* EV_* */
  unsigned int fflags;  /* the filter's notes */
  int64_t data;         /* the filter's data; the error with EV_ERROR */
  void* udata;          /* handed back unchanged */
  uint64_t ext[4];      /* extensions, passed through */
};

struct timespec;

#ifdef __cplusplus
extern "C" {
#endif

int kqueue(void);
int kevent(int kq, const struct kevent* changelist, int nchanges, struct kevent* eventlist,
           int nevents, const struct timespec* timeout);

#ifdef __cplusplus
}
#endif

#endif
