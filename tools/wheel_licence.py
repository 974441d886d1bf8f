"""Give a repaired wheel the licence of the GDBM library it carries.

    python3 tools/wheel_licence.py [--copying FILE] --out FOLDER WHEEL...

Each wheel must hold a copy of libgdbm (auditwheel puts it under
brimbal.libs/).  Into its .dist-info/licenses/ go the GPL's text and
Debian's copyright file of the library that was copied (or, with --copying,
the COPYING file of the GDBM source that was built, as on a hosted CI
service), and a notice of what they cover; its metadata's licence becomes
"MIT AND GPL-3.0-or-later", with the new files listed, and its RECORD is
written afresh.  Each wheel is written under the same name into FOLDER.
"""

import argparse
import base64
import hashlib
import pathlib
import subprocess
import sys
import textwrap
import zipfile

GPL: str = "/usr/share/common-licenses/GPL-3"
EXPRESSION: str = "MIT AND GPL-3.0-or-later"
NOTICE: str = """\
This wheel bundles a copy of the GDBM library ({library}, {origin}), which is free software licensed under the GNU
General Public License, version 3 or (at your option) any later version:
see {files} beside this file.  The wheel as a whole is
therefore distributed under the terms of the GPL (GPL-3.0-or-later), and
whoever distributes it must do so on those terms, including the offer of
the corresponding source of GDBM and of brimbal.  brimbal's own source is
MIT-licensed (LICENSE); the source distribution holds no GDBM code.
"""


def record_line(name: str, data: bytes) -> str:
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"{name},sha256={digest},{len(data)}"


def add_licence(wheel: pathlib.Path, out: pathlib.Path, copying: pathlib.Path | None) -> None:
    with zipfile.ZipFile(wheel) as source:
        files = {info.filename: source.read(info) for info in source.infolist()}
        # Each member keeps its permission bits.
        modes = {info.filename: info.external_attr for info in source.infolist()}
    info = next(name.split("/")[0] for name in files if name.endswith(".dist-info/METADATA"))
    libraries = [name for name in files if "/libgdbm" in name and ".libs/" in name]
    if len(libraries) != 1:
        sys.exit(f"wheel_licence: {wheel.name} holds no single copy of libgdbm: {libraries}")
    library = libraries[0]
    if copying is None:
        # The package whose library was copied in, as dpkg knows it.
        owner = subprocess.run(["dpkg", "-S", "libgdbm.so.6"], capture_output=True, text=True,
                               check=True).stdout.split(":")[0]
        version = subprocess.run(["dpkg-query", "-W", "-f=${Version}", owner],
                                 capture_output=True, text=True, check=True).stdout
        origin = f"from Debian's package {owner} {version}"
        added = {
            f"{info}/licenses/GPL-3": pathlib.Path(GPL).read_bytes(),
            f"{info}/licenses/gdbm-copyright":
                pathlib.Path(f"/usr/share/doc/{owner}/copyright").read_bytes(),
        }
    else:
        origin = "built from GDBM's source"
        added = {f"{info}/licenses/gdbm-COPYING": copying.read_bytes()}
    names = " and ".join(name.rsplit("/", 1)[1] for name in added)
    notice = NOTICE.format(library=library, origin=origin, files=names)
    added[f"{info}/licenses/NOTICE"] = (textwrap.fill(" ".join(notice.split()), 76) + "\n").encode()
    files.update(added)

    # The header block is edited line by line, so that nothing else moves.
    head, _, body = files[f"{info}/METADATA"].decode().partition("\n\n")
    lines = [line for line in head.split("\n") if not line.startswith("License-Expression:")]
    lines.append(f"License-Expression: {EXPRESSION}")
    lines += [f"License-File: {name.removeprefix(f'{info}/licenses/')}" for name in added]
    files[f"{info}/METADATA"] = ("\n".join(lines) + "\n\n" + body).encode()

    record = f"{info}/RECORD"
    lines = [record_line(name, data) for name, data in files.items()
             if name != record and not name.endswith("/")]
    files[record] = ("\n".join(lines + [f"{record},,"]) + "\n").encode()
    out.mkdir(parents=True, exist_ok=True)
    with zipfile.ZipFile(out / wheel.name, "w", zipfile.ZIP_DEFLATED) as target:
        # RECORD last, as the wheel format asks.
        for name in sorted(files, key=lambda n: n == record):
            member = zipfile.ZipInfo(name, date_time=(2026, 1, 1, 0, 0, 0))
            member.external_attr = modes.get(name, 0o644 << 16)
            member.compress_type = zipfile.ZIP_DEFLATED
            target.writestr(member, files[name])
    print(f"wheel_licence: {out / wheel.name}: {EXPRESSION}, bundles {library}")


def main() -> None:
    parser = argparse.ArgumentParser(description="Give repaired wheels GDBM's licence.")
    parser.add_argument("--copying", type=pathlib.Path, help="GDBM's COPYING, if not Debian's")
    parser.add_argument("--out", type=pathlib.Path, required=True)
    parser.add_argument("wheels", type=pathlib.Path, nargs="+")
    args = parser.parse_args()
    for wheel in args.wheels:
        add_licence(wheel, args.out, args.copying)


if __name__ == "__main__":
    main()
