/* The same workload as bench.py, made straight on GDBM: the floor that the
 * binding's own cost is measured against.  Usage: baseline FILE N */
#include <gdbm.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

/* Runs six timed passes over one database and prints each as nanoseconds per item. Order matters:
   the reads need the keys stored first, and deletion comes last because it removes them. */
static double now(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec * 1e-9;
}

static datum make(char *buffer, const char *format, int i)
{
    /* snprintf's count leaves out the terminating NUL, so "key7" gives a dsize of 4. The datum
       points into the caller's buffer and lasts only until that is rewritten. */
    datum d = {buffer, snprintf(buffer, 32, format, i)};
    return d;
}

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: %s FILE N\n", argv[0]);
        return 2;
    }
    int n = atoi(argv[2]);
    GDBM_FILE db = gdbm_open(argv[1], 0, GDBM_NEWDB | GDBM_FAST, 0600, NULL);
    if (db == NULL) {
        fprintf(stderr, "gdbm_open: %s\n", gdbm_strerror(gdbm_errno));
        return 1;
    }
    char key[32], value[32];
    double start = now();
    for (int i = 0; i < n; i++) {
        /* Both datums are live in one call, hence two buffers. */
        gdbm_store(db, make(key, "key%d", i), make(value, "value%d", i), GDBM_REPLACE);
    }
    /* For example, 0.5 s over 100000 items prints 5000.0. */
    printf("store %.1f\n", (now() - start) / n * 1e9);

    start = now();
    for (int i = 0; i < n; i++) {
        free(gdbm_fetch(db, make(key, "key%d", i)).dptr);
    }
    printf("fetch %.1f\n", (now() - start) / n * 1e9);

    start = now();
    for (int i = 0; i < n; i++) {
        /* A miss returns a null dptr, which free() ignores. */
        free(gdbm_fetch(db, make(key, "absent%d", i)).dptr);
    }
    printf("get-missing %.1f\n", (now() - start) / n * 1e9);

    start = now();
    for (int i = 0; i < n; i++) {
        (void)gdbm_exists(db, make(key, "key%d", i));
    }
    printf("contains %.1f\n", (now() - start) / n * 1e9);

    start = now();
    datum k = gdbm_firstkey(db);
    while (k.dptr != NULL) {
        /* The successor is looked up from k, so k is freed only afterwards. */
        datum next = gdbm_nextkey(db, k);
        free(k.dptr);
        k = next;
    }
    printf("keys %.1f\n", (now() - start) / n * 1e9);

    start = now();
    for (int i = 0; i < n; i++) {
        gdbm_delete(db, make(key, "key%d", i));
    }
    printf("delete %.1f\n", (now() - start) / n * 1e9);
    gdbm_close(db);
    return 0;
}
