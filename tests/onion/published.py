"""The folder that the onion services publish, written once per run."""

import hashlib
import html
import os
import random
import re
import urllib.parse

# A folder name that is not ASCII, with a space and a character that needs
# three bytes of UTF-8.
FOLDER = "Ünïcødé – 日本語"
FOLDER_FILES = {"café.txt": b"cr\xc3\xa8me br\xc3\xbbl\xc3\xa9e\n", "plain.txt": b"plain\n"}
SMALL = "small.txt"
SMALL_BODY = b"hello from an onion service\n"
BIG = "big.bin"
BIG_SIZE = 20 * 1000 * 1000
# The folder of a large listing page; its files, named by number, hold
# their own names, so that many distinct small fetches can be checked.
MANY = "many"
MANY_ENTRIES = 10000
MISSING = "no-such-file.txt"


def entry(number):
    return f"{MANY}/{number:05d}.txt"


def quoted(path):
    return "/" + urllib.parse.quote(path)


def build(root, big=True):
    """Writes the folder under root; returns the SHA-256 of the big file (or
    None without it). The big file's bytes come from a fixed seed: the same
    every run, and nothing that compresses."""
    os.makedirs(os.path.join(root, FOLDER))
    for name, body in FOLDER_FILES.items():
        with open(os.path.join(root, FOLDER, name), "wb") as f:
            f.write(body)
    with open(os.path.join(root, SMALL), "wb") as f:
        f.write(SMALL_BODY)
    if not big:
        return None
    os.makedirs(os.path.join(root, MANY))
    for number in range(MANY_ENTRIES):
        path = entry(number)
        with open(os.path.join(root, path), "w") as f:
            f.write(path)
    digest = hashlib.sha256()
    generator = random.Random(20)
    with open(os.path.join(root, BIG), "wb") as f:
        left = BIG_SIZE
        while left:
            chunk = generator.randbytes(min(left, 1 << 20))
            digest.update(chunk)
            f.write(chunk)
            left -= len(chunk)
    return digest.hexdigest()


def listing_names(page):
    """The entry names of a listing page, in page order: the text of each
    link in the table, the parent row's left out."""
    names = re.findall(r'<td><a href="[^"]*">([^<]*)</a></td>', page.decode())
    return [html.unescape(n) for n in names if n != "[parent folder]"]
