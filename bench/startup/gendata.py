#!/usr/bin/env python3
"""The same N servers for DeskFleet and for KRDC, spread over 200 folders, at the
loopback addresses 127.0.x.y:3389 (name host-NNNNN, folder group-GGG, user userNNNNN,
domain EXAMPLE).

  gendata.py deskfleet N DIR [CARDS=10]   -> DIR/SvrDB.json
  gendata.py krdc N FILE                  -> KRDC's bookmarks (XBEL, one folder per group)

The DeskFleet records (keys, enciphered passwords, members) are made by the
program's own tool: N lines go through `deskfleet-db import-text` into a scratch
folder, then the records are spread over the folders here. Tool: $DESKFLEET_DB.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import uuid
from xml.sax.saxutils import escape, quoteattr

GROUPS = 200
KEY_IMPORT = "{4822C5A2-4A27-477E-882D-A1801C285057}"  # the folder import-text fills


def addr(i):
    # 250 hosts per /24, all inside 127.0.0.0/8 (the loopback net answers every one)
    b = i // 250
    assert b < 256 * 256
    return f"127.{b // 256}.{b % 256}.{i % 250 + 1}"


def entry(i):
    return {"name": f"host-{i:05d}", "group": f"group-{i % GROUPS:03d}", "server": addr(i),
            "username": f"user{i:05d}", "domain": "EXAMPLE"}


def key():
    return "{" + str(uuid.uuid4()).upper() + "}"


def gen_deskfleet(n, dest, cards=10):
    tool = os.environ.get("DESKFLEET_DB")
    if not tool:
        sys.exit("gendata: set DESKFLEET_DB to the deskfleet-db tool")
    tmp = tempfile.mkdtemp(prefix="dfgen-")
    try:
        with open(os.path.join(tmp, "in.txt"), "w") as f:
            f.writelines(f"{addr(i)},user{i:05d},Pw!{i:05d}x,3389\n" for i in range(max(n, 1)))
        os.mkdir(os.path.join(tmp, "db"))
        subprocess.run([tool, "--dir", os.path.join(tmp, "db"), "import-text", os.path.join(tmp, "in.txt")],
                       check=True, stdout=subprocess.DEVNULL)
        with open(os.path.join(tmp, "db", "SvrDB.json"), encoding="utf-8-sig") as f:
            doc = json.load(f)
    finally:
        shutil.rmtree(tmp)
    conns = doc["Connections"]
    imported = next(r for r in conns["data"] if r["key"] == KEY_IMPORT)["data"]
    pwd = imported[0]["password"]
    folders = []
    if n > 0:
        folders = [{"key": key(), "type": 3, "title": f"group-{g:03d}", "data": [], "description": None}
                   for g in range(GROUPS)]
        for i, s in enumerate(imported[:n]):
            e = entry(i)
            assert s["server"] == e["server"]
            s["title"] = e["name"]
            s["domain"] = e["domain"]
            s["description"] = ""
            folders[i % GROUPS]["data"].append(s)
    conns["data"] = folders
    idc = doc["ID Cards"]
    idc["data"] = [{"type": 1, "key": key(), "title": f"card-{c:02d}", "description": "", "user": f"admin{c:02d}",
                    "password": pwd, "data": None} for c in range(cards if n > 0 else 0)]
    out = {"ID Cards": idc, "Connections": conns, "PublicParam": doc["PublicParam"]}
    os.makedirs(dest, exist_ok=True)
    path = os.path.join(dest, "SvrDB.json")
    with open(path, "w", encoding="utf-8") as f:
        f.write("\ufeff" + json.dumps(out, ensure_ascii=False, indent=2))
    os.chmod(path, 0o600)


def gen_krdc(n, path):
    by_group = {}
    for i in range(n):
        e = entry(i)
        by_group.setdefault(e["group"], []).append(e)
    # Header and history folder as KRDC writes them on its first start (with its
    # history marker, so it neither creates nor saves a new one).
    out = ['<?xml version="1.0" encoding="UTF-8"?>', "<!DOCTYPE xbel>",
           '<xbel dbusName="krdc" xmlns:bookmark="http://www.freedesktop.org/standards/desktop-bookmarks" '
           'xmlns:kdepriv="http://www.kde.org/kdepriv" '
           'xmlns:mime="http://www.freedesktop.org/standards/shared-mime-info">',
           ' <folder>\n  <title>History</title>\n  <info>\n   <metadata owner="http://www.kde.org">\n'
           '    <krdc-history>historyfolder</krdc-history>\n   </metadata>\n  </info>\n </folder>']
    for g in sorted(by_group):
        out.append(' <folder folded="yes">')
        out.append(f"  <title>{escape(g)}</title>")
        for e in by_group[g]:
            url = f"rdp://{e['username']}@{e['server']}:3389"
            out.append(f"  <bookmark href={quoteattr(url)}>")
            out.append(f"   <title>{escape(e['name'])}</title>")
            out.append('   <info>\n    <metadata owner="http://freedesktop.org">\n'
                       '     <bookmark:icon name="krdc"/>\n    </metadata>\n   </info>')
            out.append("  </bookmark>")
        out.append(" </folder>")
    out.append("</xbel>")
    os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
    with open(path, "w") as f:
        f.write("\n".join(out) + "\n")


if __name__ == "__main__":
    kind, n, dest = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    if kind == "deskfleet":
        gen_deskfleet(n, dest, *(int(a) for a in sys.argv[4:5]))
    elif kind == "krdc":
        gen_krdc(n, dest)
    else:
        sys.exit(__doc__)
