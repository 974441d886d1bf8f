import _brimbal, struct
path="/tmp/l.db"
with _brimbal.open(path, "n") as db:
    for i in range(200):
        db[b"key%d" % i] = b"v" * 20
with open(path, "r+b") as f:
    directory, size = struct.unpack("=qi", f.read(20)[8:])
    f.seek(directory)
    first = f.read(8)
    f.seek(directory + size - 8)
    f.write(first)
with _brimbal.open(path, "w") as db:
    try:
        print(db.clear(), len(db), db.firstkey())
    except Exception as e:
        print("raised", e)
