// The rule that a walk of a database's keys must end, which _brimbal and
// the brimbal package's companion module apply alike to every walk they
// make (and the companion offers to the package's own walks).
//
// GDBM's walk never ends where a damaged directory sends a later slot back
// to an earlier bucket, while gdbm_count, which reads the directory in
// order, does end.  A walk longer than keys_checked_from keys is checked
// against the count, which costs little beside a walk of that length and is
// asked for once: a walk that has passed more keys than the database holds
// is one that does not end.

#ifndef BRIMBAL_WALK_H
#define BRIMBAL_WALK_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace brimbal {

inline constexpr Py_ssize_t keys_checked_from = 1 << 16;

inline constexpr char walk_does_not_end[] =
    "gdbm_nextkey() does not end: the database is damaged";

// Whether a walk that has passed `visited` keys must be checked against
// the database's item count.
inline bool walk_needs_count(Py_ssize_t visited) noexcept
{
    return visited > keys_checked_from;
}

// Whether a walk that has passed `visited` keys of a database that holds
// `count` items is one that does not end.
inline bool walk_overruns(long long visited, long long count) noexcept
{
    return visited > count;
}

// Checks a walk that has passed `visited` keys: true if it may go on; false
// with `error_class` raised where it does not end, or with the exception
// that `count_items()` (returning -1) set.
template <typename Count>
bool check_walk(PyObject *error_class, Py_ssize_t visited, Count count_items) noexcept
{
    if (!walk_needs_count(visited)) {
        return true;
    }
    Py_ssize_t count = count_items();
    if (count < 0) {
        return false;
    }
    if (walk_overruns(visited, count)) {
        PyErr_SetString(error_class, walk_does_not_end);
        return false;
    }
    return true;
}

}  // namespace brimbal

#endif
