#!/usr/bin/env python3
"""Reads every card file the vCard folder export wrote with khard, an address
book of its own over a vCard folder, and with python3-vobject, the parser
beneath it: both must read them all, with no error.

Runs the export tests of app_contactio_tests, which hand over the folders they
exported; files that are still byte for byte one of the input fixtures were not
written by the export and are left out (some of them are deliberately odd).
Skips (exit 77) when khard is not installed.
Usage: khard_readback.py <app_contactio_tests> <fixture folder>
"""
import glob
import os
import shutil
import subprocess
import sys
import tempfile

import vobject

TESTS = ("VCardFolderFixture.ExportKeepsEveryByteButTheChangedProperties:"
         "CardSync.*:CardMatch.*")


def main():
    khard = shutil.which("khard")
    if not khard:
        print("khard is not installed (scripts/install-deps.sh installs it): skipped")
        return 77
    fixtures = {open(p, "rb").read() for p in glob.glob(os.path.join(sys.argv[2], "*.vcf"))}
    with tempfile.TemporaryDirectory() as out:
        env = dict(os.environ, CONTACTIO_READBACK_DIR=out)
        run = subprocess.run([sys.argv[1], f"--gtest_filter={TESTS}"], env=env,
                             stdout=subprocess.DEVNULL)
        if run.returncode != 0:
            print("the export tests failed")
            return 1
        book = os.path.join(out, "khard-book")
        os.mkdir(book)
        files = 0
        unread = []
        for path in sorted(glob.glob(os.path.join(out, "**", "*.vcf"), recursive=True)):
            data = open(path, "rb").read()
            if data in fixtures:
                continue
            name = os.path.relpath(path, out).replace(os.sep, "_")
            open(os.path.join(book, name), "wb").write(data)
            files += 1
            try:
                if not list(vobject.readComponents(data.decode("utf-8-sig"))):
                    unread.append(f"{name}: no card")
            except Exception as e:  # what vobject raises differs between its versions
                unread.append(f"{name}: {e}")
        config = os.path.join(out, "khard.conf")
        with open(config, "w", encoding="utf-8") as f:
            f.write(f"[addressbooks]\n[[exported]]\npath = {book}\n\n"
                    "[general]\ndebug = no\ndefault_action = list\n"
                    "editor = /bin/true\nmerge_editor = /bin/true\n")
        # Unparsable cards are skipped with an error line each, so that all are counted.
        listed = subprocess.run([khard, "-c", config, "--skip-unparsable", "list", "--parsable"],
                                env=dict(os.environ, HOME=out), capture_output=True, text=True)
        errors = [line for line in (listed.stdout + listed.stderr).splitlines()
                  if "error" in line.lower() or "could not parse" in line.lower()]
        for line in errors + unread:
            print(line)
        contacts = len([x for x in listed.stdout.splitlines() if x.strip()])
        print(f"{files} exported files, {contacts} contacts listed, {len(errors)} errors")
        return 1 if errors or unread or listed.returncode != 0 or files == 0 else 0


if __name__ == "__main__":
    sys.exit(main())
