"""A served folder full of names that clients like to change: what the
browser and downloader tests crawl. Every file holds bytes that name it, so
a wrong file can never pass for the right one."""

import os

# Names at the root of the served folder, as bytes; a name ending with "/"
# is a folder. Together they hold every byte that a URL path must not carry
# as it is, the names of the fixed routes, text that is not UTF-8, and
# folders three deep.
ROOT_NAMES = [
    # Controls that browsers drop from a URL, backslash they turn into "/",
    # spaces they trim, and the delimiters of URLs and HTML.
    b"tab\there", b"cr\rhere", b"lf\nhere", b"esc\x1b[1m", b"del\x7f", b"back\\slash",
    b" leading space", b"trailing space ", b"  ", b"100%", b"%41", b"what?", b"hash#tag",
    b'quote"d', b"<script>alert(1)<", b"a&b", b"it's", b"plus+sign", b"semi;colon",
    b"eq=ual", b"caret^", b"grave`", b"{brace}", b"pi|pe", b"[bracket]", b"~tilde",
    b"@at:colon", b"!$()*,",
    # Text beyond ASCII: accents, CJK, emoji, a C1 control, a line separator.
    "\u00fcn\u00efc\u00f8d\u00e9".encode(), "\u65e5\u672c\u8a9e".encode(),
    "\U0001f600 smile".encode(), b"c1\xc2\x85nel", b"sep\xe2\x80\xa8arator",
    # Names that are not UTF-8.
    b"bad\xff", b"\xc3(", b"trunc\xe2\x82",
    # Names of the fixed routes, and of the test routes (debug is on).
    b"styles.css", b"logo.png", b"favicon.ico", b"6b7a71786a.html", b"dummy.html",
    b"dummy.htm", b"no_file.html",
    # A dot entry at the root cannot be reached by its name: it is not
    # listed, and the name without the dot is another file.
    b".profile", b"profile", b".hidden-folder/",
    b"empty folder/",
    b"dir\xfe/",
]

# Files below the root (folders are made on the way).
DEEP_FILES = [
    b"sub/.hidden", b"sub/logo.png", b"sub/a b&c.txt",
    b"nest one/1.txt", b"nest one/two & 2/2.txt", b"nest one/two & 2/three's 3/deep #3.txt",
    b"nest one/two & 2/three's 3/\xff.bin", b"dir\xfe/inner\x80",
    b".hidden-folder/secret",
]

# Folders at depths 1, 2 and 3, for the parent links.
DEPTHS = [b"nest one", b"nest one/two & 2", b"nest one/two & 2/three's 3"]


def content(rel):
    return b"file " + rel + b"\n" + bytes(range(256))


def build(www):
    """Creates the tree under the path `www` (bytes or text)."""
    www = os.fsencode(www)
    os.makedirs(www, exist_ok=True)
    for name in ROOT_NAMES:
        if name.endswith(b"/"):
            os.makedirs(os.path.join(www, name[:-1]), exist_ok=True)
        else:
            write(www, name)
    for rel in DEEP_FILES:
        os.makedirs(os.path.dirname(os.path.join(www, rel)), exist_ok=True)
        write(www, rel)


def write(www, rel):
    with open(os.path.join(www, rel), "wb") as f:
        f.write(content(rel))


def reachable(www):
    """Every path below `www` that a listing links to, as bytes relative to
    it, folders with a trailing "/": all but the root's dot entries."""
    www = os.fsencode(www)
    out = set()
    for top, folders, files in os.walk(www):
        rel = os.path.relpath(top, www)
        rel = b"" if rel == b"." else rel + b"/"
        if not rel:
            folders[:] = [f for f in folders if not f.startswith(b".")]
            files = [f for f in files if not f.startswith(b".")]
        out.update(rel + f + b"/" for f in folders)
        out.update(rel + f for f in files)
    return out
