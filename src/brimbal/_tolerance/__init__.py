"""Crash tolerance: what the package keeps beside a database so that a
crash leaves its last commit, and how that is made, read and put back.

- survey: the one look at the files beside a database (the snapshots, the
  marker of a rebuild, GDBM's files of one), as an immutable record that
  every decision about them reads;
- snapshots: how a writer's snapshots are made, parked and removed;
- opening: the opens that set crash tolerance up, or refuse a file that
  awaits restore();
- log: the commit log beside a database (FILE.log): its format, its
  writer, its reader and the replay of its commits;
- commits: a crash-tolerant writer's commits (sync(), the rebuilds of
  reorganize() and recover(), the clean close), which Database calls;
- restore: restore();
- views: snapshot views, readers of the last commit.
"""
