// The GDBM error rule, which _brimbal and the brimbal package's companion
// module apply alike: how a failed GDBM call becomes the module's error, and
// how an empty answer tells "nothing found" from a failure.

#ifndef BRIMBAL_ERROR_H
#define BRIMBAL_ERROR_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cerrno>

#include <gdbm.h>

namespace brimbal {

// What the exception for a failed GDBM call is made of.
enum class gdbm_failure {
    // errno where the call set it (the caller clears errno before the
    // call), naming the file if given; else GDBM's message for its code.
    call,
    // After an empty answer that nothing_found() did not take: errno only
    // where GDBM's code is a system error, else GDBM's message.
    lookup,
    // The operation's own text: where GDBM's code would name one step of
    // an operation that failed as a whole.
    fixed,
};

// A message from the C library, decoded as the locale's text.
inline void set_locale_error(PyObject *error_class, const char *message) noexcept
{
    PyObject *text = PyUnicode_DecodeLocale(message, "surrogateescape");
    if (text != nullptr) {
        PyErr_SetObject(error_class, text);
        Py_DECREF(text);
    }
}

// Raises `error_class` for a failed GDBM call, as `how` says; `fixed_text`
// is the message wherever GDBM has none for its code.
inline void raise_gdbm_error(PyObject *error_class, gdbm_failure how, const char *fixed_text,
                             const char *filename = nullptr) noexcept
{
    bool from_errno = how == gdbm_failure::call ? errno != 0
                      : how == gdbm_failure::lookup
                          ? gdbm_check_syserr(gdbm_errno) && errno != 0
                          : false;
    if (from_errno) {
        if (filename != nullptr) {
            PyErr_SetFromErrnoWithFilename(error_class, filename);
        }
        else {
            PyErr_SetFromErrno(error_class);
        }
        return;
    }
    const char *message = how == gdbm_failure::fixed ? nullptr : gdbm_strerror(gdbm_errno);
    if (message != nullptr && message[0] != '\0') {
        set_locale_error(error_class, message);
    }
    else {
        PyErr_SetString(error_class, fixed_text);
    }
}

// Some of GDBM's writes fail without failing the call.  Its update step
// goes on past a bucket that its cache could not write out, and past a
// failed fsync() (with GDBM_SYNC, after the directory or the header);
// gdbm_sync() answers with its own fsync() alone, past a failed update
// step; turning the map off goes on past a failed flush.  Each marks the
// handle as needing recovery, with the failure's code and errno recorded,
// and the call returns 0.  The next call is then refused with
// GDBM_NEED_RECOVERY, which carries no errno: a full disk would be told one
// call late, and as "Database needs recovery".  So each writing call that
// does not fail asks whether it left the handle so.
//
// After a writing call that did not fail, on a handle that needed no
// recovery before (every such call is refused where it did): whether it left
// it needing recovery; if so, with gdbm_errno and errno set to what GDBM
// recorded of the failure (errno 0 where its code is no system error), as a
// failed call leaves them.
inline bool recorded_damage(GDBM_FILE handle) noexcept
{
    if (!gdbm_needs_recovery(handle)) {
        return false;
    }
    gdbm_errno = gdbm_last_errno(handle);
    errno = gdbm_check_syserr(gdbm_errno) ? gdbm_last_syserr(handle) : 0;
    return true;
}

// Raises `error_class`, as `how` says, for the failure that a writing call
// which did not fail left recorded in `handle` (see recorded_damage), and
// returns true; or returns false where there is none.
inline bool raise_recorded_damage(PyObject *error_class, GDBM_FILE handle,
                                  gdbm_failure how = gdbm_failure::call,
                                  const char *fixed_text = "gdbm error") noexcept
{
    if (!recorded_damage(handle)) {
        return false;
    }
    raise_gdbm_error(error_class, how, fixed_text);
    return true;
}

// GDBM answers "no such item", "no further key" and a failure to read the
// file alike: a null datum, or 0 from gdbm_exists.  Only its error code
// tells them apart.  The code is sticky across successful calls, but GDBM
// sets it with every empty answer (GDBM_ITEM_NOT_FOUND, or GDBM_NO_ERROR
// from gdbm_exists, for nothing found), so a code left by an earlier
// failure never shows there: no lookup clears the code before it asks.
//
// After an empty answer: whether GDBM found nothing, rather than failed.
inline bool nothing_found() noexcept
{
    int code = gdbm_errno;
    return code == GDBM_NO_ERROR || code == GDBM_ITEM_NOT_FOUND;
}

// The errno for a failed GDBM call that reports through errno: the system's
// error where GDBM's code is one, else 0 so that GDBM's own message is used.
inline int errno_of_gdbm() noexcept
{
    return gdbm_check_syserr(gdbm_errno) ? errno : 0;
}

}  // namespace brimbal

#endif
